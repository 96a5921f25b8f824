// The avx512vbmi path: byte tables in registers (avx512_vbmi_bytes.cpp), on
// top of the avx512 path's other kernels.
#include "avx512_vbmi.hpp"

namespace zephyl::batch {
extern const Path AVX512_VBMI_PATH;
#ifdef ZEPHYL_HAVE_AVX512_VBMI
const Path AVX512_VBMI_PATH = {"avx512vbmi", avx512_vbmi::supported, {.walk_bytes = avx512_vbmi::walk_bytes}};
#else
const Path AVX512_VBMI_PATH = {"avx512vbmi", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
