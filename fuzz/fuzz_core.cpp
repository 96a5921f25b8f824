// Coverage-guided fuzz target for the shuffling core (libFuzzer).
//
// Each input decodes to one draw of (N, B, seed, rounds, epoch, positions),
// with sizes and positions steered towards the places where the arithmetic
// is delicate: 0 and 1, powers of two and four and their neighbours, the last
// block, and values next to 2^64. For every draw it checks that
//   - forward and inverse lookups agree, for every class,
//   - a batch equals element-by-element lookups, for fixed blocks and for
//     blocks of unequal sizes,
//   - out-of-range arguments throw the documented exception,
//   - nothing crashes or trips the sanitizers, and no call runs away (the
//     driver's -timeout turns an endless walk into a finding).
// Only the checked entry points and in-range calls of the unchecked ones are
// made: an unchecked walk started outside its domain need not end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "batch/paths.hpp"
#include "batch_indices.hpp"
#include "feistel_permutation.hpp"
#include "io_block_shuffle.hpp"
#include "ragged_indices.hpp"
#include "sampler.hpp"
#include "simple_shuffle.hpp"
#include "splitmix64.hpp"

using zephyl::u64;

namespace {

[[noreturn]] void fail(const char* what, u64 a, u64 b) {
    std::fprintf(stderr, "check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
    std::abort();
}

void expect(bool ok, const char* what, u64 a = 0, u64 b = 0) {
    if (!ok) fail(what, a, b);
}

// Runs f and reports whether it threw E; any other exception is a finding.
template <class E, class F>
bool throws(F&& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    }
    return false;
}

// Reads the input as a little-endian stream; past its end every read is 0,
// so short inputs still make a whole draw.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    u64 word() {
        u64 v = 0;
        for (int i = 0; i < 8; ++i) v |= u64{byte()} << (8 * i);
        return v;
    }
    bool empty() const { return pos_ >= size_; }

    // A size-like value: a selector byte chooses its shape.
    u64 size_like() {
        const std::uint8_t sel = byte();
        const u64 small = byte();
        switch (sel % 8) {
            case 0: return small % 17;                                  // tiny, 0 and 1 included
            case 1: return small + (u64{byte()} << 8);                  // up to 65535
            case 2: return ~u64{0} - small % 8;                         // next to 2^64
            case 3: return (u64{1} << (small % 64)) + (byte() % 3) - 1; // 2^k - 1, 2^k, 2^k + 1
            case 4: return (u64{1} << (2 * (small % 32))) + (byte() % 3) - 1;  // around 4^k
            case 5: return (u64{1} << 63) + small - 4;                  // around 2^63
            case 6: return word() >> (small % 64);                      // any magnitude
            default: return word();
        }
    }

    // A position relative to a size n: in range, at the edges, or beyond.
    u64 position(u64 n) {
        const std::uint8_t sel = byte();
        const u64 w = word();
        switch (sel % 6) {
            case 0: return n == 0 ? w : w % n;      // anywhere in range
            case 1: return n - 1 - w % 4;           // the last few (wraps for tiny n)
            case 2: return w % 4;                   // the first few
            case 3: return n + w % 4;               // just past the end (wraps near 2^64)
            case 4: return ~u64{0} - w % 4;         // next to 2^64
            default: return w;
        }
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

void check_splitmix(u64 seed, u64 other) {
    zephyl::SplitMix64 g(seed);
    for (u64 k = 1; k <= 3; ++k)
        expect(g.next() == zephyl::mix64(seed + k * zephyl::GOLDEN_GAMMA), "SplitMix64 step", seed, k);
    expect(zephyl::hash(seed, other) == zephyl::hash(other, seed), "hash symmetry", seed, other);
}

void check_feistel(const zephyl::FeistelPermutation& p, u64 pos) {
    const u64 n = p.size();
    if (n < 2) {
        // A domain of 0 or 1 maps everything to 0; sequence access stops at len.
        expect(p.permute(pos) == 0 && p.inverse_permute(pos) == 0, "tiny domain maps to 0", n, pos);
        expect(throws<std::out_of_range>([&] { (void)p.at(pos); }) == (pos >= n), "tiny domain at()", n, pos);
        return;
    }
    if (pos >= n) {
        expect(throws<std::out_of_range>([&] { (void)p.permute(pos); }), "permute past the end", n, pos);
        expect(throws<std::out_of_range>([&] { (void)p.inverse_permute(pos); }), "inverse past the end", n, pos);
        expect(throws<std::out_of_range>([&] { (void)p.at(pos); }), "at past the end", n, pos);
        return;
    }
    const u64 y = p.permute(pos);
    expect(y < n, "permute stays in the domain", n, y);
    expect(p.inverse_permute(y) == pos, "inverse undoes permute", pos, y);
    expect(p.at(pos) == y, "at equals permute", pos, y);
    const u64 x = p.inverse_permute(pos);
    expect(x < n && p.permute(x) == pos, "permute undoes inverse", pos, x);
}

void check_block_shuffle(const zephyl::IOBlockShuffle& s, Input& in) {
    const u64 n = s.dataset_size();
    const u64 b = s.block_size();
    const u64 blocks = s.num_blocks();
    expect(blocks == n / b + (n % b != 0), "block count", n, b);

    for (int k = 0; k < 4; ++k) {
        const u64 p = in.position(n);
        if (p >= n) {
            expect(throws<std::out_of_range>([&] { (void)s.permute(p); }), "permute past the end", n, p);
            expect(throws<std::out_of_range>([&] { (void)s.inverse_permute(p); }), "inverse past the end", n, p);
            continue;
        }
        const u64 i = s.permute(p);
        expect(i < n, "permute stays in the dataset", p, i);
        expect(s.inverse_permute(i) == p, "inverse undoes permute", p, i);
        // The position lies in the slot that reads the item's block.
        u64 slot, offset;
        s.locate(p, slot, offset);
        expect(slot < blocks && s.get_block_to_load(slot) == i / b, "slot reads the item's block", p, slot);
        expect(s.slot_start(slot) + offset == p, "slot start", p, slot);
        expect(s.get_item_offset(i / b, offset) == i % b, "item offset", p, i);
        const u64 j = s.inverse_permute(p);
        expect(j < n && s.permute(j) == p, "permute undoes inverse", p, j);
    }

    // The last block's slot, found by walking back (it is not kept when the
    // last block is full), reads that block and starts where its positions do.
    if (blocks >= 1) {
        const u64 last = s.last_block_slot();
        expect(last < blocks && s.get_block_to_load(last) == blocks - 1, "last block's slot", n, last);
        u64 at, offset;
        s.locate(s.slot_start(last), at, offset);
        expect(at == last && offset == 0, "last block's slot starts there", n, last);
    }

    const u64 slot = in.position(blocks);
    if (blocks >= 2 && slot >= blocks) {
        expect(throws<std::out_of_range>([&] { (void)s.get_block_to_load(slot); }), "slot past the end", blocks, slot);
    } else {
        const u64 block = s.get_block_to_load(slot);
        expect(block < (blocks == 0 ? 1 : blocks), "block in range", slot, block);
    }

    const u64 block = in.position(blocks);
    const u64 size = s.get_block_size(block);
    expect(size <= b && (block < blocks) == (size > 0), "block size", block, size);
    const u64 at = in.position(size);
    if (size >= 2 && at >= size) {
        expect(throws<std::out_of_range>([&] { (void)s.get_item_offset(block, at); }), "offset past the block", size,
               at);
    } else {
        expect(s.get_item_offset(block, at) < (size == 0 ? 1 : size), "offset in range", block, at);
    }

    // Whole lists, where they are small enough to build, or too long to build.
    constexpr u64 LIST_LIMIT = 0x1FFFFFFFFFFFFFFFULL;
    if (blocks <= 4096) {
        const std::vector<u64> order = s.get_block_order();
        std::vector<bool> seen(order.size());
        for (u64 k = 0; k < order.size(); ++k) {
            expect(order[k] < blocks && !seen[order[k]], "block order is a permutation", k, order[k]);
            seen[order[k]] = true;
            expect(s.get_block_to_load(k) == order[k], "block order matches lookups", k, order[k]);
        }
    } else if (blocks > LIST_LIMIT) {
        expect(throws<std::length_error>([&] { (void)s.get_block_order(); }), "block order too long", blocks, 0);
    }
    if (size <= 4096) {
        const std::vector<u64> items = s.get_intra_block_order(block);
        expect(items.size() == size, "intra order length", block, size);
        for (u64 k = 0; k < items.size(); ++k)
            expect(items[k] == s.get_item_offset(block, k), "intra order matches lookups", block, k);
    } else if (size > LIST_LIMIT) {
        expect(throws<std::length_error>([&] { (void)s.get_intra_block_order(block); }), "intra order too long", block,
               size);
    }

    // A batch equals the lookups one by one; a range past the end throws.
    // Long runs reach the tabulated kernels as well as the per-element loop.
    const u64 start = in.position(n);
    const std::uint8_t long_run = in.byte();
    const u64 count = long_run & 1 ? (in.byte() | u64{in.byte()} << 8) % 5000 : in.byte() % 200;
    const bool fits = count == 0 || (count <= n && start <= n - count);
    const bool refused = throws<std::out_of_range>([&] { zephyl::check_batch_range(s, start, count); });
    expect(refused == !fits, "batch range check", start, count);
    if (fits) {
        std::vector<u64> batch(count), reference(count);
        zephyl::fill_shuffled_indices(s, start, count, batch.data());
        zephyl::fill_shuffled_indices_reference(s, start, count, reference.data());
        for (u64 k = 0; k < count; ++k) {
            expect(batch[k] == s.permute(start + k), "batch equals lookups", start, k);
            expect(reference[k] == batch[k], "batch equals reference", start, k);
        }
        // Every path this processor runs, not only the one chosen for it.
        for (const zephyl::batch::Path* path : zephyl::batch::all_paths()) {
            if (!path->supported()) continue;
            std::vector<u64> by_path(count);
            zephyl::batch::fill_with(*path, s, start, count, by_path.data());
            expect(by_path == reference, "every path equals the reference", start, count);
        }
    }
}

// Blocks of unequal sizes: a layout of up to 40 blocks whose sizes take the
// same delicate shapes (capped so that their sum stays below 2^63), read in
// the slots of the block permutation of the seed. A range is refused exactly
// when it leaves the order; every path equals the element-by-element
// reference and the records are those of the blocks' own permutations.
void check_ragged(Input& in, u64 seed) {
    const u64 m = 1 + in.byte() % 40;
    const u64 cap = (u64{1} << 57) / m;
    std::vector<u64> starts(m), slot_blocks(m), slot_firsts(m), slot_starts(m + 1);
    u64 n = 0;
    for (u64 j = 0; j < m; ++j) {
        starts[j] = n;
        n += 1 + in.size_like() % cap;
    }
    const zephyl::IOBlockShuffle order(m, 1, seed, zephyl::BATCH_ROUNDS);
    for (u64 t = 0; t < m; ++t) slot_blocks[t] = order.get_block_to_load(t);
    zephyl::build_ragged_slots(starts.data(), m, n, slot_blocks.data(), slot_firsts.data(), slot_starts.data());
    const zephyl::RaggedSlots table{slot_blocks.data(), slot_firsts.data(), slot_starts.data(), m, seed};

    const u64 start = in.position(n);
    const std::uint8_t long_run = in.byte();
    const u64 count = 1 + (long_run & 1 ? (in.byte() | u64{in.byte()} << 8) % 5000 : in.byte() % 200);
    const bool fits = count <= n && start <= n - count;
    u64 offset = 0, widest = 0, slot = 0;
    const bool refused =
        throws<std::out_of_range>([&] { slot = zephyl::locate_ragged_range(table, start, count, offset, widest); });
    expect(refused == !fits, "ragged range check", start, count);
    if (!fits) return;
    expect(slot_starts[slot] <= start && start < slot_starts[slot + 1], "ragged slot holds the position", start, slot);
    std::vector<u64> reference(count);
    zephyl::fill_ragged_indices_reference(table, slot, offset, count, reference.data());
    const zephyl::FeistelPermutation intra(order.intra_key(slot_blocks[slot]), table.size(slot), zephyl::BATCH_ROUNDS);
    expect(reference[0] == slot_firsts[slot] + intra.permute(offset), "ragged record is its block's", start, slot);
    for (const zephyl::batch::Path* path : zephyl::batch::all_paths()) {
        if (!path->supported()) continue;
        std::vector<u64> by_path(count);
        zephyl::batch::fill_ragged_with(*path, table, slot, offset, count, widest, by_path.data());
        expect(by_path == reference, "every ragged path equals the reference", start, count);
    }
}

}  // namespace

// Says once, before the first input, which batch paths the runs compare.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const zephyl::batch::Path* path : zephyl::batch::all_paths()) {
        std::fprintf(stderr, "batch path %s: %s\n", path->name,
                     path->supported() ? "checked" : "skipped, this processor lacks its instruction set");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const u64 n = in.size_like();
    const u64 b = in.size_like();
    const u64 seed = in.word();
    // Six rounds, the batch functions' count, half of the time.
    const std::uint8_t r = in.byte();
    const u64 rounds = r & 1 ? u64{6} : u64{r} % 9;
    const u64 epoch = in.word();

    check_splitmix(seed, epoch);
    if (r & 2) check_ragged(in, seed);

    // Round counts: anything up to the limit is accepted, beyond it refused.
    expect(throws<std::invalid_argument>(
               [&] { (void)zephyl::FeistelPermutation{seed, n, zephyl::MAX_ROUNDS + 1 + (epoch >> 1)}; }),
           "too many rounds", n, epoch);

    const zephyl::FeistelPermutation perm(seed, n, rounds);
    const zephyl::SimpleShuffle flat(n, seed, rounds);
    for (int k = 0; k < 3; ++k) {
        const u64 pos = in.position(n);
        check_feistel(perm, pos);
        if (pos < n || n < 2) {
            expect(flat.permute(pos) == perm.permute(pos), "flat shuffle is the permutation", n, pos);
            expect(flat.inverse_permute(pos) == perm.inverse_permute(pos), "flat inverse", n, pos);
        } else {
            expect(throws<std::out_of_range>([&] { (void)flat.permute(pos); }), "flat permute past the end", n, pos);
        }
    }

    if (b == 0) {
        expect(throws<std::invalid_argument>([&] { (void)zephyl::IOBlockShuffle{n, b, seed, rounds}; }), "block_size 0",
               n, 0);
        expect(throws<std::invalid_argument>([&] { (void)zephyl::Sampler{n, b, seed, rounds}; }),
               "sampler block_size 0", n, 0);
        return 0;
    }

    const zephyl::IOBlockShuffle shuffle(n, b, seed, rounds);
    check_block_shuffle(shuffle, in);

    // A sampler at an epoch is the block shuffle of that epoch's seed.
    zephyl::Sampler sampler(n, b, seed, rounds);
    sampler.set_epoch(epoch);
    expect(sampler.epoch() == epoch && sampler.seed() == seed, "sampler keeps its seed", seed, epoch);
    expect(sampler.shuffle().seed() == zephyl::hash(epoch, seed), "epoch seed", seed, epoch);
    const zephyl::IOBlockShuffle same(n, b, zephyl::hash(epoch, seed), rounds);
    const u64 p = in.position(n);
    if (p < n) {
        expect(sampler[p] == same.permute(p), "sampler equals its epoch's shuffle", epoch, p);
    } else {
        expect(throws<std::out_of_range>([&] { (void)sampler[p]; }), "sampler past the end", n, p);
    }
    return 0;
}
