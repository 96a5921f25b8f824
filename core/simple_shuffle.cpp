#include "simple_shuffle.hpp"

namespace zephyl {

// The seed keys the permutation as given, without mixing.
SimpleShuffle::SimpleShuffle(u64 dataset_size, u64 seed, u64 rounds)
    : permutation_(seed, dataset_size, rounds), seed_(seed) {}

}  // namespace zephyl
