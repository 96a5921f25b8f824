#include "mixture_indices.hpp"

#include "batch/paths.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zephyl {

namespace {

// Stream positions filled together: the datasets' draws of a cell (128 KiB)
// and its stretch of the tables stay in the processor's L2 cache while the
// cell's positions read them, and each dataset's batch fill still covers
// enough positions that its per-call setup (locating the slot, unpacking its
// block) is a small part of the work.
constexpr u64 CELL = u64{1} << 14;

u64 share_of(const MixtureTables& t, u64 k) noexcept { return t.group[k + 1] - t.group[k]; }

// The draws of dataset k at stream positions before p: a_k per whole period,
// then those among the first p % period positions of the next.
u64 draws_before(const MixtureTables& t, u64 k, u64 p) {
    const u64* first = t.positions + t.group[k];
    const u64* last = t.positions + t.group[k + 1];
    return p / t.period * share_of(t, k) + static_cast<u64>(std::lower_bound(first, last, p % t.period) - first);
}

// One dataset's own order, epoch after epoch: the shuffle of the epoch last
// used is kept, since consecutive cells nearly always read the same epoch.
class DatasetOrder {
public:
    DatasetOrder(u64 size, u64 block_size, u64 seed) : size_(size), block_size_(block_size), seed_(seed) {}

    // Draws [j, j + count) of the dataset: position j % size of its epoch j / size, and on.
    void fill(u64 j, u64 count, u64* out) {
        while (count != 0) {
            const u64 epoch = j / size_, r = j % size_;
            const u64 take = std::min(count, size_ - r);
            if (!shuffle_ || epoch != epoch_) {
                // The seed of the dataset's epoch, as the sampler derives it (symmetric in its arguments).
                shuffle_.emplace(size_, block_size_, hash(epoch, seed_), BATCH_ROUNDS);
                epoch_ = epoch;
            }
            fill_shuffled_indices(*shuffle_, r, take, out);
            out += take;
            j += take;
            count -= take;
        }
    }

private:
    u64 size_, block_size_, seed_;
    u64 epoch_ = 0;
    std::optional<IOBlockShuffle> shuffle_;
};

[[noreturn]] void misplaced(u64 k, u64 position) {
    throw std::invalid_argument("the positions of dataset " + std::to_string(k) +
                                " do not cover the stream once near position " + std::to_string(position));
}

}  // namespace

void check_mixture(const MixtureTables& t, u64 position, u64 count) {
    if (t.num_datasets == 0 || t.num_datasets > 256) {
        throw std::invalid_argument("a mixture needs 1 to 256 datasets, got " + std::to_string(t.num_datasets));
    }
    if (t.block_size == 0) throw std::invalid_argument("block_size must be at least 1");
    if (t.group[0] != 0) throw std::invalid_argument("group must start at 0, got " + std::to_string(t.group[0]));
    for (u64 k = 0; k < t.num_datasets; ++k) {
        if (t.group[k + 1] <= t.group[k]) {
            throw std::invalid_argument("dataset " + std::to_string(k) + " has no draws in a period (group " +
                                        std::to_string(t.group[k]) + " to " + std::to_string(t.group[k + 1]) + ")");
        }
        if (t.sizes[k] == 0) throw std::invalid_argument("dataset " + std::to_string(k) + " holds no items");
    }
    if (t.group[t.num_datasets] != t.period) {
        throw std::invalid_argument("the shares sum to " + std::to_string(t.group[t.num_datasets]) +
                                    ", not to the period " + std::to_string(t.period));
    }
    if (count > ~position) {
        throw std::out_of_range(std::to_string(count) + " positions from " + std::to_string(position) +
                                " pass the end of the stream at 2**64 - 1");
    }
}

void fill_mixture_indices(const MixtureTables& t, u64 position, u64 count, u64* out) {
    if (count == 0) return;
    const u64 datasets = t.num_datasets;
    std::vector<DatasetOrder> orders;
    orders.reserve(datasets);
    std::vector<u64> draw(datasets);  // each dataset's next draw
    for (u64 k = 0; k < datasets; ++k) {
        orders.emplace_back(t.sizes[k], t.block_size, t.seeds[k]);
        draw[k] = draws_before(t, k, position);
    }
    // Where draw j of dataset k lies among the cell's draws: shift[k] + j.
    // Slots that name no dataset shift every rank out of range.
    u64 shift[256];
    std::fill(std::begin(shift), std::end(shift), ~u64{0});
    const std::unique_ptr<u64[]> drawn(new u64[std::min(count, CELL)]);
    // The positions' loop of the fastest path this processor runs (batch/paths.hpp).
    const auto take = batch::kernels_of(batch::best_path()).take_draws;
    for (u64 done = 0; done < count;) {
        const u64 length = std::min(CELL, count - done);
        const u64 start = position + done;
        // Each dataset's draws in the cell, one dataset after another, as the indices handed out.
        u64 total = 0;
        for (u64 k = 0; k < datasets; ++k) {
            const u64 until = draws_before(t, k, start + length);
            const u64 n = until - draw[k];
            if (n > length - total) misplaced(k, start);
            u64* to = drawn.get() + total;
            orders[k].fill(draw[k], n, to);
            const u64 offset = t.offsets[k];
            for (u64 s = 0; s < n; ++s) to[s] += offset;
            shift[k] = total - draw[k];  // wraps: only shift[k] + j for the cell's draws j is used
            draw[k] = until;
            total += n;
        }
        if (total != length) misplaced(datasets - 1, start);
        // Each position takes its draw, one period's stretch at a time: the
        // writes are sequential, the reads stay among the cell's draws in the
        // cache. Every read is checked to lie among them, so tables that
        // disagree cannot read elsewhere.
        for (u64 at = 0; at < length;) {
            const u64 p = (start + at) % t.period;
            const u64 run = std::min(length - at, t.period - p);
            const u64 whole = (start + at) / t.period;
            u64 local[256];
            std::copy(std::begin(shift), std::end(shift), local);
            for (u64 k = 0; k < datasets; ++k) local[k] += whole * share_of(t, k);
            const std::uint32_t* draws = t.draws + p;
            const u64 taken = take(draws, local, drawn.get(), length, run, out + done + at);
            if (taken != run) misplaced(draws[taken] & 255, start + at + taken);
            at += run;
        }
        done += length;
    }
}

}  // namespace zephyl
