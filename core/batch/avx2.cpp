// The avx2 path: byte tables looked up with vpshufb (avx2_bytes.cpp), word
// tables with gathers (avx2_words.cpp).
#include "avx2.hpp"

namespace zephyl::batch {
extern const Path AVX2_PATH;
#ifdef ZEPHYL_HAVE_AVX2
const Path AVX2_PATH = {"avx2", avx2::supported, {.walk_bytes = avx2::walk_bytes, .walk_words = avx2::walk_words}};
#else
const Path AVX2_PATH = {"avx2", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
