// zephyl._iterate: the iterator that `iter(sampler)` returns.
//
// It hands out the items of uint64 arrays (the chunks of a share, from the
// `share_pieces` generator) as Python ints, and counts the positions it has
// handed out, for state_dict(). Written against the C API rather than
// pybind11: the cost that matters is one __next__ per index, and a type slot
// (tp_iternext) is called by the interpreter directly, where a bound method
// would go through a dispatcher at several times the cost.
//
// One iterator may be shared by threads. Handing out an item runs no Python
// code, so under the GIL it is atomic; without the GIL (free-threaded CPython)
// it runs in a critical section on the iterator, which makes it so again and
// compiles to nothing where there is a GIL. Refilling calls the generator,
// which runs Python code and lets other threads in; it happens under a lock
// that only the refilling thread holds, and a thread that finds the chunk
// spent waits for that lock with the GIL released, then looks again (the way
// CPython's buffered I/O objects guard their buffers). So the generator never
// runs in two threads at once and every position is handed out once. The
// chunk is dropped and installed in critical sections of their own, never
// across the generator's Python code (a critical section is suspended while
// its thread waits, so it could not keep others out there anyway): while the
// generator runs, the chunk is empty and other threads go to the lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// Handing out an index costs little more than making its int, and making and
// freeing ints is most of that. So the iterator keeps the last few ints it
// handed out and, when it holds the only reference left to one (the loop
// variable has moved on), writes the next value into it and hands it out
// again: the same as freeing it and making a new one, which no one can tell
// apart, without the allocator. That takes the int's layout (one digit of
// PyLong_SHIFT bits, CPython 3.12 and 3.13) and a reference count that says
// when no one else holds it, which the free-threaded build does not give.
#if !defined(Py_GIL_DISABLED) && !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define ZEPHYL_REUSE_INTS 1
#endif

namespace {

using u64 = std::uint64_t;

// Ints kept for reuse: two, since a `for` loop's variable still holds the int
// of the previous step when the next one is asked for.
constexpr unsigned SPARES = 2;

struct Iteration {
    PyObject ob_base;  // what PyObject_HEAD declares
    // The current chunk: items [next, size) are still to be handed out.
    const u64* items;
    Py_ssize_t next;
    Py_ssize_t size;
    Py_buffer view;  // keeps the chunk's array alive; view.obj is null when there is none
    u64 base;        // the share position of the chunk's first item
    PyObject* pieces;  // the generator of chunks; null once it ended or failed
    PyObject* error;   // the exception that stopped the iteration, if any
    PyThread_type_lock lock;  // held by the thread that refills
    unsigned long owner;      // that thread, while it refills
    pid_t owner_pid;          // and its process: a fork copies a held lock
    PyObject* spares[SPARES];  // ints handed out, one digit each, kept for reuse
    unsigned turn;             // the spare to try next
};

u64 position(const Iteration* self) { return self->base + static_cast<u64>(self->next); }

void drop_chunk(Iteration* self) {
    self->base += static_cast<u64>(self->size);
    self->items = nullptr;
    self->next = self->size = 0;
    if (self->view.obj != nullptr) PyBuffer_Release(&self->view);
}

// A uint64 format code of the buffer protocol: 'Q' or, where long is 64 bits, 'L',
// with an optional native or little-endian byte-order mark.
bool is_u64_format(const char* format) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return (std::strcmp(format, "Q") == 0 || (sizeof(unsigned long) == 8 && std::strcmp(format, "L") == 0));
}

// Takes the next chunk from the generator. The lock is held; on return either a
// chunk with items is in place (1), the generator ended (0), or an exception
// is set (-1).
int take_chunk(Iteration* self) {
    while (self->pieces != nullptr) {
        // The spent chunk is not held while the next one is computed. Position
        // stays exact meanwhile: base moved past every item handed out.
        Py_BEGIN_CRITICAL_SECTION(self);
        drop_chunk(self);
        Py_END_CRITICAL_SECTION();
        PyObject* piece = PyIter_Next(self->pieces);
        if (piece == nullptr) {
            if (PyErr_Occurred()) return -1;
            Py_CLEAR(self->pieces);
            return 0;
        }
        Py_buffer view;
        int got = PyObject_GetBuffer(piece, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (got == 0 && (view.ndim != 1 || view.itemsize != 8 || !is_u64_format(view.format))) {
            PyBuffer_Release(&view);
            got = -1;
        }
        if (got < 0) {
            PyErr_Clear();  // the one message below says what a chunk must be, whatever the exporter said
            PyErr_Format(PyExc_TypeError,
                         "a chunk of positions must be a contiguous one-dimensional uint64 array, not %.200s %R",
                         Py_TYPE(piece)->tp_name, piece);
        }
        Py_DECREF(piece);  // the view holds the array
        if (got < 0) return -1;
        Py_ssize_t size = view.len / 8;
        Py_BEGIN_CRITICAL_SECTION(self);
        self->view = view;
        self->items = static_cast<const u64*>(view.buf);
        self->size = size;
        Py_END_CRITICAL_SECTION();
        if (size > 0) return 1;
    }
    return 0;
}

PyObject* hand_out(Iteration* self) {
    const u64 value = self->items[self->next];
#ifdef ZEPHYL_REUSE_INTS
    // Values of one digit beyond the interpreter's cached small ints (which
    // PyLong_FromUnsignedLongLong hands out shared, and must never change).
    if (value > 256 && value <= PyLong_MASK) {
        PyObject*& spare = self->spares[self->turn];
        self->turn = (self->turn + 1) % SPARES;
        // Holding the GIL: a count of 1 is this iterator's own reference, so
        // nothing else can see the int change. It is an exact int of one
        // positive digit (made below), and stays one.
        if (spare != nullptr && Py_REFCNT(spare) == 1) {
            reinterpret_cast<PyLongObject*>(spare)->long_value.ob_digit[0] = static_cast<digit>(value);
            ++self->next;
            return Py_NewRef(spare);
        }
        PyObject* item = PyLong_FromUnsignedLongLong(value);
        if (item == nullptr) return nullptr;  // a failed conversion hands out nothing
        Py_XSETREF(spare, Py_NewRef(item));
        ++self->next;
        return item;
    }
#endif
    PyObject* item = PyLong_FromUnsignedLongLong(value);
    if (item != nullptr) ++self->next;  // a failed conversion hands out nothing
    return item;
}

// The chunk is spent: refill it, or end, or raise. The lock is held.
// The next item of the current chunk, or null with no exception set when the chunk is spent.
PyObject* next_in_chunk(Iteration* self) {
    PyObject* item = nullptr;
    // Making an int neither waits nor runs Python code: nothing suspends the critical section here.
    Py_BEGIN_CRITICAL_SECTION(self);
    if (self->next < self->size) item = hand_out(self);
    Py_END_CRITICAL_SECTION();
    return item;
}

PyObject* refill_locked(Iteration* self) {
    for (;;) {
        // Another thread may have refilled while this one waited. A chunk just
        // installed is taken from in a critical section too: without the GIL,
        // threads that never reach the lock take its items at the same time
        // (and may take them all, so the loop asks for the next chunk again).
        if (PyObject* item = next_in_chunk(self); item != nullptr || PyErr_Occurred()) return item;
        if (self->error != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "this iteration stopped at position %llu on an earlier error; start a new one "
                         "(iter(sampler)) to go on",
                         static_cast<unsigned long long>(position(self)));
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetCause(raised, Py_NewRef(self->error));
            PyErr_SetRaisedException(raised);
            return nullptr;
        }
        int got = take_chunk(self);
        if (got > 0) continue;
        if (got < 0) {
            // Every later next() raises too: ending quietly would end the share early.
            PyObject* raised = PyErr_GetRaisedException();
            Py_XSETREF(self->error, Py_NewRef(raised));
            Py_CLEAR(self->pieces);
            PyErr_SetRaisedException(raised);
        }
        return nullptr;  // the generator ended: StopIteration, no exception set
    }
}

// The refilling thread and its process are read by threads that find the lock
// held, while the owner sets them: relaxed atomics, since a thread only needs
// to tell whether the owner is itself (or of its own process), which the
// thread itself wrote.
unsigned long owner_of(const Iteration* self) { return __atomic_load_n(&self->owner, __ATOMIC_RELAXED); }
pid_t owner_pid_of(const Iteration* self) { return __atomic_load_n(&self->owner_pid, __ATOMIC_RELAXED); }
void set_owner(Iteration* self, unsigned long owner, pid_t pid) {
    __atomic_store_n(&self->owner, owner, __ATOMIC_RELAXED);
    __atomic_store_n(&self->owner_pid, pid, __ATOMIC_RELAXED);
}

PyObject* refill(Iteration* self) {
    unsigned long me = PyThread_get_thread_ident();
    if (!PyThread_acquire_lock(self->lock, NOWAIT_LOCK)) {
        // A fork while another thread refilled leaves the lock held in the
        // child, with nobody to release it: raise rather than wait forever.
        if (owner_pid_of(self) != getpid()) {
            PyErr_SetString(PyExc_RuntimeError,
                            "this iteration was being refilled by another thread when the process forked; start a "
                            "new one (iter(sampler)) in this process");
            return nullptr;
        }
        if (owner_of(self) == me) {  // the generator itself asked for the next item: waiting would never end
            PyErr_SetString(PyExc_RuntimeError, "reentrant call: the iteration was asked for an item while refilling");
            return nullptr;
        }
        // The GIL is released while waiting, so that the owner can finish the refill.
        PyThreadState* state = PyEval_SaveThread();
        PyThread_acquire_lock(self->lock, WAIT_LOCK);
        PyEval_RestoreThread(state);
    }
    set_owner(self, me, getpid());
    PyObject* item = refill_locked(self);
    set_owner(self, 0, getpid());
    PyThread_release_lock(self->lock);
    return item;
}

PyObject* iteration_next(PyObject* op) {
    auto* self = reinterpret_cast<Iteration*>(op);
    if (PyObject* item = next_in_chunk(self); item != nullptr || PyErr_Occurred()) return item;
    return refill(self);
}

PyObject* iteration_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"pieces", "start", nullptr};
    PyObject *pieces, *start;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:IndexIteration", const_cast<char**>(names), &pieces, &start))
        return nullptr;
    if (!PyIter_Check(pieces))
        return PyErr_Format(PyExc_TypeError, "pieces must be an iterator of uint64 arrays, not %.200s",
                            Py_TYPE(pieces)->tp_name);
    PyObject* number = PyNumber_Index(start);
    if (number == nullptr) return nullptr;
    u64 base = PyLong_AsUnsignedLongLong(number);
    Py_DECREF(number);
    if (base == static_cast<u64>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return PyErr_Format(PyExc_ValueError, "start must be in [0, 2**64), got %R", start);
    }
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (lock == nullptr) return PyErr_NoMemory();
    auto* self = reinterpret_cast<Iteration*>(type->tp_alloc(type, 0));
    if (self == nullptr) {
        PyThread_free_lock(lock);
        return nullptr;
    }
    // tp_alloc zeroed the rest: no chunk, no error, no owner.
    self->base = base;
    self->pieces = Py_NewRef(pieces);
    self->lock = lock;
    self->owner_pid = getpid();
    return reinterpret_cast<PyObject*>(self);
}

int iteration_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<Iteration*>(op);
    Py_VISIT(Py_TYPE(op));  // instances of a heap type hold their type
    Py_VISIT(self->pieces);
    Py_VISIT(self->error);
    Py_VISIT(self->view.obj);
    return 0;
}

int iteration_clear(PyObject* op) {
    auto* self = reinterpret_cast<Iteration*>(op);
    Py_CLEAR(self->pieces);
    Py_CLEAR(self->error);
    for (PyObject*& spare : self->spares) Py_CLEAR(spare);
    drop_chunk(self);
    return 0;
}

void iteration_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Iteration*>(op);
    PyTypeObject* type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    iteration_clear(op);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject* iteration_position(PyObject* op, void*) {
    u64 at;
    Py_BEGIN_CRITICAL_SECTION(op);  // base and next change together
    at = position(reinterpret_cast<Iteration*>(op));
    Py_END_CRITICAL_SECTION();
    return PyLong_FromUnsignedLongLong(at);
}

PyGetSetDef iteration_getset[] = {
    {"position", iteration_position, nullptr,
     PyDoc_STR("The number of the share's positions handed out, counted from its start."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot iteration_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    PyDoc_STR("IndexIteration(pieces, start)\n--\n\n"
                              "The items of the uint64 arrays that `pieces` yields, as ints, for a share whose first\n"
                              "item is at position `start`. It may be shared between threads: each item goes to\n"
                              "one of them. An error while taking the next array is raised, and every later\n"
                              "next() raises RuntimeError."))},
    {Py_tp_new, reinterpret_cast<void*>(iteration_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iteration_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(iteration_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(iteration_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iteration_next)},
    {Py_tp_getset, iteration_getset},
    {0, nullptr},
};

PyType_Spec iteration_spec = {"zephyl._iterate.IndexIteration", sizeof(Iteration), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iteration_slots};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zephyl._iterate",
    PyDoc_STR("The iterator of a sampler's share, in native code (see zephyl.sampler.iteration)."),
    -1,  // one instance per process: the module keeps no state of its own
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__iterate() {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
    // Safe without the GIL: an iterator's state changes in critical sections and under its lock.
    PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
    PyObject* type = PyType_FromModuleAndSpec(module, &iteration_spec, nullptr);
    int added = type == nullptr ? -1 : PyModule_AddObjectRef(module, "IndexIteration", type);
    Py_XDECREF(type);
    if (added < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
