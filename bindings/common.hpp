// Included first by every binding source so that all translation units see
// the same pybind11 setup.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

namespace py = pybind11;

namespace zephyl::bindings {

using u64 = std::uint64_t;

void bind_batch_indices(py::module_& m);
void bind_splitmix64(py::module_& m);
void bind_feistel_permutation(py::module_& m);
void bind_io_block_shuffle(py::module_& m);
void bind_simple_shuffle(py::module_& m);
void bind_sampler(py::module_& m);

}  // namespace zephyl::bindings
