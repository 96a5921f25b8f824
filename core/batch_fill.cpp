// The slot loop shared by every path: each slot's block is unpacked once and
// its positions go through the kernel that suits the run's length.
#include <algorithm>
#include <memory>

#include "batch_paths.hpp"

namespace zephyl::batch {

namespace {

// Round tables for the blocks of one call. Byte tables (1.5 KiB at most)
// use the buffer inside this object, on the caller's stack; wider blocks get
// one heap buffer of at most 48 KiB, made the first time a slot wants it and
// sized for the widest block of the call, so a call allocates at most once.
class TableScratch {
public:
    explicit TableScratch(const IOBlockShuffle& shuffle)
        : widest_(std::min<u64>(FeistelPermutation::half_bits_for(shuffle.get_block_size(0)), MAX_TABLE_HALF_BITS)) {}

    u8* bytes() noexcept { return local_; }
    u16* words() {
        // No block of the shuffle is wider than block 0, so widest_ covers every request.
        if (!heap_) heap_.reset(new u16[BATCH_ROUNDS << widest_]);
        return heap_.get();
    }

private:
    u64 widest_;
    std::unique_ptr<u16[]> heap_;
    u8 local_[BATCH_ROUNDS << MAX_BYTE_TABLE_HALF_BITS];
};

void fill_slots(const Kernels& k, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    const Network order = unpack_block_order(shuffle);
    TableScratch scratch(shuffle);
    u64 slot, offset;
    shuffle.locate(start_idx, slot, offset);
    u64 done = 0;
    while (done < count) {
        const u64 block = forward_one(order, slot);
        const u64 size = shuffle.get_block_size(block);
        const u64 run = std::min(size - offset, count - done);
        u64* o = out + done;
        if (size < 2) {
            std::fill(o, o + run, shuffle.get_block_start(block));
        } else {
            const Network items = unpack_block(shuffle, block);
            if (!worth_tabulating(items, run)) {
                k.walk_hashed(items, offset, run, o);
            } else if (items.half_bits <= MAX_BYTE_TABLE_HALF_BITS) {
                u8* tables = scratch.bytes();
                k.build_bytes(items, tables);
                k.walk_bytes(items, tables, offset, run, o);
            } else {
                u16* tables = scratch.words();
                k.build_words(items, tables);
                k.walk_words(items, tables, offset, run, o);
            }
        }
        done += run;
        ++slot;
        offset = 0;
    }
}

}  // namespace

void fill_with(const Path& path, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    if (count == 0) return;
    if (shuffle.rounds() == BATCH_ROUNDS) {
        fill_slots(kernels_of(path), shuffle, start_idx, count, out);
    } else {
        // Only C++ callers reach other round counts (the module always uses
        // six); the reference serves them with the same values.
        fill_shuffled_indices_reference(shuffle, start_idx, count, out);
    }
}

}  // namespace zephyl::batch
