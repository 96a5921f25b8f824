/*
 * Exposes SplitMix64 to Python through pybind11 as a seeded generator object.
 */
#include "common.hpp"

#include "splitmix64.hpp"

namespace zephyl::bindings {

void bind_splitmix64(py::module_& m) {
    // hash and derive_key are bound as static, so Python calls them on the class without a seed.
    // next alone is bound as an instance method.
    py::class_<SplitMix64>(m, "SplitMix64", "Fast PRNG based on SplitMix64 algorithm")
        .def(py::init<u64>(), py::arg("seed"))
        .def("next", &SplitMix64::next, "Generate next random number")
        .def_static("hash", &SplitMix64::hash, py::arg("key"), py::arg("data"), "Stateless hash function")
        .def_static("derive_key", &SplitMix64::derive_key, py::arg("base_key"), py::arg("data"),
                    "Derive a new key from base key and data");
}

}  // namespace zephyl::bindings
