"""A cache of remote objects' bytes on local disk: `CachedObject`, the range reader that
keeps what it fetches from a remote one (zephyl.storage.formats.cached.Cached puts it
under a source).

Each object of the source keeps an entry in the folder, named by the object
and its version (its strong ETag and size; objects without one are not cached):

    <object>-<version>.data   the object's bytes at their own offsets, a sparse file
                              holding only the extents fetched so far
    <object>-<version>.log    one 32-byte record per extent made visible: the extent,
                              a checksum of its bytes, the boot it was written in, and
                              a CRC of the record itself
    lock, space               the folder's lock (flock) and the bytes its entries hold

An extent (`extent_bytes`, 4 MiB by default) becomes visible only when its
bytes are written and its record appended after them, so a process killed at
any moment leaves at worst an extent without a record, which is fetched again.
A record written since the machine last started is trusted (the bytes before
it are in the page cache or on disk, whichever process reads them); one from
an earlier boot is verified against its checksum when first read, and a
record for this boot appended, so a power cut that lost bytes the log kept is
found and the extent fetched again. Processes share a folder: an extent is
fetched by one of them while the others wait on its byte-range lock (an open
file description lock, which the kernel releases when its holder dies), and
an entry in use (a shared flock on its log) is never evicted.
"""

from __future__ import annotations

import atexit
import errno
import fcntl
import hashlib
import os
import struct
import threading
import time
import warnings
import weakref
import zlib
from typing import Any

import numpy as np

from zephyl.storage.io.executor import Executor
from zephyl.storage.io.files import ALIGN, LocalFile, RangeReader, aligned_empty

__all__ = ["EXTENT_BYTES", "FILL_CONCURRENCY", "CacheWarning", "CachedObject", "checksum"]

# The unit fetched and kept: a GET of 4 MiB reaches an object store's rate
# with 32 in flight, and an epoch of small blocks then makes one GET per
# extent rather than one per block.
EXTENT_BYTES = 4 << 20
# Missing extents next to each other are fetched by one GET up to this long:
# a large block costs one request, as it does without the cache.
RUN_BYTES = 64 << 20
FILL_CONCURRENCY = 32
# How long closing a cached object, or the interpreter's exit, waits for the extents
# its reads handed to the writer threads: a process that ends right after its reads
# would otherwise leave them for the other processes to fetch again.
DRAIN_SECONDS = 10.0
WRITERS = 4
# After the disk or `max_bytes` refused an extent, a process reads from the
# network without trying to keep anything for this long.
FULL_PAUSE_SECONDS = 30.0

_RECORD = struct.Struct("<IIQQI4x")  # magic, extent, checksum, boot, CRC of the 24 bytes before it
_MAGIC = 0x3158435A  # "ZCX1"
_RECORD_DTYPE = np.dtype(
    [("magic", "<u4"), ("extent", "<u4"), ("sum", "<u8"), ("boot", "<u8"), ("crc", "<u4"), ("pad", "<u4")]
)
_FLOCK = struct.Struct("hhqqi4x")  # struct flock on 64-bit Linux
_FULL_ERRORS = frozenset({errno.ENOSPC, errno.EFBIG, errno.EDQUOT})
_MASK = (1 << 64) - 1


class CacheWarning(UserWarning):
    """The cache cannot keep what it fetches (a full disk, a file-size limit, `max_bytes`
    reached with nothing it may evict, an object without a validator): reads go to the
    network instead, exactly as without the cache."""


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


class _FolderLock:
    """The folder's lock (flock on `lock`): held to open an entry, to evict one and to
    count the bytes the entries hold, so that none of these meets another half done."""

    def __init__(self, folder: str) -> None:
        self.path = os.path.join(folder, "lock")

    def __enter__(self) -> int:
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self.fd

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)  # closing releases the flock


def _ofd_lock(fd: int, kind: int, start: int, wait: bool = True) -> bool:
    """A byte-range lock of `fd`'s open file description on byte `start` (F_OFD_SETLK[W]):
    threads of one process that share the description do not conflict (the callers keep
    them apart), no deadlock is reported between processes' threads, and the kernel
    drops it when the holder dies."""
    command = fcntl.F_OFD_SETLKW if wait else fcntl.F_OFD_SETLK
    try:
        fcntl.fcntl(fd, command, _FLOCK.pack(kind, os.SEEK_SET, start, 1, 0))
    except OSError as error:
        if not wait and error.errno in (errno.EAGAIN, errno.EACCES):
            return False
        raise
    return True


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


class CachedObject:
    """A range reader that keeps what it fetches from a remote one (`reader`) in `folder`.

    Reads of extents already kept go to the local file, past the page cache
    (`LocalFile(..., direct=True)`), many in flight (`read_many`); the others fetch
    the missing extents (adjacent ones by one GET), keep them, and copy the bytes out.
    When nothing more may be kept, missing bytes are read from the network, exactly
    the range asked for. Never raises for a cache it cannot write: it warns
    (CacheWarning) and reads from the network."""

    remote = True
    direct = True

    def __init__(
        self, reader: RangeReader, folder: str | os.PathLike[str], *, max_bytes: int | None, extent_bytes: int
    ) -> None:
        self.reader, self.name, self.size = reader, reader.name, int(reader.size)
        self.folder, self.max_bytes, self.extent_bytes = os.fspath(folder), max_bytes, extent_bytes
        self.n_extents = -(-self.size // extent_bytes)
        validator = getattr(reader, "validator", None)
        # Only a strong ETag names one version's bytes: a weak one may stay across versions the
        # server deems equivalent, and a modification time across a replacement within its
        # second, and an entry kept under either would then be served for the new version.
        self.cacheable = bool(getattr(validator, "strong", False))
        version = (
            f"{getattr(validator, 'etag', None)}|{getattr(validator, 'modified', None)}|{self.size}|{extent_bytes}"
        )
        self.key = f"{_digest(self.name, 24)}-{_digest(version, 16)}"
        self.requests = self.fetched_bytes = 0  # network reads of this process
        self._counts = threading.Lock()
        self._state: _State | None = None
        self._open_lock = threading.Lock()

    # -- opening -------------------------------------------------------------------------------

    @property
    def data_path(self) -> str:
        return os.path.join(self.folder, self.key + ".data")

    @property
    def log_path(self) -> str:
        return os.path.join(self.folder, self.key + ".log")

    def state(self) -> _State | None:
        """This process's state of the entry, opened at first use (again in a forked child);
        None when the object cannot be cached."""
        state = self._state
        if state is not None and state.pid == os.getpid():
            return state
        if not self.cacheable:
            return None
        with self._open_lock:
            if self._state is not None and self._state.pid == os.getpid():
                return self._state
            self._state = self._open()
            return self._state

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

    # -- fetching ----------------------------------------------------------------------------------

    def _bounds(self, e: int) -> tuple[int, int]:
        return e * self.extent_bytes, min((e + 1) * self.extent_bytes, self.size)

    def _admitting(self, state: _State) -> bool:
        return time.monotonic() >= state.full_until

    def _full(self, state: _State, why: str) -> None:
        first = state.full_until == 0.0
        state.full_until = time.monotonic() + FULL_PAUSE_SECONDS
        if first:
            warnings.warn(
                f"zephyl cache {self.folder}: {why}; reads of what it does not hold go to the network",
                CacheWarning,
                stacklevel=4,
            )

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

    def ensure(
        self, extents: list[int], *, gate: threading.BoundedSemaphore | None = None, wait: bool = False
    ) -> dict[int, np.ndarray]:
        """Make `extents` (ascending) present where the cache may keep them; the bytes this
        call fetched, by extent (kept or not), for the caller to copy out without reading back.

        A read hands the writing of what it fetched to the entry's writer threads and
        returns (its GET slot is free for the next read while the disk writes); `wait`
        writes before returning (a fill counts what is kept). `gate` bounds the GETs
        in flight of a fill whose threads also write."""
        state = self.state()
        if state is None:
            return {}
        missing = [e for e in extents if not state.have[e]]
        if not missing:
            return {}
        self._refresh(state)
        for e in missing:
            if state.unverified[e]:
                self._verify(state, e)
        missing = [e for e in missing if not state.have[e]]
        if not missing or not self._admitting(state):
            return {}
        claimed, waits = [], []
        with state.lock:
            for e in missing:
                event = state.flight.get(e)
                if event is None:
                    state.flight[e] = threading.Event()
                    claimed.append(e)
                else:
                    waits.append(event)
        fetched: dict[int, np.ndarray] = {}
        locked: list[int] = []
        handed: set[int] = set()  # extents a writer thread releases once written
        try:
            for e in claimed:  # ascending, so no two fetchers wait on each other
                _ofd_lock(state.log_fd, fcntl.F_WRLCK, e)
                locked.append(e)
            if claimed:
                self._refresh(state)  # another process may have fetched them while we waited
            todo = self._grant(state, [e for e in claimed if not state.have[e]])
            runs = _runs(todo, max(1, RUN_BYTES // self.extent_bytes))
            if len(runs) == 1:
                results = [self._fetch_run(runs[0], gate)]
            else:
                results = state.pool.map(lambda run: self._fetch_run(run, gate), runs) if runs else []
            for run, (buffer, lo) in zip(runs, results, strict=True):
                for e in run:
                    a, b = self._bounds(e)
                    fetched[e] = buffer[a - lo : b - lo]
                if not wait and state.writing.acquire(blocking=False):
                    handed.update(run)
                    with state.lock:
                        state.writes += 1
                    try:
                        state.writer.submit(self._keep_run, state, run, buffer, lo, True)
                    except BaseException:
                        handed.difference_update(run)
                        with state.lock:
                            state.writes -= 1
                        state.writing.release()
                        raise
                else:
                    self._keep_run(state, run, buffer, lo, False)
        finally:
            self._unreserve(state, [e for e in claimed if e not in handed])
            self._release(state, [e for e in locked if e not in handed], [e for e in claimed if e not in handed])
        for event in waits:
            while not event.wait(0.5) and not state.closed:
                pass
        return fetched

    def _pages(self, e: int) -> int:
        a, b = self._bounds(e)
        return -(-(b - a) // ALIGN) * ALIGN

    def _grant(self, state: _State, todo: list[int]) -> list[int]:
        """The first of `todo` that `max_bytes` leaves room for, their bytes reserved before
        they are fetched: a cache that is full fetches no whole extent for a few bytes, it
        reads those bytes from the network."""
        if self.max_bytes is None or not todo:
            return todo
        sizes = [self._pages(e) for e in todo]
        try:
            granted = _reserve(self.folder, self.max_bytes, sizes)
        except OSError as error:
            self._full(state, f"its space cannot be counted ({error.strerror})")
            return []
        if granted < len(todo):
            self._full(state, f"max_bytes={self.max_bytes} reached and no entry out of use to evict")
        with state.lock:
            state.reserved.update(zip(todo[:granted], sizes[:granted], strict=True))
        return todo[:granted]

    def _unreserve(self, state: _State, extents: list[int]) -> None:
        """Give back the reservations of extents that were not written."""
        with state.lock:
            freed = sum(state.reserved.pop(e, 0) for e in extents)
        if freed:
            _written(self.folder, self.max_bytes, freed)
            _release(self.folder, self.max_bytes, freed)

    def _release(self, state: _State, locked: list[int], claimed: list[int]) -> None:
        """Let other processes (the byte-range locks) and threads (the events) at the extents."""
        for e in locked:
            if state.log_fd >= 0:
                _ofd_lock(state.log_fd, fcntl.F_UNLCK, e)
        with state.lock:
            for e in claimed:
                state.flight.pop(e).set()

    def _fetch_run(self, run: list[int], gate: threading.BoundedSemaphore | None) -> tuple[np.ndarray, int]:
        """One GET for a run of adjacent extents: (a buffer of whole pages holding it, its offset)."""
        lo, hi = self._bounds(run[0])[0], self._bounds(run[-1])[1]
        # Whole 4 KiB pages, so that each extent is written past the page cache from it.
        buffer = aligned_empty(-(-(hi - lo) // ALIGN) * ALIGN)
        if gate is None:
            self._network(lo, memoryview(buffer)[: hi - lo])
        else:
            with gate:
                self._network(lo, memoryview(buffer)[: hi - lo])
        return buffer, lo

    def _keep_run(self, state: _State, run: list[int], buffer: np.ndarray, lo: int, handed: bool) -> None:
        try:
            for e in run:
                if state.closed:
                    break
                a, b = self._bounds(e)
                self._keep(state, e, buffer[a - lo : a - lo + -(-(b - a) // ALIGN) * ALIGN], b - a)
        finally:
            self._unreserve(state, run)
            if handed:
                self._release(state, run, run)
                state.writing.release()
                with state.written:
                    state.writes -= 1
                    state.written.notify_all()

    def _keep(self, state: _State, e: int, pages: np.ndarray, size: int) -> None:
        """Write one extent (`size` bytes at the start of `pages`, whole aligned pages) and
        then its record (its bytes reserved already where `max_bytes` is set); a full
        disk warns.

        The pages go past the page cache where the file system allows it: no copy
        into memory the machine needs for other things (the extent is read back
        past it too), and the processor time of a copy the device does by itself."""
        piece = pages[:size]
        with state.lock:
            need = state.reserved.pop(e, 0)
        lo = self._bounds(e)[0]
        try:
            self._write(state, pages, lo)
            value = checksum(piece)
            self._append(state, e, value)
        except OSError as error:
            _written(self.folder, self.max_bytes, need)
            _release(self.folder, self.max_bytes, need)
            if error.errno in _FULL_ERRORS:
                self._full(state, f"the disk refuses more ({error.strerror})")
            else:
                self._full(state, f"writing failed ({error.strerror})")
            return
        _written(self.folder, self.max_bytes, need)
        with state.lock:
            state.sums[e], state.have[e] = value, True
            state.complete = bool(state.have.all())

    def _write(self, state: _State, pages: np.ndarray, offset: int) -> None:
        view, done = memoryview(pages), 0
        if state.direct_fd >= 0:
            try:
                while done < len(view):
                    got = os.pwrite(state.direct_fd, view[done:], offset + done)
                    done += got
                    if got % ALIGN:
                        break  # a short write ends off a page: the rest through the cache
            except OSError as error:
                if error.errno != errno.EINVAL:
                    raise
                state.direct_fd = -1  # this file system wants other alignments
        while done < len(view):
            done += os.pwrite(state.data_fd, view[done:], offset + done)

    def _network(self, offset: int, view: memoryview) -> None:
        self.reader.read_into(offset, view)
        with self._counts:
            self.requests += 1
            self.fetched_bytes += len(view)

    # -- reading ---------------------------------------------------------------------------------

    def _check(self, offset: int, n: int) -> None:
        if offset < 0 or offset + n > self.size:
            raise EOFError(
                f"{self.name}: bytes [{offset}, {offset + n}) are beyond the end of the object ({self.size} bytes)"
            )

    def read_into(self, offset: int, out: Any) -> None:
        """Fill `out` with bytes [offset, offset + len(out)): kept extents from the local
        file, missing ones fetched (and kept where the cache may)."""
        view = memoryview(out).cast("B")
        n = len(view)
        self._check(offset, n)
        if n == 0:
            return
        state = self.state()
        if state is None:
            self._network(offset, view)
            return
        lo, hi = offset // self.extent_bytes, (offset + n - 1) // self.extent_bytes
        fetched = {} if state.have[lo : hi + 1].all() else self.ensure(list(range(lo, hi + 1)))
        self._copy_out(state, offset, view, fetched)

    def _copy_out(self, state: _State, offset: int, view: memoryview, fetched: dict[int, np.ndarray]) -> None:
        """`view` from the bytes just fetched, the local file and, for what neither holds, the network."""
        E, end, at = self.extent_bytes, offset + len(view), offset
        assert state.local is not None
        while at < end:
            e = at // E
            if e in fetched:
                stop = min((e + 1) * E, end)
                view[at - offset : stop - offset] = fetched[e][at - e * E : stop - e * E]
                at = stop
                continue
            kept = bool(state.have[e])
            stop = min((e + 1) * E, end)
            while stop < end and stop // E not in fetched and bool(state.have[stop // E]) == kept:
                stop = min(stop + E, end)
            if kept:
                state.local.read_into(at, view[at - offset : stop - offset])
            else:
                self._network(at, view[at - offset : stop - offset])
            at = stop

    def read_many(self, offsets: np.ndarray, lengths: np.ndarray, out: Any, positions: np.ndarray) -> None:
        """Bytes [offsets[i], offsets[i] + lengths[i]) into out[positions[i]:...] for every i:
        the missing extents of all of them fetched at once (many GETs in flight), then the
        ranges kept read from the local file in one batch (`LocalFile.read_many`)."""
        view = memoryview(out).cast("B")
        offsets, lengths, positions = (np.ascontiguousarray(a, dtype=np.uint64) for a in (offsets, lengths, positions))
        if not len(offsets) == len(lengths) == len(positions):
            raise ValueError("offsets, lengths and positions must have one item per range")
        if len(offsets) == 0:
            return
        ends = offsets + lengths
        if int(ends.max()) > self.size:
            bad = int(np.argmax(ends))
            self._check(int(offsets[bad]), int(lengths[bad]))
        if int((positions + lengths).max()) > view.nbytes:
            raise ValueError(f"the ranges do not fit in out ({view.nbytes} bytes)")
        state = self.state()
        if state is None:
            state_pool = Executor(FILL_CONCURRENCY, "zephyl-cache")
            try:
                state_pool.map(
                    lambda i: self._network(int(offsets[i]), view[int(positions[i]) : int(positions[i] + lengths[i])]),
                    range(len(offsets)),
                )
            finally:
                state_pool.shutdown(0.1)
            return
        E = self.extent_bytes
        keep = lengths > 0
        offsets, lengths, positions = offsets[keep], lengths[keep], positions[keep]
        first = offsets // E
        last = (offsets + lengths - 1) // E
        ok = self._kept(state, first, last)
        fetched: dict[int, np.ndarray] = {}
        if not ok.all():
            wanted = sorted({e for i in np.flatnonzero(~ok).tolist() for e in range(int(first[i]), int(last[i]) + 1)})
            fetched = self.ensure(wanted)
            ok = self._kept(state, first, last)
            # what was just fetched is copied from memory rather than read back
            if fetched:
                ok &= ~np.isin(first, list(fetched)) & ~np.isin(last, list(fetched))
        assert state.local is not None
        if ok.any():
            state.local.read_many(offsets[ok], lengths[ok], view, positions[ok])
        rest = np.flatnonzero(~ok).tolist()
        if len(rest) > 1 and not all(int(first[i]) in fetched for i in rest):
            state.pool.map(lambda i: self._one(state, offsets, lengths, positions, view, fetched, i), rest)
        else:
            for i in rest:
                self._one(state, offsets, lengths, positions, view, fetched, i)

    def _one(
        self,
        state: _State,
        offsets: np.ndarray,
        lengths: np.ndarray,
        positions: np.ndarray,
        view: memoryview,
        fetched: dict[int, np.ndarray],
        i: int,
    ) -> None:
        at, n = int(positions[i]), int(lengths[i])
        self._copy_out(state, int(offsets[i]), view[at : at + n], fetched)

    def _kept(self, state: _State, first: np.ndarray, last: np.ndarray) -> np.ndarray:
        if state.complete:
            return np.ones(len(first), dtype=bool)
        counts = np.concatenate(([0], np.cumsum(state.have, dtype=np.int64)))
        held: np.ndarray = counts[last.astype(np.int64) + 1] - counts[first.astype(np.int64)]
        return np.asarray(held == (last - first + 1).astype(np.int64))

    def complete(self) -> bool:
        """Whether the cache holds every extent of the object (as this process sees it)."""
        state = self.state()
        if state is None:
            return False
        self._refresh(state)
        return state.complete

    def kept_bytes(self) -> int:
        """Bytes of this object the cache holds (as this process sees them, once the
        extents its reads handed to the writer threads are written)."""
        state = self.state()
        if state is None:
            return 0
        state.drain(DRAIN_SECONDS)
        self._refresh(state)
        held = np.flatnonzero(state.have | state.unverified)
        if not held.size:
            return 0
        return int(held.size) * self.extent_bytes - (self.n_extents * self.extent_bytes - self.size) * int(
            held[-1] == self.n_extents - 1
        )

    def close(self) -> None:
        """Release the entry (its locks go with its files) and the remote reader."""
        state, self._state = self._state, None
        if state is not None and state.pid == os.getpid():
            state.close()
        self.reader.close()

    def __reduce__(self) -> tuple[Any, ...]:
        # A new process opens the entry again at its first read.
        return (_rebuild, (self.reader, self.folder, self.max_bytes, self.extent_bytes))

    def __repr__(self) -> str:
        return f"CachedObject({self.name!r} in {self.folder!r})"


def _rebuild(reader: RangeReader, folder: str, max_bytes: int | None, extent_bytes: int) -> CachedObject:
    return CachedObject(reader, folder, max_bytes=max_bytes, extent_bytes=extent_bytes)


def _runs(extents: list[int], most: int) -> list[list[int]]:
    """Ascending extents as runs of adjacent ones, each at most `most` long."""
    runs: list[list[int]] = []
    for e in extents:
        if runs and runs[-1][-1] == e - 1 and len(runs[-1]) < most:
            runs[-1].append(e)
        else:
            runs.append([e])
    return runs


# -- the folder's space ------------------------------------------------------------------------


def _held(folder: str) -> int:
    """Bytes the folder's entries hold on disk: their data files' blocks (the logs add
    32 bytes per extent)."""
    total = 0
    for name in os.listdir(folder):
        if name.endswith(".data"):
            try:
                total += os.stat(os.path.join(folder, name)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


# Bytes this process has reserved in each folder and not yet written (their blocks
# are not on disk yet, so a recount from the disk adds them).
_PENDING: dict[str, int] = {}
_PENDING_LOCK = threading.Lock()


def _counter(fd: int) -> int | None:
    raw = os.pread(fd, 8, 0)
    return struct.unpack("<Q", raw)[0] if len(raw) == 8 else None


def _reserve(folder: str, max_bytes: int | None, sizes: list[int]) -> int:
    """Count the first of `sizes` that fit against `max_bytes`, evicting entries no process
    uses, least recently opened first, when they would not all fit; how many fit."""
    if max_bytes is None:
        return len(sizes)
    need = sum(sizes)
    with _FolderLock(folder):
        fd = os.open(os.path.join(folder, "space"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            used = _counter(fd)
            if used is None or used + need > max_bytes:
                # Recount from the disk, as a killed writer leaves its count behind;
                # this process's extents reserved and not yet written count too.
                with _PENDING_LOCK:
                    used = _held(folder) + _PENDING.get(folder, 0)
                if used + need > max_bytes:
                    used -= _evict(folder, used + need - max_bytes)
            granted = 0
            for size in sizes:
                if used + size > max_bytes:
                    break
                used += size
                granted += 1
            os.pwrite(fd, struct.pack("<Q", used), 0)
            with _PENDING_LOCK:
                _PENDING[folder] = _PENDING.get(folder, 0) + sum(sizes[:granted])
            return granted
        finally:
            os.close(fd)


def _written(folder: str, max_bytes: int | None, need: int) -> None:
    """A reserved extent is on disk (or given up): no longer pending."""
    if max_bytes is None:
        return
    with _PENDING_LOCK:
        _PENDING[folder] = max(0, _PENDING.get(folder, 0) - need)


def _release(folder: str, max_bytes: int | None, need: int) -> None:
    if max_bytes is None:
        return
    with _FolderLock(folder):
        fd = os.open(os.path.join(folder, "space"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            used = _counter(fd) or 0
            os.pwrite(fd, struct.pack("<Q", max(0, used - need)), 0)
        finally:
            os.close(fd)


def _evict(folder: str, need: int) -> int:
    """Delete entries no process has open, least recently opened first, until `need`
    bytes are freed (the folder lock held); the bytes freed. Data files left without a
    log by a process killed while evicting go first."""
    freed = 0
    names = os.listdir(folder)
    logs = {n[: -len(".log")] for n in names if n.endswith(".log")}
    for name in names:
        if name.endswith(".data") and name[: -len(".data")] not in logs:
            freed += _unlink(os.path.join(folder, name))
    entries = []
    for key in logs:
        try:
            entries.append((os.stat(os.path.join(folder, key + ".log")).st_mtime, key))
        except FileNotFoundError:
            pass
    for _, key in sorted(entries):
        if freed >= need:
            break
        freed += _evict_entry(folder, key)
    return freed


def _evict_entry(folder: str, key: str) -> int:
    """Delete one entry if no process has it open (the folder lock held): the log first,
    so that a kill in between leaves bytes no record points at."""
    log = os.path.join(folder, key + ".log")
    try:
        fd = os.open(log, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return 0
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return 0
        freed = _unlink(log)
        return freed + _unlink(os.path.join(folder, key + ".data"))
    finally:
        os.close(fd)


def _unlink(path: str) -> int:
    try:
        blocks = os.stat(path).st_blocks * 512
        os.unlink(path)
    except FileNotFoundError:
        return 0
    return blocks
