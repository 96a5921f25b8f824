// The slot loop shared by every path. The blocks of many slots are found
// together, through the block permutation's own tables when the call covers
// enough slots to pay for them; then each slot's block is unpacked once and
// its positions go through the kernel that suits the run's length.
#include <algorithm>
#include <memory>

#include "paths.hpp"

namespace zephyl::batch {

namespace {

// Slots whose blocks are found together: enough that the walks of a block
// order several times larger than the slot count (up to 4x) finish in
// vectors that are mostly full, not one long walk at a time.
constexpr u64 ORDER_STRETCH = 1024;

// Slots unpacked together before their walks (Network is 80 bytes).
constexpr u64 SLOT_STRETCH = 64;

// Round tables of one call: the block permutation's, when tabulated, and
// those of blocks wider than byte tables serve. Byte tables (1.5 KiB at most)
// live inside this object, on the caller's stack; the others share one heap
// buffer of at most 240 KiB, made at the first request and sized for every
// request of the call (no block is wider than block 0), so a call allocates
// at most once.
class TableScratch {
public:
    TableScratch(const IOBlockShuffle& shuffle, u64 order_half_bits)
        : TableScratch(order_half_bits, shuffle.get_block_size(0)) {}
    // For blocks of at most `widest` items.
    TableScratch(u64 order_half_bits, u64 widest)
        : order_entries_(order_half_bits == 0 ? 0 : BATCH_ROUNDS << order_half_bits),
          block_entries_(
              BATCH_ROUNDS << std::min<u64>(FeistelPermutation::half_bits_for(widest), MAX_TABLE_HALF_BITS)) {}

    u8* bytes() noexcept { return local_; }
    u16* words() { return heap() + order_entries_; }
    u16* order_words() { return heap(); }

private:
    u16* heap() {
        if (!heap_) heap_.reset(new u16[order_entries_ + block_entries_ + TABLE_SLACK]);
        return heap_.get();
    }

    u64 order_entries_;
    u64 block_entries_;
    std::unique_ptr<u16[]> heap_;
    u8 local_[(BATCH_ROUNDS << MAX_BYTE_TABLE_HALF_BITS) + TABLE_SLACK];
};

// out[i] = base + forward(offset + i) for i < run, round functions computed
// as they go: in registers for small networks, hashed otherwise.
void walk_computed(const Kernels& k, const Network& net, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= SMALL_HALF_BITS) {
        k.walk_small(net, offset, run, out);
    } else {
        k.walk_hashed(net, offset, run, out);
    }
}

// Fills a network's round tables: bytes up to MAX_BYTE_TABLE_HALF_BITS,
// 16-bit words above.
void build_tables(const Kernels& k, const Network& net, void* tables) {
    if (net.half_bits <= MAX_BYTE_TABLE_HALF_BITS) {
        k.build_bytes(net, static_cast<u8*>(tables));
    } else {
        k.build_words(net, static_cast<u16*>(tables));
    }
}

// walk_computed's results from tables that build_tables filled.
void walk_tables(const Kernels& k, const Network& net, const void* tables, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= MAX_BYTE_TABLE_HALF_BITS) {
        k.walk_bytes(net, static_cast<const u8*>(tables), offset, run, out);
    } else {
        k.walk_words(net, static_cast<const u16*>(tables), offset, run, out);
    }
}

// A block's run through the kernel that suits its length.
void walk(const Kernels& k, const Network& net, TableScratch& scratch, u64 offset, u64 run, u64* out) {
    if (net.half_bits <= SMALL_HALF_BITS || !worth_tabulating(net, run)) {
        walk_computed(k, net, offset, run, out);
        return;
    }
    void* tables = net.half_bits <= MAX_BYTE_TABLE_HALF_BITS ? static_cast<void*>(scratch.bytes()) : scratch.words();
    build_tables(k, net, tables);
    walk_tables(k, net, tables, offset, run, out);
}

// The block permutation over the slots of one call.
class BlockOrder {
public:
    BlockOrder(const Kernels& k, const IOBlockShuffle& shuffle, u64 slots)
        : k_(k),
          net_(unpack_block_order(shuffle)),
          tabulate_(net_.size >= 2 && net_.half_bits > SMALL_HALF_BITS &&
                    worth_tabulating(net_, slots, MAX_ORDER_TABLE_HALF_BITS)) {}

    u64 scratch_half_bits() const noexcept { return tabulate_ ? net_.half_bits : 0; }

    // blocks[i] = the block read at slot first + i, for i < count. The
    // tables, if any, are built at the first stretch and serve the rest.
    void blocks(TableScratch& scratch, u64 first, u64 count, u64* blocks) {
        if (net_.size < 2) {
            std::fill(blocks, blocks + count, u64{0});
        } else if (tabulate_) {
            if (tables_ == nullptr) {
                tables_ = scratch.order_words();
                build_tables(k_, net_, tables_);
            }
            walk_tables(k_, net_, tables_, first, count, blocks);
        } else {
            walk_computed(k_, net_, first, count, blocks);
        }
    }

private:
    const Kernels& k_;
    Network net_;
    bool tabulate_;
    u16* tables_ = nullptr;
};

void fill_slots(const Kernels& k, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out) {
    u64 slot, offset, last_slot, last_offset;
    shuffle.locate(start_idx, slot, offset);
    shuffle.locate(start_idx + count - 1, last_slot, last_offset);
    BlockOrder order(k, shuffle, last_slot - slot + 1);
    TableScratch scratch(shuffle, order.scratch_half_bits());

    if (shuffle.block_size() == 1) {
        // Every block is one item and block b is item b: the order is the answer.
        order.blocks(scratch, start_idx, count, out);
        return;
    }

    u64 blocks[ORDER_STRETCH];
    Network items[SLOT_STRETCH];
    u64 done = 0;
    while (done < count) {
        const u64 found = std::min(ORDER_STRETCH, last_slot - slot + 1);
        order.blocks(scratch, slot, found, blocks);
        for (u64 first = 0; first < found; first += SLOT_STRETCH) {
            const u64 stretch = std::min(SLOT_STRETCH, found - first);
            // The round keys of a whole stretch first: each block's are a chain
            // of hashes, and small blocks are over before the next chain would
            // start if each waited for its walk.
            k.unpack_blocks(shuffle, blocks + first, stretch, items);
            for (u64 j = 0; j < stretch; ++j) {
                const Network& net = items[j];
                const u64 run = std::min(net.size - offset, count - done);
                u64* o = out + done;
                if (net.size < 2) {
                    std::fill(o, o + run, net.base);
                } else {
                    walk(k, net, scratch, offset, run, o);
                }
                done += run;
                offset = 0;
            }
        }
        slot += found;
    }
}

// Blocks of unequal sizes: the slots' blocks, first records and sizes are
// given, so only their networks are unpacked. A block's round keys are those
// of the same block of the fixed-size order under the same seed, which
// unpack_blocks computes for a shuffle of blocks of one (whose keys depend on
// the seed and the block number only); sizes and bases are then the slots'.
void fill_ragged_slots(const Kernels& k, const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64 widest,
                       u64* out) {
    const IOBlockShuffle keys(1, 1, slots.seed, BATCH_ROUNDS);
    TableScratch scratch(0, widest);
    Network items[SLOT_STRETCH];
    u64 done = 0;
    while (done < count) {
        // Never past the last slot, nor past the slot of the last position
        // (each slot holds one position at least).
        const u64 stretch = std::min({SLOT_STRETCH, slots.num_slots - slot, count - done});
        k.unpack_blocks(keys, slots.slot_blocks + slot, stretch, items);
        for (u64 j = 0; j < stretch; ++j) {
            Network& net = items[j];
            net.size = slots.size(slot + j);
            net.base = slots.slot_firsts[slot + j];
            net.half_bits = FeistelPermutation::half_bits_for(net.size);
            net.half_mask = (u64{1} << net.half_bits) - 1;
        }
        for (u64 j = 0; j < stretch && done < count; ++j) {
            const Network& net = items[j];
            const u64 run = std::min(net.size - offset, count - done);
            u64* o = out + done;
            if (net.size < 2) {
                std::fill(o, o + run, net.base);
            } else {
                walk(k, net, scratch, offset, run, o);
            }
            done += run;
            offset = 0;
        }
        slot += stretch;
    }
}

}  // namespace

void fill_ragged_with(const Path& path, const RaggedSlots& slots, u64 slot, u64 offset, u64 count, u64 widest,
                      u64* out) {
    if (count != 0) fill_ragged_slots(kernels_of(path), slots, slot, offset, count, widest, out);
}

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
