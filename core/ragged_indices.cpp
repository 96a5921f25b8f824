#include "ragged_indices.hpp"

#include <stdexcept>
#include <string>

#include "batch/paths.hpp"

namespace zephyl {

u64 check_ragged_range(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count) {
    u64 widest = 0;
    u64 left = count;
    for (u64 t = slot; left != 0; ++t) {
        if (t >= blocks.num_blocks) {
            throw std::out_of_range(std::to_string(count) + " positions from offset " + std::to_string(offset) +
                                    " of slot " + std::to_string(slot) + " run past the last of " +
                                    std::to_string(blocks.num_blocks) + " slots");
        }
        const u64 block = blocks.slot_blocks[t];
        if (block >= blocks.num_blocks) {
            throw std::invalid_argument("slot " + std::to_string(t) + " reads block " + std::to_string(block) +
                                        ", out of range for " + std::to_string(blocks.num_blocks) + " blocks");
        }
        const u64 first = blocks.starts[block];
        const u64 end = block + 1 < blocks.num_blocks ? blocks.starts[block + 1] : blocks.dataset_size;
        if (end <= first) {
            throw std::invalid_argument("block " + std::to_string(block) + " holds no records (starts at " +
                                        std::to_string(first) + ", ends at " + std::to_string(end) + ")");
        }
        const u64 size = end - first;
        const u64 from = t == slot ? offset : 0;
        if (from >= size) {
            throw std::out_of_range("offset " + std::to_string(from) + " is out of range for block " +
                                    std::to_string(block) + " of " + std::to_string(size) + " records");
        }
        widest = size > widest ? size : widest;
        left -= size - from < left ? size - from : left;
    }
    return widest;
}

void fill_ragged_indices_reference(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count, u64* out) {
    const IOBlockShuffle keys(blocks.num_blocks, 1, blocks.seed, BATCH_ROUNDS);
    u64 done = 0;
    for (u64 t = slot; done < count; ++t, offset = 0) {
        const u64 block = blocks.slot_blocks[t];
        const u64 size = blocks.size(block);
        const FeistelPermutation intra(keys.intra_key(block), size, BATCH_ROUNDS);
        for (u64 o = offset; o < size && done < count; ++o) out[done++] = blocks.starts[block] + intra.forward(o);
    }
}

void fill_ragged_indices(const RaggedBlocks& blocks, u64 slot, u64 offset, u64 count, u64 widest, u64* out) {
    batch::fill_ragged_with(batch::best_path(), blocks, slot, offset, count, widest, out);
}

}  // namespace zephyl
