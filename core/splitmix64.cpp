// The generator is header-only so that hot loops inline mix64 and hash; this
// translation unit checks the worked values at compile time.
#include "splitmix64.hpp"

namespace zephyl {

static_assert(mix64(0) == 0);
static_assert(hash(0, 0) == 0xE220A8397B1DCDAFULL);
static_assert(hash(1, 2) == 0x1D0B14E4DB018FEDULL && hash(2, 1) == hash(3, 0));
static_assert(hash(0x61C8864680B583EBULL, 0) == 0);

}  // namespace zephyl
