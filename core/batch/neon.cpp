// The neon path: byte tables of up to 256 entries looked up with tbl/tbx
// (neon_bytes.cpp), for blocks of up to 2^16 items and small networks. The
// other kernels stay scalar: they hash (a 64x64-bit multiply, which NEON
// lacks) or look up tables too wide for tbl (which would need a gather,
// which NEON lacks too); docs/native.md says why in full.
#include "neon.hpp"

namespace zephyl::batch {
extern const Path NEON_PATH;
#ifdef ZEPHYL_HAVE_NEON
namespace {
bool always() noexcept { return true; }
}  // namespace
const Path NEON_PATH = {"neon", always, {.walk_small = neon::walk_small, .walk_bytes = neon::walk_bytes}};
#else
const Path NEON_PATH = {"neon", not_in_this_build, {}};
#endif
}  // namespace zephyl::batch
