// What the AVX-512 VBMI kernel file shares with its path: the target
// attribute, the probe and the kernel that avx512_vbmi.cpp registers.
//
// Like the other vector files, the functions carry target attributes rather
// than the file being built for AVX-512, so the default build runs anywhere.
#pragma once

#include "avx512.hpp"

#ifdef ZEPHYL_HAVE_AVX512
#define ZEPHYL_HAVE_AVX512_VBMI 1

#define ZEPHYL_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,prfchw")))

namespace zephyl::batch::avx512_vbmi {

// The avx512 path's probe (which also asks the OS) and VBMI and VBMI2.
inline bool supported() noexcept {
    static const bool vbmi =
        avx512::supported() && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
    return vbmi;
}

using avx512::broadcast;

ZEPHYL_AVX512_VBMI inline __mmask64 first_lanes(u64 m) { return m >= 64 ? ~__mmask64{0} : (__mmask64{1} << m) - 1; }

// The avx512vbmi path's kernels, each with the contract of its entry in Kernels.
ZEPHYL_AVX512_VBMI void walk_bytes(const Network& net, const u8* tables, u64 offset, u64 run, u64* out);

}  // namespace zephyl::batch::avx512_vbmi

#endif
