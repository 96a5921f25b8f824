// The avx512 path's kernel for byte tables of up to 128 entries (half width
// 4 to 7), with AVX-512 BW: elements travel as 16-bit lanes, 32 to a vector,
// and a round's table, widened to 16-bit entries, stays in registers: one
// for up to 32 entries (vpermw), two for 64 (vpermi2w), and four for 128
// (two vpermi2w, picked by bit 6 of the index). A pass is then about twenty
// instructions for 32 elements, so walks simply pass the whole vector again
// under the mask of lanes still outside the block, as walk_small does,
// instead of listing them. Byte tables of 256 entries are gathered
// (avx512_words.cpp).
#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

namespace zephyl::batch::avx512 {

namespace {

template <int W>
ZEPHYL_AVX512 inline __m512i lookup(const __m512i* t, __m512i v) {
    if constexpr (W == 1) {
        return _mm512_permutexvar_epi16(v, t[0]);
    } else if constexpr (W == 2) {
        return _mm512_permutex2var_epi16(t[0], v, t[1]);
    } else {
        const __m512i low = _mm512_permutex2var_epi16(t[0], v, t[1]);
        const __m512i high = _mm512_permutex2var_epi16(t[2], v, t[3]);
        return _mm512_mask_mov_epi16(low, _mm512_test_epi16_mask(v, _mm512_set1_epi16(64)), high);
    }
}

template <int W>
struct WordLanes {
    __m512i t[BATCH_ROUNDS * W];
    __m128i h;
    __m512i mask;

    ZEPHYL_AVX512 WordLanes(const Network& net, const u8* tables) {
        const u64 width = u64{1} << net.half_bits;
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
            const u8* row = tables + (r << net.half_bits);
            for (int w = 0; w < W; ++w) {
                // Tables of 16 entries fill half a register, zero beyond.
                const u64 first = 32 * static_cast<u64>(w);
                const __mmask32 have = width - first >= 32 ? ~__mmask32{0} : (__mmask32{1} << (width - first)) - 1;
                t[r * W + w] = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(have, row + first));
            }
        }
        h = _mm_cvtsi32_si128(static_cast<int>(net.half_bits));
        mask = _mm512_set1_epi16(static_cast<short>(net.half_mask));
    }

    // one_pass of kernels.hpp on V vectors of 32 elements, their rounds
    // interleaved: a round waits on the one before, so a single vector
    // leaves the processor idle. Lanes outside the domain compute garbage:
    // the permutes read only the low bits of an index.
    template <int V>
    ZEPHYL_AVX512 void pass(__m512i* x) const {
        __m512i a[V], b[V];
        for (int v = 0; v < V; ++v) {
            a[v] = _mm512_srl_epi16(x[v], h);
            b[v] = _mm512_and_si512(x[v], mask);
        }
        for (u64 r = 0; r < BATCH_ROUNDS; r += 2) {
            for (int v = 0; v < V; ++v) a[v] = _mm512_xor_si512(a[v], lookup<W>(t + r * W, b[v]));
            for (int v = 0; v < V; ++v) b[v] = _mm512_xor_si512(b[v], lookup<W>(t + (r + 1) * W, a[v]));
        }
        for (int v = 0; v < V; ++v) x[v] = _mm512_or_si512(_mm512_sll_epi16(a[v], h), b[v]);
    }
};

// base + y of elements 8J .. 8J + 7 of 32 held as 16-bit lanes.
template <int J>
ZEPHYL_AVX512 inline __m512i widen(__m512i y, __m512i base) {
    return _mm512_add_epi64(_mm512_cvtepu16_epi64(_mm512_extracti32x4_epi32(y, J)), base);
}

// Stores base + y of the lanes of valid to o[0 .. 31].
ZEPHYL_AVX512 inline void store32(u64* o, __mmask32 valid, __m512i y, __m512i base) {
    _mm512_mask_storeu_epi64(o, static_cast<__mmask8>(valid), widen<0>(y, base));
    _mm512_mask_storeu_epi64(o + 8, static_cast<__mmask8>(valid >> 8), widen<1>(y, base));
    _mm512_mask_storeu_epi64(o + 16, static_cast<__mmask8>(valid >> 16), widen<2>(y, base));
    _mm512_mask_storeu_epi64(o + 24, static_cast<__mmask8>(valid >> 24), widen<3>(y, base));
}

// Vectors passed together.
constexpr int IN_FLIGHT = 4;

template <int W>
ZEPHYL_AVX512 void run_words(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    const WordLanes<W> f(net, tables);
    const __m512i iota = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                          12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Sizes of networks that may walk are below 4^7.
    const __m512i size = _mm512_set1_epi16(static_cast<short>(net.size));
    const __m512i base = broadcast(net.base);
    const bool may_walk = net.may_walk();
    for (u64 g0 = 0; g0 < run; g0 += 32 * IN_FLIGHT) {
        __m512i y[IN_FLIGHT];
        __mmask32 valid[IN_FLIGHT], walking[IN_FLIGHT];
        for (int v = 0; v < IN_FLIGHT; ++v) {
            const u64 g = g0 + 32 * static_cast<u64>(v);
            valid[v] = g >= run ? 0 : run - g >= 32 ? ~__mmask32{0} : (__mmask32{1} << (run - g)) - 1;
            y[v] = _mm512_add_epi16(_mm512_set1_epi16(static_cast<short>(offset + g)), iota);
        }
        for (u64 line = 0; line < 32 * IN_FLIGHT; line += 8) prefetch_for_write(out + g0 + line);
        f.template pass<IN_FLIGHT>(y);
        if (may_walk) {
            // Every vector is passed again while any lane of any is outside.
            __mmask32 any = 0;
            for (int v = 0; v < IN_FLIGHT; ++v) any |= walking[v] = _mm512_mask_cmpge_epu16_mask(valid[v], y[v], size);
            while (any != 0) {
                __m512i next[IN_FLIGHT];
                for (int v = 0; v < IN_FLIGHT; ++v) next[v] = y[v];
                f.template pass<IN_FLIGHT>(next);
                any = 0;
                for (int v = 0; v < IN_FLIGHT; ++v) {
                    y[v] = _mm512_mask_mov_epi16(y[v], walking[v], next[v]);
                    any |= walking[v] = _mm512_mask_cmpge_epu16_mask(walking[v], y[v], size);
                }
            }
        }
        for (int v = 0; v < IN_FLIGHT; ++v) store32(out + g0 + 32 * static_cast<u64>(v), valid[v], y[v], base);
    }
}

}  // namespace

ZEPHYL_AVX512 void walk_bytes16(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= 5) {
        run_words<1>(net, tables, offset, run, out);
    } else if (net.half_bits == 6) {
        run_words<2>(net, tables, offset, run, out);
    } else {
        run_words<4>(net, tables, offset, run, out);
    }
}

}  // namespace zephyl::batch::avx512

#endif
