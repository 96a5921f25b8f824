/*
 * Serves a shuffled order over blocks with uneven record counts. build_ragged_slots turns a block
 * order and the block starts into each slot's first record and a running sum of slot sizes.
 * locate_ragged_range maps a start position to its slot and offset and finds the widest slot the
 * range touches. The fills then take those values and write the records slot by slot, through the
 * fastest path or a plain reference loop.
 */
#include "ragged_indices.hpp"

#include <stdexcept>
#include <string>

#include "batch/paths.hpp"

namespace zephyl {

// For example, starts {0, 3, 7}, dataset_size 10 and slot_blocks {2, 0, 1} give slot_firsts {7, 0,
// 3} and slot_starts {0, 3, 6, 10}.
void build_ragged_slots(const u64* starts, u64 num_blocks, u64 dataset_size, const u64* slot_blocks, u64* slot_firsts,
                        u64* slot_starts) {
    u64 at = 0;
    slot_starts[0] = 0;
    for (u64 t = 0; t < num_blocks; ++t) {
        const u64 block = slot_blocks[t];
        if (block >= num_blocks) {
            throw std::invalid_argument("slot " + std::to_string(t) + " reads block " + std::to_string(block) +
                                        ", out of range for " + std::to_string(num_blocks) + " blocks");
        }
        const u64 first = starts[block];
        // The last block has no following start, so it ends at the dataset size.
        const u64 end = block + 1 < num_blocks ? starts[block + 1] : dataset_size;
        if (end <= first) {
            throw std::invalid_argument("block " + std::to_string(block) + " holds no records (from " +
                                        std::to_string(first) + " to " + std::to_string(end) + ")");
        }
        slot_firsts[t] = first;
        at += end - first;
        slot_starts[t + 1] = at;
    }
}

u64 locate_ragged_range(const RaggedSlots& slots, u64 start, u64 count, u64& offset, u64& widest) {
    const u64 total = slots.slot_starts[slots.num_slots];
    // Writing start > total - count, which count <= total keeps from wrapping, avoids the overflow
    // that start + count could reach.
    if (slots.slot_starts[0] != 0 || count > total || start > total - count) {
        throw std::out_of_range("positions from " + std::to_string(start) + " for a count of " + std::to_string(count) +
                                " are out of range for an order of " + std::to_string(total) + " positions");
    }
    // The last slot whose start is at or before `start`: the search keeps
    // slot_starts[lo] <= start < slot_starts[hi], so whatever the order of
    // the starts, the position's offset lies within its slot.
    u64 lo = 0, hi = slots.num_slots;
    // Halving until hi is lo + 1 takes about log2(num_slots) steps and leaves lo as the slot.
    while (hi - lo > 1) {
        const u64 mid = lo + (hi - lo) / 2;
        (slots.slot_starts[mid] <= start ? lo : hi) = mid;
    }
    const u64 slot = lo;
    offset = start - slots.slot_starts[slot];
    widest = 0;
    u64 left = count;
    // The walk covers each slot the range touches, to find the widest one, which the fill needs.
    for (u64 t = slot; left != 0; ++t) {
        // The positions lie below the total, so t stays below num_slots unless
        // the starts decrease, which the checks below catch first.
        if (t >= slots.num_slots || slots.slot_starts[t + 1] <= slots.slot_starts[t]) {
            throw std::invalid_argument("slot " + std::to_string(t) +
                                        " holds no positions: the slot starts must "
                                        "increase strictly");
        }
        const u64 size = slots.size(t);
        const u64 from = t == slot ? offset : 0;
        widest = size > widest ? size : widest;
        // This subtracts whichever is smaller: the positions left in this slot after `from`, or
        // those still wanted.
        left -= size - from < left ? size - from : left;
    }
    return slot;
}

void fill_ragged_indices_reference(const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64* out) {
    // This shuffle is built only for intra_key, which depends on the block id and seed alone, so
    // sizes of 1 keep its construction trivial.
    const IOBlockShuffle keys(1, 1, slots.seed, BATCH_ROUNDS);
    u64 done = 0;
    // Only the first slot starts mid-way; each later slot starts at offset 0.
    for (u64 t = slot; done < count; ++t, offset = 0) {
        const u64 size = slots.size(t);
        const FeistelPermutation intra(keys.intra_key(slots.slot_blocks[t]), size, BATCH_ROUNDS);
        for (u64 o = offset; o < size && done < count; ++o) out[done++] = slots.slot_firsts[t] + intra.forward(o);
    }
}

void fill_ragged_indices(const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64 widest, u64* out) {
    // The widest value comes from locate_ragged_range, which must run first with the same slots.
    batch::fill_ragged_with(batch::best_path(), slots, slot, offset, count, widest, out);
}

}  // namespace zephyl
