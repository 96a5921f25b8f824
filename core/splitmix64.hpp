// SplitMix64: the mixing function, the keyed hash built on it, and a small
// sequential generator. Every key, seed and Feistel round function of the
// core is an application of mix64 or hash, so these few lines fix every order
// the module produces.
#pragma once

#include <cstdint>

namespace zephyl {

using u64 = std::uint64_t;

inline constexpr u64 GOLDEN_GAMMA = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 output function's shifts and multipliers, named so that the
// vector copies of mix64 (core/batch) use the very same ones.
inline constexpr int MIX_SHIFT_1 = 30, MIX_SHIFT_2 = 27, MIX_SHIFT_3 = 31;
inline constexpr u64 MIX_MULTIPLIER_1 = 0xBF58476D1CE4E5B9ULL;
inline constexpr u64 MIX_MULTIPLIER_2 = 0x94D049BB133111EBULL;

// The SplitMix64 output function. All arithmetic wraps modulo 2^64.
inline constexpr u64 mix64(u64 z) noexcept {
    z ^= z >> MIX_SHIFT_1;
    z *= MIX_MULTIPLIER_1;
    z ^= z >> MIX_SHIFT_2;
    z *= MIX_MULTIPLIER_2;
    z ^= z >> MIX_SHIFT_3;
    return z;
}

// Keyed hash: depends only on key XOR data, hence symmetric in its arguments.
inline constexpr u64 hash(u64 key, u64 data) noexcept { return mix64((key ^ data) + GOLDEN_GAMMA); }

class SplitMix64 {
public:
    explicit SplitMix64(u64 seed) noexcept : state_(seed) {}

    // Adds before mixing: the first output of SplitMix64(s) is mix64(s + GOLDEN_GAMMA).
    u64 next() noexcept {
        state_ += GOLDEN_GAMMA;
        return mix64(state_);
    }

    static constexpr u64 hash(u64 key, u64 data) noexcept { return zephyl::hash(key, data); }
    static constexpr u64 derive_key(u64 base_key, u64 data) noexcept { return zephyl::hash(base_key, data); }

private:
    u64 state_;
};

}  // namespace zephyl
