// What the AVX2 kernel files share: the target attribute, the probe and the
// kernels that avx2.cpp registers as the avx2 path.
//
// The functions carry the target attribute instead of the files being built
// with -mavx2, so the inline functions of shared headers that these files
// instantiate stay baseline code and the default build runs anywhere.
#pragma once

#include "paths.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEPHYL_HAVE_AVX2 1

#include <immintrin.h>

#define ZEPHYL_AVX2 __attribute__((target("avx2")))

namespace zephyl::batch::avx2 {

// Whether the processor (and the OS, which libgcc's probe also asks) runs these.
inline bool supported() noexcept {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}

// Same contract as the scalar walk_bytes (paths.hpp).
void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);

}  // namespace zephyl::batch::avx2

#endif
