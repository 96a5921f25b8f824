/*
 * Implements the range-checked entry points of FeistelPermutation and the rounds check its
 * constructor calls; the static asserts pin bits_for at its edges, where 0 and 1 both need one
 * bit.
 */
#include "feistel_permutation.hpp"

#include <stdexcept>
#include <string>

namespace zephyl {

static_assert(FeistelPermutation::bits_for(0) == 1 && FeistelPermutation::bits_for(1) == 1);
static_assert(FeistelPermutation::bits_for(2) == 1 && FeistelPermutation::bits_for(5) == 3);
static_assert(FeistelPermutation::bits_for(1024) == 10 && FeistelPermutation::bits_for(1025) == 11);
static_assert(FeistelPermutation::bits_for(~0ULL) == 64);

void check_rounds(u64 rounds) {
    if (rounds > MAX_ROUNDS) {
        throw std::invalid_argument("rounds must be at most " + std::to_string(MAX_ROUNDS) + ", got " +
                                    std::to_string(rounds));
    }
}

namespace {
// Marked noreturn, so the callers below need no return after it.
[[noreturn]] void throw_index(u64 index, u64 domain_size) {
    throw std::out_of_range("index " + std::to_string(index) + " is out of range for a domain of " +
                            std::to_string(domain_size));
}
}  // namespace

u64 FeistelPermutation::permute(u64 index) const {
    // A domain of 0 or 1 skips the check because forward then returns 0 at once, so no walk can
    // fail to end.
    if (domain_size_ >= 2 && index >= domain_size_) throw_index(index, domain_size_);
    return forward(index);
}

u64 FeistelPermutation::inverse_permute(u64 index) const {
    if (domain_size_ >= 2 && index >= domain_size_) throw_index(index, domain_size_);
    return backward(index);
}

// Unlike permute, this checks even tiny domains: with size 0 every index throws, and with size 1
// only index 0 passes.
u64 FeistelPermutation::at(u64 index) const {
    if (index >= domain_size_) throw_index(index, domain_size_);
    return forward(index);
}

}  // namespace zephyl
