"""The cache folder's locks and space: the folder's lock (flock on `lock`), the
byte-range locks on an entry's log that keep two processes from fetching one
extent, and the bytes the entries hold (counted in `space` against `max_bytes`,
evicting entries no process uses, least recently opened first).

Kept apart from the range reader (zephyl.storage.io.cache): all that processes
sharing a folder agree on, besides the entries' format, is here.
"""

from __future__ import annotations

import errno
import fcntl
import os
import struct
import threading

_FLOCK = struct.Struct("hhqqi4x")  # struct flock on 64-bit Linux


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
