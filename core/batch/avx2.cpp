// The avx2 path: byte tables looked up with vpshufb (avx2_bytes.cpp), word
// tables with gathers (avx2_words.cpp), keys, tables and small networks
// hashed four lanes at a time (avx2_hashed.cpp).
#include "avx2.hpp"

namespace zephyl::batch {
extern const Path AVX2_PATH;
#ifdef ZEPHYL_HAVE_AVX2
const Path AVX2_PATH = {"avx2",
                        avx2::supported,
                        {.unpack_blocks = avx2::unpack_blocks,
                         .walk_small = avx2::walk_small,
                         .walk_bytes = avx2::walk_bytes,
                         .walk_words = avx2::walk_words,
                         .build_bytes = avx2::build_bytes,
                         .build_words = avx2::build_words}};
#else
const Path AVX2_PATH = {"avx2", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
