// The avx512vbmi path's kernel for byte tables.
//
// Byte tables (half width 4 to 8): both Feistel halves are bytes, 64
// elements to a vector, and a round's table of 2^h entries stays in
// registers: one for up to 64 entries (vpermb), two for 128 (vpermi2b), and
// for 256 a vpermi2b over the low half exclusive-or'd, where bit 7 of the
// index is set, with one over the exclusive-or of the high and low halves.
// Results leave as 16-bit values split into low and high bytes, which one
// vpermi2b per eight elements widens to 64 bits.
//
// Walks finish from a list: the elements that left the domain are
// compressed out of their vector (vpcompressb/w) and passed again until
// every one has landed, each landing scattered to its place in the output.
#include "avx512_vbmi.hpp"

#ifdef ZEPHYL_HAVE_AVX512_VBMI

#include <bit>

namespace zephyl::batch::avx512_vbmi {

namespace {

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

// one_pass of kernels.hpp on 64 elements held as halves a and b.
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
                prefetch_for_write(o + g + 8 * j);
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

}  // namespace

ZEPHYL_AVX512_VBMI void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= 6) {
        run_bytes<1>(net, tables, offset, run, out);
    } else if (net.half_bits == 7) {
        run_bytes<2>(net, tables, offset, run, out);
    } else {
        run_bytes<4>(net, tables, offset, run, out);
    }
}

}  // namespace zephyl::batch::avx512_vbmi

#endif
