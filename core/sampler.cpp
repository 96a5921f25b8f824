#include "sampler.hpp"

namespace zephyl {

Sampler::Sampler(u64 dataset_size, u64 block_size, u64 seed, u64 rounds)
    : seed_(seed),
      dataset_size_(dataset_size),
      block_size_(block_size),
      rounds_(rounds),
      epoch_(0),
      shuffle_(dataset_size, block_size, epoch_seed(seed, 0), rounds) {}

void Sampler::set_epoch(u64 epoch) {
    // Cannot throw: block_size and rounds were validated by the constructor.
    shuffle_ = IOBlockShuffle(dataset_size_, block_size_, epoch_seed(seed_, epoch), rounds_);
    epoch_ = epoch;
}

}  // namespace zephyl
