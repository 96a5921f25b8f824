// Building blocks of the batch paths, shared by the portable code in
// batch_indices.cpp and the vector code in batch_avx2.cpp. Private to the
// core: nothing outside core/ and its tests includes this header.
//
// Within one block slot every position is the same 6-round Feistel network
// (the block's intra permutation) applied to consecutive offsets. The kernels
// here unpack that network once per slot (base, size, half width, the six
// round keys) and then run many independent elements through it, so the
// processor keeps several in flight instead of waiting on one hash chain.
#pragma once

#include <algorithm>
#include <cstdint>

#include "io_block_shuffle.hpp"

namespace zephyl::batch {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

inline constexpr int ROUNDS = 6;

// Half widths up to this are tabulated: six tables of 2^12 16-bit entries
// take 48 KiB, the largest scratch space one call ever uses.
inline constexpr u64 MAX_TABLE_HALF_BITS = 12;

// Elements handled between two drains of the list of unfinished cycle walks.
inline constexpr u64 CHUNK = 256;

// One block's intra permutation, unpacked. Only built for blocks of two or
// more items: smaller ones map every offset to 0.
struct Block {
    u64 base;       // dataset index of the block's first item
    u64 size;       // items in the block: the domain of its permutation
    u64 half_bits;  // width of each Feistel half
    u64 half_mask;
    u64 keys[ROUNDS];  // round keys hash(intra key, r)
};

inline Block make_block(const IOBlockShuffle& shuffle, u64 block) {
    Block b;
    b.base = shuffle.get_block_start(block);
    b.size = shuffle.get_block_size(block);
    b.half_bits = (FeistelPermutation::bits_for(b.size) + 1) >> 1;
    b.half_mask = (u64{1} << b.half_bits) - 1;
    const u64 key = shuffle.intra_key(block);
    for (int r = 0; r < ROUNDS; ++r) b.keys[r] = hash(key, static_cast<u64>(r));
    return b;
}

// The block permutation of a six-round shuffle, unpacked like a block's: its
// round keys hash(key, r) are computed once per call instead of once per
// round of every walk, as FeistelPermutation::forward does.
inline Block unpack_block_order(const IOBlockShuffle& shuffle) {
    const FeistelPermutation& perm = shuffle.block_permutation();
    Block b;
    b.base = 0;
    b.size = perm.size();
    b.half_bits = perm.half_bits();
    b.half_mask = perm.half_mask();
    for (int r = 0; r < ROUNDS; ++r) b.keys[r] = hash(perm.key(), static_cast<u64>(r));
    return b;
}

// Round functions F_r(v) = hash(K_r, v) & half_mask, computed or looked up.
struct HashedRounds {
    const Block& block;
    u64 operator()(int r, u64 v) const noexcept { return hash(block.keys[r], v) & block.half_mask; }
};

// Table r holds F_r(v) at index v. Entries are bytes for half widths up to
// 8 and 16-bit words above, which keeps the tables of the common block
// sizes within a few KiB of the first-level cache.
template <class T>
struct TabulatedRounds {
    const T* t[ROUNDS];
    TabulatedRounds(const T* tables, u64 half_bits) noexcept {
        for (int r = 0; r < ROUNDS; ++r) t[r] = tables + (static_cast<u64>(r) << half_bits);
    }
    u64 operator()(int r, u64 v) const noexcept { return t[r][v]; }
};

// Fills tables (6 << half_bits entries of T) for a block whose half width
// fits T and is at most MAX_TABLE_HALF_BITS.
template <class T>
void build_tables(const Block& b, T* tables) {
    const u64 width = u64{1} << b.half_bits;
    for (int r = 0; r < ROUNDS; ++r) {
        T* t = tables + (static_cast<u64>(r) << b.half_bits);
        const u64 key = b.keys[r];
        for (u64 v = 0; v < width; ++v) t[v] = static_cast<T>(hash(key, v) & b.half_mask);
    }
}

// One pass of the network over [0, 4^half_bits), rounds unrolled. The halves
// swap roles each round, so after six rounds a is the left half again.
template <class F>
inline u64 one_pass(const F& f, u64 half_bits, u64 half_mask, u64 x) noexcept {
    u64 a = x >> half_bits;
    u64 b = x & half_mask;
    a ^= f(0, b);
    b ^= f(1, a);
    a ^= f(2, b);
    b ^= f(3, a);
    a ^= f(4, b);
    b ^= f(5, a);
    return (a << half_bits) | b;
}

// FeistelPermutation::forward of six rounds, for index < size (or size < 2).
inline u64 forward_one(const Block& b, u64 index) noexcept {
    if (b.size < 2) return 0;
    const HashedRounds f{b};
    u64 x = one_pass(f, b.half_bits, b.half_mask, index);
    while (x >= b.size) x = one_pass(f, b.half_bits, b.half_mask, x);
    return x;
}

// Finishes the cycle walks of a chunk. Entry k says that out[idx[k]] holds
// base + val[k] with val[k] >= size: one more pass is due. Each round of the
// loop passes every pending element once, all independent of one another.
template <class F>
void finish_walks(const Block& b, const F& f, u32* idx, u64* val, u64 pending, u64* out) {
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k = 0; k < pending; ++k) {
            const u64 y = one_pass(f, b.half_bits, b.half_mask, val[k]);
            const u32 i = idx[k];
            out[i] = b.base + y;
            idx[kept] = i;
            val[kept] = y;
            kept += y >= b.size ? 1 : 0;
        }
        pending = kept;
    }
}

// out[i] = base + forward(offset + i) for i < run, offset + run <= size.
// Every element gets one pass, written straight out; a second sweep over the
// chunk, still in cache, lists those that landed outside the block, and their
// walks go on together. Keeping the list out of the first loop leaves its
// elements independent of one another, so many are in flight at once.
template <class F>
void walk_range(const Block& b, const F& f, u64 offset, u64 run, u64* out) {
    u32 idx[CHUNK];
    u64 val[CHUNK];
    const bool may_walk = b.size <= (b.half_mask << b.half_bits | b.half_mask);
    for (u64 c = 0; c < run; c += CHUNK) {
        const u64 n = std::min(CHUNK, run - c);
        u64* o = out + c;
        const u64 x0 = offset + c;
        for (u64 i = 0; i < n; ++i) o[i] = b.base + one_pass(f, b.half_bits, b.half_mask, x0 + i);
        if (!may_walk) continue;
        u64 pending = 0;
        for (u64 i = 0; i < n; ++i) {
            const u64 y = o[i] - b.base;
            idx[pending] = static_cast<u32>(i);
            val[pending] = y;
            pending += y >= b.size ? 1 : 0;
        }
        finish_walks(b, f, idx, val, pending, o);
    }
}

// Whether tabulating the round functions pays for a run of this many
// elements: a table costs 6 * 2^half_bits hashes, the run without one about
// 6 hashes per element.
inline bool tables_pay(const Block& b, u64 run) noexcept {
    return b.half_bits <= MAX_TABLE_HALF_BITS && 2 * run >= (u64{1} << b.half_bits);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_AVX2_PATH 1
// The AVX2 kernel: same contract as walk_range with tabulated rounds, for a
// block with half_bits <= 8 whose byte tables are already built.
// Only to be called when the processor supports AVX2.
void walk_range_avx2(const Block& b, const std::uint8_t* tables, u64 offset, u64 run, u64* out);
#endif

}  // namespace zephyl::batch
