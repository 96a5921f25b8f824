// What the AVX-512 (F, DQ, BW, VL) kernel files share: the target
// attribute, the probe, hash() of splitmix64.hpp over eight 64-bit lanes,
// and the kernels that avx512.cpp registers as the avx512 path. Callers must
// carry ZEPHYL_AVX512 (or a superset of it) and run only where supported()
// says so.
#pragma once

#include "paths.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_AVX512 1

#include <immintrin.h>

#include "splitmix64.hpp"

// GCC 12's AVX-512 intrinsics start many results from a self-initialised
// "undefined" vector (GCC bug 105593), which -Wuninitialized reports at every
// inlined use; the values are always fully overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZEPHYL_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,prfchw")))

namespace zephyl::batch::avx512 {

// The maskz forms (all lanes) spare GCC 12 the warning above where it is
// easily avoided.
// mix64 of splitmix64.hpp, eight lanes at a time.
ZEPHYL_AVX512 inline __m512i mix64(__m512i z) {
    z = _mm512_xor_si512(z, _mm512_maskz_srli_epi64(0xFF, z, MIX_SHIFT_1));
    z = _mm512_mullo_epi64(z, _mm512_set1_epi64(static_cast<long long>(MIX_MULTIPLIER_1)));
    z = _mm512_xor_si512(z, _mm512_maskz_srli_epi64(0xFF, z, MIX_SHIFT_2));
    z = _mm512_mullo_epi64(z, _mm512_set1_epi64(static_cast<long long>(MIX_MULTIPLIER_2)));
    return _mm512_xor_si512(z, _mm512_maskz_srli_epi64(0xFF, z, MIX_SHIFT_3));
}

ZEPHYL_AVX512 inline __m512i hash(__m512i key, __m512i data) {
    return mix64(
        _mm512_add_epi64(_mm512_xor_si512(key, data), _mm512_set1_epi64(static_cast<long long>(GOLDEN_GAMMA))));
}

// Whether the processor (and the OS, which libgcc's probe also asks) runs
// these: AVX-512 F, DQ, BW and VL, which every AVX-512 server processor has.
inline bool supported() noexcept {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }();
    return ok;
}

ZEPHYL_AVX512 inline __m512i broadcast(u64 v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// The first n lanes, all eight for n >= 8.
inline __mmask8 lanes(u64 n) { return n >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << n) - 1); }

// The avx512 path's kernels, each with the contract of its entry in Kernels.
ZEPHYL_AVX512 void unpack_blocks(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets);
ZEPHYL_AVX512 void walk_small(const Network& net, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512 void walk_hashed(const Network& net, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512 void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512 void walk_bytes16(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX512 void build_bytes(const Network& net, u8* tables);
ZEPHYL_AVX512 void build_words(const Network& net, u16* tables);

}  // namespace zephyl::batch::avx512

#endif
