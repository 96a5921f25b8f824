// The NEON kernel for byte tables: half widths up to 8, so blocks of up to
// 2^16 items and the small networks. Its rounds are one_pass of kernels.hpp
// over tables of FeistelPermutation's round function; the rules themselves
// live in feistel_permutation.hpp.
//
// Both Feistel halves fit in a byte, so 16 elements travel together in two
// byte vectors and a round function becomes a table lookup: tbl looks bytes
// up in a table of one, two or four 16-byte registers (up to 64 entries), and
// tbx continues the lookup into the next 64 entries of a wider table for the
// indices it covers, leaving the others as they were. A round's table of 2^h
// entries is thus one instruction up to h = 6, and one plus one or three
// after; no gather is needed. Lanes of elements that leave the block are
// listed through a table of the set bits of each byte value, the compress
// step of the x86 paths done without a compress instruction.
#include "neon.hpp"
#include "set_bits.hpp"

#ifdef ZEPHYL_HAVE_NEON

#include <algorithm>
#include <bit>

namespace zephyl::batch::neon {

namespace {

// F(v) for every byte v of v, from a table of 16 * ROWS entries at t. Indices
// past the table give 0 (tbl) or leave the lane (tbx), never a read: the
// lanes of elements past a run may hold any value.
template <int ROWS>
inline uint8x16_t lookup(const u8* t, uint8x16_t v) {
    static_assert(ROWS == 1 || ROWS == 2 || ROWS % 4 == 0);
    if constexpr (ROWS == 1) {
        return vqtbl1q_u8(vld1q_u8(t), v);
    } else if constexpr (ROWS == 2) {
        const uint8x16x2_t r = {{vld1q_u8(t), vld1q_u8(t + 16)}};
        return vqtbl2q_u8(r, v);
    } else {
        const uint8x16x4_t r0 = {{vld1q_u8(t), vld1q_u8(t + 16), vld1q_u8(t + 32), vld1q_u8(t + 48)}};
        uint8x16_t y = vqtbl4q_u8(r0, v);
        for (int c = 1; c < ROWS / 4; ++c) {
            const u8* q = t + 64 * c;
            const uint8x16x4_t rc = {{vld1q_u8(q), vld1q_u8(q + 16), vld1q_u8(q + 32), vld1q_u8(q + 48)}};
            // v - 64c wraps to 192 or more below the slice, 64 or more past it: out of range either way.
            y = vqtbx4q_u8(y, rc, vsubq_u8(v, vdupq_n_u8(static_cast<u8>(64 * c))));
        }
        return y;
    }
}

// What a vector of 16 elements needs besides its own values: the vector form
// of a Network. Round r's table is the 16 * ROWS bytes at t + 16 * ROWS * r.
struct VectorNetwork {
    const u8* t;
    int16x8_t right;  // shifts by -h and h
    int16x8_t left;
    uint16x8_t mask;
    uint16x8_t size;
    bool may_walk;
};

// one_pass of kernels.hpp on 16 elements, given as 16-bit values (xlo:
// elements 0..7, xhi: 8..15), with the results in the same layout.
template <int ROWS>
inline void one_vector_pass(const VectorNetwork& net, uint16x8_t xlo, uint16x8_t xhi, uint16x8_t& ylo,
                            uint16x8_t& yhi) {
    constexpr int S = 16 * ROWS;
    uint8x16_t a = vmovn_high_u16(vmovn_u16(vshlq_u16(xlo, net.right)), vshlq_u16(xhi, net.right));
    uint8x16_t b = vmovn_high_u16(vmovn_u16(vandq_u16(xlo, net.mask)), vandq_u16(xhi, net.mask));
    a = veorq_u8(a, lookup<ROWS>(net.t + 0 * S, b));
    b = veorq_u8(b, lookup<ROWS>(net.t + 1 * S, a));
    a = veorq_u8(a, lookup<ROWS>(net.t + 2 * S, b));
    b = veorq_u8(b, lookup<ROWS>(net.t + 3 * S, a));
    a = veorq_u8(a, lookup<ROWS>(net.t + 4 * S, b));
    b = veorq_u8(b, lookup<ROWS>(net.t + 5 * S, a));
    ylo = vorrq_u16(vshlq_u16(vmovl_u8(vget_low_u8(a)), net.left), vmovl_u8(vget_low_u8(b)));
    yhi = vorrq_u16(vshlq_u16(vmovl_high_u8(a), net.left), vmovl_high_u8(b));
}

// Bit i set when element i (of 16) lies at or past size.
inline u32 outside(uint16x8_t ylo, uint16x8_t yhi, uint16x8_t size) {
    const uint8x16_t lanes = vmovn_high_u16(vmovn_u16(vcgeq_u16(ylo, size)), vcgeq_u16(yhi, size));
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t w = vandq_u8(lanes, weights);
    return u32{vaddv_u8(vget_low_u8(w))} | u32{vaddv_u8(vget_high_u8(w))} << 8;
}

// Appends to idx the elements g + i whose bit is set in bits. No branch
// depends on the mask: each byte stores eight entries, of which only its
// popcount are kept, so idx needs eight entries of slack.
inline u64 list_lanes(u32 bits, u32 g, u32* idx, u64 pending) {
    for (u32 half = 0; half < 2; ++half) {
        const u32 byte = (bits >> (8 * half)) & 0xFF;
        const uint16x8_t p = vmovl_u8(vld1_u8(SET_BITS.pos[byte]));
        const uint32x4_t first = vdupq_n_u32(g + 8 * half);
        vst1q_u32(idx + pending, vaddq_u32(vmovl_u16(vget_low_u16(p)), first));
        vst1q_u32(idx + pending + 4, vaddq_u32(vmovl_high_u16(p), first));
        pending += static_cast<u64>(std::popcount(byte));
    }
    return pending;
}

// out[0..8) = base + y.
inline void store8(u64* out, uint16x8_t y, uint64x2_t base) {
    const uint32x4_t lo = vmovl_u16(vget_low_u16(y));
    const uint32x4_t hi = vmovl_high_u16(y);
    vst1q_u64(out + 0, vaddq_u64(vmovl_u32(vget_low_u32(lo)), base));
    vst1q_u64(out + 2, vaddq_u64(vmovl_high_u32(lo), base));
    vst1q_u64(out + 4, vaddq_u64(vmovl_u32(vget_low_u32(hi)), base));
    vst1q_u64(out + 6, vaddq_u64(vmovl_high_u32(hi), base));
}

// Finishes the walks of the listed elements: out[idx[k]] holds base + y with
// y >= size. They go through the network 16 at a time, gathered from and
// scattered back to out, until every one has landed inside the block.
template <int ROWS>
void finish_listed(const VectorNetwork& net, const Network& blk, u32* idx, u64 pending, u64* out) {
    alignas(16) u16 lanes[16];
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k = 0; k < pending; k += 16) {
            const u64 m = std::min<u64>(16, pending - k);
            // Lanes past m start from 0, a valid input whose result is dropped.
            std::fill(lanes, lanes + 16, u16{0});
            for (u64 i = 0; i < m; ++i) lanes[i] = static_cast<u16>(out[idx[k + i]] - blk.base);
            uint16x8_t ylo, yhi;
            one_vector_pass<ROWS>(net, vld1q_u16(lanes), vld1q_u16(lanes + 8), ylo, yhi);
            vst1q_u16(lanes, ylo);
            vst1q_u16(lanes + 8, yhi);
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

// Elements between two finishing rounds, as in the AVX2 kernel: their values
// stay within the first-level cache and the list of them fits the stack.
constexpr u64 VECTOR_CHUNK = 4096;

template <int ROWS>
void run_vectors(const Network& blk, const u8* t, u64 offset, u64 run, u64* out) {
    const u64 h = blk.half_bits;
    VectorNetwork net;
    net.t = t;
    net.right = vdupq_n_s16(static_cast<int16_t>(-static_cast<int>(h)));
    net.left = vdupq_n_s16(static_cast<int16_t>(h));
    net.mask = vdupq_n_u16(static_cast<u16>(blk.half_mask));
    // A block that fills its whole domain never walks; otherwise size < 2^16.
    net.may_walk = blk.may_walk();
    net.size = vdupq_n_u16(static_cast<u16>(net.may_walk ? blk.size : 0));

    const uint16x8_t iota = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint16x8_t eight = vdupq_n_u16(8);
    const uint64x2_t base = vdupq_n_u64(blk.base);

    u32 idx[VECTOR_CHUNK + 8];
    alignas(16) u64 spill[16];
    for (u64 c0 = 0; c0 < run; c0 += VECTOR_CHUNK) {
        const u64 n = std::min(VECTOR_CHUNK, run - c0);
        u64* o = out + c0;
        u64 pending = 0;
        for (u64 g = 0; g < n; g += 16) {
            // The last vector of a run may be partial. Its lanes past the run
            // hold values that may lie outside the block or past 16 bits
            // (wrapping); they are computed like the others, never listed and
            // never stored. Lanes of the run lie below size <= 2^16.
            const u64 m = std::min<u64>(16, n - g);
            const uint16x8_t xlo = vaddq_u16(vdupq_n_u16(static_cast<u16>(offset + c0 + g)), iota);
            const uint16x8_t xhi = vaddq_u16(xlo, eight);
            uint16x8_t ylo, yhi;
            one_vector_pass<ROWS>(net, xlo, xhi, ylo, yhi);
            if (net.may_walk) {
                const u32 valid = m == 16 ? 0xFFFFu : (u32{1} << m) - 1;
                pending = list_lanes(outside(ylo, yhi, net.size) & valid, static_cast<u32>(g), idx, pending);
            }
            prefetch_for_write(o + g);
            prefetch_for_write(o + g + 8);
            if (m == 16) {
                store8(o + g, ylo, base);
                store8(o + g + 8, yhi, base);
            } else {
                store8(spill, ylo, base);
                store8(spill + 8, yhi, base);
                std::copy(spill, spill + m, o + g);
            }
        }
        finish_listed<ROWS>(net, blk, idx, pending, o);
    }
}

}  // namespace

void walk_bytes(const Network& b, const u8* tables, u64 offset, u64 run, u64* out) {
    switch (b.half_bits) {
        case 1:
        case 2:
        case 3: {
            // Tables of fewer than 16 entries, each padded to a register's width.
            alignas(16) u8 padded[BATCH_ROUNDS][16] = {};
            const u64 width = u64{1} << b.half_bits;
            for (u64 r = 0; r < BATCH_ROUNDS; ++r) std::copy(tables + r * width, tables + (r + 1) * width, padded[r]);
            run_vectors<1>(b, padded[0], offset, run, out);
            break;
        }
        // From half width 4 up a round's table is whole rows of 16 bytes.
        case 4: run_vectors<1>(b, tables, offset, run, out); break;
        case 5: run_vectors<2>(b, tables, offset, run, out); break;
        case 6: run_vectors<4>(b, tables, offset, run, out); break;
        case 7: run_vectors<8>(b, tables, offset, run, out); break;
        case 8: run_vectors<16>(b, tables, offset, run, out); break;
        // Wider tables hold words (walk_words); a half width of 0 has no network.
        default: walk_range(b, TabulatedRounds<u8>(tables, b.half_bits), offset, run, out); break;
    }
}

void walk_small(const Network& net, u64 offset, u64 run, u64* out) {
    u8 tables[BATCH_ROUNDS << SMALL_HALF_BITS];
    build_tables(net, tables);
    walk_bytes(net, tables, offset, run, out);
}

}  // namespace zephyl::batch::neon

#endif
