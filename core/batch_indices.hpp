// Whole stretches of the two-level block order, written straight into a
// caller's buffer. Element i is IOBlockShuffle(dataset_size, block_size, seed,
// BATCH_ROUNDS).permute(start_idx + i).
#pragma once

#include "io_block_shuffle.hpp"

namespace zephyl {

// The round count of every batch; the batch kernels are written for it.
inline constexpr u64 BATCH_ROUNDS = 6;

// Throws std::out_of_range unless [start_idx, start_idx + count) lies within
// [0, shuffle.dataset_size()); an empty range is always accepted.
void check_batch_range(const IOBlockShuffle& shuffle, u64 start_idx, u64 count);

// Writes count indices to out, one slot at a time: the block of a slot and
// its permutation, round keys and (for long enough runs) round tables serve
// every position of that slot, and the blocks of many slots are found
// together. Takes the fastest path this processor runs (batch/paths.hpp);
// all give the reference's values. The range must have passed
// check_batch_range. No allocation per element: at most one buffer of
// 240 KiB or less per call.
void fill_shuffled_indices(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out);

// The straightforward element-by-element mapping; the reference that every
// faster path must reproduce bit for bit.
void fill_shuffled_indices_reference(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out);

}  // namespace zephyl
