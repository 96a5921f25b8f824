/*
 * Exposes the core FeistelPermutation to Python as a class built from seed, domain size and rounds
 * (six unless given), with each method forwarding straight to a core member. common.hpp comes
 * first so that self converts through its checking caster, which raises TypeError on an instance
 * whose __init__ never ran.
 */
#include "common.hpp"

#include "feistel_permutation.hpp"

namespace zephyl::bindings {

void bind_feistel_permutation(py::module_& m) {
    // Indexing calls the core's at, a different member from the one permute() calls, while len()
    // reports the domain size.
    py::class_<FeistelPermutation>(m, "FeistelPermutation",
                                   "\nFeistel Network Permutation.\n\n"
                                   "Provides bijective (1-to-1) mapping over arbitrary domain sizes.\n"
                                   "O(1) memory, O(1) per-index computation.\n\n"
                                   "Args:\n"
                                   "    seed: Permutation key\n"
                                   "    domain_size: Size of the permutation domain\n"
                                   "    rounds: Number of Feistel rounds (default 6)\n")
        .def(py::init<u64, u64, u64>(), py::arg("seed"), py::arg("domain_size"), py::arg("rounds") = 6)
        .def("permute", &FeistelPermutation::permute, py::arg("index"))
        .def("inverse_permute", &FeistelPermutation::inverse_permute, py::arg("index"))
        .def("size", &FeistelPermutation::size)
        .def("key", &FeistelPermutation::key)
        .def("__len__", &FeistelPermutation::size)
        .def("__getitem__", &FeistelPermutation::at);
}

}  // namespace zephyl::bindings
