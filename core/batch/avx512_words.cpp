// The avx512 path's kernel for word tables (half width 9 to 14) and byte
// tables of 256 entries, which needs AVX-512 F alone: 32-bit lanes, 16 to a
// vector, rounds looked up with vpgatherdd in all six tables at once, eight
// vectors at a time: a gather takes tens of cycles, and eight keep enough in
// flight. Round 0 of 16 consecutive offsets reads consecutive entries, so it
// is a plain load.
// With six tables of up to 2^12 entries in the first-level cache this
// measured faster than running one round at a time over a stretch (1.0
// against 2.1 ns per element for 2^20-item blocks, C++, tables built), and
// no slower at half widths 13 and 14.
//
// Walks finish from a list: the elements that left the domain are
// compressed out of their vector (vpcompressd) and passed again until every
// one has landed, each landing scattered to its place in the output.
#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512

#include <bit>

namespace zephyl::batch::avx512 {

namespace {

template <class T>
struct WordNetwork {
    const T* t;  // the six tables, 2^h entries apart
    u64 h_bits;
    __m128i h;
    __m512i mask;
    __m512i size;
    __m512i base;
};

// Round r's lookup of v into `into`. vpgatherdd reads 32 bits at entry v
// (the last entry's neighbour is TABLE_SLACK); the mask keeps entry v.
template <class T>
ZEPHYL_AVX512 inline __m512i word_round(const WordNetwork<T>& net, u64 r, __m512i into, __m512i v) {
    const __m512i f = _mm512_i32gather_epi32(v, net.t + (r << net.h_bits), sizeof(T));
    return _mm512_ternarylogic_epi32(into, f, net.mask, 0x78);  // into ^ (f & mask)
}

// Sixteen consecutive entries of a table, widened to 32-bit lanes.
ZEPHYL_AVX512 inline __m512i load16(const u8* t) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}
ZEPHYL_AVX512 inline __m512i load16(const u16* t) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)));
}

// one_pass of kernels.hpp on V vectors of 16 elements, each from
// y = (a << h) | b to the next such value. Where vector i holds 16
// consecutive values of b, as most vectors of a run do, round0[i] points at
// their entries of round 0's table, which one load then reads instead of a
// gather; elsewhere it is null (or round0 is).
template <int V, class T>
ZEPHYL_AVX512 inline void word_pass(const WordNetwork<T>& net, __m512i* y, const T* const* round0 = nullptr) {
    __m512i a[V], b[V];
    for (int i = 0; i < V; ++i) {
        // Lanes past a run may start beyond the domain; the mask keeps their
        // lookups inside the tables.
        a[i] = _mm512_and_si512(_mm512_srl_epi32(y[i], net.h), net.mask);
        b[i] = _mm512_and_si512(y[i], net.mask);
    }
    for (int i = 0; i < V; ++i) {
        if (round0 != nullptr && round0[i] != nullptr) {
            a[i] = _mm512_xor_si512(a[i], load16(round0[i]));
        } else {
            a[i] = word_round(net, 0, a[i], b[i]);
        }
    }
    for (int i = 0; i < V; ++i) b[i] = word_round(net, 1, b[i], a[i]);
    for (u64 r = 2; r < BATCH_ROUNDS; r += 2) {
        for (int i = 0; i < V; ++i) a[i] = word_round(net, r, a[i], b[i]);
        for (int i = 0; i < V; ++i) b[i] = word_round(net, r + 1, b[i], a[i]);
    }
    for (int i = 0; i < V; ++i) y[i] = _mm512_or_si512(_mm512_sll_epi32(a[i], net.h), b[i]);
}

constexpr u64 WORD_CHUNK = 1024;

// Vectors passed together in a run's first passes. Eight, with round 0
// loaded rather than gathered, took 2^20-item blocks from 1.52 to 0.95 ns
// per element against four with six gathers (C++, tables built, alternating
// runs); the finishing passes keep four, as lists are often short.
constexpr int IN_FLIGHT = 8;

// The walks of a chunk still under way, with room for one vector's stores
// past the last entry.
struct WordList {
    alignas(64) u32 y[WORD_CHUNK + 16];
    alignas(64) u32 pos[WORD_CHUNK + 16];
};

// Writes base + y to out[pos] for the lanes of land, eight 64-bit lanes.
ZEPHYL_AVX512 inline void scatter8(u64* out, __mmask8 land, __m256i pos, __m512i y64, __m512i base) {
    _mm512_mask_i32scatter_epi64(out, land, pos, _mm512_add_epi64(y64, base), 8);
}

// Stores base + y of 16 lanes, those of valid only.
template <class T>
ZEPHYL_AVX512 inline void store16(const WordNetwork<T>& net, u64* o, __mmask16 valid, __m512i y) {
    _mm512_mask_storeu_epi64(o, static_cast<__mmask8>(valid),
                             _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(y)), net.base));
    _mm512_mask_storeu_epi64(o + 8, static_cast<__mmask8>(valid >> 8),
                             _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(y, 1)), net.base));
}

ZEPHYL_AVX512 inline u64 append_words(WordList& l, u64 n, __mmask16 keep, __m512i y, __m512i p) {
    _mm512_storeu_si512(l.y + n, _mm512_maskz_compress_epi32(keep, y));
    _mm512_storeu_si512(l.pos + n, _mm512_maskz_compress_epi32(keep, p));
    return n + static_cast<u64>(std::popcount(static_cast<u32>(keep)));
}

ZEPHYL_AVX512 inline __mmask16 first16(u64 m) { return static_cast<__mmask16>(m >= 16 ? 0xFFFFu : (1u << m) - 1); }

template <class T>
ZEPHYL_AVX512 void finish_words(const WordNetwork<T>& net, WordList& l, u64 pending, u64* out) {
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k0 = 0; k0 < pending; k0 += 64) {
            __m512i y[4], p[4];
            __mmask16 valid[4];
            for (int i = 0; i < 4; ++i) {
                const u64 k = k0 + 16 * i;
                valid[i] = first16(k < pending ? pending - k : 0);
                y[i] = _mm512_maskz_loadu_epi32(valid[i], l.y + k);
                p[i] = _mm512_maskz_loadu_epi32(valid[i], l.pos + k);
            }
            word_pass<4>(net, y);
            // Every entry this step reads is loaded, so the list compacts in place.
            for (int i = 0; i < 4; ++i) {
                const __mmask16 still_out = _mm512_mask_cmpge_epu32_mask(valid[i], y[i], net.size);
                const __mmask16 landed = valid[i] & static_cast<__mmask16>(~still_out);
                scatter8(out, static_cast<__mmask8>(landed), _mm512_castsi512_si256(p[i]),
                         _mm512_cvtepu32_epi64(_mm512_castsi512_si256(y[i])), net.base);
                scatter8(out, static_cast<__mmask8>(landed >> 8), _mm512_extracti64x4_epi64(p[i], 1),
                         _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(y[i], 1)), net.base);
                kept = append_words(l, kept, still_out, y[i], p[i]);
            }
        }
        pending = kept;
    }
}

// Half widths up to MAX_ORDER_TABLE_HALF_BITS: offsets and sizes below 2^28.
template <class T>
ZEPHYL_AVX512 void walk_tables(const Network& nw, const T* tables, u64 offset, u64 run, u64* out) {
    WordNetwork<T> net;
    net.t = tables;
    net.h_bits = nw.half_bits;
    net.h = _mm_cvtsi32_si128(static_cast<int>(nw.half_bits));
    net.mask = _mm512_set1_epi32(static_cast<int>(nw.half_mask));
    net.size = _mm512_set1_epi32(static_cast<int>(nw.size));
    net.base = broadcast(nw.base);
    const bool may_walk = nw.may_walk();

    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const LineGrid grid(out);
    WordList list;
    for (u64 c0 = 0; c0 < grid.lead + run; c0 += WORD_CHUNK) {
        const u64 n = std::min(WORD_CHUNK, grid.lead + run - c0);
        u64* o = grid.at(c0);
        u64 pending = 0;
        for (u64 g0 = 0; g0 < n; g0 += 16 * IN_FLIGHT) {
            __m512i y[IN_FLIGHT];
            const T* round0[IN_FLIGHT];
            for (int i = 0; i < IN_FLIGHT; ++i) {
                // Wraps below 0 before out when offset < lead: masked lanes.
                const u64 x = offset + c0 + g0 + 16 * i - grid.lead;
                y[i] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(x)), iota);
                const u64 b = x & nw.half_mask;
                round0[i] = b + 15 <= nw.half_mask ? tables + b : nullptr;
            }
            for (u64 line = 0; line < 16 * IN_FLIGHT; line += 8) prefetch_for_write(o + g0 + line);
            word_pass<IN_FLIGHT>(net, y, round0);
            for (int i = 0; i < IN_FLIGHT; ++i) {
                const u64 g = g0 + 16 * i;
                const __mmask16 valid =
                    static_cast<__mmask16>(first16(g < n ? n - g : 0) & (c0 + g == 0 ? ~first16(grid.lead) : 0xFFFF));
                store16(net, o + g, valid, y[i]);
                if (may_walk) {
                    const __m512i p = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(g)), iota);
                    pending = append_words(list, pending, _mm512_mask_cmpge_epu32_mask(valid, y[i], net.size), y[i], p);
                }
            }
        }
        finish_words(net, list, pending, o);
    }
}

// Byte tables from this half width on are gathered too: blocks of 2^16 items
// took 0.91 against 1.6 ns per element with the avx2 path's vpshufb kernel,
// which needs 16 slices of 16 entries for such a table. Narrower tables stay
// in registers (avx512_bytes.cpp).
constexpr u64 GATHER_BYTE_HALF_BITS = 8;

}  // namespace

ZEPHYL_AVX512 void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits >= GATHER_BYTE_HALF_BITS) {
        walk_tables(net, tables, offset, run, out);
    } else {
        walk_bytes16(net, tables, offset, run, out);
    }
}

ZEPHYL_AVX512 void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) {
    walk_tables(net, tables, offset, run, out);
}

}  // namespace zephyl::batch::avx512

#endif
