#include "common.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "batch_indices.hpp"

namespace zephyl::bindings {

namespace {

py::array_t<u64> shuffled_indices(u64 seed, u64 dataset_size, u64 block_size, u64 start_idx, u64 count) {
    if (count == 0) {
        // An empty range is always accepted and locates nothing, so the
        // shuffle (whose constructor may walk to the last block's slot) is
        // not built; its one refusal, block_size 0, still applies.
        (void)IOBlockShuffle::blocks_for(dataset_size, block_size);
        return py::array_t<u64>(0);
    }
    // Built afresh for every call: nothing of one call outlives it.
    const IOBlockShuffle shuffle(dataset_size, block_size, seed, BATCH_ROUNDS);
    check_batch_range(shuffle, start_idx, count);
    if (count > static_cast<u64>(std::numeric_limits<py::ssize_t>::max())) {
        throw std::length_error("count " + std::to_string(count) + " is too large for an array");
    }
    // numpy is imported here, on the first array of the process.
    py::array_t<u64> result(static_cast<py::ssize_t>(count));
    // The interpreter lock stays held: the loop touches only this new array.
    fill_shuffled_indices(shuffle, start_idx, count, result.mutable_data());
    return result;
}

}  // namespace

void bind_batch_indices(py::module_& m) {
    m.def("get_shuffled_indices", &shuffled_indices, py::arg("seed"), py::arg("dataset_size"), py::arg("block_size"),
          py::arg("start_idx"), py::arg("count"), "Generate a batch of shuffled indices as numpy array");
    m.def(
        "get_all_shuffled_indices",
        [](u64 seed, u64 dataset_size, u64 block_size) {
            return shuffled_indices(seed, dataset_size, block_size, 0, dataset_size);
        },
        py::arg("seed"), py::arg("dataset_size"), py::arg("block_size"), "Generate all shuffled indices for a dataset");
}

}  // namespace zephyl::bindings
