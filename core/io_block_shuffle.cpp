/*
 * Builds the two-level shuffle and answers its queries. A Feistel permutation keyed from the mixed
 * seed orders the blocks, and a per-block permutation keyed by intra_key orders the items of each
 * block. The constructor stores the last block's size and the short slot, so slot_start and locate
 * never need a walk. Whole orders are listed by running forward over a domain.
 */
#include "io_block_shuffle.hpp"

#include <stdexcept>
#include <string>

namespace zephyl {

// N / B rounded up, without the wrap of (N + B - 1) / B for sizes near 2^64.
u64 IOBlockShuffle::blocks_for(u64 dataset_size, u64 block_size) {
    if (block_size == 0) throw std::invalid_argument("block_size must be at least 1, got 0");
    // For example, N = 10 and B = 4 give 2 + 1 = 3 blocks; N = 0 gives 0.
    return dataset_size / block_size + (dataset_size % block_size != 0 ? 1 : 0);
}

namespace {

// std::vector<u64> cannot hold more than this many elements on any 64-bit target.
constexpr u64 MAX_LIST_LENGTH = 0x1FFFFFFFFFFFFFFFULL;

std::vector<u64> list_of(u64 length, const FeistelPermutation& perm) {
    std::vector<u64> out;
    // Both limits are checked before the resize, so the cast to std::size_t below never cuts a
    // length short.
    if (length > MAX_LIST_LENGTH || length > out.max_size()) {
        throw std::length_error("vector too long");
    }
    out.resize(static_cast<std::size_t>(length));
    for (u64 j = 0; j < length; ++j) out[j] = perm.forward(j);
    return out;
}

}  // namespace

// The initialisers run in declaration order and each uses the ones before it. For example, N = 10
// and B = 4 give 3 blocks and last_size_ 2, and short_slot_ is the slot that block_perm_ sends to
// block 2. With N = 8 the last block is full, so short_slot_ is 2, the block count.
IOBlockShuffle::IOBlockShuffle(u64 dataset_size, u64 block_size, u64 seed, u64 rounds)
    : dataset_size_(dataset_size),
      block_size_(block_size),
      num_blocks_(blocks_for(dataset_size, block_size)),
      seed_(seed),
      rounds_(rounds),
      block_perm_(mix64(seed + GOLDEN_GAMMA), num_blocks_, rounds),
      last_size_(num_blocks_ == 0 ? 0 : dataset_size - (num_blocks_ - 1) * block_size),
      short_slot_(last_size_ == block_size_ ? num_blocks_
                  : num_blocks_ >= 2        ? block_perm_.backward(num_blocks_ - 1)
                                            : 0) {}

u64 IOBlockShuffle::get_block_to_load(u64 position) const {
    // With fewer than 2 blocks, forward maps every position to 0, so no check is needed.
    if (num_blocks_ >= 2 && position >= num_blocks_) {
        throw std::out_of_range("block slot " + std::to_string(position) + " is out of range for " +
                                std::to_string(num_blocks_) + " blocks");
    }
    return block_perm_.forward(position);
}

std::vector<u64> IOBlockShuffle::get_block_order() const { return list_of(num_blocks_, block_perm_); }

std::vector<u64> IOBlockShuffle::get_intra_block_order(u64 block_id) const {
    const u64 size = get_block_size(block_id);
    // A block past the end has size 0 and yields an empty list without building a permutation.
    if (size == 0) return {};
    return list_of(size, intra_permutation(block_id));
}

u64 IOBlockShuffle::get_item_offset(u64 block_id, u64 position) const {
    const u64 size = get_block_size(block_id);
    if (size >= 2 && position >= size) {
        throw std::out_of_range("position " + std::to_string(position) + " is out of range for block " +
                                std::to_string(block_id) + " of " + std::to_string(size) + " items");
    }
    return intra_permutation(block_id).forward(position);
}

u64 IOBlockShuffle::permute(u64 index) const {
    if (index >= dataset_size_) {
        throw std::out_of_range("position " + std::to_string(index) + " is out of range for a dataset of " +
                                std::to_string(dataset_size_) + " items");
    }
    return permute_unchecked(index);
}

u64 IOBlockShuffle::inverse_permute(u64 index) const {
    if (index >= dataset_size_) {
        throw std::out_of_range("index " + std::to_string(index) + " is out of range for a dataset of " +
                                std::to_string(dataset_size_) + " items");
    }
    // This reverses permute_unchecked. The dataset index gives its block and offset, the block
    // gives its slot through the inverse block permutation, and slot_start, which allows for the
    // short slot, adds the inverse intra-block offset.
    const u64 block = index / block_size_;
    const u64 offset = index % block_size_;
    const u64 slot = block_perm_.backward(block);
    return slot_start(slot) + intra_permutation(block).backward(offset);
}

double IOBlockShuffle::expected_locality_factor() const noexcept {
    return static_cast<double>(block_size_) / static_cast<double>(dataset_size_);
}

}  // namespace zephyl
