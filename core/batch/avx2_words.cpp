// The avx2 path's kernel for word tables (half width 9 to 14) and byte
// tables of 256 entries: 32-bit lanes, eight to a vector, rounds looked up
// with vpgatherdd in all six tables at once, eight vectors at a time so that
// enough gathers are in flight. Round 0 of eight consecutive offsets reads
// consecutive entries, so it is a plain load. The elements that leave the
// domain are moved to the front of their vector (vpermd) into a list, and
// the list is passed again until every one has landed. Measured on Intel
// only: processors whose vpgatherdd is much slower (AMD before Zen 4) may
// do better with the vpshufb kernel for 256-entry byte tables.
#include "avx2.hpp"

#ifdef ZEPHYL_HAVE_AVX2

#include <bit>

namespace zephyl::batch::avx2 {

namespace {

template <class T>
struct WordNetwork {
    const T* t;  // the six tables, 2^h entries apart
    u64 h_bits;
    __m128i h;
    __m256i mask;
    __m256i last;  // size - 1; values and sizes stay below 2^28, so signed compares serve
    __m256i base;
};

// Round r's lookup of v into `into`. vpgatherdd reads 32 bits at entry v
// (the last entry's neighbour is TABLE_SLACK); the mask keeps entry v.
template <class T>
ZEPHYL_AVX2 inline __m256i word_round(const WordNetwork<T>& net, u64 r, __m256i into, __m256i v) {
    const __m256i f = _mm256_i32gather_epi32(reinterpret_cast<const int*>(net.t + (r << net.h_bits)), v, sizeof(T));
    return _mm256_xor_si256(into, _mm256_and_si256(f, net.mask));
}

// Eight consecutive entries of a table, widened to 32-bit lanes.
ZEPHYL_AVX2 inline __m256i load8(const u8* t) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t)));
}
ZEPHYL_AVX2 inline __m256i load8(const u16* t) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// one_pass of kernels.hpp on V vectors of eight elements. round0[i], where
// not null, points at the entries of round 0's table for vector i's eight
// consecutive right halves.
template <int V, class T>
ZEPHYL_AVX2 inline void word_pass(const WordNetwork<T>& net, __m256i* y, const T* const* round0 = nullptr) {
    __m256i a[V], b[V];
    for (int i = 0; i < V; ++i) {
        // Lanes past a run may start beyond the domain; the mask keeps their
        // lookups inside the tables.
        a[i] = _mm256_and_si256(_mm256_srl_epi32(y[i], net.h), net.mask);
        b[i] = _mm256_and_si256(y[i], net.mask);
    }
    for (int i = 0; i < V; ++i) {
        if (round0 != nullptr && round0[i] != nullptr) {
            a[i] = _mm256_xor_si256(a[i], load8(round0[i]));
        } else {
            a[i] = word_round(net, 0, a[i], b[i]);
        }
    }
    for (int i = 0; i < V; ++i) b[i] = word_round(net, 1, b[i], a[i]);
    for (u64 r = 2; r < BATCH_ROUNDS; r += 2) {
        for (int i = 0; i < V; ++i) a[i] = word_round(net, r, a[i], b[i]);
        for (int i = 0; i < V; ++i) b[i] = word_round(net, r + 1, b[i], a[i]);
    }
    for (int i = 0; i < V; ++i) y[i] = _mm256_or_si256(_mm256_sll_epi32(a[i], net.h), b[i]);
}

// base + y of eight lanes to o[0..7].
template <class T>
ZEPHYL_AVX2 inline void store8(const WordNetwork<T>& net, u64* o, __m256i y) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(y)), net.base));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4),
                        _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(y, 1)), net.base));
}

// The lanes of y outside the domain, as eight bits.
template <class T>
ZEPHYL_AVX2 inline u32 outside(const WordNetwork<T>& net, __m256i y) {
    return static_cast<u32>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(y, net.last))));
}

constexpr u64 WORD_CHUNK = 1024;
constexpr int IN_FLIGHT = 8;

// The walks of a chunk still under way, with room past the last entry for
// one vector's stores and for the reads of finish_words' last step.
struct WordList {
    alignas(32) u32 y[WORD_CHUNK + 32];
    alignas(32) u32 pos[WORD_CHUNK + 32];
    ZEPHYL_AVX2 u64 append(u64 n, u32 keep, __m256i yv, __m256i p) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + n), compress(yv, keep));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + n), compress(p, keep));
        return n + static_cast<u64>(std::popcount(keep));
    }
};

// Passes the listed walks until all have landed, each landing written to
// out at its position. Every entry a step reads is loaded before the list
// is written, so it compacts in place.
template <class T>
ZEPHYL_AVX2 void finish_words(const WordNetwork<T>& net, WordList& l, u64 pending, u64* out, u64 base) {
    alignas(32) u32 ys[32];
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k0 = 0; k0 < pending; k0 += 32) {
            __m256i y[4], p[4];
            for (int i = 0; i < 4; ++i) {
                y[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.y + k0 + 8 * i));
                p[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l.pos + k0 + 8 * i));
            }
            word_pass<4>(net, y);
            for (int i = 0; i < 4; ++i) {
                const u64 k = k0 + 8 * i;
                const u32 valid = k >= pending ? 0u : pending - k >= 8 ? 0xFFu : (1u << (pending - k)) - 1;
                const u32 still_out = outside(net, y[i]) & valid;
                _mm256_store_si256(reinterpret_cast<__m256i*>(ys + 8 * i), y[i]);
                for (u32 landed = valid & ~still_out; landed != 0; landed &= landed - 1) {
                    const int j = std::countr_zero(landed);
                    out[l.pos[k + static_cast<u64>(j)]] = base + ys[8 * i + j];
                }
                kept = l.append(kept, still_out, y[i], p[i]);
            }
        }
        pending = kept;
    }
}

template <class T>
ZEPHYL_AVX2 void walk_tables(const Network& nw, const T* tables, u64 offset, u64 run, u64* out) {
    WordNetwork<T> net;
    net.t = tables;
    net.h_bits = nw.half_bits;
    net.h = _mm_cvtsi32_si128(static_cast<int>(nw.half_bits));
    net.mask = _mm256_set1_epi32(static_cast<int>(nw.half_mask));
    net.last = _mm256_set1_epi32(static_cast<int>(nw.size - 1));
    net.base = _mm256_set1_epi64x(static_cast<long long>(nw.base));
    const bool may_walk = nw.may_walk();

    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    WordList list;
    alignas(32) u64 spill[8];
    for (u64 c0 = 0; c0 < run; c0 += WORD_CHUNK) {
        const u64 n = std::min(WORD_CHUNK, run - c0);
        u64* o = out + c0;
        u64 pending = 0;
        for (u64 g0 = 0; g0 < n; g0 += 8 * IN_FLIGHT) {
            __m256i y[IN_FLIGHT];
            const T* round0[IN_FLIGHT];
            for (int i = 0; i < IN_FLIGHT; ++i) {
                // Lanes past the run start beyond it and are never stored.
                const u64 x = offset + c0 + g0 + 8 * static_cast<u64>(i);
                y[i] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(x)), iota);
                const u64 b = x & nw.half_mask;
                round0[i] = b + 7 <= nw.half_mask ? tables + b : nullptr;
            }
            for (u64 line = 0; line < 8 * IN_FLIGHT; line += 8) prefetch_for_write(o + g0 + line);
            word_pass<IN_FLIGHT>(net, y, round0);
            for (int i = 0; i < IN_FLIGHT; ++i) {
                const u64 g = g0 + 8 * static_cast<u64>(i);
                if (g >= n) break;
                const u64 m = std::min<u64>(8, n - g);
                if (m == 8) {
                    store8(net, o + g, y[i]);
                } else {
                    store8(net, spill, y[i]);
                    std::copy(spill, spill + m, o + g);
                }
                if (may_walk) {
                    const __m256i p = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(g)), iota);
                    pending = list.append(pending, outside(net, y[i]) & ((1u << m) - 1), y[i], p);
                }
            }
        }
        finish_words(net, list, pending, o, nw.base);
    }
}

}  // namespace

ZEPHYL_AVX2 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) {
    walk_tables(net, tables, offset, run, out);
}

ZEPHYL_AVX2 void walk_bytes_gathered(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    walk_tables(net, tables, offset, run, out);
}

}  // namespace zephyl::batch::avx2

#endif
