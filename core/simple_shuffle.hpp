// Single-level shuffle of a whole dataset: one Feistel permutation keyed
// directly by the seed, with no notion of blocks.
#pragma once

#include "feistel_permutation.hpp"

namespace zephyl {

class SimpleShuffle {
public:
    SimpleShuffle(u64 dataset_size, u64 seed, u64 rounds);

    u64 permute(u64 index) const { return permutation_.permute(index); }
    u64 inverse_permute(u64 index) const { return permutation_.inverse_permute(index); }
    u64 at(u64 index) const { return permutation_.at(index); }
    u64 dataset_size() const noexcept { return permutation_.size(); }
    u64 seed() const noexcept { return seed_; }

private:
    FeistelPermutation permutation_;
    u64 seed_;
};

}  // namespace zephyl
