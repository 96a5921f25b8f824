// The code paths behind fill_shuffled_indices, one per instruction set, as a
// registry: the module takes the best supported one; the C++ tests, the
// fuzzer and the benchmarks run every supported one against the reference.
// Private to the core.
//
// Adding a path: its kernel files, one file that defines its Path (a name,
// a probe of the processor and the kernels it replaces), and one entry in
// the list in paths.cpp.
#pragma once

#include <span>

#include "kernels.hpp"
#include "ragged_indices.hpp"

namespace zephyl::batch {

// Entries after the last table, of bytes or words, that a kernel may read,
// so that it can load (or gather) whole 32-bit words.
inline constexpr u64 TABLE_SLACK = 4;

// What a path may replace. Every walk writes out[i] = net.base +
// forward(offset + i) for i < run, with offset + run <= net.size and
// net.size >= 2; the kernels differ only in speed. A null entry takes the
// kernel of the nearest earlier supported path in the list that has one, so
// a path builds on those before it (AVX-512 on AVX2 on scalar).
struct Kernels {
    // nets[j] = unpack_block(shuffle, blocks[j]) for j < count: the block
    // permutations of a stretch of slots, whose keys are most of the work
    // for small blocks.
    void (*unpack_blocks)(const IOBlockShuffle& shuffle, const u64* blocks, u64 count, Network* nets) = nullptr;
    // A network of half width SMALL_HALF_BITS or less, whatever the run.
    void (*walk_small)(const Network& net, u64 offset, u64 run, u64* out) = nullptr;
    // Round functions computed as they go.
    void (*walk_hashed)(const Network& net, u64 offset, u64 run, u64* out) = nullptr;
    // Round functions looked up in tables built by build_bytes (half width up
    // to MAX_BYTE_TABLE_HALF_BITS) or build_words (above, up to
    // MAX_ORDER_TABLE_HALF_BITS), followed by TABLE_SLACK readable entries.
    void (*walk_bytes)(const Network& net, const u8* tables, u64 offset, u64 run, u64* out) = nullptr;
    void (*walk_words)(const Network& net, const u16* tables, u64 offset, u64 run, u64* out) = nullptr;
    // Fill the BATCH_ROUNDS << half_bits entries of those tables.
    void (*build_bytes)(const Network& net, u8* tables) = nullptr;
    void (*build_words)(const Network& net, u16* tables) = nullptr;
    // A mixture's positions taking their draws (mixture_indices.cpp):
    // out[i] = from[shift[d % 256] + d / 256] for d = draws[i], i < run, as
    // long as that index is below `length`; returns how many were written
    // before the first that is not (run when all are). shift has 256
    // entries, those of slots that name no dataset ~0.
    u64 (*take_draws)(const u32* draws, const u64* shift, const u64* from, u64 length, u64 run, u64* out) = nullptr;
};

struct Path {
    const char* name;
    // Whether this build has the path and this processor can run it.
    bool (*supported)() noexcept;
    Kernels kernels;
};

// The probe of a path that this build leaves out (another architecture or compiler).
inline bool not_in_this_build() noexcept { return false; }

// Every path of this build, the scalar one first and always supported, then
// in order of preference.
std::span<const Path* const> all_paths() noexcept;

// The last supported path of all_paths(), chosen once per process.
const Path& best_path() noexcept;

// A path's kernels with those of earlier paths in place of the ones it
// leaves null, or the scalar path's alone when the processor cannot run it.
// Resolved once per process for every path of all_paths().
const Kernels& kernels_of(const Path& path) noexcept;

// fill_shuffled_indices through one path's kernels.
void fill_with(const Path& path, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out);

// fill_ragged_indices through one path's kernels.
void fill_ragged_with(const Path& path, const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64 widest,
                      u64* out);

}  // namespace zephyl::batch
