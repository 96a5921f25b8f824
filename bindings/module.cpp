#include "common.hpp"

using namespace zephyl::bindings;

// Safe without the GIL (free-threaded CPython): the classes are values fixed
// at construction but for Sampler.set_epoch and SplitMix64.next, whose calls
// run in a critical section on the instance (common.hpp).
PYBIND11_MODULE(_zephyl_native, m, py::mod_gil_not_used()) {
    m.doc() =
        "\nZEPHYL \u2014 Velmora Data Loader (Native C++ Extension)\n\n"
        "High-performance C++ core for O(1)-memory shuffling.\n"
        "This module is auto-detected by `zephyl.shuffle` when available.\n\n"
        "Do not import directly \u2014 use `from zephyl import ZEPHYLShuffle` instead.\n";
    m.attr("__version__") = "0.1.0";

    bind_batch_indices(m);
    bind_splitmix64(m);
    bind_feistel_permutation(m);
    bind_io_block_shuffle(m);
    m.attr("BlockShuffle") = m.attr("IOBlockShuffle");
    bind_simple_shuffle(m);
    bind_sampler(m);
}
