"""Small pieces shared by several test files."""

import ctypes
import mmap
import os
import threading
import tracemalloc

import numpy as np
import pytest
from hypothesis import strategies as st

import _zephyl_native as zn

# The largest u64: every size, seed, index and epoch argument goes up to it.
TOP = 2**64 - 1

# scripts/sanitize.sh sets it: the module runs under ASan/UBSan, whose
# allocator aborts where the plain build raises MemoryError.
SANITIZED = bool(os.environ.get("ZEPHYL_SANITIZED"))


class Index:
    """An integer-like object that is not an int: converted through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


def resolve(path):
    """The module attribute named by a dotted path such as "Sampler.set_epoch"."""
    target = zn
    for name in path.split("."):
        target = getattr(target, name)
    return target


def shapes():
    """(N, B) with every relation between them, and seeds that put the partial
    last block at every slot."""
    return st.one_of(
        st.tuples(st.integers(0, 300), st.integers(1, 40)),
        st.tuples(st.integers(1, 40), st.integers(40, 100)),  # N <= B
        st.integers(1, 30).flatmap(lambda b: st.tuples(st.integers(1, 12).map(lambda k: k * b), st.just(b))),
    )


def call_entry(entry):
    """The results of one line of tests/data/golden.json, computed by this build."""
    if entry["new"] is None:
        fn = resolve(entry["method"])
    else:
        kind, *ctor = entry["new"]
        obj = resolve(kind)(*ctor)
        if "epoch" in entry:
            obj.set_epoch(entry["epoch"])
        fn = getattr(obj, entry["method"])
    results = []
    for args in entry["args"]:  # in order: SplitMix64.next is stateful
        value = fn(*args)
        results.append(value.tolist() if isinstance(value, np.ndarray) else value)
    return results


def drain_in_threads(iterator, threads=4):
    """Let `threads` threads take items from one shared iterator until it ends:
    what each took, and the exceptions any of them raised."""
    taken = [[] for _ in range(threads)]
    errors = []

    def drain(out):
        try:
            out.extend(iterator)
        except BaseException as error:  # noqa: BLE001 - the caller checks every one
            errors.append(error)

    workers = [threading.Thread(target=drain, args=(out,)) for out in taken]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return taken, errors


def elastic_shares(order, sizes, consumed, drop_last):
    """The shares under the last of `sizes` ranks, computed from lists: under sizes[j] ranks each rank
    consumed consumed[j] of its share, and what remained, in rank order, was cut anew; or consumed[j]
    lists what remained as (rank, lo, hi) spans of the shares, in order."""
    remaining = order
    for j, ranks in enumerate(sizes):
        length = len(remaining) // ranks if drop_last else -(-len(remaining) // ranks)
        padded = [remaining[q % len(remaining)] for q in range(ranks * length)]
        shares = [padded[r * length : (r + 1) * length] for r in range(ranks)]
        if j < len(consumed):
            if isinstance(consumed[j], int):
                remaining = [i for share in shares for i in share[consumed[j] :]]
            else:
                remaining = [i for rank, lo, hi in consumed[j] for i in shares[rank][lo:hi]]
    return shares


def peak_bytes(call):
    """The result of call() and the peak of memory traced while it ran."""
    import numpy.ma  # noqa: F401  (np.unique imports it on first use: a module's cost, not the call's)

    tracemalloc.start()
    try:
        result = call()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


# -- the page cache, as mincore(2) sees it ----------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


def cached_pages(path):
    """How many of the file's pages are in the page cache (mincore of a mapping, which reads nothing)."""
    size = os.path.getsize(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
        pages = ctypes.create_string_buffer((size + mmap.PAGESIZE - 1) // mmap.PAGESIZE)
        try:
            assert _libc.mincore(address, size, pages) == 0, os.strerror(ctypes.get_errno())
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)
    return sum(byte & 1 for byte in pages.raw)


def uncached(path):
    """The file written out and dropped from the page cache, checked with mincore."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if cached_pages(path):
        pytest.skip("the page cache keeps the file's pages after POSIX_FADV_DONTNEED here")
