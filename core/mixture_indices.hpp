// Stretches of a mixture's stream, written straight into a caller's buffer
// (zephyl/sampler/mixture.py defines the stream). The schedule is periodic:
// each period of `period` positions holds a_k draws of dataset k, at the
// positions positions[group[k]] < ... < positions[group[k + 1] - 1] of the
// period (a_k = group[k + 1] - group[k]); position p of a period draws from
// dataset draws[p] % 256 and is its draw draws[p] / 256 of that period (one
// table, so that a position costs one load of it). Draw j of dataset
// k is position j % sizes[k] of the dataset's own block order in its epoch
// j / sizes[k], whose seed is hash(j / sizes[k], seeds[k]), plus offsets[k].
#pragma once

#include <cstdint>

#include "batch_indices.hpp"

namespace zephyl {

// Views of the caller's arrays; nothing is copied or owned.
struct MixtureTables {
    u64 num_datasets;            // at most 256
    u64 period;                  // the sum of the shares
    const u64* positions;        // period entries: each dataset's positions in a period, dataset by dataset
    const u64* group;            // num_datasets + 1: where each dataset's entries start in positions
    const std::uint32_t* draws;  // period entries: each position's dataset and which of its draws it is
    const u64* sizes;            // num_datasets: the items of each dataset
    const u64* offsets;          // num_datasets: the index of each dataset's first item
    const u64* seeds;            // num_datasets: each dataset's own seed
    u64 block_size;
};

// Throws std::invalid_argument for tables that do not describe a schedule
// (no dataset or more than 256, shares that are not positive or do not sum
// to the period, a dataset of no items, a block size of 0), and
// std::out_of_range when the stream positions [position, position + count)
// pass 2**64 - 1. The position tables are checked as they are used:
// fill_mixture_indices throws std::invalid_argument where they disagree.
void check_mixture(const MixtureTables& tables, u64 position, u64 count);

// Writes the indices at stream positions [position, position + count) to
// out. The stream is taken a cell at a time: each dataset's draws in the
// cell come from one batch fill of its own order into a buffer that stays in
// the processor's cache, and each position takes its draw from there. The
// tables must have passed check_mixture.
void fill_mixture_indices(const MixtureTables& tables, u64 position, u64 count, u64* out);

}  // namespace zephyl
