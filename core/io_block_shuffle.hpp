// Two-level, I/O-aware shuffle of a dataset stored as consecutive blocks of
// B items. Level 1 permutes the order in which blocks are read; level 2
// permutes the items of a block once it is in memory. Every position of the
// overall order is computed on demand from a handful of words.
//
// The block mapping is a bijection of [0, N) also when the last block is
// partial: the slot that reads the partial block holds only as many positions
// as that block has items, and the slots after it move down to close the gap.
// Positions of one slot still all come from one whole block.
#pragma once

#include <vector>

#include "feistel_permutation.hpp"

namespace zephyl {

class IOBlockShuffle {
public:
    // Throws std::invalid_argument for a block_size of 0 or too many rounds.
    IOBlockShuffle(u64 dataset_size, u64 block_size, u64 seed, u64 rounds);

    // The number of blocks; throws as the constructor does for a block_size of 0.
    static u64 blocks_for(u64 dataset_size, u64 block_size);

    u64 get_block_to_load(u64 position) const;  // block read at a block slot
    std::vector<u64> get_block_order() const;
    // Saturates: every block past the end has size 0.
    u64 get_block_size(u64 block_id) const noexcept {
        if (block_id >= num_blocks_) return 0;
        return block_id + 1 == num_blocks_ ? last_size_ : block_size_;
    }
    u64 get_block_start(u64 block_id) const noexcept { return block_id * block_size_; }
    std::vector<u64> get_intra_block_order(u64 block_id) const;
    u64 get_item_offset(u64 block_id, u64 position) const;

    // Position of the overall order -> dataset index, and back. Both throw
    // std::out_of_range for an argument at or beyond dataset_size.
    u64 permute(u64 index) const;
    u64 inverse_permute(u64 index) const;

    double expected_locality_factor() const noexcept;

    u64 dataset_size() const noexcept { return dataset_size_; }
    u64 block_size() const noexcept { return block_size_; }
    u64 num_blocks() const noexcept { return num_blocks_; }
    u64 seed() const noexcept { return seed_; }
    u64 rounds() const noexcept { return rounds_; }

    // Key of block b's own permutation.
    u64 intra_key(u64 block_id) const noexcept { return hash(block_id + 1, seed_); }
    // The permutation of the items of one block (domain get_block_size(block_id)).
    FeistelPermutation intra_permutation(u64 block_id) const {
        return FeistelPermutation(intra_key(block_id), get_block_size(block_id), rounds_);
    }
    const FeistelPermutation& block_permutation() const noexcept { return block_perm_; }

    // The slot that reads the last block, and that block's size (1 to B).
    // When the last block is full no slot is short, so locating positions
    // never needs this slot and the constructor does not walk to it.
    u64 last_block_slot() const noexcept {
        if (short_slot_ < num_blocks_) return short_slot_;
        return num_blocks_ >= 2 ? block_perm_.backward(num_blocks_ - 1) : 0;
    }
    u64 last_block_size() const noexcept { return last_size_; }
    // First position of a slot, for slot < num_blocks.
    u64 slot_start(u64 slot) const noexcept {
        return slot <= short_slot_ ? slot * block_size_ : slot * block_size_ - (block_size_ - last_size_);
    }
    // Block slot and offset within it of a position p < dataset_size.
    void locate(u64 p, u64& slot, u64& offset) const noexcept {
        // With no short slot, short_start is dataset_size and the first case serves every p.
        const u64 short_start = short_slot_ * block_size_;
        if (p < short_start) {
            slot = p / block_size_;
            offset = p % block_size_;
        } else if (p - short_start < last_size_) {
            slot = short_slot_;
            offset = p - short_start;
        } else {
            const u64 past = p - short_start - last_size_;
            slot = short_slot_ + 1 + past / block_size_;
            offset = past % block_size_;
        }
    }
    // The mapping without the range check, for p < dataset_size.
    u64 permute_unchecked(u64 p) const {
        u64 slot, offset;
        locate(p, slot, offset);
        const u64 block = block_perm_.forward(slot);
        return get_block_start(block) + intra_permutation(block).forward(offset);
    }

private:
    u64 dataset_size_;
    u64 block_size_;
    u64 num_blocks_;
    u64 seed_;
    u64 rounds_;
    FeistelPermutation block_perm_;
    u64 last_size_;
    // The slot holding fewer than B positions: the one that reads a partial
    // last block, or num_blocks when every block is full.
    u64 short_slot_;
};

}  // namespace zephyl
