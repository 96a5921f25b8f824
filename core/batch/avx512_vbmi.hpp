// What the AVX-512 VBMI kernel files share: the target attribute, the probe,
// the line-aligned view of the output, and the kernels that avx512_vbmi.cpp
// registers as the avx512vbmi path.
//
// Both finish walks from lists: the elements that left the domain are
// compressed out of their vector (vpcompressb/w/d) and passed again until
// every one has landed, each landing scattered to its place in the output.
//
// Like the other vector files, the functions carry target attributes rather
// than the file being built for AVX-512, so the default build runs anywhere.
#pragma once

#include "paths.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_AVX512_VBMI 1

#include <immintrin.h>

#include <cstdint>

// GCC 12's AVX-512 intrinsics start many results from a self-initialised
// "undefined" vector (GCC bug 105593), which -Wuninitialized reports at every
// inlined use; the values are always fully overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZEPHYL_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2")))

namespace zephyl::batch::avx512_vbmi {

inline bool supported() noexcept {
    // libgcc's probe also checks that the OS saves the mask and 512-bit registers.
    static const bool vbmi = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
    }();
    return vbmi;
}

ZEPHYL_AVX512_VBMI inline __m512i broadcast(u64 v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

ZEPHYL_AVX512_VBMI inline __mmask64 first_lanes(u64 m) { return m >= 64 ? ~__mmask64{0} : (__mmask64{1} << m) - 1; }

// The output seen from `lead` elements before out, so that every store of
// eight results covers one whole cache line: numpy's arrays start 16 bytes
// into a line, and a kernel whose stores straddled two lines measured 3 to
// 6% slower filling fresh memory. Lanes before out are masked off like those
// past a run; addresses are computed as integers, never as pointers before
// out.
struct LineGrid {
    u64 lead;
    std::uintptr_t start;
    explicit LineGrid(u64* out)
        : lead((reinterpret_cast<std::uintptr_t>(out) / sizeof(u64)) % 8),
          start(reinterpret_cast<std::uintptr_t>(out) - lead * sizeof(u64)) {}
    u64* at(u64 element) const { return reinterpret_cast<u64*>(start + element * sizeof(u64)); }
};

// The avx512vbmi path's kernels, each with the contract of its entry in Kernels.
ZEPHYL_AVX512_VBMI void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512_VBMI void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out);

}  // namespace zephyl::batch::avx512_vbmi

#endif
