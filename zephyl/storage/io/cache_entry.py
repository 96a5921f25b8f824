"""A cached object's entry in the folder and this process's hold on it.

On disk, an entry is named by the object and its version (its strong ETag and
size; objects without one are not cached):

    <object>-<version>.data   the object's bytes at their own offsets, a sparse file
                              holding only the extents fetched so far
    <object>-<version>.log    one 32-byte record per extent made visible: the extent,
                              a checksum of its bytes, the boot it was written in, and
                              a CRC of the record itself

`_Entry` opens those files, takes in the records any process appended, appends
one, and verifies an extent listed in an earlier boot; `_State` is what one
process holds of an opened entry (its descriptors, which extents it trusts, its
fetching and writing threads). Kept apart from the range reader
(zephyl.storage.io.cache) so that the format of an entry is in one place.
"""

from __future__ import annotations

import atexit
import fcntl
import hashlib
import os
import struct
import threading
import time
import weakref
import zlib
from typing import Any

import numpy as np

from zephyl.storage.io.cache_folder import _evict_entry, _FolderLock
from zephyl.storage.io.executor import Executor
from zephyl.storage.io.files import LocalFile, aligned_empty

FILL_CONCURRENCY = 32
# How long closing a cached object, or the interpreter's exit, waits for the extents
# its reads handed to the writer threads: a process that ends right after its reads
# would otherwise leave them for the other processes to fetch again.
DRAIN_SECONDS = 10.0
WRITERS = 4

_RECORD = struct.Struct("<IIQQI4x")  # magic, extent, checksum, boot, CRC of the 24 bytes before it
_MAGIC = 0x3158435A  # "ZCX1"
_RECORD_DTYPE = np.dtype(
    [("magic", "<u4"), ("extent", "<u4"), ("sum", "<u8"), ("boot", "<u8"), ("crc", "<u4"), ("pad", "<u4")]
)
_MASK = (1 << 64) - 1


def checksum(data: Any) -> int:
    """A 64-bit checksum of `data`: the sum and the exclusive or of its 64-bit words, mixed
    with its tail and length. numpy reduces at memory speed with the GIL released (zlib's
    CRC-32 ran at about 0.6 GB/s here: benchmarks/cache.py measures both); it catches what
    a lost write leaves, zeros or old bytes in place of an extent's, and any single bit flipped."""
    raw = np.frombuffer(data, dtype=np.uint8)
    whole = raw.size // 8 * 8
    words = raw[:whole].view(np.uint64)
    total = int(np.add.reduce(words, dtype=np.uint64)) if words.size else 0
    mixed = int(np.bitwise_xor.reduce(words)) if words.size else 0
    tail = int.from_bytes(raw[whole:].tobytes(), "little")
    mixed = ((mixed << 31) | (mixed >> 33)) & _MASK
    return (total * 0x9E3779B97F4A7C15 + mixed + tail * 0xC2B2AE3D27D4EB4F + raw.size) & _MASK


def _boot() -> int:
    """A tag of the machine's current boot (0 where the kernel does not say)."""
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as f:
            return int.from_bytes(hashlib.sha256(f.read().strip()).digest()[:8], "little") or 1
    except OSError:
        return 0


_BOOT = _boot()


def _digest(text: str, length: int) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:length]


def _drain_all() -> None:
    for state in list(_STATES):
        if state.pid == os.getpid():
            state.drain(DRAIN_SECONDS)


_STATES: weakref.WeakSet[_State] = weakref.WeakSet()
atexit.register(_drain_all)


class _State:
    """An entry opened in one process: its files, its locks and what it holds."""

    def __init__(self, n_extents: int) -> None:
        self.pid = os.getpid()
        self.lock = threading.Lock()
        self.log_fd = self.data_fd = self.direct_fd = -1
        self.local: LocalFile | None = None
        self.have = np.zeros(n_extents, dtype=bool)  # visible and trusted in this process
        self.unverified = np.zeros(n_extents, dtype=bool)  # listed by a record of an earlier boot
        self.sums = np.zeros(n_extents, dtype=np.uint64)
        self.log_at = 0
        self.flight: dict[int, threading.Event] = {}
        self.reserved: dict[int, int] = {}  # extent -> bytes counted against max_bytes, not yet written
        self.full_until = 0.0
        self.complete = False
        self.pool = Executor(FILL_CONCURRENCY, "zephyl-cache")
        # Runs fetched by reads and being written: a few at a time, so that a disk
        # slower than the network holds back the reads rather than filling memory.
        self.writer = Executor(WRITERS, "zephyl-cache-write")
        self.writing = threading.BoundedSemaphore(2 * WRITERS)
        self.writes = 0  # runs handed to the writer threads and not yet written
        self.written = threading.Condition(self.lock)
        self.closed = False
        _STATES.add(self)

    def drain(self, timeout: float) -> None:
        """Wait up to `timeout` seconds for the runs handed to the writer threads."""
        deadline = time.monotonic() + timeout
        with self.written:
            while self.writes and (left := deadline - time.monotonic()) > 0:
                self.written.wait(left)

    def close(self) -> None:
        self.drain(DRAIN_SECONDS)
        self.closed = True
        self.pool.shutdown(0.1)
        self.writer.shutdown(1.0)
        if self.local is not None:
            self.local.close()
        for fd in (self.log_fd, self.data_fd, self.direct_fd):
            if fd >= 0:
                os.close(fd)
        self.log_fd = self.data_fd = self.direct_fd = -1


class _Entry:
    """An entry's files and its log (CachedObject, the range reader, is built on it)."""

    folder: str
    key: str
    size: int
    n_extents: int
    extent_bytes: int

    @property
    def data_path(self) -> str:
        return os.path.join(self.folder, self.key + ".data")

    @property
    def log_path(self) -> str:
        return os.path.join(self.folder, self.key + ".log")

    def _open(self) -> _State:
        state = _State(self.n_extents)
        os.makedirs(self.folder, exist_ok=True)
        with _FolderLock(self.folder):
            self._drop_old_versions()
            state.log_fd = os.open(self.log_path, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
            # Held while the entry is in use: eviction takes only entries it can lock alone.
            fcntl.flock(state.log_fd, fcntl.LOCK_SH)
            state.data_fd = os.open(self.data_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                state.direct_fd = os.open(self.data_path, os.O_WRONLY | os.O_CLOEXEC | getattr(os, "O_DIRECT", 0))
            except OSError:  # e.g. tmpfs: writes through the page cache
                state.direct_fd = -1
            os.utime(state.log_fd)  # the entry's last use, for eviction
        state.local = LocalFile(self.data_path, direct=True)
        self._refresh(state)
        return state

    def _drop_old_versions(self) -> None:
        """Delete the entries of this object's other versions that no process uses (held lock)."""
        prefix = self.key.split("-")[0] + "-"
        for name in os.listdir(self.folder):
            if name.startswith(prefix) and name.endswith(".log") and name != self.key + ".log":
                _evict_entry(self.folder, name[: -len(".log")])

    # -- the log ---------------------------------------------------------------------------------

    def _refresh(self, state: _State) -> None:
        """Take in the records appended since the last look (by any process)."""
        with state.lock:
            end = os.fstat(state.log_fd).st_size
            if end - state.log_at < _RECORD.size:
                return
            raw = os.pread(state.log_fd, (end - state.log_at) // _RECORD.size * _RECORD.size, state.log_at)
            records = np.frombuffer(raw, dtype=_RECORD_DTYPE)
            good = 0
            for i in range(len(records)):
                chunk = raw[i * _RECORD.size : i * _RECORD.size + 24]
                record = records[i]
                if (
                    int(record["magic"]) != _MAGIC
                    or zlib.crc32(chunk) != int(record["crc"])
                    or int(record["extent"]) >= self.n_extents
                ):
                    continue  # torn or foreign: skipped (the extent stays missing)
                good = i + 1
                e = int(record["extent"])
                state.sums[e] = record["sum"]
                trusted = _BOOT != 0 and int(record["boot"]) == _BOOT
                state.have[e] = trusted
                state.unverified[e] = not trusted
            # A record half written by a process appending right now is read again next time.
            state.log_at += good * _RECORD.size if good < len(records) else len(raw)
            state.complete = bool(state.have.all())

    def _append(self, state: _State, extent: int, value: int) -> None:
        head = struct.pack("<IIQQ", _MAGIC, extent, value, _BOOT)
        os.write(state.log_fd, _RECORD.pack(_MAGIC, extent, value, _BOOT, zlib.crc32(head)))

    def _bounds(self, e: int) -> tuple[int, int]:
        return e * self.extent_bytes, min((e + 1) * self.extent_bytes, self.size)

    def _verify(self, state: _State, e: int) -> None:
        """An extent listed in an earlier boot: trusted once its bytes match their checksum."""
        lo, hi = self._bounds(e)
        buffer = aligned_empty(hi - lo)
        assert state.local is not None
        try:
            state.local.read_into(lo, buffer)
        except OSError:
            return
        if checksum(buffer) == int(state.sums[e]):
            try:
                self._append(state, e, int(state.sums[e]))
            except OSError:
                pass
            with state.lock:
                state.have[e], state.unverified[e] = True, False
