/*
 * Lists the compiled code paths, picks once per process the last one in PATHS that this processor
 * supports, and hands out a path's kernels with each null entry replaced by its scalar kernel, so
 * callers never need to test a kernel for null.
 */
#include "batch_paths.hpp"

namespace zephyl::batch {

// Each defined by its kernel file.
extern const Path SCALAR_PATH;
extern const Path AVX2_PATH;

namespace {

// The order is the order of preference: best_path keeps the last supported entry, so faster paths
// go after the scalar one.
constexpr const Path* PATHS[] = {&SCALAR_PATH, &AVX2_PATH};

template <class K>
void take_scalar_if_null(K& kernel, K scalar) noexcept {
    if (kernel == nullptr) kernel = scalar;
}

}  // namespace

std::span<const Path* const> all_paths() noexcept { return PATHS; }

const Path& best_path() noexcept {
    // The lambda runs once, on the first call; every later call returns the same choice.
    static const Path* const best = [] {
        const Path* chosen = &SCALAR_PATH;
        for (const Path* path : PATHS) {
            if (path->supported()) chosen = path;
        }
        return chosen;
    }();
    return *best;
}

Kernels kernels_of(const Path& path) noexcept {
    const Kernels& scalar = SCALAR_PATH.kernels;
    // An unsupported path gets the whole scalar set, so none of its instructions can run.
    if (!path.supported()) return scalar;
    Kernels k = path.kernels;
    take_scalar_if_null(k.walk_small, scalar.walk_small);
    take_scalar_if_null(k.walk_hashed, scalar.walk_hashed);
    take_scalar_if_null(k.walk_bytes, scalar.walk_bytes);
    take_scalar_if_null(k.walk_words, scalar.walk_words);
    take_scalar_if_null(k.build_bytes, scalar.build_bytes);
    take_scalar_if_null(k.build_words, scalar.build_words);
    return k;
}

}  // namespace zephyl::batch
