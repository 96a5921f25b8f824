// zephyl._kernels: the sampler's fills over buffers, on the core's batch
// kernels: a stretch of the order of blocks of unequal sizes
// (zephyl/sampler/ragged.py). A module of the package rather than functions
// of _zephyl_native, whose surface stays as it is. Written against the C API:
// functions over buffers, which need neither pybind11 nor numpy's headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "ragged_indices.hpp"

namespace {

using zephyl::u64;

// A uint64 format code of the buffer protocol: 'Q' or, where long is 64 bits,
// 'L', with an optional native or little-endian byte-order mark.
bool is_u64_format(const char* format) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return std::strcmp(format, "Q") == 0 || (sizeof(unsigned long) == 8 && std::strcmp(format, "L") == 0);
}

// A buffer released when the holder goes out of scope.
struct View {
    Py_buffer buffer{};
    bool held = false;
    ~View() {
        if (held) PyBuffer_Release(&buffer);
    }
    // A one-dimensional contiguous uint64 buffer, writable if asked; false with
    // an exception set otherwise.
    bool take(PyObject* object, const char* name, bool writable) {
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &buffer, flags) != 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a %scontiguous uint64 array, not %s", name,
                         writable ? "writable " : "", Py_TYPE(object)->tp_name);
            return false;
        }
        held = true;
        if (buffer.ndim != 1 || buffer.itemsize != 8 || !is_u64_format(buffer.format)) {
            PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional uint64 array", name);
            return false;
        }
        return true;
    }
    u64* data() const { return static_cast<u64*>(buffer.buf); }
    u64 size() const { return static_cast<u64>(buffer.len) / 8; }
};

bool to_u64(PyObject* object, const char* name, u64& value) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(object)->tp_name);
        return false;
    }
    value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<u64>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s must lie in [0, 2**64)", name);
        return false;
    }
    return true;
}

PyObject* fill_ragged(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 7) {
        PyErr_Format(PyExc_TypeError,
                     "fill_ragged(out, starts, slot_blocks, dataset_size, seed, slot, offset) takes 7 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    View out, starts, slot_blocks;
    u64 dataset_size, seed, slot, offset;
    if (!out.take(args[0], "out", true) || !starts.take(args[1], "starts", false) ||
        !slot_blocks.take(args[2], "slot_blocks", false) || !to_u64(args[3], "dataset_size", dataset_size) ||
        !to_u64(args[4], "seed", seed) || !to_u64(args[5], "slot", slot) || !to_u64(args[6], "offset", offset)) {
        return nullptr;
    }
    if (slot_blocks.size() != starts.size()) {
        PyErr_Format(PyExc_ValueError, "slot_blocks must name one block per slot (%llu), got %llu",
                     static_cast<unsigned long long>(starts.size()),
                     static_cast<unsigned long long>(slot_blocks.size()));
        return nullptr;
    }
    const zephyl::RaggedBlocks blocks{starts.data(), starts.size(), dataset_size, slot_blocks.data(), seed};
    try {
        const u64 widest = zephyl::check_ragged_range(blocks, slot, offset, out.size());
        // The interpreter lock is released: the loop reads and writes only the
        // three buffers, which their views keep alive and unresized.
        Py_BEGIN_ALLOW_THREADS;
        zephyl::fill_ragged_indices(blocks, slot, offset, out.size(), widest, out.data());
        Py_END_ALLOW_THREADS;
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        return nullptr;
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"fill_ragged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_ragged)), METH_FASTCALL,
     "fill_ragged(out, starts, slot_blocks, dataset_size, seed, slot, offset)\n--\n\n"
     "Write the records of len(out) positions of the order of blocks of unequal sizes, from\n"
     "offset `offset` of slot `slot` on, into `out`: slot t reads block slot_blocks[t], the\n"
     "records [starts[j], starts[j + 1]) (the last one up to dataset_size), in the order\n"
     "of block j's keyed permutation under `seed`."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "zephyl._kernels",
    "The sampler's native fills over buffers (zephyl.sampler).",
    0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&module); }
