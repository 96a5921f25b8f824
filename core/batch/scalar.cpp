// The scalar path: the portable kernels of kernels.hpp, which every
// processor runs and every other path falls back on.
#include "paths.hpp"

namespace zephyl::batch {

namespace {

void unpack_blocks(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets) {
    for (u64 j = 0; j < count; ++j) nets[j] = unpack_block(shuffle, blocks[j]);
}

void walk_small(const Network& net, u64 offset, u64 run, u64* out) { walk_small_tabulated(net, offset, run, out); }

void walk_hashed(const Network& net, u64 offset, u64 run, u64* out) {
    walk_range(net, HashedRounds{net}, offset, run, out);
}

void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) {
    walk_range(net, TabulatedRounds<u8>(tables, net.half_bits), offset, run, out);
}

void walk_words(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) {
    walk_range(net, TabulatedRounds<u16>(tables, net.half_bits), offset, run, out);
}

void build_bytes(const Network& net, u8* tables) { build_tables(net, tables); }
void build_words(const Network& net, u16* tables) { build_tables(net, tables); }

u64 take_draws(const u32* draws, const u64* shift, const u64* from, u64 length, u64 run, u64* out) {
    // Unrolled: the loop's own count and branch are a fair part of its few instructions.
#pragma GCC unroll 4
    for (u64 i = 0; i < run; ++i) {
        const u64 j = shift[draws[i] & 255] + (draws[i] >> 8);
        if (j >= length) return i;
        out[i] = from[j];
    }
    return run;
}

bool always() noexcept { return true; }

}  // namespace

extern const Path SCALAR_PATH;
const Path SCALAR_PATH = {
    "scalar",
    always,
    {unpack_blocks, walk_small, walk_hashed, walk_bytes, walk_words, build_bytes, build_words, take_draws}};

}  // namespace zephyl::batch
