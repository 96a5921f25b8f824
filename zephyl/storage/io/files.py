"""Range readers: one opened file or object, read by positioned reads into buffers the caller owns.

`RangeReader` is what every one declares, `LocalFile` the one for a local
file (`zephyl.storage.io.locations` opens what a source is given).
"""

from __future__ import annotations

import errno
import io
import os
import stat
import threading
import weakref
from typing import Any, Protocol, runtime_checkable

import numpy as np

from zephyl.storage.io.residency import AUTO_DIRECT_BELOW, resident_share

__all__ = [
    "ALIGN",
    "LocalFile",
    "RangeReader",
    "ReaderPosition",
    "ShortRead",
    "aligned_empty",
    "native_batches",
    "read_bytes",
    "resident_share",
]

ALIGN = 4096  # what O_DIRECT asks of buffer addresses, file offsets and lengths on common devices
_OPEN = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)
_KINDS = {
    stat.S_IFDIR: "a directory",
    stat.S_IFIFO: "a FIFO",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFSOCK: "a socket",
}


@runtime_checkable
class RangeReader(Protocol):
    """One opened file or object, read by offset.

    `read_into(offset, out)` fills the writable buffer `out` exactly with the
    bytes from `offset`, or raises OSError naming the file or object; it is
    called from several threads at once. A range reader pickles as its
    location and options and opens again lazily in the process that unpickles it."""

    name: str
    size: int
    remote: bool

    def read_into(self, offset: int, out: Any) -> None:
        """Fill the writable buffer `out` with the bytes from `offset` on, exactly, or raise OSError naming the file."""
        ...

    def close(self) -> None:
        """Release the file or client; reads after it raise."""
        ...


def read_bytes(reader: RangeReader, offset: int, size: int) -> bytes:
    buf = bytearray(size)
    if size:
        reader.read_into(offset, buf)
    return bytes(buf)


class ReaderPosition(io.RawIOBase):
    """The position half of a read-only, seekable file object over a range reader
    (`reader`, `at`), for pyarrow to read through; subclasses say how bytes are read."""

    reader: RangeReader
    at: int

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = 0) -> int:
        self.at = [offset, self.at + offset, self.reader.size + offset][whence]
        return self.at

    def tell(self) -> int:
        return self.at


class ShortRead(OSError, EOFError):
    """A file ends before the bytes a read needs: it was cut short after it was opened.

    An OSError as the range reader's contract asks, and an EOFError, which is what it is."""


class _WantsOtherAlignment(Exception):
    """The file system refused an aligned direct read: it wants another alignment."""


# A direct read's aligned middle at least this long goes straight into the
# caller's buffer; shorter ones, and the unaligned ends, through a bounce
# buffer of at most BOUNCE_BYTES (the copy costs less than a second read).
DIRECT_STRAIGHT_FROM = 64 << 10
BOUNCE_BYTES = 1 << 20
# Reads the compiled batch reader keeps in flight per call: what a local SSD
# or a virtual disk needs queued to reach its rate with reads of 4 KiB.
NATIVE_DEPTH = 32


def _native_reader() -> Any:
    """The compiled batch reader (zephyl._reads.read_ranges), or None where it is not installed."""
    try:
        from zephyl._reads import read_ranges
    except ImportError:
        return None
    return read_ranges


_native_ranges = _native_reader()


def native_batches() -> bool:
    """Whether many reads of a file go in one call with many in flight (the compiled
    reader), rather than one after another."""
    return _native_ranges is not None


def aligned_empty(nbytes: int, phase: int = 0) -> np.ndarray:
    """An uninitialised uint8 array of `nbytes` whose data address is `phase` modulo ALIGN."""
    raw = np.empty(nbytes + ALIGN, dtype=np.uint8)
    skip = (phase - raw.ctypes.data) % ALIGN
    return raw[skip : skip + nbytes]


def _not_regular(path: str, mode: int) -> OSError | ValueError:
    kind = _KINDS.get(stat.S_IFMT(mode), "not a regular file")
    if stat.S_ISDIR(mode):
        hint = f"a directory, not a file of records: for the files in it, pass a glob pattern such as {os.path.join(path, '*.npy')!r}, or a list of paths"
        return IsADirectoryError(errno.EISDIR, hint, path)
    return ValueError(f"{path}: {kind}, not a regular file: only regular files can be read by offset")


def _open_regular(path: str, flags: int) -> tuple[int, int]:
    """(fd, size) of a regular file, opened without waiting: a FIFO would block os.open
    until a writer came, so it is opened non-blocking and refused by its mode."""
    fd = os.open(path, flags | os.O_NONBLOCK)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise _not_regular(path, info.st_mode)
        os.set_blocking(fd, True)
        size = info.st_size
        if size == 0 and os.pread(fd, 1, 0):
            # /proc and /sys files say they are empty and are not: their size
            # cannot locate records.
            raise ValueError(f"{path}: a file whose size is not known ahead (it reports 0 bytes but has data)")
    except BaseException:
        os.close(fd)
        raise
    return fd, size


def _close_fds(fds: list[int]) -> None:
    for fd in fds:
        if fd >= 0:
            os.close(fd)
    fds.clear()


class LocalFile:
    """A local regular file read by positioned reads (os.preadv), so that threads share it.

    With `direct`, every read goes past the page cache (O_DIRECT, where the
    file system allows it), so that a dataset larger than memory does not push
    everything else out of it: a range not aligned to 4 KiB, or smaller, is
    widened to aligned bounds, read into an aligned buffer, and its bytes
    copied out; the aligned middle of a long range whose buffer lies at the
    same place modulo 4 KiB as its file offset is read straight into the
    buffer, with no copy. Only a file system that refuses an aligned direct
    read (it wants another alignment) is read through the cache.

    `direct=None` ("auto") decides at open, from the page cache: a file of
    which less than half is cached (a sample of its pages, by mincore) is read
    past the cache, one mostly cached is read through it. The choice holds
    until the file is closed (a process that unpickles it chooses again);
    `direct` says what it was.

    `read_many` reads a batch of ranges in one call, many in flight at once
    (in native code where the package's compiled part is installed)."""

    remote = False

    def __init__(self, path: str | os.PathLike[str], *, direct: bool | None = False) -> None:
        self.name = os.fspath(path)
        self._want_direct = None if direct is None else bool(direct)
        self._new_state()
        self.size = self._open()

    def _new_state(self) -> None:
        self._lock = threading.Lock()
        # close() waits for the reads under way: a descriptor closed under a
        # read could be reused by another open() and hand that read another file's bytes.
        self._idle = threading.Condition(self._lock)
        self._reads = 0
        self._fd = self._direct_fd = -1
        self._finalizer: weakref.finalize[Any, Any] | None = None  # closes the descriptors once opened
        self._closed = False

    def _open(self) -> int:
        fd, size = _open_regular(self.name, _OPEN)
        fds = [fd]
        want = self._want_direct
        if want is None and hasattr(os, "O_DIRECT"):
            try:
                share = resident_share(fd, size)
            except BaseException:
                os.close(fd)
                raise
            # Unknown residency keeps the page cache, which reads every file correctly.
            want = share is not None and share < AUTO_DIRECT_BELOW
        if want and hasattr(os, "O_DIRECT"):
            try:
                fds.append(os.open(self.name, _OPEN | os.O_DIRECT))
            except OSError:  # e.g. tmpfs: every read goes through the page cache
                pass
        # A finaliser, not __del__: at interpreter exit it runs while `os` is still whole.
        self._finalizer = weakref.finalize(self, _close_fds, fds)
        self._fd, self._direct_fd = fds[0], fds[1] if len(fds) > 1 else -1
        return size

    def _ensure_open(self) -> None:
        """Open the file again in a process that unpickled it, at its first use there."""
        if self._fd >= 0:
            return
        with self._lock:
            self._open_locked()

    def _open_locked(self) -> None:
        if self._closed:
            raise ValueError(f"{self.name}: read from a closed file")
        if self._fd < 0:
            size = self._open()
            if size != self.size:
                self._closed = True
                self._release()
                raise ValueError(
                    f"{self.name}: the file has {size} bytes now, {self.size} when it was opened: it changed since"
                )

    @property
    def direct(self) -> bool:
        """Whether aligned reads go past the page cache (asked for, or chosen at open by
        `direct=None`, and the file system allows it)."""
        self._ensure_open()
        return self._direct_fd >= 0

    def fileno(self) -> int:
        """The descriptor of the open file (opened now if it was not yet, e.g. after unpickling)."""
        self._ensure_open()
        return self._fd

    def close(self) -> None:
        """Close the file, once the reads under way have ended; reads after it raise."""
        with self._lock:
            self._closed = True
            while self._reads:
                self._idle.wait()
            self._release()

    def _release(self) -> None:
        self._fd = self._direct_fd = -1
        if self._finalizer is not None:
            self._finalizer()

    def will_need(self, offset: int, length: int) -> None:
        """A hint that bytes [offset, offset + length) will be read soon, so that the
        kernel starts reading them now (posix_fadvise WILLNEED); nothing if reads go past the cache."""
        if length > 0 and not self.direct and hasattr(os, "posix_fadvise"):
            try:
                os.posix_fadvise(self.fileno(), offset, length, os.POSIX_FADV_WILLNEED)
            except OSError:
                pass  # a hint the file system does not take changes nothing

    def _begin(self) -> tuple[int, int]:
        """(fd, direct fd) for a read, counted as under way until `_end`."""
        with self._lock:
            self._open_locked()
            self._reads += 1
            return self._fd, self._direct_fd

    def _end(self) -> None:
        with self._lock:
            self._reads -= 1
            if not self._reads:
                self._idle.notify_all()

    def read_into(self, offset: int, out: Any) -> None:
        """Fill `out` with the bytes at `offset`, or raise ShortRead if the file ends before them."""
        view = memoryview(out).cast("B")
        fd, direct_fd = self._begin()
        try:
            if direct_fd >= 0 and view.nbytes:
                if _native_ranges is not None:
                    self._native(direct_fd, fd, view, np.array([offset], np.uint64), np.array([view.nbytes], np.uint64))
                    return
                try:
                    self._read_direct(direct_fd, view, offset)
                    return
                except _WantsOtherAlignment:
                    pass  # the device wants another alignment: through the page cache
            self._fill(fd, view, offset)
        finally:
            self._end()

    def read_many(self, offsets: np.ndarray, lengths: np.ndarray, out: Any, positions: np.ndarray) -> None:
        """Bytes [offsets[i], offsets[i] + lengths[i]) into out[positions[i]:positions[i] + lengths[i]]
        for every i, many reads in flight; ShortRead for the first range the file ends before."""
        view = memoryview(out).cast("B")
        offsets, lengths, positions = (np.ascontiguousarray(a, dtype=np.uint64) for a in (offsets, lengths, positions))
        if not len(offsets) == len(lengths) == len(positions):
            raise ValueError("offsets, lengths and positions must have one item per range")
        fd, direct_fd = self._begin()
        try:
            if _native_ranges is not None:
                self._native(direct_fd if direct_fd >= 0 else fd, fd, view, offsets, lengths, positions)
                return
            for offset, length, at in zip(offsets.tolist(), lengths.tolist(), positions.tolist(), strict=True):
                if at + length > view.nbytes:
                    raise ValueError(f"{length} bytes at position {at} do not fit in out ({view.nbytes} bytes)")
                piece = view[at : at + length]
                if direct_fd >= 0 and length:
                    try:
                        self._read_direct(direct_fd, piece, offset)
                        continue
                    except _WantsOtherAlignment:
                        pass
                self._fill(fd, piece, offset)
        finally:
            self._end()

    def _native(
        self,
        read_fd: int,
        fd: int,
        view: memoryview,
        offsets: np.ndarray,
        lengths: np.ndarray,
        positions: np.ndarray | None = None,
    ) -> None:
        """The ranges read by the compiled batch reader, aligned when `read_fd` is the direct descriptor."""
        assert _native_ranges is not None
        if positions is None:
            positions = np.zeros(1, np.uint64)
        align = ALIGN if read_fd != fd else 0
        try:
            ended = _native_ranges(read_fd, view, offsets, lengths, positions, align=align, depth=NATIVE_DEPTH)
        except OSError as error:
            if align and error.errno == errno.EINVAL:  # the device wants another alignment
                ended = _native_ranges(fd, view, offsets, lengths, positions, depth=NATIVE_DEPTH)
            else:
                raise OSError(error.errno, f"{error.strerror} reading {self.name}") from error
        if ended >= 0:
            end = int(offsets[ended]) + int(lengths[ended])
            raise self._short(fd, end, None)

    def _read_direct(self, direct_fd: int, view: memoryview, offset: int) -> None:
        """Fill `view` with the bytes at `offset` by aligned reads past the page cache.

        The aligned middle goes straight into `view` when it lies in phase with
        the file; the rest is read in aligned pieces into a bounce buffer and
        copied. _WantsOtherAlignment if the file system refuses an aligned read."""
        size = len(view)
        end = offset + size
        address = np.frombuffer(view, dtype=np.uint8).ctypes.data
        low, high = -(-offset // ALIGN) * ALIGN, end // ALIGN * ALIGN
        if (address - offset) % ALIGN == 0 and high - low >= DIRECT_STRAIGHT_FROM:
            if offset < low:
                self._bounce(direct_fd, view[: low - offset], offset)
            self._straight(direct_fd, view[low - offset : high - offset], low)
            if high < end:
                self._bounce(direct_fd, view[high - offset :], high)
            return
        self._bounce(direct_fd, view, offset)

    def _straight(self, direct_fd: int, view: memoryview, offset: int) -> None:
        """Aligned `view` (aligned offset and length) straight from the device."""
        done, size = 0, len(view)
        while done < size:
            got = self._pread_direct(direct_fd, view[done:], offset + done)
            done += got
            if got == 0 or got % ALIGN:
                if done < size:
                    raise self._short(self._fd, offset + size, offset + done)
                return

    def _bounce(self, direct_fd: int, view: memoryview, offset: int) -> None:
        """`view` from the aligned blocks that hold it, read into a bounce buffer, a piece at a time."""
        size = len(view)
        end = offset + size
        at = offset // ALIGN * ALIGN
        stop = -(-end // ALIGN) * ALIGN
        buffer = aligned_empty(min(stop - at, BOUNCE_BYTES))
        while at < stop:
            chunk = memoryview(buffer)[: min(stop - at, BOUNCE_BYTES)]
            got = 0
            while got < len(chunk):
                n = self._pread_direct(direct_fd, chunk[got:], at + got)
                got += n
                if n == 0 or n % ALIGN:
                    break
            lo, hi = max(at, offset), min(at + len(chunk), end)
            if at + got < hi:
                raise self._short(self._fd, end, at + got)
            view[lo - offset : hi - offset] = chunk[lo - at : hi - at]
            at += len(chunk)

    def _pread_direct(self, direct_fd: int, view: memoryview, offset: int) -> int:
        try:
            return os.preadv(direct_fd, [view], offset)
        except OSError as error:
            # The caller then reads the whole range again through the cache, over whatever this wrote.
            if error.errno == errno.EINVAL:
                raise _WantsOtherAlignment from error
            raise OSError(error.errno, f"{error.strerror} reading {self.name}") from error

    def _short(self, fd: int, needed: int, end: int | None) -> ShortRead:
        try:
            now = os.fstat(fd).st_size
            state = f"now {now} bytes"
        except OSError:
            now, state = None, "closed"
        where = end if end is not None else now
        return ShortRead(
            f"{self.name}: a read needs bytes up to {needed} but the file ends at byte {where} ({state}): was it cut short?"
        )

    def _fill(self, fd: int, view: memoryview, offset: int) -> None:
        done, size = 0, len(view)
        while done < size:
            try:
                got = os.preadv(fd, [view[done:]], offset + done)
            except OSError as error:
                raise OSError(error.errno, f"{error.strerror} reading {self.name}") from error
            if got == 0:
                raise self._short(fd, offset + size, offset + done)
            done += got

    def __getstate__(self) -> dict[str, Any]:
        # A worker process opens the file again, when it first reads, rather than
        # sharing a descriptor number; the size says whether the file changed meanwhile.
        return {"name": self.name, "direct": self._want_direct, "size": self.size}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.name, self._want_direct, self.size = state["name"], state["direct"], state["size"]
        self._new_state()

    def __repr__(self) -> str:
        mode = {True: ", direct", False: "", None: ", direct=auto"}[self._want_direct]
        return f"LocalFile({self.name!r}, {self.size} bytes{mode})"
