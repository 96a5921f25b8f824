// The AVX-512 VBMI path: the two tabulated kernels, on top of the avx512
// path's others (small, hashed, table builders).
//
// Byte tables (half width 4 to 8): both Feistel halves are bytes, 64
// elements to a vector, and a round's table of 2^h entries stays in
// registers: one for up to 64 entries (vpermb), two for 128 (vpermi2b), and
// for 256 a vpermi2b over the low half exclusive-or'd, where bit 7 of the
// index is set, with one over the exclusive-or of the high and low halves.
// Results leave as 16-bit values split into low and high bytes, which one
// vpermi2b per eight elements widens to 64 bits.
//
// Word tables (half width 9 to 14): 32-bit lanes, 16 to a vector, rounds
// looked up with vpgatherdd in all six tables at once, eight vectors at a
// time: a gather takes tens of cycles, and eight keep enough in flight.
// Round 0 of 16 consecutive offsets reads consecutive entries, so it is a
// plain load. With six tables of up to 2^12 entries in the first-level cache
// this measured faster than the avx512 path's kernel (1.0 against 2.1 ns
// per element for 2^20-item blocks, C++, tables built), and no slower at
// half widths 13 and 14.
//
// Both finish walks from lists: the elements that left the domain are
// compressed out of their vector (vpcompressb/w/d) and passed again until
// every one has landed, each landing scattered to its place in the output.
//
// Like the other vector files, the functions carry target attributes rather
// than the file being built for AVX-512, so the default build runs anywhere.
#include "batch_paths.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_AVX512_VBMI_KERNELS 1

#include <immintrin.h>

#include <bit>
#include <cstdint>

// GCC 12's AVX-512 intrinsics start many results from a self-initialised
// "undefined" vector (GCC bug 105593), which -Wuninitialized reports at every
// inlined use; the values are always fully overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define ZEPHYL_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2")))

namespace zephyl::batch {

namespace {

ZEPHYL_AVX512_VBMI inline __m512i broadcast(u64 v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// ---------------------------------------------------------------------------
// Byte tables: 64 byte lanes.

// A round's table in W registers (1, 2 or 4; see the file comment).
template <int W>
ZEPHYL_AVX512_VBMI inline __m512i lookup(const __m512i* t, __m512i v) {
    if constexpr (W == 1) {
        return _mm512_permutexvar_epi8(v, t[0]);
    } else if constexpr (W == 2) {
        return _mm512_permutex2var_epi8(t[0], v, t[1]);
    } else {
        const __m512i low = _mm512_permutex2var_epi8(t[0], v, t[1]);
        return _mm512_xor_si512(low, _mm512_maskz_permutex2var_epi8(_mm512_movepi8_mask(v), t[2], v, t[3]));
    }
}

// one_pass of batch_kernels.hpp on 64 elements held as halves a and b.
template <int W>
ZEPHYL_AVX512_VBMI inline void byte_pass(const __m512i* t, __m512i& a, __m512i& b) {
    a = _mm512_xor_si512(a, lookup<W>(t + 0 * W, b));
    b = _mm512_xor_si512(b, lookup<W>(t + 1 * W, a));
    a = _mm512_xor_si512(a, lookup<W>(t + 2 * W, b));
    b = _mm512_xor_si512(b, lookup<W>(t + 3 * W, a));
    a = _mm512_xor_si512(a, lookup<W>(t + 4 * W, b));
    b = _mm512_xor_si512(b, lookup<W>(t + 5 * W, a));
}

struct ByteNetwork {
    __m512i t[BATCH_ROUNDS * 4];
    __m128i h;                    // half width, as a shift count
    __m128i h_up;                 // 8 - h
    __m512i low_keep;             // per byte, the bits (a << h) leaves in the low byte
    __m512i high_keep;            // per byte, the bits a >> (8 - h) leaves in the high byte
    __m512i mask16;               // half mask in 16-bit lanes
    __m512i size_low, size_high;  // the network's size in bytes, broadcast
    __m512i base;
};

// Halves of the 16-bit values x0 (elements 0..31) and x1 (32..63) as bytes.
ZEPHYL_AVX512_VBMI inline void split(const ByteNetwork& net, __m512i x0, __m512i x1, __m512i& a, __m512i& b) {
    // Byte 2i of the pair of vectors: the low byte of element i.
    const __m512i even =
        _mm512_set_epi8(126, 124, 122, 120, 118, 116, 114, 112, 110, 108, 106, 104, 102, 100, 98, 96, 94, 92, 90, 88,
                        86, 84, 82, 80, 78, 76, 74, 72, 70, 68, 66, 64, 62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40,
                        38, 36, 34, 32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    a = _mm512_permutex2var_epi8(_mm512_srl_epi16(x0, net.h), even, _mm512_srl_epi16(x1, net.h));
    b = _mm512_permutex2var_epi8(_mm512_and_si512(x0, net.mask16), even, _mm512_and_si512(x1, net.mask16));
}

// The low and high bytes of y = (a << h) | b. Shifting 16-bit lanes moves
// bits across the bytes of a pair; the masks drop those.
ZEPHYL_AVX512_VBMI inline void join(const ByteNetwork& net, __m512i a, __m512i b, __m512i& lo, __m512i& hi) {
    lo = _mm512_ternarylogic_epi32(b, _mm512_sll_epi16(a, net.h), net.low_keep, 0xF8);  // b | (shifted & keep)
    hi = _mm512_and_si512(_mm512_srl_epi16(a, net.h_up), net.high_keep);
}

// Lanes whose y = hi:lo is at or beyond the network's size.
ZEPHYL_AVX512_VBMI inline __mmask64 outside(const ByteNetwork& net, __m512i lo, __m512i hi) {
    const __mmask64 above = _mm512_cmpgt_epu8_mask(hi, net.size_high);
    const __mmask64 level = _mm512_cmpeq_epu8_mask(hi, net.size_high);
    return above | _mm512_mask_cmpge_epu8_mask(level, lo, net.size_low);
}

// base + y of elements 8j..8j+7: byte 0 of each 64-bit lane from lo, byte 1
// from hi, the rest zero.
ZEPHYL_AVX512_VBMI inline __m512i widen(const ByteNetwork& net, __m512i lo, __m512i hi, int j) {
    const __m512i pick =
        _mm512_add_epi64(broadcast(0x4000 + 0x0101 * 8 * j),
                         _mm512_setr_epi64(0x0000, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0707));
    const __m512i y = _mm512_maskz_permutex2var_epi8(0x0303030303030303ULL, lo, pick, hi);
    return _mm512_add_epi64(y, net.base);
}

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

// Elements between two finishing rounds; positions in the lists are 16-bit.
constexpr u64 BYTE_CHUNK = 2048;

// The walks of a chunk still under way: halves and positions, with room for
// one vector's stores beyond the last entry.
struct ByteList {
    alignas(64) u8 a[BYTE_CHUNK + 64];
    alignas(64) u8 b[BYTE_CHUNK + 64];
    alignas(64) u16 pos[BYTE_CHUNK + 64];
};

// Appends the lanes of keep to the list at entry n; returns the new length.
ZEPHYL_AVX512_VBMI inline u64 append(ByteList& l, u64 n, __mmask64 keep, __m512i a, __m512i b, __m512i p0, __m512i p1) {
    _mm512_storeu_si512(l.a + n, _mm512_maskz_compress_epi8(keep, a));
    _mm512_storeu_si512(l.b + n, _mm512_maskz_compress_epi8(keep, b));
    const __mmask32 k0 = static_cast<__mmask32>(keep), k1 = static_cast<__mmask32>(keep >> 32);
    _mm512_storeu_si512(l.pos + n, _mm512_maskz_compress_epi16(k0, p0));
    const u64 n0 = static_cast<u64>(std::popcount(k0));
    _mm512_storeu_si512(l.pos + n + n0, _mm512_maskz_compress_epi16(k1, p1));
    return n + n0 + static_cast<u64>(std::popcount(k1));
}

// Writes base + y of the lanes of land, y = hi:lo, to out at the positions
// of those lanes listed from pos on.
ZEPHYL_AVX512_VBMI inline void scatter_landed(const ByteNetwork& net, __mmask64 landed, const u16* pos, __m512i lo,
                                              __m512i hi, u64* out) {
    for (int j = 0; j < 8; ++j) {
        const __mmask8 land = static_cast<__mmask8>(landed >> (8 * j));
        if (land == 0) continue;
        const __m128i p16 = _mm_maskz_loadu_epi16(land, pos + 8 * j);
        _mm512_mask_i32scatter_epi64(out, land, _mm256_cvtepu16_epi32(p16), widen(net, lo, hi, j), 8);
    }
}

// Finishes the listed walks of a chunk whose output starts at out. While
// they fill more than a vector, each round passes every listed element once,
// scatters those that landed and keeps the others, compacted in place (kept
// never passes the read point). The last vector's walks go on in registers,
// each round only a pass and a compare, since a short list's rounds wait on
// one another: runs of 256 in blocks of 1000 and 3000 went from 163 to 126
// and from 304 to 271 ns (C++, tables built, busy machine).
template <int W>
ZEPHYL_AVX512_VBMI void finish_bytes(const ByteNetwork& net, ByteList& l, u64 pending, u64* out) {
    while (pending > 64) {
        u64 kept = 0;
        for (u64 k = 0; k < pending; k += 64) {
            const __mmask64 valid = first_lanes(pending - k);
            __m512i a = _mm512_maskz_loadu_epi8(valid, l.a + k);
            __m512i b = _mm512_maskz_loadu_epi8(valid, l.b + k);
            const __m512i p0 = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid), l.pos + k);
            const __m512i p1 = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid >> 32), l.pos + k + 32);
            byte_pass<W>(net.t, a, b);
            __m512i lo, hi;
            join(net, a, b, lo, hi);
            const __mmask64 still_out = outside(net, lo, hi) & valid;
            scatter_landed(net, valid & ~still_out, l.pos + k, lo, hi, out);
            kept = append(l, kept, still_out, a, b, p0, p1);
        }
        pending = kept;
    }
    if (pending == 0) return;
    const __mmask64 valid = first_lanes(pending);
    __m512i a = _mm512_maskz_loadu_epi8(valid, l.a);
    __m512i b = _mm512_maskz_loadu_epi8(valid, l.b);
    __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
    // Lanes that landed keep being passed; only their first landing is kept.
    for (__mmask64 left = valid; left != 0;) {
        byte_pass<W>(net.t, a, b);
        __m512i next_lo, next_hi;
        join(net, a, b, next_lo, next_hi);
        const __mmask64 landed = left & ~outside(net, next_lo, next_hi);
        lo = _mm512_mask_mov_epi8(lo, landed, next_lo);
        hi = _mm512_mask_mov_epi8(hi, landed, next_hi);
        left &= ~landed;
    }
    scatter_landed(net, valid, l.pos, lo, hi, out);
}

template <int W>
ZEPHYL_AVX512_VBMI void run_bytes(const Network& nw, const u8* tables, u64 offset, u64 run, u64* out) {
    const u64 h = nw.half_bits;
    ByteNetwork net;
    // Tables narrower than 64 entries fill one register, zero beyond; no
    // element of the network looks those entries up.
    const __mmask64 row = first_lanes(u64{1} << h);
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        const u8* t = tables + (r << h);
        for (int w = 0; w < W; ++w) net.t[r * W + w] = _mm512_maskz_loadu_epi8(row, t + 64 * w);
        if constexpr (W == 4) {
            net.t[r * W + 2] = _mm512_xor_si512(net.t[r * W + 2], net.t[r * W + 0]);
            net.t[r * W + 3] = _mm512_xor_si512(net.t[r * W + 3], net.t[r * W + 1]);
        }
    }
    net.h = _mm_cvtsi32_si128(static_cast<int>(h));
    net.h_up = _mm_cvtsi32_si128(static_cast<int>(8 - h));
    net.low_keep = _mm512_set1_epi8(static_cast<char>((0xFF << h) & 0xFF));
    net.high_keep = _mm512_set1_epi8(static_cast<char>(0xFF >> (8 - h)));
    net.mask16 = _mm512_set1_epi16(static_cast<short>(nw.half_mask));
    net.size_low = _mm512_set1_epi8(static_cast<char>(nw.size & 0xFF));
    net.size_high = _mm512_set1_epi8(static_cast<char>((nw.size >> 8) & 0xFF));
    net.base = broadcast(nw.base);
    // A network that may walk has a size below 4^h <= 2^16.
    const bool may_walk = nw.may_walk();

    const __m512i iota = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                          12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i thirty_two = _mm512_set1_epi16(32);
    const LineGrid grid(out);
    ByteList list;
    for (u64 c0 = 0; c0 < grid.lead + run; c0 += BYTE_CHUNK) {
        const u64 n = std::min(BYTE_CHUNK, grid.lead + run - c0);
        u64* o = grid.at(c0);
        u64 pending = 0;
        for (u64 g = 0; g < n; g += 64) {
            // The last vector of a run may be partial: its lanes past the run
            // (and the first vector's before it) are computed from values
            // that may lie outside the domain (and wrap at 16 bits), then
            // neither stored nor listed.
            const __mmask64 valid = first_lanes(n - g) & (c0 + g == 0 ? ~first_lanes(grid.lead) : ~__mmask64{0});
            const __m512i x0 =
                _mm512_add_epi16(_mm512_set1_epi16(static_cast<short>(offset + c0 + g - grid.lead)), iota);
            const __m512i x1 = _mm512_add_epi16(x0, thirty_two);
            __m512i a, b, lo, hi;
            split(net, x0, x1, a, b);
            byte_pass<W>(net.t, a, b);
            join(net, a, b, lo, hi);
            for (int j = 0; j < 8; ++j) {
                _mm512_mask_storeu_epi64(o + g + 8 * j, static_cast<__mmask8>(valid >> (8 * j)), widen(net, lo, hi, j));
            }
            if (may_walk) {
                const __m512i p0 = _mm512_add_epi16(_mm512_set1_epi16(static_cast<short>(g)), iota);
                pending =
                    append(list, pending, outside(net, lo, hi) & valid, a, b, p0, _mm512_add_epi16(p0, thirty_two));
            }
        }
        finish_bytes<W>(net, list, pending, o);
    }
}

ZEPHYL_AVX512_VBMI void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= 6) {
        run_bytes<1>(net, tables, offset, run, out);
    } else if (net.half_bits == 7) {
        run_bytes<2>(net, tables, offset, run, out);
    } else {
        run_bytes<4>(net, tables, offset, run, out);
    }
}

// ---------------------------------------------------------------------------
// Word tables: 16 lanes of 32 bits, gathers.

struct WordNetwork {
    const u16* t;  // the six tables, 2^h entries apart
    u64 h_bits;
    __m128i h;
    __m512i mask;
    __m512i size;
    __m512i base;
};

// Round r's lookup of v into `into`. vpgatherdd reads 32 bits at entry v
// (the last entry's neighbour is TABLE_SLACK); the mask keeps entry v.
ZEPHYL_AVX512_VBMI inline __m512i word_round(const WordNetwork& net, u64 r, __m512i into, __m512i v) {
    const __m512i f = _mm512_i32gather_epi32(v, net.t + (r << net.h_bits), 2);
    return _mm512_ternarylogic_epi32(into, f, net.mask, 0x78);  // into ^ (f & mask)
}

// one_pass of batch_kernels.hpp on V vectors of 16 elements, each from
// y = (a << h) | b to the next such value. Where vector i holds 16
// consecutive values of b, as most vectors of a run do, round0[i] points at
// their entries of round 0's table, which one load then reads instead of a
// gather; elsewhere it is null (or round0 is).
template <int V>
ZEPHYL_AVX512_VBMI inline void word_pass(const WordNetwork& net, __m512i* y, const u16* const* round0 = nullptr) {
    __m512i a[V], b[V];
    for (int i = 0; i < V; ++i) {
        // Lanes past a run may start beyond the domain; the mask keeps their
        // lookups inside the tables.
        a[i] = _mm512_and_si512(_mm512_srl_epi32(y[i], net.h), net.mask);
        b[i] = _mm512_and_si512(y[i], net.mask);
    }
    for (int i = 0; i < V; ++i) {
        if (round0 != nullptr && round0[i] != nullptr) {
            const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(round0[i]));
            a[i] = _mm512_xor_si512(a[i], _mm512_cvtepu16_epi32(f));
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
ZEPHYL_AVX512_VBMI inline void scatter8(u64* out, __mmask8 land, __m256i pos, __m512i y64, __m512i base) {
    _mm512_mask_i32scatter_epi64(out, land, pos, _mm512_add_epi64(y64, base), 8);
}

// Stores base + y of 16 lanes, those of valid only.
ZEPHYL_AVX512_VBMI inline void store16(const WordNetwork& net, u64* o, __mmask16 valid, __m512i y) {
    _mm512_mask_storeu_epi64(o, static_cast<__mmask8>(valid),
                             _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_castsi512_si256(y)), net.base));
    _mm512_mask_storeu_epi64(o + 8, static_cast<__mmask8>(valid >> 8),
                             _mm512_add_epi64(_mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(y, 1)), net.base));
}

ZEPHYL_AVX512_VBMI inline u64 append_words(WordList& l, u64 n, __mmask16 keep, __m512i y, __m512i p) {
    _mm512_storeu_si512(l.y + n, _mm512_maskz_compress_epi32(keep, y));
    _mm512_storeu_si512(l.pos + n, _mm512_maskz_compress_epi32(keep, p));
    return n + static_cast<u64>(std::popcount(static_cast<u32>(keep)));
}

ZEPHYL_AVX512_VBMI inline __mmask16 first16(u64 m) { return static_cast<__mmask16>(m >= 16 ? 0xFFFFu : (1u << m) - 1); }

ZEPHYL_AVX512_VBMI void finish_words(const WordNetwork& net, WordList& l, u64 pending, u64* out) {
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
ZEPHYL_AVX512_VBMI void walk_words(const Network& nw, const u16* tables, u64 offset, u64 run, u64* out) {
    WordNetwork net;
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
            const u16* round0[IN_FLIGHT];
            for (int i = 0; i < IN_FLIGHT; ++i) {
                // Wraps below 0 before out when offset < lead: masked lanes.
                const u64 x = offset + c0 + g0 + 16 * i - grid.lead;
                y[i] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(x)), iota);
                const u64 b = x & nw.half_mask;
                round0[i] = b + 15 <= nw.half_mask ? tables + b : nullptr;
            }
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

bool supported() noexcept {
    // libgcc's probe also checks that the OS saves the mask and 512-bit registers.
    static const bool vbmi = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
    }();
    return vbmi;
}

}  // namespace

}  // namespace zephyl::batch

#endif  // x86-64

namespace zephyl::batch {

extern const Path AVX512_VBMI_PATH;
#ifdef ZEPHYL_AVX512_VBMI_KERNELS
const Path AVX512_VBMI_PATH = {"avx512vbmi", supported, {.walk_bytes = walk_bytes, .walk_words = walk_words}};
#else
const Path AVX512_VBMI_PATH = {"avx512vbmi", not_in_this_build, {}};
#endif

}  // namespace zephyl::batch
