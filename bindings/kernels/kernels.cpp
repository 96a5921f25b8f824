// zephyl._kernels: the sampler's fills over buffers, on the core's batch
// kernels: a stretch of the order of blocks of unequal sizes
// (zephyl/sampler/ragged.py), and a stretch of a mixture's stream
// (zephyl/sampler/mixture.py). A module of the package rather than functions
// of _zephyl_native, whose surface stays as it is. Written against the C API:
// functions over buffers, which need neither pybind11 nor numpy's headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "mixture_indices.hpp"
#include "ragged_indices.hpp"

namespace {

using zephyl::u64;

// A format code of the buffer protocol for unsigned integers of `size` bytes
// (1, 4 or 8), with an optional native or little-endian byte-order mark.
bool is_unsigned_format(const char* format, Py_ssize_t size) {
    // A null format is refused, so a buffer must name its item type to pass.
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    // After the optional byte-order mark exactly one code character must remain; a repeat count or
    // a second code fails here.
    if (format[0] == '\0' || format[1] != '\0') return false;
    // The code alone does not fix the width: 'I' and 'L' match only where the platform's unsigned
    // int or unsigned long has the requested size. So where long is 64 bits, an 'L' array passes
    // as uint64.
    switch (format[0]) {
        case 'B': return size == 1;
        case 'I': return size == static_cast<Py_ssize_t>(sizeof(unsigned int));
        case 'L': return size == static_cast<Py_ssize_t>(sizeof(unsigned long));
        case 'Q': return size == 8;
        default: return false;
    }
}

// Names only the widths the callers ask for, and any size other than 1 or 4 is reported as uint64.
const char* unsigned_name(Py_ssize_t size) { return size == 1 ? "uint8" : size == 4 ? "uint32" : "uint64"; }

// A buffer released when the holder goes out of scope.
struct View {
    // Zero-initialised, so a View that was never taken has nothing to release.
    Py_buffer buffer{};
    // Records whether PyObject_GetBuffer succeeded; the destructor must release only a buffer it
    // actually got.
    bool held = false;
    ~View() {
        if (held) PyBuffer_Release(&buffer);
    }
    // A one-dimensional contiguous buffer of unsigned integers of `itemsize`
    // bytes (uint64 unless said), writable if asked; false with an exception
    // set otherwise.
    bool take(PyObject* object, const char* name, bool writable, Py_ssize_t itemsize = 8) {
        // Contiguity and a format string are demanded from the exporter, and writability only for
        // outputs, so a read-only array passed as out fails here rather than being written.
        const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object, &buffer, flags) != 0) {
            // The exporter's own error is replaced by one message that names the argument and the
            // array type expected.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a %scontiguous %s array, not %s", name,
                         writable ? "writable " : "", unsigned_name(itemsize), Py_TYPE(object)->tp_name);
            return false;
        }
        // Set before the shape check, so a buffer refused for its dimension or type is still
        // released by the destructor when the caller returns.
        held = true;
        // The item size is checked as well as the format: asking for 4-byte items (as draws does)
        // and getting a uint64 array fails here because itemsize is 8.
        if (buffer.ndim != 1 || buffer.itemsize != itemsize || !is_unsigned_format(buffer.format, itemsize)) {
            PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional %s array", name, unsigned_name(itemsize));
            return false;
        }
        return true;
    }
    // Reinterprets the buffer as T. Callers pick a T that matches the itemsize they passed to
    // take, as fill_mixture does with draws as uint32.
    template <typename T = u64>
    T* data() const {
        return static_cast<T*>(buffer.buf);
    }
    // Counts items, not bytes: a uint32 buffer of 40 bytes has size 10.
    u64 size() const { return static_cast<u64>(buffer.len / buffer.itemsize); }
};

// Only int instances are accepted, with no __index__ conversion, so any other object raises
// TypeError even if it could act as an index.
bool to_u64(PyObject* object, const char* name, u64& value) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, Py_TYPE(object)->tp_name);
        return false;
    }
    // All ones (2**64 - 1) is a valid result, so only the error indicator marks a negative or
    // too-large int. Both of those become OverflowError.
    value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<u64>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s must lie in [0, 2**64)", name);
        return false;
    }
    return true;
}

// Checks the six arguments, locates the slot and offset at which position start falls, then writes
// out.size() records from there with the interpreter lock released.
PyObject* fill_ragged(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_Format(PyExc_TypeError,
                     "fill_ragged(out, slot_blocks, slot_firsts, slot_starts, seed, start) takes 6 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    View out, slot_blocks, slot_firsts, slot_starts;
    u64 seed, start;
    // Arguments are converted in order and the first failure returns at once; the views already
    // taken are released by their destructors.
    if (!out.take(args[0], "out", true) || !slot_blocks.take(args[1], "slot_blocks", false) ||
        !slot_firsts.take(args[2], "slot_firsts", false) || !slot_starts.take(args[3], "slot_starts", false) ||
        !to_u64(args[4], "seed", seed) || !to_u64(args[5], "start", start)) {
        return nullptr;
    }
    const u64 slots = slot_blocks.size();
    // There is one record per slot in slot_blocks and slot_firsts, and slot_starts carries one
    // extra entry, the end of the last slot: with 3 slots, slot_starts has 4 entries.
    if (slot_firsts.size() != slots || slot_starts.size() != slots + 1) {
        PyErr_Format(PyExc_ValueError,
                     "slot_firsts must hold one record per slot (%llu) and slot_starts one more, got %llu and %llu",
                     static_cast<unsigned long long>(slots), static_cast<unsigned long long>(slot_firsts.size()),
                     static_cast<unsigned long long>(slot_starts.size()));
        return nullptr;
    }
    // An empty out writes nothing and returns before locate_ragged_range runs, so in that case
    // start is not checked against the table.
    if (out.size() == 0) Py_RETURN_NONE;
    // The table points into the views' memory and is used only while those views are held, within
    // this call.
    const zephyl::RaggedSlots table{slot_blocks.data(), slot_firsts.data(), slot_starts.data(), slots, seed};
    try {
        u64 offset, widest;
        // Locating runs with the lock held and returns the first slot; it also passes back the
        // offset within that slot and the value widest, both of which the fill takes.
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

// Fills the per-slot tables from starts (one entry per block) and the dataset size. slot_firsts
// and slot_starts are written, so they must be writable; the other arrays are only read.
PyObject* build_ragged(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(
            PyExc_TypeError,
            "build_ragged(starts, dataset_size, slot_blocks, slot_firsts, slot_starts) takes 5 arguments, got %zd",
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
    // Each block gives one slot: with 4 blocks, the three per-block arrays hold 4 entries and
    // slot_starts holds 5.
    if (slot_blocks.size() != blocks || slot_firsts.size() != blocks || slot_starts.size() != blocks + 1) {
        PyErr_Format(PyExc_ValueError,
                     "slot_blocks and slot_firsts must hold one entry per block (%llu) and slot_starts one more",
                     static_cast<unsigned long long>(blocks));
        return nullptr;
    }
    // Only invalid_argument is mapped here, to ValueError.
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

// The message of a C++ exception as the Python exception the core's misuse
// maps to; the interpreter lock must be held.
void raise_from(const std::exception& error) {
    // Maps by dynamic type: out_of_range and its subclasses become IndexError, bad_alloc becomes
    // MemoryError, and every other std::exception becomes ValueError.
    if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } else if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        PyErr_NoMemory();
    } else {
        PyErr_SetString(PyExc_ValueError, error.what());
    }
}

// Checks nine arguments and the table sizes, validates the requested range with the lock held,
// then fills out with the lock released.
PyObject* fill_mixture(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 9) {
        PyErr_Format(PyExc_TypeError,
                     "fill_mixture(out, position, positions, group, draws, sizes, offsets, seeds, block_size) "
                     "takes 9 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    View out, positions, group, draws, sizes, offsets, seeds;
    u64 position, block_size;
    // draws is the only 32-bit table. Each entry packs a dataset number below 256 with a draw
    // count above it: 770 is dataset 2, draw 3, since 770 = 3 * 256 + 2.
    if (!out.take(args[0], "out", true) || !to_u64(args[1], "position", position) ||
        !positions.take(args[2], "positions", false) || !group.take(args[3], "group", false) ||
        !draws.take(args[4], "draws", false, 4) || !sizes.take(args[5], "sizes", false) ||
        !offsets.take(args[6], "offsets", false) || !seeds.take(args[7], "seeds", false) ||
        !to_u64(args[8], "block_size", block_size)) {
        return nullptr;
    }
    // The period has one draws entry per position: if positions holds 6 entries, draws must hold
    // 6.
    if (draws.size() != positions.size()) {
        PyErr_Format(PyExc_ValueError, "draws must hold one entry per position of the period (%llu)",
                     static_cast<unsigned long long>(positions.size()));
        return nullptr;
    }
    const u64 datasets = sizes.size();
    // group holds boundaries into positions, dataset k owning positions[group[k]:group[k + 1]],
    // hence one entry more than the datasets: 3 datasets need 4 entries.
    if (group.size() != datasets + 1 || offsets.size() != datasets || seeds.size() != datasets) {
        PyErr_Format(PyExc_ValueError,
                     "group must hold one entry more than sizes (%llu), offsets and seeds one per dataset; got "
                     "%llu, %llu and %llu",
                     static_cast<unsigned long long>(datasets), static_cast<unsigned long long>(group.size()),
                     static_cast<unsigned long long>(offsets.size()), static_cast<unsigned long long>(seeds.size()));
        return nullptr;
    }
    // Aggregate initialisation binds by position, so these values must stay in the order
    // MixtureTables declares its fields.
    const zephyl::MixtureTables tables{
        datasets,     positions.size(), positions.data(), group.data(), draws.data<std::uint32_t>(),
        sizes.data(), offsets.data(),   seeds.data(),     block_size};
    // Whatever check_mixture throws is raised right here, while the lock is still held, as the
    // error that raise_from picks.
    try {
        zephyl::check_mixture(tables, position, out.size());
    } catch (const std::exception& error) {
        raise_from(error);
        return nullptr;
    }
    // The interpreter lock is released: the fill reads and writes only the
    // eight buffers, which their views keep alive and unresized. What it throws
    // (tables that are not a schedule, no memory) is caught before the lock
    // is taken back and raised after.
    std::exception_ptr failure;
    // An exception must not leave the stretch between Py_BEGIN_ALLOW_THREADS and
    // Py_END_ALLOW_THREADS, since the thread state would then never be restored. So it is stored
    // as an exception_ptr and dealt with once the lock is back.
    Py_BEGIN_ALLOW_THREADS;
    try {
        zephyl::fill_mixture_indices(tables, position, out.size(), out.data());
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS;
    if (failure) {
        try {
            // The stored exception is rethrown only to recover its type, so that raise_from can
            // set the Python error now that the lock is held.
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            raise_from(error);
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

// METH_FASTCALL functions take (self, args, nargs), which does not match PyCFunction's signature.
// Each one is cast through a plain function pointer type, and the interpreter calls it with the
// fastcall signature that the flag declares.
PyMethodDef methods[] = {
    {"build_ragged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_ragged)), METH_FASTCALL,
     "build_ragged(starts, dataset_size, slot_blocks, slot_firsts, slot_starts)\n--\n\n"
     "Fill an epoch's table by slot: slot_firsts[t] = starts[slot_blocks[t]], and slot_starts\n"
     "the running sum of the sizes of the slots' blocks, from 0."},
    {"fill_ragged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_ragged)), METH_FASTCALL,
     "fill_ragged(out, slot_blocks, slot_firsts, slot_starts, seed, start)\n--\n\n"
     "Write the records of positions [start, start + len(out)) of the order of blocks of\n"
     "unequal sizes into `out`: slot t reads block slot_blocks[t], the records from\n"
     "slot_firsts[t] on, slot_starts[t + 1] - slot_starts[t] of them, in the order of that\n"
     "block's keyed permutation under `seed`."},
    {"fill_mixture", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fill_mixture)), METH_FASTCALL,
     "fill_mixture(out, position, positions, group, draws, sizes, offsets, seeds, block_size)\n--\n\n"
     "Write the indices at stream positions [position, position + len(out)) of a mixture into\n"
     "`out`. Each period of the schedule holds dataset k's draws at the positions\n"
     "positions[group[k]:group[k + 1]] (increasing; together they cover the period once);\n"
     "position p of a period draws from dataset draws[p] % 256 and is its draw draws[p] // 256\n"
     "of the period (uint32);\n"
     "draw j of dataset k is offsets[k] plus position j % sizes[k] of the block order of\n"
     "(sizes[k], block_size) in its epoch j // sizes[k], seeded hash(j // sizes[k], seeds[k])."},
    {nullptr, nullptr, 0, nullptr},
};

// In the free-threaded build the module declares that it needs no GIL, since each fill touches
// only its arguments' buffers. It also allows import into subinterpreters that have their own GIL.
PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// An m_size of 0 together with slots means multi-phase initialisation and no per-module state;
// each interpreter that imports the module gets its own module object.
PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "zephyl._kernels",
    "The sampler's native fills over buffers (zephyl.sampler).",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition rather than a module, and the interpreter then runs the slots above to
// create the module.
PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&module); }
