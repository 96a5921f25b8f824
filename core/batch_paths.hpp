// The code paths behind fill_shuffled_indices, one per instruction set, for
// the C++ tests and benchmarks, which run each path this processor supports
// against the reference. Private to the core: the module always takes
// best_path().
#pragma once

#include "io_block_shuffle.hpp"

namespace zephyl::batch {

enum class Path { scalar, avx2 };

inline constexpr Path ALL_PATHS[] = {Path::scalar, Path::avx2};

const char* path_name(Path path) noexcept;

// Whether this build has the path and this processor can run it. The scalar
// path is always there.
bool path_supported(Path path) noexcept;

// The fastest supported path, chosen once per process.
Path best_path() noexcept;

// fill_shuffled_indices through one path; an unsupported path falls back to
// the scalar one rather than executing instructions the processor lacks.
void fill_with(Path path, const IOBlockShuffle& shuffle, u64 start_idx, u64 count, u64* out);

}  // namespace zephyl::batch
