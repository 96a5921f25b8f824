// Stretches of the order of blocks of unequal sizes, written straight into a
// caller's buffer (zephyl/sampler/ragged.py defines the order). Slot t reads
// block slot_blocks[t]: the records [slot_firsts[t], slot_firsts[t] + size),
// size = slot_starts[t + 1] - slot_starts[t], in the order of the intra
// permutation that IOBlockShuffle gives that block under the same seed, so
// that blocks of equal size give the fixed-size order.
//
// An epoch's table is laid out by slot, so that a stretch of positions reads
// it front to back: a block's first record and size come without a lookup
// in the block starts, which for small blocks would be a cache miss each.
#pragma once

#include "batch_indices.hpp"

namespace zephyl {

// Views of the caller's arrays; nothing is copied or owned.
struct RaggedSlots {
    const u64* slot_blocks;  // num_slots: the block each slot reads (its key only)
    const u64* slot_firsts;  // num_slots: that block's first record
    const u64* slot_starts;  // num_slots + 1: each slot's first position, then the total
    u64 num_slots;
    u64 seed;  // the epoch's seed

    // Unchecked: slot < num_slots.
    u64 size(u64 slot) const noexcept { return slot_starts[slot + 1] - slot_starts[slot]; }
};

// An epoch's table by slot: slot_firsts[t] = starts[slot_blocks[t]] and
// slot_starts the running sum of the sizes of the slots' blocks (num_slots +
// 1 entries, from 0). Block j holds the records [starts[j], starts[j + 1]),
// the last one up to dataset_size. Throws std::invalid_argument for a slot
// naming no block, or a block of no records.
void build_ragged_slots(const u64* starts, u64 num_blocks, u64 dataset_size, const u64* slot_blocks, u64* slot_firsts,
                        u64* slot_starts);

// The slot holding position `start`, after checking that [start, start +
// count) lies within the slots and that every slot they cover holds records
// (std::out_of_range, std::invalid_argument); count must not be 0. Sets
// `offset` to the position's offset in its slot and `widest` to the size of
// the largest of those slots.
u64 locate_ragged_range(const RaggedSlots& slots, u64 start, u64 count, u64& offset, u64& widest);

// Writes those count positions' records to out, through the batch kernels,
// from the slot and offset that locate_ragged_range found.
void fill_ragged_indices(const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64 widest, u64* out);

// The straightforward element-by-element mapping, which fill_ragged_indices
// reproduces bit for bit.
void fill_ragged_indices_reference(const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64* out);

}  // namespace zephyl
