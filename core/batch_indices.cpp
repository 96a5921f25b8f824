#include "batch_indices.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zephyl {

void check_batch_range(const IOBlockShuffle& shuffle, u64 start_idx, u64 count) {
    const u64 n = shuffle.dataset_size();
    if (count == 0) return;
    if (count > n || start_idx > n - count) {
        throw std::out_of_range("positions from " + std::to_string(start_idx) + " for a count of " +
                                std::to_string(count) + " are out of range for a dataset of " +
                                std::to_string(n) + " items");
    }
}

void fill_shuffled_indices_reference(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    for (u64 i = 0; i < count; ++i) out[i] = shuffle.permute_unchecked(start_idx + i);
}

void fill_shuffled_indices(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    if (count == 0) return;
    const FeistelPermutation& blocks = shuffle.block_permutation();
    u64 slot, offset;
    shuffle.locate(start_idx, slot, offset);
    u64 done = 0;
    while (done < count) {
        const u64 block = blocks.forward(slot);
        const u64 size = shuffle.get_block_size(block);
        const u64 base = shuffle.get_block_start(block);
        const FeistelPermutation items = shuffle.intra_permutation(block);
        const u64 run = std::min(size - offset, count - done);
        for (u64 j = 0; j < run; ++j) out[done + j] = base + items.forward(offset + j);
        done += run;
        ++slot;
        offset = 0;
    }
}

}  // namespace zephyl
