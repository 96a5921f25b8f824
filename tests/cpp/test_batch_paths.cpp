// Every batch path of the registry that this processor can run, against the
// element-by-element reference, over shapes chosen to reach each branch of
// the kernels: slots cut by the range, the partial last block, blocks of one
// item, walks of every length, tabulated and hashed rounds, block sizes of
// every half width the vector kernels specialise on, and block orders of
// every half width, found many slots at a time; the fill of blocks of
// unequal sizes, over layouts of mixed sizes; and a mixture's positions
// taking their draws. Prints which paths ran and
// which were skipped for want of their instruction set.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch/paths.hpp"
#include "batch_indices.hpp"
#include "ragged_indices.hpp"

using zephyl::IOBlockShuffle;
using zephyl::SplitMix64;
using zephyl::u64;
namespace batch = zephyl::batch;

namespace {

int failures = 0;
u64 checks = 0;
constexpr u64 GUARD = 0xDEADBEEFDEADBEEFULL;

void check_range(const IOBlockShuffle& s, u64 start, u64 count) {
    std::vector<u64> want(count);
    zephyl::fill_shuffled_indices_reference(s, start, count, want.data());
    for (const batch::Path* path : batch::all_paths()) {
        if (!path->supported()) continue;
        // One guard word either side catches writes outside the range.
        std::vector<u64> got(count + 2, GUARD);
        batch::fill_with(*path, s, start, count, got.data() + 1);
        ++checks;
        bool ok = got.front() == GUARD && got.back() == GUARD;
        u64 first_bad = count;
        for (u64 i = 0; i < count && ok; ++i) {
            if (got[i + 1] != want[i]) {
                ok = false;
                first_bad = i;
            }
        }
        if (!ok) {
            if (++failures <= 20) {
                std::printf("FAIL %s: N=%llu B=%llu seed=%llu rounds=%llu start=%llu count=%llu", path->name,
                            (unsigned long long)s.dataset_size(), (unsigned long long)s.block_size(),
                            (unsigned long long)s.seed(), (unsigned long long)s.rounds(), (unsigned long long)start,
                            (unsigned long long)count);
                if (first_bad < count) {
                    std::printf(" first mismatch at %llu: got %llu want %llu", (unsigned long long)first_bad,
                                (unsigned long long)got[first_bad + 1], (unsigned long long)want[first_bad]);
                } else {
                    std::printf(" wrote outside the range");
                }
                std::printf("\n");
            }
        }
    }
}

// The whole order, the slot of the partial last block with its neighbours,
// ranges cut mid-slot at both ends, and random ranges of assorted lengths.
void check_shape(u64 n, u64 b, u64 seed, SplitMix64& rng, int random_ranges, u64 max_count) {
    const IOBlockShuffle s(n, b, seed, zephyl::BATCH_ROUNDS);
    if (n <= max_count) check_range(s, 0, n);
    if (n == 0) {
        check_range(s, 0, 0);
        return;
    }
    const u64 clip = max_count < n ? max_count : n;
    auto clamp_range = [&](u64 start, u64 count) {
        if (start >= n) start = n - 1;
        if (count > n - start) count = n - start;
        if (count > clip) count = clip;
        check_range(s, start, count);
    };
    if (s.num_blocks() >= 1) {
        const u64 last = s.last_block_slot();
        const u64 first = s.slot_start(last);
        clamp_range(first, s.last_block_size());                       // exactly the partial slot
        if (first > 0) clamp_range(first - 1, s.last_block_size() + 2);  // it and a neighbour each side
        if (first >= b) clamp_range(first - b / 2, b);                   // the slot before, into it
        clamp_range(first + s.last_block_size() / 2, b);                 // out of it, into the next
    }
    clamp_range(0, 1);
    clamp_range(n - 1, 1);
    clamp_range(b / 2, b);      // starts and ends mid-slot
    clamp_range(b - 1, 2);      // straddles the first slot boundary
    clamp_range(n - clip, clip);  // the end of the order
    for (int k = 0; k < random_ranges; ++k) {
        const u64 start = rng.next() % n;
        const u64 count = 1 + rng.next() % clip;
        clamp_range(start, count);
    }
}

}  // namespace

// Blocks of unequal sizes: `sizes` in block order, read in the slots of the
// block permutation of the epoch seed, as zephyl/sampler/ragged.py lays
// them out. Every path against the reference over the whole order and
// random ranges; with equal sizes, also against the fixed-size order.
void check_ragged(const std::vector<u64>& sizes, u64 seed, SplitMix64& rng, int random_ranges) {
    const u64 m = sizes.size();
    std::vector<u64> starts(m), slot_blocks(m), slot_firsts(m), slot_starts(m + 1);
    u64 n = 0;
    for (u64 j = 0; j < m; ++j) {
        starts[j] = n;
        n += sizes[j];
    }
    const IOBlockShuffle order(m, 1, seed, zephyl::BATCH_ROUNDS);
    for (u64 t = 0; t < m; ++t) slot_blocks[t] = order.get_block_to_load(t);
    zephyl::build_ragged_slots(starts.data(), m, n, slot_blocks.data(), slot_firsts.data(), slot_starts.data());
    const zephyl::RaggedSlots table{slot_blocks.data(), slot_firsts.data(), slot_starts.data(), m, seed};
    auto check = [&](u64 start, u64 count) {
        u64 offset, widest;
        const u64 slot = zephyl::locate_ragged_range(table, start, count, offset, widest);
        std::vector<u64> want(count);
        zephyl::fill_ragged_indices_reference(table, slot, offset, count, want.data());
        // Blocks of one size, the last one no larger, are the fixed-size order.
        bool fixed_shape = sizes[m - 1] <= sizes[0];
        for (u64 j = 1; j + 1 < m; ++j) fixed_shape = fixed_shape && sizes[j] == sizes[0];
        if (fixed_shape) {
            std::vector<u64> fixed(count);
            zephyl::fill_shuffled_indices_reference(IOBlockShuffle(n, sizes[0], seed, zephyl::BATCH_ROUNDS), start,
                                                    count, fixed.data());
            ++checks;
            if (fixed != want && ++failures <= 20) {
                std::printf("FAIL ragged reference: blocks of %llu are not the fixed order (N=%llu)\n",
                            (unsigned long long)sizes[0], (unsigned long long)n);
            }
        }
        for (const batch::Path* path : batch::all_paths()) {
            if (!path->supported()) continue;
            std::vector<u64> got(count + 2, GUARD);
            batch::fill_ragged_with(*path, table, slot, offset, count, widest, got.data() + 1);
            ++checks;
            const bool ok =
                got.front() == GUARD && got.back() == GUARD && std::equal(want.begin(), want.end(), got.begin() + 1);
            if (!ok && ++failures <= 20) {
                std::printf("FAIL %s ragged: %llu blocks, N=%llu seed=%llu start=%llu count=%llu\n", path->name,
                            (unsigned long long)m, (unsigned long long)n, (unsigned long long)seed,
                            (unsigned long long)start, (unsigned long long)count);
            }
        }
    };
    check(0, n);
    for (int r = 0; r < random_ranges; ++r) {
        const u64 start = rng.next() % n;
        const u64 count = 1 + rng.next() % (n - start);
        check(start, count);
    }
}

// A mixture's positions taking their draws (take_draws) through every path
// against a plain loop: `datasets` shifts (more than eight reach the gather),
// runs of every length around the vector width, and an index out of range
// planted at `bad` (none when bad >= run), where every path must stop.
void check_take_draws(u64 datasets, unsigned run, u64 bad, SplitMix64& rng) {
    const u64 length = 4 * run + 64;
    std::vector<u64> shift(256, ~u64{0}), from(length);
    for (u64 k = 0; k < datasets; ++k) shift[k] = rng.next() % (length / 2);
    for (u64& value : from) value = rng.next();
    std::vector<batch::u32> draws(run);
    for (u64 i = 0; i < run; ++i) {
        const u64 k = rng.next() % datasets;
        draws[i] = static_cast<batch::u32>((rng.next() % (length / 2 - 1)) << 8 | k);
    }
    if (bad < run) draws[bad] = (rng.next() & 1) ? static_cast<batch::u32>(datasets % 256) : ~batch::u32{0};
    u64 want_count = run;
    std::vector<u64> want(run);
    for (u64 i = 0; i < run; ++i) {
        const u64 j = shift[draws[i] & 255] + (draws[i] >> 8);
        if (j >= length) {
            want_count = i;
            break;
        }
        want[i] = from[j];
    }
    for (const batch::Path* path : batch::all_paths()) {
        if (!path->supported()) continue;
        std::vector<u64> got(run + 2, GUARD);
        const u64 count =
            batch::kernels_of(*path).take_draws(draws.data(), shift.data(), from.data(), length, run, got.data() + 1);
        ++checks;
        bool ok = count == want_count && got.front() == GUARD && got.back() == GUARD;
        for (u64 i = 0; ok && i < count; ++i) ok = got[i + 1] == want[i];
        if (!ok) {
            ++failures;
            std::printf("FAIL take_draws path=%s datasets=%llu run=%llu bad=%llu: wrote %llu, want %llu\n", path->name,
                        (unsigned long long)datasets, (unsigned long long)run, (unsigned long long)bad,
                        (unsigned long long)count, (unsigned long long)want_count);
        }
    }
}

int main() {
    SplitMix64 rng(20240611);
    for (const batch::Path* path : batch::all_paths()) {
        std::printf("path %-10s %s\n", path->name,
                    path->supported() ? "tested" : "skipped: this processor lacks its instruction set");
    }

    // Small and awkward shapes, whole orders and many ranges.
    const u64 small_blocks[] = {1,   2,   3,   4,   5,   7,   8,    15,   16,   17,   31,   32,   33,   63,  64,
                                100, 200, 255, 256, 257, 512, 1000, 1023, 1024, 1025, 2048, 3000, 4096, 5000};
    for (u64 b : small_blocks) {
        for (u64 n :
             {u64{0}, u64{1}, u64{2}, b - 1, b, b + 1, 2 * b, 3 * b + 1, 7 * b + b / 2, u64{10007}, u64{65537}}) {
            if (b == 1 && n == 0) continue;
            for (u64 seed : {u64{0}, u64{42}, rng.next()}) check_shape(n, b, seed, rng, 6, 70000);
        }
    }

    // Every half width of the vector kernel, with and without cycle walks:
    // 2^(2h) fills the domain, other sizes walk.
    const u64 mid_blocks[] = {10000, 16384, 20000, 40000, 65535, 65536, 65537};
    for (u64 b : mid_blocks) {
        for (u64 n : {b, 3 * b - 17, 5 * b + 1}) check_shape(n, b, rng.next(), rng, 4, 200000);
    }

    // Many slots of small blocks, where the blocks of whole stretches of
    // slots are found together: block orders of every half width, tabulated
    // (up to 2^28 slots) and hashed, whole domains and walks, a short slot
    // anywhere.
    for (u64 b : {u64{1}, u64{2}, u64{3}, u64{16}, u64{17}, u64{48}, u64{64}, u64{65}}) {
        for (u64 n : {u64{100003}, (u64{1} << 22) + 3, u64{1} << 24, u64{100000000} + 7, (u64{1} << 28) - 5,
                      (u64{1} << 28) * b + 1, (u64{1} << 30) + 1}) {
            check_shape(n, b, rng.next(), rng, 3, 40000);
        }
    }

    // Runs of every length modulo 32 and 64, the vector widths, and past the
    // vector kernels' chunks (512 to 2048 elements): the last vector of a run
    // is partial, its spare lanes must never be listed or stored. Each ends
    // at a slot's end and mid-slot. Byte tables, word tables with walks
    // (2^20 - 3 leaves three values of its domain outside, 3 * 2^21 five
    // eighths) and hashed rounds (2^40 + 1, in a domain four times its size).
    for (u64 b : {u64{200}, u64{1000}, u64{1024}, u64{3000}, u64{40000}, u64{65535}, (u64{1} << 20) - 3, u64{3} << 21,
                  (u64{1} << 40) + 1}) {
        const u64 n = 3 * b + 7;
        const IOBlockShuffle s(n, b, rng.next(), zephyl::BATCH_ROUNDS);
        for (u64 count = 1; count <= 70; ++count) {
            check_range(s, b - count, count);
            check_range(s, b + 3, count);
        }
        for (u64 count : {u64{511}, u64{513}, u64{1023}, u64{1024}, u64{1025}, u64{2049}, u64{4097}}) {
            if (count <= n) check_range(s, b > count ? b - count : 0, count);
        }
    }

    // Tabulated half widths 9 to 12 and the hashed path just beyond.
    for (u64 b : {u64{1} << 18, (u64{1} << 20) - 3, u64{3} << 21, u64{1} << 24, (u64{1} << 24) + 1, u64{1} << 26}) {
        check_shape(3 * b + b / 3, b, rng.next(), rng, 4, 9000);
    }

    // Huge blocks and datasets: only short ranges, computed without tables.
    const u64 top = ~u64{0};
    const u64 huge[][2] = {{u64{1} << 41, u64{1} << 40},
                           {(u64{1} << 42) + 5, u64{1} << 40},
                           {top, u64{1} << 40},
                           {top, u64{1} << 62},
                           {top, top},
                           {top - 1, u64{1} << 32},
                           {u64{1} << 50, 1},
                           {u64{1} << 40, 3000},
                           {top, 1},
                           {top, 16},
                           {top - 1, 64},
                           {top, 3}};
    for (const auto& shape : huge) check_shape(shape[0], shape[1], rng.next(), rng, 20, 3000);

    // Round counts other than six are served by the reference itself.
    for (u64 rounds : {u64{0}, u64{1}, u64{5}, u64{7}, u64{12}}) {
        const IOBlockShuffle s(10007, 1000, 99, rounds);
        check_range(s, 0, 10007);
        check_range(s, 1234, 2000);
    }

    // Blocks of unequal sizes: one block, blocks of one, sizes of every half
    // width mixed (blocks of one, small, byte-tabulated, word-tabulated and
    // walking ones side by side), one huge among many tiny, and equal sizes
    // with a short last one, which must give the fixed-size order.
    check_ragged({37}, 5, rng, 5);
    check_ragged(std::vector<u64>(300, 1), 6, rng, 5);
    for (int layout = 0; layout < 12; ++layout) {
        std::vector<u64> sizes;
        const u64 widest = u64{1} << (2 + 2 * (layout % 9));
        for (int j = 0; j < 200; ++j) sizes.push_back(1 + rng.next() % widest);
        check_ragged(sizes, rng.next(), rng, 10);
    }
    {
        std::vector<u64> sizes(500, 1);
        sizes[250] = 70001;
        check_ragged(sizes, 7, rng, 10);
    }
    for (u64 b : {u64{16}, u64{17}, u64{1000}, u64{4096}}) {
        std::vector<u64> sizes(37, b);
        sizes.back() = b / 3 + 1;
        check_ragged(sizes, rng.next(), rng, 5);
    }

    // A mixture's positions: few and many datasets, runs around the vector
    // width, an index out of range first, last, mid-vector or nowhere.
    for (u64 datasets : {u64{1}, u64{2}, u64{8}, u64{9}, u64{256}}) {
        for (unsigned run : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 1000u}) {
            for (u64 bad : {u64{0}, u64{run} / 2, u64{run} - 1, u64{run} + 1})
                check_take_draws(datasets, run, bad, rng);
        }
    }

    std::printf("%llu comparisons, %d failures\n", (unsigned long long)checks, failures);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
