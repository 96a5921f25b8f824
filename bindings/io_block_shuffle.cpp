/*
 * Exposes the core IOBlockShuffle to Python, built from dataset size, block size, seed and rounds
 * (six unless given). Note the argument order: the seed comes third here but first for
 * FeistelPermutation. Most methods forward straight to a core member. The two that return whole
 * orders turn the core's vectors into Python lists through to_int_list, so a failed allocation
 * reaches the caller as MemoryError itself. Because common.hpp is included first, self converts
 * through the caster that refuses an uninitialised instance.
 */
#include "common.hpp"

#include "io_block_shuffle.hpp"

namespace zephyl::bindings {

void bind_io_block_shuffle(py::module_& m) {
    // len() is the dataset size and indexing is permute, so shuffle[i] gives the same result as
    // shuffle.permute(i) and goes through the same range handling.
    py::class_<IOBlockShuffle>(m, "IOBlockShuffle",
                               "\nI/O-Aware Block Shuffler.\n\n"
                               "Level 1: Shuffles which BLOCKS to load from disk (sequential I/O).\n"
                               "Level 2: Shuffles items AFTER block is loaded into RAM.\n\n"
                               "Args:\n"
                               "    dataset_size: Total number of samples\n"
                               "    block_size: Samples per block\n"
                               "    seed: Epoch seed\n"
                               "    rounds: Feistel rounds (default 6)\n")
        .def(py::init<u64, u64, u64, u64>(), py::arg("dataset_size"), py::arg("block_size"), py::arg("seed"),
             py::arg("rounds") = 6)
        .def("get_block_to_load", &IOBlockShuffle::get_block_to_load, py::arg("position"))
        .def("get_block_order", [](const IOBlockShuffle& self) { return to_int_list(self.get_block_order()); })
        .def("get_block_size", &IOBlockShuffle::get_block_size, py::arg("block_id"))
        .def("get_block_start", &IOBlockShuffle::get_block_start, py::arg("block_id"))
        .def(
            "get_intra_block_order",
            [](const IOBlockShuffle& self, u64 block_id) { return to_int_list(self.get_intra_block_order(block_id)); },
            py::arg("block_id"))
        .def("get_item_offset", &IOBlockShuffle::get_item_offset, py::arg("block_id"), py::arg("position"))
        .def("permute", &IOBlockShuffle::permute, py::arg("index"))
        .def("inverse_permute", &IOBlockShuffle::inverse_permute, py::arg("index"))
        .def("expected_locality_factor", &IOBlockShuffle::expected_locality_factor)
        .def("dataset_size", &IOBlockShuffle::dataset_size)
        .def("block_size", &IOBlockShuffle::block_size)
        .def("num_blocks", &IOBlockShuffle::num_blocks)
        .def("seed", &IOBlockShuffle::seed)
        .def("__len__", &IOBlockShuffle::dataset_size)
        .def("__getitem__", &IOBlockShuffle::permute);
}

}  // namespace zephyl::bindings
