/*
 * Validates a requested range against the dataset size and fills shuffled indices, either element
 * by element through permute_unchecked or through the fastest batch path.
 */
#include "batch_indices.hpp"

#include <stdexcept>
#include <string>

#include "batch/paths.hpp"

namespace zephyl {

void check_batch_range(const IOBlockShuffle& shuffle, u64 start_idx, u64 count) {
    const u64 n = shuffle.dataset_size();
    if (count == 0) return;
    // Comparing with n - count, once count <= n holds, cannot overflow as start_idx + count could;
    // with n = 10 and count = 4, start_idx may reach 6.
    if (count > n || start_idx > n - count) {
        throw std::out_of_range("positions from " + std::to_string(start_idx) + " for a count of " +
                                std::to_string(count) + " are out of range for a dataset of " + std::to_string(n) +
                                " items");
    }
}

void fill_shuffled_indices_reference(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    for (u64 i = 0; i < count; ++i) out[i] = shuffle.permute_unchecked(start_idx + i);
}

void fill_shuffled_indices(const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    batch::fill_with(batch::best_path(), shuffle, start_idx, count, out);
}

}  // namespace zephyl
