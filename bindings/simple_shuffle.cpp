/*
 * Exposes SimpleShuffle to Python through pybind11, binding each Python method directly to a C++
 * member.
 */
#include "common.hpp"

#include "simple_shuffle.hpp"

namespace zephyl::bindings {

void bind_simple_shuffle(py::module_& m) {
    // seed has no default here, unlike rounds. __len__ reuses dataset_size, and __getitem__ maps
    // to at rather than permute.
    py::class_<SimpleShuffle>(m, "SimpleShuffle", "Simple single-level Feistel shuffle (no block awareness)")
        .def(py::init<u64, u64, u64>(), py::arg("dataset_size"), py::arg("seed"), py::arg("rounds") = 6)
        .def("permute", &SimpleShuffle::permute, py::arg("index"))
        .def("inverse_permute", &SimpleShuffle::inverse_permute, py::arg("index"))
        .def("dataset_size", &SimpleShuffle::dataset_size)
        .def("seed", &SimpleShuffle::seed)
        .def("__len__", &SimpleShuffle::dataset_size)
        .def("__getitem__", &SimpleShuffle::at);
}

}  // namespace zephyl::bindings
