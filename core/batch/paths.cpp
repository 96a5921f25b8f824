#include "paths.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace zephyl::batch {

// Each defined by its kernel file.
extern const Path SCALAR_PATH;
extern const Path AVX2_PATH;
extern const Path AVX512_PATH;
extern const Path AVX512_VBMI_PATH;
extern const Path NEON_PATH;

namespace {

// The x86 paths and the aarch64 one: a build has one family or the other, and
// the paths of the other report themselves unsupported.
constexpr const Path* PATHS[] = {&SCALAR_PATH, &AVX2_PATH, &AVX512_PATH, &AVX512_VBMI_PATH, &NEON_PATH};

template <class K>
void take_if_set(K& kernel, K other) noexcept {
    if (other != nullptr) kernel = other;
}

}  // namespace

std::span<const Path* const> all_paths() noexcept { return PATHS; }

const Path& best_path() noexcept {
    static const Path* const best = [] {
        const Path* chosen = &SCALAR_PATH;
        for (const Path* path : PATHS) {
            if (path->supported()) chosen = path;
        }
        return chosen;
    }();
    return *best;
}

namespace {

Kernels resolve(const Path& path) noexcept {
    Kernels k = SCALAR_PATH.kernels;
    if (!path.supported()) return k;
    for (const Path* p : PATHS) {
        if (p->supported()) {
            const Kernels& q = p->kernels;
            take_if_set(k.unpack_blocks, q.unpack_blocks);
            take_if_set(k.walk_small, q.walk_small);
            take_if_set(k.walk_hashed, q.walk_hashed);
            take_if_set(k.walk_bytes, q.walk_bytes);
            take_if_set(k.walk_words, q.walk_words);
            take_if_set(k.build_bytes, q.build_bytes);
            take_if_set(k.build_words, q.build_words);
            take_if_set(k.take_draws, q.take_draws);
        }
        if (p == &path) break;
    }
    return k;
}

}  // namespace

const Kernels& kernels_of(const Path& path) noexcept {
    // Every call of the batch functions asks for its path's kernels; the
    // answer depends only on the path and the processor.
    static const auto resolved = [] {
        std::array<Kernels, std::size(PATHS)> all{};
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = resolve(*PATHS[i]);
        return all;
    }();
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        if (PATHS[i] == &path) return resolved[i];
    }
    return SCALAR_PATH.kernels;
}

}  // namespace zephyl::batch
