#include "common.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "batch_indices.hpp"

namespace zephyl::bindings {

namespace {

// The shuffle of the latest call. A loader asks for batch after batch of one
// order, and building the shuffle walks the block permutation backwards (to
// find the slot of the last block), a cost each call would otherwise repeat.
// Only touched with the interpreter lock held; callers take a copy before
// anything that could run Python code, so a nested call cannot change the
// shuffle a call is using.
struct LastShuffle {
    bool valid = false;
    u64 seed = 0, dataset_size = 0, block_size = 0;
    IOBlockShuffle shuffle{0, 1, 0, BATCH_ROUNDS};
};

IOBlockShuffle shuffle_for(u64 seed, u64 dataset_size, u64 block_size) {
    static LastShuffle last;
    if (last.valid && last.seed == seed && last.dataset_size == dataset_size && last.block_size == block_size) {
        return last.shuffle;
    }
    IOBlockShuffle shuffle(dataset_size, block_size, seed, BATCH_ROUNDS);  // throws for block_size 0
    last.shuffle = shuffle;
    last.seed = seed;
    last.dataset_size = dataset_size;
    last.block_size = block_size;
    last.valid = true;
    return shuffle;
}

py::array_t<u64> shuffled_indices(u64 seed, u64 dataset_size, u64 block_size, u64 start_idx, u64 count) {
    const IOBlockShuffle shuffle = shuffle_for(seed, dataset_size, block_size);
    check_batch_range(shuffle, start_idx, count);
    if (count > static_cast<u64>(std::numeric_limits<py::ssize_t>::max())) {
        throw std::length_error("count " + std::to_string(count) + " is too large for an array");
    }
    // A new 1-D C-contiguous array that owns its memory, made by numpy's
    // own constructor: numpy picks the strides, which spares the two heap
    // vectors of shape and strides that py::array_t(count) builds on every
    // call. numpy is imported here, on the first array of the process.
    auto& api = py::detail::npy_api::get();
    Py_intptr_t length = static_cast<Py_intptr_t>(count);
    auto result = py::reinterpret_steal<py::array_t<u64>>(api.PyArray_NewFromDescr_(
        api.PyArray_Type_, py::dtype::of<u64>().release().ptr(), 1, &length, nullptr, nullptr, 0, nullptr));
    if (!result) throw py::error_already_set();
    // The interpreter lock stays held: the loop touches only this new array.
    fill_shuffled_indices(shuffle, start_idx, count, static_cast<u64*>(result.mutable_data()));
    return result;
}

}  // namespace

void bind_batch_indices(py::module_& m) {
    m.def("get_shuffled_indices", &shuffled_indices, py::arg("seed"), py::arg("dataset_size"),
          py::arg("block_size"), py::arg("start_idx"), py::arg("count"),
          "Generate a batch of shuffled indices as numpy array");
    m.def(
        "get_all_shuffled_indices",
        [](u64 seed, u64 dataset_size, u64 block_size) {
            return shuffled_indices(seed, dataset_size, block_size, 0, dataset_size);
        },
        py::arg("seed"), py::arg("dataset_size"), py::arg("block_size"), "Generate all shuffled indices for a dataset");
}

}  // namespace zephyl::bindings
