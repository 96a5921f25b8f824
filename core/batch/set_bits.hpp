// The table of set-bit positions that the x86 and NEON byte kernels share: it
// turns a mask of the lanes that leave a block into the list of those lanes,
// the compress step done by a lookup.
#pragma once

#include "kernels.hpp"

namespace zephyl::batch {

// Positions of the set bits of each byte value, in increasing order, padded
// with zeros: entry m lists popcount(m) positions.
struct SetBits {
    alignas(8) u8 pos[256][8];
    constexpr SetBits() : pos{} {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int j = 0; j < 8; ++j) {
                if ((m >> j) & 1) pos[m][k++] = static_cast<u8>(j);
            }
        }
    }
};
inline constexpr SetBits SET_BITS{};

}  // namespace zephyl::batch
