// The processor-feature table behind __builtin_cpu_supports, for the wheel
// built with zig's clang (scripts/wheel.sh links this object into the module).
//
// clang compiles __builtin_cpu_supports("avx2") to a read of one bit of
// __cpu_model / __cpu_features2, filled by __cpu_indicator_init, and expects the
// runtime library to define all three: gcc's libgcc does, and so does LLVM's
// compiler-rt. zig's compiler-rt defines them as a stub that reports no feature
// at all, so a module built with it would never take a vector path. These
// definitions are strong and replace the stub's weak ones.
//
// The layout and the bit numbers are the ABI that gcc and clang share. Only the
// bits read by the module's kernels and those below them are filled; every other
// bit stays zero, which reads as "absent" and so at worst picks a slower path,
// never a wrong one. A feature counts only where the operating system saves its
// registers (XCR0), as in the compilers' own runtimes. scripts/wheel.sh checks
// the bits against /proc/cpuinfo with a probe built the same way.
#include <cpuid.h>

namespace {

enum Feature : unsigned {
    cmov = 0,
    mmx = 1,
    popcnt = 2,
    sse = 3,
    sse2 = 4,
    sse3 = 5,
    ssse3 = 6,
    sse4_1 = 7,
    sse4_2 = 8,
    avx = 9,
    avx2 = 10,
    fma = 14,
    avx512f = 15,
    bmi = 16,
    bmi2 = 17,
    aes = 18,
    pclmul = 19,
    avx512vl = 20,
    avx512bw = 21,
    avx512dq = 22,
    avx512cd = 23,
    avx512vbmi = 26,
    avx512ifma = 27,
    avx512vpopcntdq = 30,
    avx512vbmi2 = 31,
};

enum Vendor : unsigned { intel = 1, amd = 2, other = 3 };

unsigned long long xcr0() {
    unsigned eax, edx;
    asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

}  // namespace

extern "C" {

struct CpuModel {
    unsigned vendor;
    unsigned type;
    unsigned subtype;
    unsigned features[1];
};

__attribute__((visibility("hidden"))) CpuModel __cpu_model = {};
__attribute__((visibility("hidden"))) unsigned __cpu_features2[4] = {};

// Runs when the module is loaded (before any thread of it can ask), and again,
// with the same result, from every __builtin_cpu_init.
__attribute__((visibility("hidden"), constructor(101))) int __cpu_indicator_init() {
    if (__cpu_model.vendor != 0) return 0;
    unsigned max_leaf, ebx, ecx, edx;
    if (!__get_cpuid(0, &max_leaf, &ebx, &ecx, &edx)) {
        __cpu_model.vendor = other;
        return -1;
    }
    const unsigned vendor = ebx == 0x756e6547 ? intel : ebx == 0x68747541 ? amd : other;  // "Genu", "Auth"
    unsigned bits = 0;
    auto set = [&bits](bool present, Feature f) { bits |= present ? 1u << f : 0u; };
    unsigned eax, leaf1_ecx, leaf1_edx;
    __get_cpuid(1, &eax, &ebx, &leaf1_ecx, &leaf1_edx);
    set(leaf1_edx >> 15 & 1, cmov);
    set(leaf1_edx >> 23 & 1, mmx);
    set(leaf1_edx >> 25 & 1, sse);
    set(leaf1_edx >> 26 & 1, sse2);
    set(leaf1_ecx >> 0 & 1, sse3);
    set(leaf1_ecx >> 1 & 1, pclmul);
    set(leaf1_ecx >> 9 & 1, ssse3);
    set(leaf1_ecx >> 19 & 1, sse4_1);
    set(leaf1_ecx >> 20 & 1, sse4_2);
    set(leaf1_ecx >> 23 & 1, popcnt);
    set(leaf1_ecx >> 25 & 1, aes);
    // AVX state (XMM and YMM) and AVX-512 state (opmask, both ZMM halves).
    const bool osxsave = leaf1_ecx >> 27 & 1;
    const unsigned long long xcr = osxsave ? xcr0() : 0;
    const bool avx_os = (xcr & 0x6) == 0x6;
    const bool avx512_os = (xcr & 0xe6) == 0xe6;
    set(avx_os && (leaf1_ecx >> 28 & 1), avx);
    set(avx_os && (leaf1_ecx >> 12 & 1), fma);
    if (max_leaf >= 7) {
        unsigned leaf7_ebx, leaf7_ecx;
        __get_cpuid_count(7, 0, &eax, &leaf7_ebx, &leaf7_ecx, &edx);
        set(leaf7_ebx >> 3 & 1, bmi);
        set(leaf7_ebx >> 8 & 1, bmi2);
        set(avx_os && (leaf7_ebx >> 5 & 1), avx2);
        set(avx512_os && (leaf7_ebx >> 16 & 1), avx512f);
        set(avx512_os && (leaf7_ebx >> 17 & 1), avx512dq);
        set(avx512_os && (leaf7_ebx >> 21 & 1), avx512ifma);
        set(avx512_os && (leaf7_ebx >> 28 & 1), avx512cd);
        set(avx512_os && (leaf7_ebx >> 30 & 1), avx512bw);
        set(avx512_os && (leaf7_ebx >> 31 & 1), avx512vl);
        set(avx512_os && (leaf7_ecx >> 1 & 1), avx512vbmi);
        set(avx512_os && (leaf7_ecx >> 6 & 1), avx512vbmi2);
        set(avx512_os && (leaf7_ecx >> 14 & 1), avx512vpopcntdq);
    }
    __cpu_model.features[0] = bits;
    __cpu_model.vendor = vendor;
    return 0;
}

}  // extern "C"
