// Stretches of the order of blocks of unequal sizes, written straight into a
// caller's buffer (zephyl/sampler/ragged.py defines the order). Slot t reads
// block slot_blocks[t]: its records [starts[j], starts[j] + size(j)), in the
// order of the intra permutation that IOBlockShuffle gives block j under the
// same seed, so that blocks of equal size give the fixed-size order.
#pragma once

#include "batch_indices.hpp"

namespace zephyl {

// Views of the caller's arrays; nothing is copied or owned.
struct RaggedBlocks {
    const u64* starts;       // num_blocks first records, strictly increasing from 0
    u64 num_blocks;
    u64 dataset_size;        // the end of the last block
    const u64* slot_blocks;  // num_blocks: the block each slot reads
    u64 seed;                // the epoch's seed

    // Unchecked: block < num_blocks.
    u64 size(u64 block) const noexcept {
        return (block + 1 < num_blocks ? starts[block + 1] : dataset_size) - starts[block];
    }
};

// Checks the slots that count positions from offset `offset` of slot `slot`
// cover, and returns the size of the largest block among them. Throws
// std::invalid_argument for a slot naming no block or a block of no records,
// and std::out_of_range when the offset lies beyond its slot's block or the
// positions run past the last slot.
u64 check_ragged_range(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count);

// Writes those count positions' records to out, through the batch kernels.
// The range must have passed check_ragged_range; widest is what it returned.
void fill_ragged_indices(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count, u64 widest, u64* out);

// The straightforward element-by-element mapping, which fill_ragged_indices
// reproduces bit for bit.
void fill_ragged_indices_reference(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count, u64* out);

}  // namespace zephyl
