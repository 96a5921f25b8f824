// What the NEON kernel files share: the kernels that neon.cpp registers as
// the neon path.
//
// Advanced SIMD is part of every aarch64 processor, so these need neither a
// target attribute nor a probe of the processor: an aarch64 build has the
// path and every processor it runs on can take it.
#pragma once

#include "paths.hpp"

#if defined(__aarch64__) && defined(__ARM_NEON) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_NEON 1

#include <arm_neon.h>

namespace zephyl::batch::neon {

// The neon path's kernels, each with the contract of its entry in Kernels.
void walk_small(const Network& net, u64 offset, u64 run, u64* out);
void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);

}  // namespace zephyl::batch::neon

#endif
