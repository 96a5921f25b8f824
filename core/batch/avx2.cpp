// The avx2 path: byte tables looked up with vpshufb (avx2_bytes.cpp).
#include "avx2.hpp"

namespace zephyl::batch {
extern const Path AVX2_PATH;
#ifdef ZEPHYL_HAVE_AVX2
const Path AVX2_PATH = {"avx2", avx2::supported, {.walk_bytes = avx2::walk_bytes}};
#else
const Path AVX2_PATH = {"avx2", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
