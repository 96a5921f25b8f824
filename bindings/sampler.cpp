/*
 * Exposes the Sampler class to Python through pybind11: bind_sampler registers its constructor,
 * with defaults for block size, seed and rounds, and forwards each Python method to the matching
 * C++ member.
 */
#include "common.hpp"

#include "sampler.hpp"

namespace zephyl::bindings {

void bind_sampler(py::module_& m) {
    // __len__ and size both map to Sampler::size, and __getitem__ maps to operator[], so Python's
    // len() and indexing work on a Sampler. Only get_intra_block_order is wrapped in a lambda, so
    // its result goes through to_int_list before it is returned.
    py::class_<Sampler>(m, "Sampler",
                        "\nPyTorch-compatible ZEPHYL Sampler.\n\n"
                        "Drop-in replacement for torch.utils.data.RandomSampler with O(1) memory.\n\n"
                        "Args:\n"
                        "    dataset_size: Total number of samples\n"
                        "    block_size: Samples per block (default 1024)\n"
                        "    seed: Base seed for reproducibility (default 42)\n"
                        "    rounds: Feistel rounds (default 6)\n")
        .def(py::init<u64, u64, u64, u64>(), py::arg("dataset_size"), py::arg("block_size") = 1024,
             py::arg("seed") = 42, py::arg("rounds") = 6)
        .def("set_epoch", &Sampler::set_epoch, py::arg("epoch"))
        .def("__len__", &Sampler::size)
        .def("__getitem__", &Sampler::operator[])
        .def("size", &Sampler::size)
        .def("block_size", &Sampler::block_size)
        .def("num_blocks", &Sampler::num_blocks)
        .def("epoch", &Sampler::epoch)
        .def("seed", &Sampler::seed)
        .def("get_block_to_load", &Sampler::get_block_to_load, py::arg("position"))
        .def(
            "get_intra_block_order",
            [](const Sampler& self, u64 block_id) { return to_int_list(self.get_intra_block_order(block_id)); },
            py::arg("block_id"));
}

}  // namespace zephyl::bindings
