// Building blocks of the batch paths: the six-round network unpacked, its
// round functions hashed or tabulated, and the portable kernels that every
// path starts from. Private to the core: nothing outside core/ and its tests
// includes this header.
//
// Within one block slot every position is the same six-round Feistel network
// (the block's intra permutation) applied to consecutive offsets, and the
// slots of a stretch are the block permutation applied to consecutive slots.
// The kernels here unpack a network once (base, size, half width, the six
// round keys) and then run many independent elements through it, so the
// processor keeps several in flight instead of waiting on one hash chain.
// Every rule they apply is FeistelPermutation's (feistel_permutation.hpp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "batch_indices.hpp"

namespace zephyl::batch {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

// Half widths up to this are tabulated in bytes; wider ones in 16-bit words.
inline constexpr u64 MAX_BYTE_TABLE_HALF_BITS = 8;

// Half widths up to this are tabulated at all for a block's permutation:
// six tables of 2^12 16-bit entries take 48 KiB.
inline constexpr u64 MAX_TABLE_HALF_BITS = 12;

// The same for the block permutation, whose tables serve every slot of a
// call: 2^14 entries (192 KiB) cover orders of up to 2^28 blocks, such as
// 10^8 items in blocks of one. With a block's tables a call's scratch space
// stays within 240 KiB.
inline constexpr u64 MAX_ORDER_TABLE_HALF_BITS = 14;

// Half widths up to this make a small network: at most 64 elements in its
// domain and eight entries per round table, few enough for one vector
// register, so such blocks go to their own kernel.
inline constexpr u64 SMALL_HALF_BITS = 3;

// Elements handled between two drains of the list of unfinished cycle walks.
inline constexpr u64 CHUNK = 256;

// A six-round FeistelPermutation unpacked, its results offset by base: a
// block's intra permutation (base = the block's first item) or the block
// permutation (base 0). Only run for sizes of two or more: smaller domains
// map every index to 0.
struct Network {
    u64 base;       // added to every result
    u64 size;       // the domain of the permutation
    u64 half_bits;  // width of each Feistel half
    u64 half_mask;
    u64 keys[BATCH_ROUNDS];  // FeistelPermutation::round_key(key, r)
    bool may_walk() const noexcept { return FeistelPermutation::may_walk(size, half_bits); }
};

inline Network unpack(u64 key, u64 size, u64 base) {
    Network net;
    net.base = base;
    net.size = size;
    net.half_bits = FeistelPermutation::half_bits_for(size);
    net.half_mask = (u64{1} << net.half_bits) - 1;
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) net.keys[r] = FeistelPermutation::round_key(key, r);
    return net;
}

// The intra permutation of one block.
inline Network unpack_block(const IOBlockShuffle& shuffle, u64 block) {
    return unpack(shuffle.intra_key(block), shuffle.get_block_size(block), shuffle.get_block_start(block));
}

// The block permutation: its round keys are computed once per call instead
// of once per round of every walk, as FeistelPermutation::forward does.
inline Network unpack_block_order(const IOBlockShuffle& shuffle) {
    const FeistelPermutation& perm = shuffle.block_permutation();
    return unpack(perm.key(), perm.size(), 0);
}

// Round functions F_r(v) = FeistelPermutation::round_function(K_r, v) & half_mask, computed or looked up.
struct HashedRounds {
    const Network& net;
    u64 operator()(u64 r, u64 v) const noexcept {
        return FeistelPermutation::round_function(net.keys[r], v) & net.half_mask;
    }
};

// Table r holds F_r(v) at index v. Entries are bytes for half widths up to
// MAX_BYTE_TABLE_HALF_BITS and 16-bit words above, which keeps the tables of
// the common block sizes within a few KiB of the first-level cache.
template <class T>
struct TabulatedRounds {
    const T* t[BATCH_ROUNDS];
    TabulatedRounds(const T* tables, u64 half_bits) noexcept {
        for (u64 r = 0; r < BATCH_ROUNDS; ++r) t[r] = tables + (r << half_bits);
    }
    u64 operator()(u64 r, u64 v) const noexcept { return t[r][v]; }
};

// Fills tables (BATCH_ROUNDS << half_bits entries of T) for a network whose
// half width fits T and is at most MAX_TABLE_HALF_BITS.
template <class T>
void build_tables(const Network& net, T* tables) {
    const u64 width = u64{1} << net.half_bits;
    for (u64 r = 0; r < BATCH_ROUNDS; ++r) {
        T* t = tables + (r << net.half_bits);
        const HashedRounds f{net};
        for (u64 v = 0; v < width; ++v) t[v] = static_cast<T>(f(r, v));
    }
}

// One pass of FeistelPermutation::encrypt with six rounds, unrolled. The
// halves swap roles each round, so after six rounds a is the left half again.
static_assert(BATCH_ROUNDS == 6, "one_pass unrolls six rounds");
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

// Finishes the cycle walks of a chunk. Entry k says that out[idx[k]] holds
// base + val[k] with val[k] >= size: one more pass is due. Each round of the
// loop passes every pending element once, all independent of one another.
template <class F>
void finish_walks(const Network& net, const F& f, u32* idx, u64* val, u64 pending, u64* out) {
    while (pending != 0) {
        u64 kept = 0;
        for (u64 k = 0; k < pending; ++k) {
            const u64 y = one_pass(f, net.half_bits, net.half_mask, val[k]);
            const u32 i = idx[k];
            out[i] = net.base + y;
            idx[kept] = i;
            val[kept] = y;
            kept += y >= net.size ? 1 : 0;
        }
        pending = kept;
    }
}

// out[i] = base + forward(offset + i) for i < run, offset + run <= size.
// Every element gets one pass, written straight out; a second sweep over the
// chunk, still in cache, lists those that landed outside the domain, and
// their walks go on together. Keeping the list out of the first loop leaves
// its elements independent of one another, so many are in flight at once.
template <class F>
void walk_range(const Network& net, const F& f, u64 offset, u64 run, u64* out) {
    u32 idx[CHUNK];
    u64 val[CHUNK];
    const bool may_walk = net.may_walk();
    for (u64 c = 0; c < run; c += CHUNK) {
        const u64 n = std::min(CHUNK, run - c);
        u64* o = out + c;
        const u64 x0 = offset + c;
        for (u64 i = 0; i < n; ++i) o[i] = net.base + one_pass(f, net.half_bits, net.half_mask, x0 + i);
        if (!may_walk) continue;
        u64 pending = 0;
        for (u64 i = 0; i < n; ++i) {
            const u64 y = o[i] - net.base;
            idx[pending] = static_cast<u32>(i);
            val[pending] = y;
            pending += y >= net.size ? 1 : 0;
        }
        finish_walks(net, f, idx, val, pending, o);
    }
}

// Whether tabulating the round functions is worth it for a run of this many
// elements: a table costs 6 * 2^half_bits hashes, the run without one about
// 6 hashes per element.
inline bool worth_tabulating(const Network& net, u64 run, u64 max_half_bits = MAX_TABLE_HALF_BITS) noexcept {
    return net.half_bits <= max_half_bits && 2 * run >= (u64{1} << net.half_bits);
}

// The output seen from `lead` elements before out, so that every store of
// eight results covers one whole cache line: numpy's arrays start 16 bytes
// into a line, and a kernel whose stores straddled two lines measured 3 to
// 6% slower filling fresh memory. Lanes before out are masked off like those
// past a run, so nothing before out is ever read or written; the pointer of
// a line that starts before out is only formed to address the masked store.
struct LineGrid {
    u64 lead;
    std::uintptr_t start;
    explicit LineGrid(u64* out)
        : lead((reinterpret_cast<std::uintptr_t>(out) / sizeof(u64)) % 8),
          start(reinterpret_cast<std::uintptr_t>(out) - lead * sizeof(u64)) {}
    u64* at(u64 element) const { return reinterpret_cast<u64*>(start + element * sizeof(u64)); }
};

// Elements ahead of the stores at which the vector kernels ask for the
// output's cache lines in a writable state (prefetchw): the lines of a large
// output are in no cache, and a kernel that leaves their reads for
// ownership to the stores themselves waits on memory in bursts. 2 KiB ahead
// took the avx2 path's blocks of 2^20 items from 1.9 to 1.45 ns per element
// (C++, N = 10^7); 1 KiB and 4 KiB were slower.
inline constexpr u64 PREFETCH_AHEAD = 256;

// Prefetches for writing the line of element `ahead` past at. The address
// is computed as an integer: it may lie past the output, which a prefetch
// never faults on.
inline void prefetch_for_write(const u64* at, u64 ahead = PREFETCH_AHEAD) noexcept {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) + ahead * sizeof(u64)), 1, 3);
}

// A small network's walk with its tables built on the stack.
inline void walk_small_tabulated(const Network& net, u64 offset, u64 run, u64* out) {
    u8 tables[BATCH_ROUNDS << SMALL_HALF_BITS];
    build_tables(net, tables);
    walk_range(net, TabulatedRounds<u8>(tables, net.half_bits), offset, run, out);
}

}  // namespace zephyl::batch
