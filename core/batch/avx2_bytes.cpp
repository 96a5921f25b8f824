// The AVX2 kernel for byte tables of up to 128 entries (half width 7 or
// less); tables of 256 entries are gathered (avx2_words.cpp). Its rounds are
// one_pass of kernels.hpp over tables of FeistelPermutation's round function;
// the rules themselves live in feistel_permutation.hpp.
//
// Both Feistel halves fit in a byte, so 32 elements travel together in two
// byte vectors and a round function becomes a table lookup done with vpshufb.
// vpshufb reads 16-entry tables, so a round's table of 2^h entries is kept as
// 2^h / 16 slices of differences: slice 0 holds entries 0..15 and slice c the
// exclusive-or of entries 16c.. and 16(c-1).. . Looking a byte v up in slice c
// with index v - 16c gives 0 once v - 16c is negative (bit 7 set), so the
// exclusive-or over all slices telescopes to the entry of v. A table of 256
// entries would need 16 slices, two such chains picked by bit 7 of v: that
// took 1.55 ns per element for blocks of 2^16 items against 1.33 with
// gathers of eight lanes (C++, N = 10^7, prefetched output).
#include "avx2.hpp"

#ifdef ZEPHYL_HAVE_AVX2

#include <bit>

namespace zephyl::batch::avx2 {

namespace {

template <int SLICES>
ZEPHYL_AVX2 inline __m256i lookup(const __m256i* d, __m256i v) {
    static_assert(SLICES <= 8, "indices of 128 or more would select slices by their sign");
    // Each slice's index from v directly, not from the one before, so that
    // the lookups of a round do not wait on one another.
    __m256i r = _mm256_shuffle_epi8(_mm256_load_si256(d), v);
    for (int c = 1; c < SLICES; ++c) {
        const __m256i w = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(16 * c)));
        r = _mm256_xor_si256(r, _mm256_shuffle_epi8(_mm256_load_si256(d + c), w));
    }
    return r;
}

// one_pass of kernels.hpp on 32 elements held as halves a and b.
template <int SLICES>
ZEPHYL_AVX2 inline void vector_pass(const __m256i* d, __m256i& a, __m256i& b) {
    a = _mm256_xor_si256(a, lookup<SLICES>(d + 0 * SLICES, b));
    b = _mm256_xor_si256(b, lookup<SLICES>(d + 1 * SLICES, a));
    a = _mm256_xor_si256(a, lookup<SLICES>(d + 2 * SLICES, b));
    b = _mm256_xor_si256(b, lookup<SLICES>(d + 3 * SLICES, a));
    a = _mm256_xor_si256(a, lookup<SLICES>(d + 4 * SLICES, b));
    b = _mm256_xor_si256(b, lookup<SLICES>(d + 5 * SLICES, a));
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

// The byte order of outside()'s mask: its bytes cover elements 0..7,
// 16..23, 8..15 and 24..31 in turn. Maps a mask of elements to it.
inline u32 to_byte_order(u32 e) noexcept {
    return (e & 0xFF0000FFu) | ((e >> 8) & 0xFFu) << 16 | ((e >> 16) & 0xFFu) << 8;
}

// Appends to idx the elements g + i whose bit is set in bits (byte order).
// No branch depends on the mask: each byte stores eight entries, of which
// only its popcount are kept, so idx needs eight entries of slack. For sizes
// just under the domain (1000 of 1024) walks are rare yet land in about half
// the vectors, so a branch on them would be mispredicted about as often as
// taken.
ZEPHYL_AVX2 inline u64 list_lanes(u32 bits, u32 g, u32* idx, u64 pending) {
    const __m256i g0 = _mm256_set1_epi32(static_cast<int>(g));
    const u32 b0 = bits & 0xFF, b1 = (bits >> 8) & 0xFF, b2 = (bits >> 16) & 0xFF, b3 = bits >> 24;
    const auto put = [&](u32 byte, int first) ZEPHYL_AVX2 {
        const __m128i p8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(SET_BITS.pos[byte]));
        const __m256i p = _mm256_add_epi32(_mm256_cvtepu8_epi32(p8), _mm256_add_epi32(g0, _mm256_set1_epi32(first)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(idx + pending), p);
        pending += static_cast<u64>(std::popcount(byte));
    };
    put(b0, 0);
    put(b1, 16);
    put(b2, 8);
    put(b3, 24);
    return pending;
}

// What a vector of 32 elements needs besides its own values: the difference
// slices, the shapes of the halves and the block's size: the vector form of
// a Network.
struct VectorNetwork {
    const __m256i* d;
    __m128i shift;
    __m256i mask;
    __m256i size;
    bool may_walk;
};

// One pass of 32 elements, given as 16-bit values (xa: elements 0..15, xb:
// 16..31), with the results in the same layout in ylo, yhi.
template <int SLICES>
ZEPHYL_AVX2 inline void one_vector_pass(const VectorNetwork& net, __m256i xa, __m256i xb, __m256i& ylo, __m256i& yhi) {
    __m256i a = _mm256_packus_epi16(_mm256_srl_epi16(xa, net.shift), _mm256_srl_epi16(xb, net.shift));
    __m256i b = _mm256_packus_epi16(_mm256_and_si256(xa, net.mask), _mm256_and_si256(xb, net.mask));
    vector_pass<SLICES>(net.d, a, b);
    join(a, b, net.shift, ylo, yhi);
}

// Finishes the walks of the listed elements: out[idx[k]] holds base + y with
// y >= size. They go through the network 32 at a time, gathered from and
// scattered back to out, until every one has landed inside the block.
template <int SLICES>
ZEPHYL_AVX2 void finish_listed(const VectorNetwork& net, const Network& blk, u32* idx, u64 pending, u64* out) {
    alignas(32) u16 lanes[32];
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k = 0; k < pending; k += 32) {
            const u64 m = std::min<u64>(32, pending - k);
            // Lanes past m start from 0, a valid input whose result is dropped.
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_setzero_si256());
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 16), _mm256_setzero_si256());
            for (u64 i = 0; i < m; ++i) lanes[i] = static_cast<u16>(out[idx[k + i]] - blk.base);
            __m256i ylo, yhi;
            one_vector_pass<SLICES>(net, _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)),
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes + 16)), ylo, yhi);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), ylo);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 16), yhi);
            // kept <= k + i, so idx is compacted in place behind the reads.
            for (u64 i = 0; i < m; ++i) {
                const u64 y = lanes[i];
                const u32 j = idx[k + i];
                out[j] = blk.base + y;
                idx[kept] = j;
                kept += y >= blk.size ? 1 : 0;
            }
        }
        pending = kept;
    }
}

// Elements between two finishing rounds: their values stay within the
// first-level cache (32 KiB), and the list of at most this many (plus slack)
// fits the stack. The last rounds of a chunk pass mostly empty vectors, so
// longer chunks pay for them less often: 4096 against 1024 took blocks of
// 3000 items from 1.43 to 1.32 ns per element, computed into cache.
constexpr u64 VECTOR_CHUNK = 4096;

template <int SLICES>
ZEPHYL_AVX2 void run_vectors(const Network& blk, const u8* tables, u64 offset, u64 run, u64* out) {
    const u64 h = blk.half_bits;
    const u64 width = u64{1} << h;

    // Difference slices, each duplicated into both 128-bit lanes for vpshufb.
    // From half width 4 up a round's table is whole 16-byte rows, so a slice
    // is one row (or the exclusive-or of two) broadcast; narrower tables are
    // padded with zeros one entry at a time.
    alignas(32) unsigned char slices[BATCH_ROUNDS * SLICES][32];
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        const u8* t = tables + (static_cast<u64>(r) << h);
        if (width >= 16) {
            for (int c = 0; c < SLICES; ++c) {
                __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * c));
                if (c != 0)
                    row = _mm_xor_si128(row, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * (c - 1))));
                _mm256_store_si256(reinterpret_cast<__m256i*>(slices[r * SLICES + c]),
                                   _mm256_broadcastsi128_si256(row));
            }
        } else {
            for (int lo = 0; lo < 16; ++lo) {
                const u8 v = static_cast<u64>(lo) < width ? t[lo] : 0;
                slices[r * SLICES][lo] = slices[r * SLICES][lo + 16] = v;
            }
        }
    }
    VectorNetwork net;
    net.d = reinterpret_cast<const __m256i*>(slices);
    net.shift = _mm_cvtsi32_si128(static_cast<int>(h));
    net.mask = _mm256_set1_epi16(static_cast<short>(blk.half_mask));
    net.size = _mm256_set1_epi16(static_cast<short>(blk.size));
    // A block that fills its whole domain never walks; otherwise size < 2^16.
    net.may_walk = blk.may_walk();

    const __m256i iota = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i sixteen = _mm256_set1_epi16(16);
    const __m256i base = _mm256_set1_epi64x(static_cast<long long>(blk.base));

    u32 idx[VECTOR_CHUNK + 8];
    alignas(32) u64 spill[32];
    for (u64 c0 = 0; c0 < run; c0 += VECTOR_CHUNK) {
        const u64 n = std::min(VECTOR_CHUNK, run - c0);
        u64* o = out + c0;
        u64 pending = 0;
        for (u64 g = 0; g < n; g += 32) {
            // The last vector of a run may be partial. Its lanes past the run
            // hold values that may lie outside the block or past 16 bits
            // (wrapping); they are computed like the others, never listed and
            // never stored. Lanes of the run lie below size <= 2^16.
            const u64 m = std::min<u64>(32, n - g);
            const __m256i xa = _mm256_add_epi16(_mm256_set1_epi16(static_cast<short>(offset + c0 + g)), iota);
            const __m256i xb = _mm256_add_epi16(xa, sixteen);
            __m256i ylo, yhi;
            one_vector_pass<SLICES>(net, xa, xb, ylo, yhi);
            if (net.may_walk) {
                // Every lane that left the block goes to the list, however
                // many: passing the whole vector again while many remain
                // measured slower for blocks of more than 256 items, since
                // the list's passes carry 32 unfinished lanes each.
                const u32 valid = m == 32 ? ~u32{0} : to_byte_order((u32{1} << m) - 1);
                u32 bits = static_cast<u32>(_mm256_movemask_epi8(outside(ylo, yhi, net.size))) & valid;
                if constexpr (SLICES == 1) {
                    // Single-slice tables (blocks of up to 256 items) make a
                    // pass so cheap that passing the vector again, up to
                    // three times, beats listing more than three lanes.
                    for (int repeat = 0; repeat < 3 && std::popcount(bits) > 3; ++repeat) {
                        __m256i nlo, nhi;
                        one_vector_pass<SLICES>(net, ylo, yhi, nlo, nhi);
                        const __m256i zero = _mm256_setzero_si256();
                        ylo = _mm256_blendv_epi8(ylo, nlo, _mm256_cmpeq_epi16(_mm256_subs_epu16(net.size, ylo), zero));
                        yhi = _mm256_blendv_epi8(yhi, nhi, _mm256_cmpeq_epi16(_mm256_subs_epu16(net.size, yhi), zero));
                        bits = static_cast<u32>(_mm256_movemask_epi8(outside(ylo, yhi, net.size))) & valid;
                    }
                }
                pending = list_lanes(bits, static_cast<u32>(g), idx, pending);
            }
            for (u64 line = 0; line < 32; line += 8) prefetch_for_write(o + g + line);
            if (m == 32) {
                store16(o + g, ylo, base);
                store16(o + g + 16, yhi, base);
            } else {
                store16(spill, ylo, base);
                store16(spill + 16, yhi, base);
                std::copy(spill, spill + m, o + g);
            }
        }
        finish_listed<SLICES>(net, blk, idx, pending, o);
    }
}

}  // namespace

ZEPHYL_AVX2 void walk_bytes(const Network& b, const u8* tables, u64 offset, u64 run, u64* out) {
    switch (b.half_bits) {
        case 1:
        case 2:
        case 3:
        case 4: run_vectors<1>(b, tables, offset, run, out); break;
        case 5: run_vectors<2>(b, tables, offset, run, out); break;
        case 6: run_vectors<4>(b, tables, offset, run, out); break;
        case 7: run_vectors<8>(b, tables, offset, run, out); break;
        default: walk_bytes_gathered(b, tables, offset, run, out); break;
    }
}

}  // namespace zephyl::batch::avx2

#endif
