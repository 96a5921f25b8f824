// The avx512 path's kernel for word tables (half width 9 to 14).
#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

#include <bit>

namespace zephyl::batch::avx512 {

namespace {

// Word tables, by rounds: the elements of a stretch are kept as 16-bit
// halves, and each round runs over the whole stretch before the next, so
// only one round's table (up to 32 KiB) is in use at a time and it stays in
// the first-level cache, where six of them would not. Lookups are sixteen
// 32-bit gathers an instruction. Elements whose pass left the domain are
// compacted, halves and all, to the front of the stretch for the next pass.
constexpr u64 ROUND_STRETCH = 2048;

static_assert(MAX_ORDER_TABLE_HALF_BITS <= 15, "values of word-table networks fit 32-bit lanes");

inline __mmask16 lanes16(u64 n) { return n >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << n) - 1); }

ZEPHYL_AVX512 inline __m512i load_halves16(const u16* at) {
    return _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
}
ZEPHYL_AVX512 inline void store_halves16(u16* at, __m512i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_maskz_cvtepi32_epi16(0xFFFF, v));
}
ZEPHYL_AVX512 inline __m256i low8(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 0); }
ZEPHYL_AVX512 inline __m256i high8(__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xFF, v, 1); }
ZEPHYL_AVX512 inline __m512i widen(__m256i v, __m512i base) {
    return _mm512_add_epi64(_mm512_maskz_cvtepu32_epi64(0xFF, v), base);
}

// One pass: the six rounds (or those from first_round on) over the first n
// elements, rounded up to whole vectors. Every entry of a and b is a valid half (so lanes past n index the
// tables safely); a gather reads one entry past a table's end (TABLE_SLACK).
ZEPHYL_AVX512 void rounds_over(const u16* tables, u64 half_bits, u16* a, u16* b, u64 n, u64 first_round = 0) {
    for (u64 r = first_round; r < BATCH_ROUNDS; ++r) {
        const u16* t = tables + (r << half_bits);
        u16* dst = r % 2 == 0 ? a : b;
        const u16* src = r % 2 == 0 ? b : a;
        for (u64 k = 0; k < n; k += 16) {
            // Each lane gathers its entry and the next; storing 16 bits drops the next.
            const __m512i entries =
                _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, load_halves16(src + k), t, 2);
            store_halves16(dst + k, _mm512_xor_si512(load_halves16(dst + k), entries));
        }
    }
}

// Below this half width the six tables (24 KiB or less) share the
// first-level cache well enough that the scalar kernel's lookups, all six
// rounds of an element at once, are as fast as gathers, unless elements
// walk: then listing them costs the scalar kernel a sweep more.
constexpr u64 GATHER_HALF_BITS = 12;

}  // namespace

ZEPHYL_AVX512 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits < GATHER_HALF_BITS && !net.may_walk()) {
        walk_range(net, TabulatedRounds<u16>(tables, net.half_bits), offset, run, out);
        return;
    }
    alignas(64) u16 a[ROUND_STRETCH + 16];
    alignas(64) u16 b[ROUND_STRETCH + 16];
    alignas(64) u32 idx[ROUND_STRETCH + 16];
    const __m128i h = _mm_cvtsi64_si128(static_cast<long long>(net.half_bits));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(net.half_mask));
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i size = _mm512_set1_epi32(static_cast<int>(net.size));
    const __m512i base = broadcast(net.base);
    for (u64 c = 0; c < run; c += ROUND_STRETCH) {
        const u64 n = std::min(ROUND_STRETCH, run - c);
        u64* o = out + c;
        const __m512i start = _mm512_set1_epi32(static_cast<int>(offset + c));
        for (u64 k = 0; k < n; k += 16) {
            // Lanes past n start from 0, a valid input whose result is dropped.
            const __m512i i = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(k)), iota);
            const __m512i x = _mm512_maskz_add_epi32(lanes16(n - k), start, i);
            const __m512i bv = _mm512_and_si512(x, mask);
            // Round 0 of the first pass looks up consecutive right halves: one
            // load serves a whole vector unless it is partial or they wrap.
            const u64 b0 = (offset + c + k) & net.half_mask;
            const __m512i f =
                n - k >= 16 && b0 + 16 <= net.half_mask + 1
                    ? load_halves16(tables + b0)
                    : _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, bv, tables, 2),
                                       mask);
            store_halves16(a + k, _mm512_xor_si512(_mm512_maskz_srl_epi32(0xFFFF, x, h), f));
            store_halves16(b + k, bv);
            _mm512_store_si512(idx + k, i);
        }
        u64 pending = n;
        for (bool first = true; pending != 0; first = false) {
            rounds_over(tables, net.half_bits, a, b, pending, first ? 1 : 0);
            u64 kept = 0;
            for (u64 k = 0; k < pending; k += 16) {
                const __mmask16 valid = lanes16(pending - k);
                const __m512i av = load_halves16(a + k);
                const __m512i bv = load_halves16(b + k);
                const __m512i i = _mm512_load_si512(idx + k);
                const __m512i y = _mm512_or_si512(_mm512_maskz_sll_epi32(0xFFFF, av, h), bv);
                const __mmask16 walks_on = _mm512_mask_cmpge_epu32_mask(valid, y, size);
                if (first) {
                    // Still in order: every element is stored; those that walk on are overwritten when they end.
                    _mm512_mask_storeu_epi64(o + k, static_cast<__mmask8>(valid), widen(low8(y), base));
                    _mm512_mask_storeu_epi64(o + k + 8, static_cast<__mmask8>(valid >> 8), widen(high8(y), base));
                } else {
                    const __mmask16 ends = valid & static_cast<__mmask16>(~walks_on);
                    _mm512_mask_i32scatter_epi64(o, static_cast<__mmask8>(ends), low8(i), widen(low8(y), base), 8);
                    _mm512_mask_i32scatter_epi64(o, static_cast<__mmask8>(ends >> 8), high8(i), widen(high8(y), base),
                                                 8);
                }
                // kept <= k: the stretch is compacted in place behind the reads.
                store_halves16(a + kept, _mm512_maskz_compress_epi32(walks_on, av));
                store_halves16(b + kept, _mm512_maskz_compress_epi32(walks_on, bv));
                _mm512_storeu_si512(idx + kept, _mm512_maskz_compress_epi32(walks_on, i));
                kept += static_cast<u64>(std::popcount(static_cast<unsigned>(walks_on)));
            }
            pending = kept;
        }
    }
}

}  // namespace zephyl::batch::avx512

#endif
