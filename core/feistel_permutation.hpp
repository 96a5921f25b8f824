// A keyed bijection of [0, n) for any n: a balanced Feistel network over the
// smallest power-of-four domain that covers n, restricted to [0, n) by cycle
// walking. Five words of state; nothing is tabulated.
#pragma once

#include <bit>
#include <cstdint>

#include "splitmix64.hpp"

namespace zephyl {

// More rounds than this add nothing to the mixing and would let one call run
// for years (rounds is a full u64), so constructors refuse them.
inline constexpr u64 MAX_ROUNDS = 1024;

// Throws std::invalid_argument when rounds exceeds MAX_ROUNDS.
void check_rounds(u64 rounds);

class FeistelPermutation {
public:
    // Throws std::invalid_argument when rounds exceeds MAX_ROUNDS; accepts every
    // other value, including a domain of 0 or 1 and zero rounds.
    FeistelPermutation(u64 key, u64 domain_size, u64 rounds)
        : key_(key),
          domain_size_(domain_size),
          half_bits_(half_bits_for(domain_size)),
          half_mask_((u64{1} << half_bits_) - 1),
          rounds_(rounds) {
        if (rounds > MAX_ROUNDS) check_rounds(rounds);
    }

    // Least b with 2^b >= n (1 for n <= 1), in integer arithmetic.
    static constexpr u64 bits_for(u64 n) noexcept { return n <= 1 ? 1 : static_cast<u64>(std::bit_width(n - 1)); }

    // The rules of the network, defined here once: the batch kernels of
    // core/batch/ unpack, unroll, tabulate or vectorise these and nothing else.
    //
    // Width of each half: bits_for(n) halved, rounded up, so the network's
    // domain 4^half_bits is the least power of four not below n.
    static constexpr u64 half_bits_for(u64 n) noexcept { return (bits_for(n) + 1) >> 1; }
    // Key of round r, and the round function of that key applied to a half
    // (callers keep the low half_bits bits).
    static constexpr u64 round_key(u64 key, u64 r) noexcept { return hash(key, r); }
    static constexpr u64 round_function(u64 round_key, u64 half) noexcept { return hash(round_key, half); }
    // Whether a pass can leave [0, n), so that walks have to be checked for:
    // only when n falls short of the whole domain 4^half_bits.
    static constexpr bool may_walk(u64 n, u64 half_bits) noexcept {
        const u64 mask = (u64{1} << half_bits) - 1;
        return n <= ((mask << half_bits) | mask);
    }

    // Checked forward and inverse: for a domain of 2 or more elements an index
    // at or beyond it throws std::out_of_range (a walk started there need not
    // end). A domain of 0 or 1 maps every index to 0.
    u64 permute(u64 index) const;
    u64 inverse_permute(u64 index) const;

    // Sequence access: like permute, but any index at or beyond the domain
    // throws, so Python's fallback iteration stops after size() values.
    u64 at(u64 index) const;

    // Unchecked walks for callers that guarantee index < size() (or size() < 2).
    u64 forward(u64 index) const noexcept {
        if (domain_size_ < 2) return 0;
        u64 x = encrypt(index);
        while (x >= domain_size_) x = encrypt(x);
        return x;
    }
    u64 backward(u64 index) const noexcept {
        if (domain_size_ < 2) return 0;
        u64 x = decrypt(index);
        while (x >= domain_size_) x = decrypt(x);
        return x;
    }

    // One pass of the network over [0, 4^half_bits).
    u64 encrypt(u64 x) const noexcept {
        u64 left = x >> half_bits_;
        u64 right = x & half_mask_;
        for (u64 r = 0; r < rounds_; ++r) {
            const u64 f = round_function(round_key(key_, r), right);
            const u64 next_right = (left ^ f) & half_mask_;
            left = right;
            right = next_right;
        }
        return (left << half_bits_) | right;
    }
    u64 decrypt(u64 y) const noexcept {
        u64 left = y >> half_bits_;
        u64 right = y & half_mask_;
        for (u64 r = rounds_; r-- > 0;) {
            const u64 f = round_function(round_key(key_, r), left);
            const u64 prev_left = (right ^ f) & half_mask_;
            right = left;
            left = prev_left;
        }
        return (left << half_bits_) | right;
    }

    u64 size() const noexcept { return domain_size_; }
    u64 key() const noexcept { return key_; }
    u64 rounds() const noexcept { return rounds_; }
    u64 half_bits() const noexcept { return half_bits_; }
    u64 half_mask() const noexcept { return half_mask_; }

private:
    u64 key_;
    u64 domain_size_;
    u64 half_bits_;
    u64 half_mask_;
    u64 rounds_;
};

}  // namespace zephyl
