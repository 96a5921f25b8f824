"""How much of a file is in the page cache, asked without reading it.

A local file opened with `direct=None` is read past the page cache when most
of it is not cached (`zephyl.storage.io.files.LocalFile`); this is the one
question that choice needs, kept apart from the readers themselves.
"""

from __future__ import annotations

import ctypes
import mmap
from typing import Any

import numpy as np

__all__ = ["AUTO_DIRECT_BELOW", "RESIDENT_SAMPLE_PAGES", "RESIDENT_SPANS", "resident_share"]

# With `direct=None` ("auto") a file is read past the page cache when less than
# this share of its pages is in the cache at open: a file mostly cached is read
# from memory, one mostly not costs the kernel's copy and bookkeeping for every
# byte (four to nine times the processor time of a direct read of small records).
AUTO_DIRECT_BELOW = 0.5
# How much of a file's page cache residency is looked at: all of a file of up to
# RESIDENT_SAMPLE_PAGES pages, else RESIDENT_SPANS spans spread evenly over it,
# RESIDENT_SAMPLE_PAGES pages in all (64 MiB with pages of 4 KiB).
RESIDENT_SAMPLE_PAGES = 1 << 14
RESIDENT_SPANS = 64


class _Libc:
    """mmap, mincore and munmap of the C library, bound at first use."""

    _bound: Any = None

    @classmethod
    def get(cls) -> Any:
        if cls._bound is None:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.mmap.restype = ctypes.c_void_p
            libc.mmap.argtypes = [
                ctypes.c_void_p,
                ctypes.c_size_t,
                ctypes.c_int,
                ctypes.c_int,
                ctypes.c_int,
                ctypes.c_long,
            ]
            libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
            libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            cls._bound = libc
        return cls._bound


def resident_share(fd: int, size: int) -> float | None:
    """The share of the file's pages in the page cache (of a sample of them in a large
    file), or None where it cannot be known.

    mincore(2) over a read-only mapping made only to ask: nothing is read
    through it, and no page is brought in. Linux answers for a file the caller
    owns or could write; of any other it says every page is resident."""
    page = mmap.PAGESIZE
    pages = -(-size // page)
    if pages == 0:
        return 1.0
    if pages <= RESIDENT_SAMPLE_PAGES:
        spans = [(0, pages)]
    else:
        each = RESIDENT_SAMPLE_PAGES // RESIDENT_SPANS
        step = pages // RESIDENT_SPANS  # at least `each`: the spans do not overlap or pass the end
        spans = [(i * step, each) for i in range(RESIDENT_SPANS)]
    try:
        libc = _Libc.get()
        vector = np.zeros(max(n for _, n in spans), np.uint8)
        resident = 0
        for first, n in spans:
            length = min(n * page, size - first * page)
            address = libc.mmap(None, length, mmap.PROT_READ, mmap.MAP_SHARED, fd, first * page)
            if address is None or address == ctypes.c_void_p(-1).value:
                return None
            try:
                if libc.mincore(address, length, vector.ctypes.data) != 0:
                    return None
            finally:
                libc.munmap(address, length)
            resident += int(np.count_nonzero(vector[:n] & 1))
    except (OSError, AttributeError):  # no C library to ask (or no mincore in it)
        return None
    return resident / sum(n for _, n in spans)
