// The AVX2 kernel for blocks of up to 2^16 items (half width 8 or less).
//
// Both Feistel halves fit in a byte, so 32 elements travel together in two
// byte vectors and a round function becomes a table lookup done with vpshufb.
// vpshufb reads 16-entry tables, so a round's table of 2^h entries is kept as
// 2^h / 16 chunks of differences: chunk 0 holds entries 0..15 and chunk c the
// exclusive-or of entries 16c.. and 16(c-1).. . Looking a byte v up in chunk c
// with index v - 16c gives 0 once v - 16c is negative (bit 7 set), so the
// exclusive-or over all chunks telescopes to the entry of v. Tables of 256
// entries run two such chains, one per half, and pick by bit 7 of v.
//
// The functions carry the target attribute instead of the file being built
// with -mavx2, so the inline functions of shared headers that this file
// instantiates stay baseline code and the default build runs anywhere.
#include "batch_kernels.hpp"

#ifdef ZEPHYL_HAVE_AVX2_PATH

#include <immintrin.h>

#include <bit>

#define ZEPHYL_AVX2 __attribute__((target("avx2")))

namespace zephyl::batch {

namespace {

// A pass that leaves more unfinished lanes than this is repeated on the whole
// vector; fewer go to the scalar list, as do all after MAX_VECTOR_REPEATS.
constexpr int FEW_LANES = 3;
constexpr int MAX_VECTOR_REPEATS = 3;

template <int CH>
ZEPHYL_AVX2 inline __m256i lookup(const __m256i* d, __m256i v) {
    const __m256i sixteen = _mm256_set1_epi8(16);
    constexpr int LOW = CH > 8 ? 8 : CH;
    __m256i r = _mm256_shuffle_epi8(_mm256_load_si256(d), v);
    __m256i w = v;
    for (int c = 1; c < LOW; ++c) {
        w = _mm256_sub_epi8(w, sixteen);
        r = _mm256_xor_si256(r, _mm256_shuffle_epi8(_mm256_load_si256(d + c), w));
    }
    if constexpr (CH == 16) {
        w = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
        __m256i r2 = _mm256_shuffle_epi8(_mm256_load_si256(d + 8), w);
        for (int c = 9; c < 16; ++c) {
            w = _mm256_sub_epi8(w, sixteen);
            r2 = _mm256_xor_si256(r2, _mm256_shuffle_epi8(_mm256_load_si256(d + c), w));
        }
        r = _mm256_blendv_epi8(r, r2, v);
    }
    return r;
}

template <int CH>
ZEPHYL_AVX2 inline void vector_pass(const __m256i* d, __m256i& a, __m256i& b) {
    a = _mm256_xor_si256(a, lookup<CH>(d + 0 * CH, b));
    b = _mm256_xor_si256(b, lookup<CH>(d + 1 * CH, a));
    a = _mm256_xor_si256(a, lookup<CH>(d + 2 * CH, b));
    b = _mm256_xor_si256(b, lookup<CH>(d + 3 * CH, a));
    a = _mm256_xor_si256(a, lookup<CH>(d + 4 * CH, b));
    b = _mm256_xor_si256(b, lookup<CH>(d + 5 * CH, a));
}

// Joins the halves of lanes 0..15 (lo) or 16..31 (hi) into 16-bit values.
// packus below put elements 0..7 and 16..23 in the first 128-bit lane and
// 8..15 and 24..31 in the second, which the unpacks undo.
ZEPHYL_AVX2 inline void join(__m256i a, __m256i b, __m128i shift, __m256i& lo, __m256i& hi) {
    const __m256i zero = _mm256_setzero_si256();
    lo = _mm256_or_si256(_mm256_sll_epi16(_mm256_unpacklo_epi8(a, zero), shift), _mm256_unpacklo_epi8(b, zero));
    hi = _mm256_or_si256(_mm256_sll_epi16(_mm256_unpackhi_epi8(a, zero), shift), _mm256_unpackhi_epi8(b, zero));
}

ZEPHYL_AVX2 inline void store16(u64* out, __m256i y, __m256i base) {
    const __m128i lo = _mm256_castsi256_si128(y);
    const __m128i hi = _mm256_extracti128_si256(y, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 0), _mm256_add_epi64(_mm256_cvtepu16_epi64(lo), base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4),
                        _mm256_add_epi64(_mm256_cvtepu16_epi64(_mm_srli_si128(lo, 8)), base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_add_epi64(_mm256_cvtepu16_epi64(hi), base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 12),
                        _mm256_add_epi64(_mm256_cvtepu16_epi64(_mm_srli_si128(hi, 8)), base));
}

// (y >= size) per 16-bit lane, packed to bytes in the order of the halves.
ZEPHYL_AVX2 inline __m256i outside(__m256i lo, __m256i hi, __m256i size) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i flo = _mm256_cmpeq_epi16(_mm256_subs_epu16(size, lo), zero);
    const __m256i fhi = _mm256_cmpeq_epi16(_mm256_subs_epu16(size, hi), zero);
    return _mm256_packs_epi16(flo, fhi);
}

template <int CH>
ZEPHYL_AVX2 void run_vectors(const Block& blk, const u8* tables, u64 offset, u64 run, u64* out) {
    const u64 h = blk.half_bits;
    const u64 width = u64{1} << h;

    // Difference chunks, each duplicated into both 128-bit lanes for vpshufb.
    alignas(32) unsigned char chunks[ROUNDS * CH][32];
    for (int r = 0; r < ROUNDS; ++r) {
        const u8* t = tables + (static_cast<u64>(r) << h);
        for (int c = 0; c < CH; ++c) {
            for (int lo = 0; lo < 16; ++lo) {
                const u64 e = static_cast<u64>(16 * c + lo);
                u64 v = e < width ? t[e] : 0;
                if (c % 8 != 0) v ^= t[e - 16];
                chunks[r * CH + c][lo] = chunks[r * CH + c][lo + 16] = static_cast<unsigned char>(v);
            }
        }
    }
    const __m256i* d = reinterpret_cast<const __m256i*>(chunks);

    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(h));
    const __m256i mask = _mm256_set1_epi16(static_cast<short>(blk.half_mask));
    const __m256i iota = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i base = _mm256_set1_epi64x(static_cast<long long>(blk.base));
    // A block that fills its whole domain never walks; otherwise size < 2^16.
    const bool may_walk = blk.size < (u64{1} << (2 * h));
    const __m256i size = _mm256_set1_epi16(static_cast<short>(blk.size));
    // At most one lane in eight needs a second pass.
    const bool rare_walks = 8 * blk.size >= 7 * (u64{1} << (2 * h));
    const TabulatedRounds<u8> f(tables, h);

    u32 idx[CHUNK];
    u64 val[CHUNK];
    alignas(32) u16 lanes[32];
    for (u64 c0 = 0; c0 < run; c0 += CHUNK) {
        const u64 n = std::min(CHUNK, run - c0);
        u64* o = out + c0;
        u64 pending = 0;
        u64 g = 0;
        for (; g + 32 <= n; g += 32) {
            // offset + c0 + g + 31 < size <= 2^16: every element fits 16 bits.
            const __m256i xa = _mm256_add_epi16(_mm256_set1_epi16(static_cast<short>(offset + c0 + g)), iota);
            const __m256i xb = _mm256_add_epi16(xa, sixteen);
            __m256i a = _mm256_packus_epi16(_mm256_srl_epi16(xa, shift), _mm256_srl_epi16(xb, shift));
            __m256i b = _mm256_packus_epi16(_mm256_and_si256(xa, mask), _mm256_and_si256(xb, mask));
            vector_pass<CH>(d, a, b);
            __m256i ylo, yhi;
            join(a, b, shift, ylo, yhi);
            if (may_walk) {
                if (rare_walks) {
                    // Few lanes leave the block, but in most vectors some do: a
                    // second pass for all lanes, kept where needed, is cheaper
                    // than a branch taken at random.
                    const __m256i out_bytes = outside(ylo, yhi, size);
                    __m256i na = a, nb = b;
                    vector_pass<CH>(d, na, nb);
                    a = _mm256_blendv_epi8(a, na, out_bytes);
                    b = _mm256_blendv_epi8(b, nb, out_bytes);
                    join(a, b, shift, ylo, yhi);
                }
                for (int repeat = 0;; ++repeat) {
                    const __m256i out_bytes = outside(ylo, yhi, size);
                    u32 bits = static_cast<u32>(_mm256_movemask_epi8(out_bytes));
                    if (bits == 0) break;
                    if (repeat == MAX_VECTOR_REPEATS || std::popcount(bits) <= FEW_LANES) {
                        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ylo);
                        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 16), yhi);
                        while (bits != 0) {
                            const u32 j = static_cast<u32>(std::countr_zero(bits));
                            bits &= bits - 1;
                            // Byte j of 128-bit lane j / 16: elements 8L.. then 16 + 8L.. .
                            const u32 lane = j >> 4, k = j & 15;
                            const u32 i = k < 8 ? lane * 8 + k : 16 + lane * 8 + (k - 8);
                            idx[pending] = static_cast<u32>(g) + i;
                            val[pending] = lanes[i];
                            ++pending;
                        }
                        break;
                    }
                    __m256i na = a, nb = b;
                    vector_pass<CH>(d, na, nb);
                    a = _mm256_blendv_epi8(a, na, out_bytes);
                    b = _mm256_blendv_epi8(b, nb, out_bytes);
                    join(a, b, shift, ylo, yhi);
                }
            }
            store16(o + g, ylo, base);
            store16(o + g + 16, yhi, base);
        }
        for (; g < n; ++g) {
            const u64 y = one_pass(f, h, blk.half_mask, offset + c0 + g);
            o[g] = blk.base + y;
            idx[pending] = static_cast<u32>(g);
            val[pending] = y;
            pending += y >= blk.size ? 1 : 0;
        }
        finish_walks(blk, f, idx, val, pending, o);
    }
}

}  // namespace

void walk_range_avx2(const Block& b, const u8* tables, u64 offset, u64 run, u64* out) {
    switch (b.half_bits) {
        case 1:
        case 2:
        case 3:
        case 4: run_vectors<1>(b, tables, offset, run, out); break;
        case 5: run_vectors<2>(b, tables, offset, run, out); break;
        case 6: run_vectors<4>(b, tables, offset, run, out); break;
        case 7: run_vectors<8>(b, tables, offset, run, out); break;
        default: run_vectors<16>(b, tables, offset, run, out); break;
    }
}

}  // namespace zephyl::batch

#endif  // ZEPHYL_HAVE_AVX2_PATH
