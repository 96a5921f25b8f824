// Epoch sampler: a block-aware order per epoch from one fixed base seed.
// Epoch e uses the block shuffle seeded by hash(e, base seed).
#pragma once

#include <vector>

#include "io_block_shuffle.hpp"

namespace zephyl {

class Sampler {
public:
    // Throws std::invalid_argument for a block_size of 0 or too many rounds.
    Sampler(u64 dataset_size, u64 block_size, u64 seed, u64 rounds);

    // Replaces the inner shuffle with that of another epoch; O(1), no allocation.
    void set_epoch(u64 epoch);

    static u64 epoch_seed(u64 base_seed, u64 epoch) noexcept { return hash(epoch, base_seed); }

    u64 operator[](u64 index) const { return shuffle_.permute(index); }
    u64 get_block_to_load(u64 position) const { return shuffle_.get_block_to_load(position); }
    std::vector<u64> get_intra_block_order(u64 block_id) const { return shuffle_.get_intra_block_order(block_id); }

    u64 size() const noexcept { return dataset_size_; }
    u64 block_size() const noexcept { return block_size_; }
    u64 num_blocks() const noexcept { return shuffle_.num_blocks(); }
    u64 epoch() const noexcept { return epoch_; }
    u64 seed() const noexcept { return seed_; }
    const IOBlockShuffle& shuffle() const noexcept { return shuffle_; }

private:
    u64 seed_;
    u64 dataset_size_;
    u64 block_size_;
    u64 rounds_;
    u64 epoch_;
    IOBlockShuffle shuffle_;
};

}  // namespace zephyl
