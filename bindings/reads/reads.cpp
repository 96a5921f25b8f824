// zephyl._reads: many positioned reads of one file in one call, in flight together.
//
// A block of a few records costs a Python call, a thread hand-over and a
// system call when it is read on its own; read this way, the loader's small
// blocks spend most of their time in the processor, not waiting on the disk.
// Here one call takes a batch of ranges (file offset, length, place in the
// caller's buffer) and keeps up to `depth` reads of them in flight: through
// io_uring where the kernel has it (one thread, no hand-overs), else on a few
// threads of blocking preads. The GIL is released while the reads run: the
// buffers are held by the call (Py_buffer views) until every read has ended,
// an error included, so nothing the kernel writes into can be freed under it.
//
// With `align` (O_DIRECT, which wants aligned offsets, lengths and memory), a
// range is widened to aligned bounds and read into an aligned bounce buffer,
// from which its bytes are copied; a long range whose buffer lies in phase
// with its file offset has its aligned middle read straight into the buffer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

using u64 = std::uint64_t;

constexpr u64 kScratch = 64 * 1024;     // the bounce buffer of one read in flight
constexpr u64 kStraight = 1ull << 24;   // the longest read straight into the caller's buffer
constexpr u64 kStraightFrom = 64 * 1024;  // an in-phase aligned middle at least this long goes straight
constexpr unsigned kMaxDepth = 4096;

struct Piece {
    u64 offset;        // where the read starts in the file
    u64 length;        // bytes it asks for
    u64 need;          // bytes it must get: fewer means the file ended first
    u64 done;          // bytes got so far
    char* target;      // the caller's buffer, or null when it reads into a bounce buffer
    char* copy_to;     // for a bounce read: where the wanted bytes go
    u64 skip;          // and where they start in the bounce buffer
    Py_ssize_t range;  // the range it serves
    unsigned slot;     // its bounce buffer, while in flight
};

// The pieces of range r: file bytes [offset, offset + length) into dst.
void plan_range(std::vector<Piece>& pieces, u64 offset, u64 length, char* dst, u64 align, Py_ssize_t r) {
    if (length == 0) return;
    const u64 end = offset + length;
    auto straight = [&](u64 from, u64 to) {
        for (u64 at = from; at < to; at += kStraight) {
            u64 n = to - at < kStraight ? to - at : kStraight;
            pieces.push_back({at, n, n, 0, dst + (at - offset), nullptr, 0, r, 0});
        }
    };
    if (align == 0) {
        straight(offset, end);
        return;
    }
    const u64 mask = align - 1;
    const u64 lo = offset & ~mask, hi = (end + mask) & ~mask;
    const u64 mid_lo = (offset + mask) & ~mask, mid_hi = end & ~mask;
    const bool in_phase = (reinterpret_cast<std::uintptr_t>(dst) & mask) == (offset & mask);
    auto bounced = [&](u64 from, u64 to) {  // aligned [from, to), at most kScratch
        u64 want_lo = from > offset ? from : offset, want_hi = to < end ? to : end;
        pieces.push_back({from, to - from, want_hi - from, 0, nullptr, dst + (want_lo - offset), want_lo - from, r, 0});
    };
    if (in_phase && mid_hi > mid_lo && mid_hi - mid_lo >= kStraightFrom) {
        if (offset < mid_lo) bounced(lo, mid_lo);
        straight(mid_lo, mid_hi);
        if (mid_hi < end) bounced(mid_hi, mid_hi + align);
        return;
    }
    for (u64 at = lo; at < hi; at += kScratch) bounced(at, hi - at < kScratch ? hi : at + kScratch);
}

// What a batch found: the first error's errno, and the lowest range the file ended before.
struct Outcome {
    std::atomic<int> error{0};
    std::atomic<Py_ssize_t> short_range{PY_SSIZE_T_MAX};

    void fail(int code) {
        int none = 0;
        error.compare_exchange_strong(none, code);
    }
    void ended(Py_ssize_t r) {
        Py_ssize_t seen = short_range.load();
        while (r < seen && !short_range.compare_exchange_weak(seen, r)) {
        }
    }
};

char* piece_buffer(const Piece& p, char* scratch) { return (p.target != nullptr ? p.target : scratch) + p.done; }

// A read of piece p returned `got` bytes: true when the piece is finished
// (complete, or the file ended before it), false when the rest must be read.
bool advance(Piece& p, long got, u64 align, char* scratch, Outcome& outcome) {
    p.done += static_cast<u64>(got);
    if (p.done >= p.need) {
        if (p.target == nullptr) std::memcpy(p.copy_to, scratch + p.skip, p.need - p.skip);
        return true;
    }
    // A read past the page cache returns less only at the file's end (an
    // unaligned count); a read through it may return less at any time.
    if (got == 0 || (align != 0 && static_cast<u64>(got) % align != 0)) {
        outcome.ended(p.range);
        return true;
    }
    return false;
}

// -- a few threads of blocking reads -------------------------------------------------------------

void run_threads(int fd, std::vector<Piece>& pieces, u64 align, unsigned depth, Outcome& outcome) {
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        char* scratch = nullptr;
        if (align != 0 && posix_memalign(reinterpret_cast<void**>(&scratch), align, kScratch) != 0) {
            outcome.fail(ENOMEM);
            return;
        }
        for (std::size_t i; (i = next.fetch_add(1)) < pieces.size() && outcome.error.load() == 0;) {
            Piece& p = pieces[i];
            while (true) {
                ssize_t got =
                    pread(fd, piece_buffer(p, scratch), p.length - p.done, static_cast<off_t>(p.offset + p.done));
                if (got < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    outcome.fail(errno);
                    break;
                }
                if (advance(p, got, align, scratch, outcome)) break;
            }
        }
        std::free(scratch);
    };
    std::size_t count = pieces.size() < depth ? pieces.size() : depth;
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back(work);
        } catch (...) {  // fewer threads than asked for still read everything
            break;
        }
    }
    work();
    for (auto& t : threads) t.join();
}

// -- io_uring ---------------------------------------------------------------------------------------

int uring_setup(unsigned entries, io_uring_params* params) {
    return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int uring_enter(int fd, unsigned submit, unsigned wait, unsigned flags) {
    return static_cast<int>(syscall(__NR_io_uring_enter, fd, submit, wait, flags, nullptr, 0));
}

// One ring per thread that reads, made at its first batch and kept: setting a
// ring up costs more than a batch of small reads. A process made by fork()
// makes its own (the copy's ring is the parent's).
struct Ring {
    int fd = -1;
    pid_t pid = 0;
    unsigned entries = 0;
    unsigned *sq_head = nullptr, *sq_tail = nullptr, *sq_mask = nullptr, *sq_array = nullptr;
    unsigned *cq_head = nullptr, *cq_tail = nullptr, *cq_mask = nullptr;
    io_uring_sqe* sqes = nullptr;
    io_uring_cqe* cqes = nullptr;
    void* sq_map = MAP_FAILED;
    void* cq_map = MAP_FAILED;
    void* sqe_map = MAP_FAILED;
    std::size_t sq_size = 0, cq_size = 0, sqe_size = 0;
    char* scratch = nullptr;  // entries bounce buffers of kScratch bytes, 4 KiB-aligned

    ~Ring() { release(); }

    void release() {
        if (sqe_map != MAP_FAILED) munmap(sqe_map, sqe_size);
        if (cq_map != MAP_FAILED && cq_map != sq_map) munmap(cq_map, cq_size);
        if (sq_map != MAP_FAILED) munmap(sq_map, sq_size);
        if (fd >= 0) close(fd);
        std::free(scratch);
        fd = -1;
        entries = 0;
        sq_map = cq_map = sqe_map = MAP_FAILED;
        scratch = nullptr;
    }

    // 0, or the errno that says why there is no ring.
    int open(unsigned want) {
        if (fd >= 0 && pid == getpid() && entries >= want) return 0;
        release();  // too small, or the parent's (this process's copy of it is dropped)
        io_uring_params params;
        std::memset(&params, 0, sizeof params);
        int ring = uring_setup(want, &params);
        if (ring < 0) return errno;
        fd = ring;
        pid = getpid();
        // IORING_OP_READ came with the kernel (5.6) that brought this feature flag;
        // an older ring would fail every read with EINVAL: threads read instead.
        if ((params.features & IORING_FEAT_RW_CUR_POS) == 0) {
            release();
            return ENOSYS;
        }
        sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
        if (single && cq_size > sq_size) sq_size = cq_size;
        sq_map = mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
        if (sq_map == MAP_FAILED) return fail();
        cq_map =
            single ? sq_map
                   : mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
        if (cq_map == MAP_FAILED) return fail();
        sqe_size = params.sq_entries * sizeof(io_uring_sqe);
        sqe_map = mmap(nullptr, sqe_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
        if (sqe_map == MAP_FAILED) return fail();
        char* sq = static_cast<char*>(sq_map);
        char* cq = static_cast<char*>(cq_map);
        sq_head = reinterpret_cast<unsigned*>(sq + params.sq_off.head);
        sq_tail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
        sq_mask = reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
        sq_array = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
        cq_head = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
        cq_tail = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
        cq_mask = reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
        cqes = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes);
        sqes = static_cast<io_uring_sqe*>(sqe_map);
        entries = params.sq_entries;
        if (posix_memalign(reinterpret_cast<void**>(&scratch), 4096, entries * kScratch) != 0) {
            scratch = nullptr;
            release();
            return ENOMEM;
        }
        return 0;
    }

    int fail() {
        int code = errno;
        release();
        return code;
    }
};

thread_local Ring ring;

// Reads every piece through the thread's ring; the errno that stopped the
// ring from working at all (the caller then reads with threads), or 0.
int run_uring(int fd, std::vector<Piece>& pieces, u64 align, unsigned depth, Outcome& outcome) {
    if (int code = ring.open(depth); code != 0) return code;
    unsigned limit = depth < ring.entries ? depth : ring.entries;
    std::vector<unsigned> free_slots;
    for (unsigned s = limit; s-- > 0;) free_slots.push_back(s);
    std::vector<std::size_t> again;  // pieces to read on from where they stopped
    std::size_t next = 0;
    unsigned in_flight = 0;
    bool entered_once = false;
    auto slot_scratch = [&](unsigned slot) { return ring.scratch + static_cast<std::size_t>(slot) * kScratch; };
    while (true) {
        bool stopping = outcome.error.load() != 0;
        unsigned tail = *ring.sq_tail;
        while (in_flight < limit && !stopping && (!again.empty() || next < pieces.size())) {
            std::size_t i;
            if (!again.empty()) {
                i = again.back();
                again.pop_back();
            } else {
                i = next++;
                pieces[i].slot = free_slots.back();
                free_slots.pop_back();
            }
            Piece& p = pieces[i];
            unsigned index = tail & *ring.sq_mask;
            io_uring_sqe* sqe = &ring.sqes[index];
            std::memset(sqe, 0, sizeof *sqe);
            sqe->opcode = IORING_OP_READ;
            sqe->fd = fd;
            sqe->off = p.offset + p.done;
            sqe->addr = reinterpret_cast<u64>(piece_buffer(p, slot_scratch(p.slot)));
            sqe->len = static_cast<unsigned>(p.length - p.done);
            sqe->user_data = i;
            ring.sq_array[index] = index;
            ++tail;
            ++in_flight;
        }
        __atomic_store_n(ring.sq_tail, tail, __ATOMIC_RELEASE);
        if (in_flight == 0) break;
        unsigned unsubmitted = tail - __atomic_load_n(ring.sq_head, __ATOMIC_ACQUIRE);
        int entered = uring_enter(ring.fd, unsubmitted, 1, IORING_ENTER_GETEVENTS);
        if (entered < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
            int code = errno;
            // The kernel reads the submission queue only within io_uring_enter, so
            // what it did not take is taken back; the reads it took still end, and are waited for.
            unsigned taken = __atomic_load_n(ring.sq_head, __ATOMIC_ACQUIRE);
            for (unsigned k = taken; k != tail; ++k) {
                Piece& p = pieces[static_cast<std::size_t>(ring.sqes[ring.sq_array[k & *ring.sq_mask]].user_data)];
                free_slots.push_back(p.slot);
                --in_flight;
            }
            __atomic_store_n(ring.sq_tail, taken, __ATOMIC_RELEASE);
            if (!entered_once) {  // nothing reached the kernel, nothing was read: the caller reads with threads
                return code;
            }
            outcome.fail(code);
            if (in_flight == 0) break;
            continue;
        }
        entered_once = true;
        unsigned head = *ring.cq_head;
        unsigned until = __atomic_load_n(ring.cq_tail, __ATOMIC_ACQUIRE);
        for (; head != until; ++head) {
            const io_uring_cqe& cqe = ring.cqes[head & *ring.cq_mask];
            std::size_t i = static_cast<std::size_t>(cqe.user_data);
            int res = cqe.res;
            Piece& p = pieces[i];
            --in_flight;
            bool finished = true;
            if (res < 0) {
                if (res == -EINTR || res == -EAGAIN) {
                    finished = false;
                } else {
                    outcome.fail(-res);
                }
            } else {
                finished = advance(p, res, align, slot_scratch(p.slot), outcome);
            }
            if (finished) {
                free_slots.push_back(p.slot);
            } else {
                again.push_back(i);
            }
        }
        __atomic_store_n(ring.cq_head, head, __ATOMIC_RELEASE);
    }
    return 0;
}

// -- the Python face ------------------------------------------------------------------------------

bool is_word_format(const char* format) {
    if (format == nullptr) return false;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (std::strcmp(format, "Q") == 0 || std::strcmp(format, "q") == 0) return true;
    return sizeof(long) == 8 && (std::strcmp(format, "L") == 0 || std::strcmp(format, "l") == 0);
}

struct Views {
    Py_buffer out{}, offsets{}, lengths{}, positions{};
    ~Views() {
        for (Py_buffer* view : {&out, &offsets, &lengths, &positions}) {
            if (view->obj != nullptr) PyBuffer_Release(view);
        }
    }
};

int word_view(PyObject* object, Py_buffer* view, const char* name, Py_ssize_t* count) {
    if (PyObject_GetBuffer(object, view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return -1;
    if (view->ndim != 1 || view->itemsize != 8 || !is_word_format(view->format)) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional array of 64-bit integers", name);
        return -1;
    }
    Py_ssize_t n = view->len / 8;
    if (*count >= 0 && n != *count) {
        PyErr_Format(PyExc_ValueError, "%s has %zd items, offsets has %zd", name, n, *count);
        return -1;
    }
    *count = n;
    return 0;
}

const char read_ranges_doc[] =
    "read_ranges(fd, out, offsets, lengths, positions, *, align=0, depth=32, engine='auto')\n--\n\n"
    "Read file bytes [offsets[i], offsets[i] + lengths[i]) of descriptor fd into\n"
    "out[positions[i]:positions[i] + lengths[i]] for every i, up to `depth` reads in\n"
    "flight, with the GIL released. `align` (a power of two up to 65536, for a\n"
    "descriptor opened with O_DIRECT) makes every read aligned. `engine` is 'auto'\n"
    "(io_uring where the kernel has it, else threads), 'uring' or 'threads'.\n"
    "Returns -1, or the lowest i the file ended before; raises OSError for an I/O error.";

PyObject* read_ranges(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fd",    "out",   "offsets", "lengths", "positions",
                                     "align", "depth", "engine",  nullptr};
    int fd;
    PyObject *out, *offsets, *lengths, *positions;
    unsigned long long align = 0;
    unsigned int depth = 32;
    const char* engine = "auto";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iOOOO|$KIs", const_cast<char**>(keywords), &fd, &out, &offsets,
                                     &lengths, &positions, &align, &depth, &engine)) {
        return nullptr;
    }
    int which = std::strcmp(engine, "auto") == 0      ? 0
                : std::strcmp(engine, "uring") == 0   ? 1
                : std::strcmp(engine, "threads") == 0 ? 2
                                                      : -1;
    if (which < 0)
        return PyErr_Format(PyExc_ValueError, "engine must be 'auto', 'uring' or 'threads', not '%s'", engine);
    if (fd < 0) return PyErr_Format(PyExc_ValueError, "fd must be an open descriptor, got %d", fd);
    if (align != 0 && ((align & (align - 1)) != 0 || align > kScratch)) {
        return PyErr_Format(PyExc_ValueError, "align must be 0 or a power of two up to %llu, got %llu",
                            static_cast<unsigned long long>(kScratch), align);
    }
    if (depth < 1 || depth > kMaxDepth) {
        return PyErr_Format(PyExc_ValueError, "depth must be within [1, %u], got %u", kMaxDepth, depth);
    }
    Views views;
    if (PyObject_GetBuffer(out, &views.out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    Py_ssize_t n = -1;
    if (word_view(offsets, &views.offsets, "offsets", &n) < 0 ||
        word_view(lengths, &views.lengths, "lengths", &n) < 0 ||
        word_view(positions, &views.positions, "positions", &n) < 0) {
        return nullptr;
    }
    const u64* offs = static_cast<const u64*>(views.offsets.buf);
    const u64* lens = static_cast<const u64*>(views.lengths.buf);
    const u64* poss = static_cast<const u64*>(views.positions.buf);
    const u64 room = static_cast<u64>(views.out.len);
    char* base = static_cast<char*>(views.out.buf);
    std::vector<Piece> pieces;
    try {
        pieces.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Offsets are signed in the kernel (off_t), and a range must fit in `out`.
            if (offs[i] > static_cast<u64>(INT64_MAX) || lens[i] > static_cast<u64>(INT64_MAX) - offs[i]) {
                return PyErr_Format(PyExc_ValueError,
                                    "range %zd: offset %llu and length %llu pass the largest file offset", i,
                                    static_cast<unsigned long long>(offs[i]), static_cast<unsigned long long>(lens[i]));
            }
            if (poss[i] > room || lens[i] > room - poss[i]) {
                return PyErr_Format(PyExc_ValueError,
                                    "range %zd: %llu bytes at position %llu do not fit in out (%llu bytes)", i,
                                    static_cast<unsigned long long>(lens[i]), static_cast<unsigned long long>(poss[i]),
                                    static_cast<unsigned long long>(room));
            }
            plan_range(pieces, offs[i], lens[i], base + poss[i], align, i);
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Outcome outcome;
    int no_ring = 0;
    // The reads write only into the views held above, and touch no Python object: the GIL is not needed.
    Py_BEGIN_ALLOW_THREADS;
    try {
        if (!pieces.empty()) {
            if (which != 2) no_ring = run_uring(fd, pieces, align, depth, outcome);
            if (which == 2 || (no_ring != 0 && which == 0)) {
                no_ring = 0;
                run_threads(fd, pieces, align, depth, outcome);
            }
        }
    } catch (const std::bad_alloc&) {
        outcome.fail(ENOMEM);
    }
    Py_END_ALLOW_THREADS;
    int code = no_ring != 0 ? no_ring : outcome.error.load();
    if (code != 0) {
        errno = code;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_ssize_t ended = outcome.short_range.load();
    return PyLong_FromSsize_t(ended == PY_SSIZE_T_MAX ? -1 : ended);
}

PyMethodDef methods[] = {
    {"read_ranges", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_ranges)),
     METH_VARARGS | METH_KEYWORDS, read_ranges_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "zephyl._reads",
    PyDoc_STR("Batches of positioned reads of a file, many in flight at once (see zephyl.storage.io.files)."),
    -1,  // one instance per process: the module keeps no state but each thread's ring
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__reads() {
    PyObject* module = PyModule_Create(&module_def);
#ifdef Py_GIL_DISABLED
    // Safe without the GIL: a call keeps its state on its own stack and in its
    // thread's ring, and holds the buffers it writes into as views.
    if (module != nullptr) PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
    return module;
}
