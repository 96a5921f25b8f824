// zephyl._ragged: the fill of a stretch of the order of blocks of unequal
// sizes (zephyl/sampler/ragged.py), on the core's batch kernels. A module of
// the package rather than a function of _zephyl_native, whose surface stays
// as it is. Written against the C API: one function over buffers, which needs
// neither pybind11 nor numpy's headers.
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

PyObject* fill(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_Format(PyExc_TypeError,
                     "fill(out, slot_blocks, slot_firsts, slot_starts, seed, start) takes 6 arguments, got %zd", nargs);
        return nullptr;
    }
    View out, slot_blocks, slot_firsts, slot_starts;
    u64 seed, start;
    if (!out.take(args[0], "out", true) || !slot_blocks.take(args[1], "slot_blocks", false) ||
        !slot_firsts.take(args[2], "slot_firsts", false) || !slot_starts.take(args[3], "slot_starts", false) ||
        !to_u64(args[4], "seed", seed) || !to_u64(args[5], "start", start)) {
        return nullptr;
    }
    const u64 slots = slot_blocks.size();
    if (slot_firsts.size() != slots || slot_starts.size() != slots + 1) {
        PyErr_Format(PyExc_ValueError,
                     "slot_firsts must hold one record per slot (%llu) and slot_starts one more, got %llu and %llu",
                     static_cast<unsigned long long>(slots), static_cast<unsigned long long>(slot_firsts.size()),
                     static_cast<unsigned long long>(slot_starts.size()));
        return nullptr;
    }
    if (out.size() == 0) Py_RETURN_NONE;
    const zephyl::RaggedSlots table{slot_blocks.data(), slot_firsts.data(), slot_starts.data(), slots, seed};
    try {
        u64 offset, widest;
        const u64 slot = zephyl::locate_ragged_range(table, start, out.size(), offset, widest);
        // The interpreter lock is released: the loop reads and writes only the
        // four buffers, which their views keep alive and unresized.
        Py_BEGIN_ALLOW_THREADS;
        zephyl::fill_ragged_indices(table, slot, offset, out.size(), widest, out.data());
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

PyObject* build(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError,
                     "build(starts, dataset_size, slot_blocks, slot_firsts, slot_starts) takes 5 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    View starts, slot_blocks, slot_firsts, slot_starts;
    u64 dataset_size;
    if (!starts.take(args[0], "starts", false) || !to_u64(args[1], "dataset_size", dataset_size) ||
        !slot_blocks.take(args[2], "slot_blocks", false) || !slot_firsts.take(args[3], "slot_firsts", true) ||
        !slot_starts.take(args[4], "slot_starts", true)) {
        return nullptr;
    }
    const u64 blocks = starts.size();
    if (slot_blocks.size() != blocks || slot_firsts.size() != blocks || slot_starts.size() != blocks + 1) {
        PyErr_Format(PyExc_ValueError,
                     "slot_blocks and slot_firsts must hold one entry per block (%llu) and slot_starts one more",
                     static_cast<unsigned long long>(blocks));
        return nullptr;
    }
    try {
        // The lock stays held: one pass over arrays of one entry per block.
        zephyl::build_ragged_slots(starts.data(), blocks, dataset_size, slot_blocks.data(), slot_firsts.data(),
                                   slot_starts.data());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_FASTCALL,
     "build(starts, dataset_size, slot_blocks, slot_firsts, slot_starts)\n--\n\n"
     "Fill an epoch's table by slot: slot_firsts[t] = starts[slot_blocks[t]], and slot_starts\n"
     "the running sum of the sizes of the slots' blocks, from 0."},
    {"fill", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill)), METH_FASTCALL,
     "fill(out, slot_blocks, slot_firsts, slot_starts, seed, start)\n--\n\n"
     "Write the records of positions [start, start + len(out)) of the order of blocks of\n"
     "unequal sizes into `out`: slot t reads block slot_blocks[t], the records from\n"
     "slot_firsts[t] on, slot_starts[t + 1] - slot_starts[t] of them, in the order of that\n"
     "block's keyed permutation under `seed`."},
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
    PyModuleDef_HEAD_INIT,
    "zephyl._ragged",
    "The native fill of the order of blocks of unequal sizes (zephyl.sampler.ragged).",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ragged() { return PyModuleDef_Init(&module); }
