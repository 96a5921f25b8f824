// What the AVX2 kernel files share: the target attribute, the probe and the
// kernels that avx2.cpp registers as the avx2 path.
//
// The functions carry the target attribute instead of the files being built
// with -mavx2, so the inline functions of shared headers that these files
// instantiate stay baseline code and the default build runs anywhere.
#pragma once

#include "paths.hpp"
#include "set_bits.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_AVX2 1

#include <immintrin.h>

// prfchw only lets the compiler emit prefetchw, which processors without it
// (Haswell) run as a no-op, so the probe need not ask for it.
#define ZEPHYL_AVX2 __attribute__((target("avx2,prfchw")))

namespace zephyl::batch::avx2 {

// Whether the processor (and the OS, which libgcc's probe also asks) runs these.
inline bool supported() noexcept {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}

// Lane i of the result is lane SET_BITS.pos[bits][i] of v: the lanes of the
// set bits of bits (eight lanes of 32 bits) moved to the front, in order.
ZEPHYL_AVX2 inline __m256i compress(__m256i v, u32 bits) {
    const __m128i p8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(SET_BITS.pos[bits]));
    return _mm256_permutevar8x32_epi32(v, _mm256_cvtepu8_epi32(p8));
}

// The avx2 path's kernels, each with the contract of its entry in Kernels.
ZEPHYL_AVX2 void unpack_blocks(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets);
ZEPHYL_AVX2 void walk_small(const Network& net, u64 offset, u64 run, u64* out);
ZEPHYL_AVX2 void build_bytes(const Network& net, u8* tables);
ZEPHYL_AVX2 void build_words(const Network& net, u16* tables);
ZEPHYL_AVX2 void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX2 void walk_bytes_gathered(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);
ZEPHYL_AVX2 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out);

}  // namespace zephyl::batch::avx2

#endif
