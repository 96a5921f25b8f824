"""Read records from storage in a ZEPHYLShuffle order, one whole block at a time.

Sources give records by position:

    RecordFile(path, record_size, *, offset=0, stride=None, dtype="u1")   fixed-size records of a raw file
    NpyFile(path)                                                      the rows of a .npy array
    ArrowFile(path)                                                    the rows of an Arrow IPC file or stream

and `BlockLoader(source, sampler)` follows `sampler.windows()`: it reads each
window's blocks with one read per block in background threads, then hands out
the window's records (or batches of them) in the sampler's order.

The source contract: any object with `__len__` (the number of records) and
`read(start, count)` (records [start, start + count) as a numpy array of
`count` rows or a pyarrow Table of `count` rows; IndexError for a range beyond
the records) can feed a BlockLoader. `read` is called from the loader's
threads, several at a time, so it must be safe to call concurrently (a
positioned read, as `os.pread`, is). Optionally a source also has
`empty(count)` (an array for `count` records) and `read_into(start, out)`
(fill such an array), so that a window's blocks land in one array of the
loader's without a copy, and `will_need(start, count)`, a hint that those
records will be read soon, and `direct`, true when reads go past the page
cache (the loader then keeps more of them in flight). RecordFile and NpyFile
have all four; ArrowFile has none.

Importing this module imports numpy only; pyarrow is imported when an
ArrowFile is opened (`pip install zephyl-native[arrow]`).
"""

from __future__ import annotations

import ast
import collections
import errno
import math
import operator
import os
import struct
import threading
import weakref
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

import numpy as np

from zephyl._validate import integer as _integer

if TYPE_CHECKING:
    from zephyl.sampler import Window, ZEPHYLShuffle

__all__ = ["ArrowFile", "BlockLoader", "NpyFile", "RecordFile", "Source"]


@runtime_checkable
class Source(Protocol):
    """What a BlockLoader reads: `len(source)` records, `read(start, count)` of them."""

    def __len__(self) -> int: ...

    def read(self, start: int, count: int) -> Any: ...


def _check_range(n: int, start: int, count: int) -> tuple[int, int]:
    start, count = operator.index(start), operator.index(count)
    if start < 0 or count < 0 or start + count > n:
        raise IndexError(f"records [{start}, {start + count}) are not within the {n} records of the source")
    return start, count


_ALIGN = 4096  # what O_DIRECT asks of buffer addresses, file offsets and lengths on common devices
_OPEN = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0)


class _File:
    """An open file read only by positioned reads, so that threads share it.

    With `direct`, reads whose buffer, offset and length are aligned go past
    the page cache (O_DIRECT, where the file system allows it): the device
    writes straight into the buffer, so no processor time goes to copying,
    and a dataset larger than memory does not push everything else out of it."""

    def __init__(self, path: str | os.PathLike[str], direct: bool = False) -> None:
        self.path, self.direct = os.fspath(path), bool(direct)
        self._fd = self._direct_fd = -1
        self._open()

    def _open(self) -> None:
        self._fd = os.open(self.path, _OPEN)  # FileNotFoundError as is
        self.file_size = os.fstat(self._fd).st_size
        if self.direct and hasattr(os, "O_DIRECT"):
            try:
                self._direct_fd = os.open(self.path, _OPEN | os.O_DIRECT)
            except OSError:  # e.g. tmpfs: every read goes through the page cache
                self._direct_fd = -1

    def fileno(self) -> int:
        return self._fd

    def close(self) -> None:
        for name in ("_fd", "_direct_fd"):
            fd = getattr(self, name, -1)
            setattr(self, name, -1)
            if fd >= 0:
                os.close(fd)

    def __del__(self) -> None:
        self.close()

    def pread_into(self, buffer: np.ndarray, offset: int, what: str) -> None:
        """Fill `buffer` (a contiguous array) with the bytes at `offset`, or raise EOFError
        if the file ends before them: a record is never handed out short."""
        view = memoryview(buffer).cast("B")
        done, size = 0, len(view)
        fd = self._fd
        if self._direct_fd >= 0 and offset % _ALIGN == 0 and size % _ALIGN == 0 and buffer.ctypes.data % _ALIGN == 0:
            fd = self._direct_fd
        while done < size:
            try:
                got = os.preadv(fd, [view[done:]], offset + done)
            except OSError as error:
                if fd != self._direct_fd or error.errno != errno.EINVAL:
                    raise
                got, fd = 0, self._fd  # the device wants another alignment: through the page cache
                continue
            if got == 0:
                raise EOFError(
                    f"{self.path}: {what} needs bytes [{offset}, {offset + size}) but the file ends at byte "
                    f"{offset + done} (now {os.fstat(self._fd).st_size} bytes): was it cut short?"
                )
            done += got
            fd = self._fd if done % _ALIGN else fd  # an unaligned rest goes through the page cache

    def __getstate__(self) -> dict[str, Any]:
        # A worker process opens the file again rather than sharing a descriptor number.
        state = self.__dict__.copy()
        state["_fd"] = state["_direct_fd"] = -1
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._open()


def _aligned_empty(shape: tuple[int, ...], dtype: np.dtype[Any]) -> np.ndarray:
    """np.empty(shape, dtype) whose data starts at a multiple of _ALIGN (for O_DIRECT reads)."""
    size = math.prod(shape) * dtype.itemsize
    raw = np.empty(size + _ALIGN, dtype=np.uint8)
    skip = -raw.ctypes.data % _ALIGN
    return raw[skip : skip + size].view(dtype).reshape(shape)


class _ArraySource:
    """Records of a fixed shape and dtype laid out at `offset + i * stride`."""

    _file: _File
    _offset: int
    _stride: int
    _record_bytes: int
    _n: int
    dtype: np.dtype[Any]
    record_shape: tuple[int, ...]

    def __len__(self) -> int:
        return self._n

    @property
    def path(self) -> str:
        return self._file.path

    @property
    def direct(self) -> bool:
        """Whether aligned reads go past the page cache (asked for, and the file system allows it)."""
        return self._file._direct_fd >= 0

    def close(self) -> None:
        self._file.close()

    def empty(self, count: int) -> np.ndarray:
        """An uninitialised array for `count` records, for `read_into`."""
        return _aligned_empty((count, *self.record_shape), self.dtype)

    def read(self, start: int, count: int) -> np.ndarray:
        """Records [start, start + count) as an array of shape (count, ...), in one positioned read."""
        start, count = _check_range(self._n, start, count)
        out = self.empty(count)
        self.read_into(start, out)
        return out

    def will_need(self, start: int, count: int) -> None:
        """Tell the kernel that records [start, start + count) will be read soon, so
        that it starts reading them now (posix_fadvise WILLNEED; a hint only)."""
        if count > 0 and self._record_bytes and hasattr(os, "posix_fadvise") and not self.direct:
            length = (count - 1) * self._stride + self._record_bytes
            try:
                os.posix_fadvise(
                    self._file.fileno(), self._offset + start * self._stride, length, os.POSIX_FADV_WILLNEED
                )
            except OSError:
                pass  # a hint the file system does not take changes nothing

    def read_into(self, start: int, out: np.ndarray) -> None:
        """Fill `out` (from `empty(len(out))`) with records [start, start + len(out))."""
        if out.dtype != self.dtype or out.shape[1:] != self.record_shape or not out.flags.c_contiguous:
            # The read fills len(out) records' bytes: another layout would get a wrong count of them.
            raise ValueError(
                f"out must be a C-contiguous array of {self.dtype} records of shape {self.record_shape}, "
                f"as empty() makes, not {out.dtype} of shape {out.shape}"
            )
        start, count = _check_range(self._n, start, len(out))
        if count == 0 or self._record_bytes == 0:
            return
        what = f"records [{start}, {start + count})"
        first = self._offset + start * self._stride
        if self._stride == self._record_bytes:
            self._file.pread_into(out, first, what)
            return
        # Overlapping (or gapped) records: one read of the bytes that cover them,
        # then the records are copied out of it.
        span = (count - 1) * self._stride + self._record_bytes
        raw = np.empty(span, dtype=np.uint8)
        self._file.pread_into(raw, first, what)
        records = np.lib.stride_tricks.as_strided(
            raw, shape=(count, self._record_bytes), strides=(self._stride, 1), writeable=False
        )
        out.reshape(count, -1).view(np.uint8)[...] = records

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.path!r}: {self._n} records of {self.record_shape} {self.dtype})"


class RecordFile(_ArraySource):
    """Fixed-size records of a raw file: record i is the `record_size` bytes at
    `offset + i * stride`, as an array of `dtype` (stride defaults to record_size).

    `stride < record_size` gives overlapping records (e.g. token windows that
    also hold the next token): every whole record that fits is one. Otherwise
    the file after `offset` must hold a whole number of records.

    `direct=True` reads past the page cache (O_DIRECT) where the file system
    allows it and a read is aligned to 4 KiB (offset, length; the loader's
    arrays are): the fastest way to read a dataset larger than memory once per
    epoch; without it, a dataset that fits in memory is cached between epochs."""

    def __init__(
        self,
        path: str | os.PathLike[str],
        record_size: int,
        *,
        offset: int = 0,
        stride: int | None = None,
        dtype: Any = "u1",
        direct: bool = False,
    ) -> None:
        record_size = _integer("record_size", record_size, 1)
        offset = _integer("offset", offset, 0)
        stride = record_size if stride is None else _integer("stride", stride, 0)
        if stride == 0:
            raise ValueError("stride must be at least 1, got 0 (every record would be the same bytes)")
        self.dtype = np.dtype(dtype)
        if self.dtype.hasobject or self.dtype.itemsize == 0:
            raise ValueError(f"dtype {self.dtype} cannot be read from raw bytes")
        if record_size % self.dtype.itemsize:
            raise ValueError(
                f"record_size {record_size} is not a multiple of the {self.dtype} item size {self.dtype.itemsize}"
            )
        self._file = _File(path, direct)
        size = self._file.file_size
        if offset > size:
            self._file.close()
            raise ValueError(f"{self.path}: offset {offset} is beyond the end of the file ({size} bytes)")
        body = size - offset
        if stride < record_size:
            n = (body - record_size) // stride + 1 if body >= record_size else 0
        elif body % stride == 0:
            n = body // stride
        elif body >= record_size and (body - record_size) % stride == 0:
            n = (body - record_size) // stride + 1  # the last record without its trailing gap
        else:
            self._file.close()
            raise ValueError(
                f"{self.path}: {body} bytes after offset {offset} are not a whole number of records of "
                f"{record_size} bytes every {stride} bytes ({body // stride} records and {body % stride} bytes over)"
            )
        self._offset, self._stride, self._record_bytes, self._n = offset, stride, record_size, n
        self.record_shape = (record_size // self.dtype.itemsize,)


_NPY_MAGIC = b"\x93NUMPY"


class NpyFile(_ArraySource):
    """The rows of a .npy array written by numpy (format versions 1 to 3, C order):
    record i is `array[i]`. The array is read block by block, never loaded whole.
    `direct` as for RecordFile (numpy aligns the data to 64 bytes only, so
    blocks are read directly where they happen to fall on 4 KiB)."""

    def __init__(self, path: str | os.PathLike[str], *, direct: bool = False) -> None:
        self._file = _File(path, direct)
        try:
            self._parse()
        except BaseException:
            self._file.close()
            raise

    def _parse(self) -> None:
        size, path = self._file.file_size, self.path
        head = np.empty(min(size, 12), dtype=np.uint8)
        self._file.pread_into(head, 0, "the .npy preamble")
        raw = head.tobytes()
        if raw[:6] != _NPY_MAGIC or len(raw) < 10:
            raise ValueError(f"{path}: not a .npy file (it does not start with the .npy magic; {size} bytes)")
        major = raw[6]
        if major not in (1, 2, 3):
            raise ValueError(f"{path}: .npy format version {major}.{raw[7]} is not one of 1, 2, 3")
        if major == 1:
            header_len, start = struct.unpack("<H", raw[8:10])[0], 10
        else:
            if len(raw) < 12:
                raise ValueError(f"{path}: the .npy preamble needs 12 bytes, the file has {size}")
            header_len, start = struct.unpack("<I", raw[8:12])[0], 12
        if start + header_len > size:
            raise ValueError(f"{path}: the .npy header needs {start + header_len} bytes, the file has {size}")
        text = np.empty(header_len, dtype=np.uint8)
        self._file.pread_into(text, start, "the .npy header")
        try:
            header = ast.literal_eval(text.tobytes().decode("utf8" if major == 3 else "latin1"))
            descr, fortran, shape = header["descr"], header["fortran_order"], tuple(header["shape"])
            dtype = np.lib.format.descr_to_dtype(descr)
        except Exception as error:
            raise ValueError(f"{path}: the .npy header cannot be read: {error}") from None
        if not shape:
            raise ValueError(f"{path}: the array is a scalar (shape ()), which has no rows to read")
        if dtype.hasobject:
            raise ValueError(f"{path}: the array holds Python objects ({dtype}), which cannot be read from its bytes")
        if fortran and len(shape) > 1:
            raise ValueError(f"{path}: the array of shape {shape} is in Fortran order; rows must be contiguous")
        self.dtype, self.record_shape = dtype, shape[1:]
        self._record_bytes = math.prod(self.record_shape) * dtype.itemsize
        self._offset, self._stride, self._n = start + header_len, self._record_bytes, shape[0]
        need = self._offset + self._n * self._record_bytes
        if need > size:
            raise ValueError(
                f"{path}: the header promises {self._n} rows of {self._record_bytes} bytes ({need} bytes with the "
                f"header) but the file has {size} bytes"
            )


# -- Arrow IPC --------------------------------------------------------------------------------

_ARROW_MAGIC = b"ARROW1"
_SCHEMA, _DICTIONARY, _RECORD_BATCH = 1, 2, 3


def _flatbuffer_field(buf: bytes, table: int, field: int) -> int | None:
    """Where field `field` of the flatbuffer table at `table` lies, or None if absent."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    vtable_size = struct.unpack_from("<H", buf, vtable)[0]
    if 4 + 2 * field >= vtable_size:
        return None
    at = struct.unpack_from("<H", buf, vtable + 4 + 2 * field)[0]
    return table + at if at else None


def _message_header(meta: bytes) -> tuple[int, int, int]:
    """(message type, body length, rows) from an IPC message's metadata: the
    Message table's header_type (field 1), header (2) and bodyLength (3), and
    the RecordBatch's length (its field 0)."""
    table = struct.unpack_from("<I", meta, 0)[0]
    at = _flatbuffer_field(meta, table, 1)
    kind = meta[at] if at is not None else 0
    at = _flatbuffer_field(meta, table, 3)
    body = struct.unpack_from("<q", meta, at)[0] if at is not None else 0
    rows = 0
    at = _flatbuffer_field(meta, table, 2)
    if kind == _RECORD_BATCH and at is not None:
        header = at + struct.unpack_from("<I", meta, at)[0]
        field = _flatbuffer_field(meta, header, 0)
        rows = struct.unpack_from("<q", meta, field)[0] if field is not None else 0
    return kind, body, rows


class ArrowFile:
    """The rows of an Arrow IPC file or stream (as dataset libraries cache them).

    Opening walks the messages' headers only (a few bytes each, no data) to
    learn where each record batch lies and how many rows it has; `read` then
    reads the batches that cover the rows with one positioned read and returns
    a pyarrow Table. Dictionary-encoded columns are not supported."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        import pyarrow as pa  # only for Arrow files: an optional dependency

        self._pa = pa
        self._file = _File(path)
        try:
            self._scan()
        except BaseException:
            self._file.close()
            raise

    def _bytes(self, offset: int, size: int, what: str) -> bytes:
        buf = np.empty(size, dtype=np.uint8)
        self._file.pread_into(buf, offset, what)
        return buf.tobytes()

    def _scan(self) -> None:
        pa, path, size = self._pa, self.path, self._file.file_size
        end = size
        lead = self._bytes(0, min(size, 8), "the Arrow preamble")
        if lead[:6] == _ARROW_MAGIC:  # the file form: a stream after 8 bytes, a footer before the magic
            tail = self._bytes(size - 10, 10, "the Arrow footer") if size >= 18 else b""
            if tail[4:] != _ARROW_MAGIC:
                raise ValueError(f"{path}: an Arrow file without its closing magic ({size} bytes): cut short?")
            end = size - 10 - struct.unpack_from("<i", tail, 0)[0]
            offset = 8
        else:
            offset = 0
        starts, ends, rows = [], [], []
        schema = None
        while offset + 4 <= end:
            prefix = self._bytes(offset, min(8, end - offset), "an Arrow message prefix")
            (length,) = struct.unpack_from("<i", prefix, 0)
            framing = 4
            if length == -1:  # the continuation marker, then the length
                if len(prefix) < 8:
                    break
                (length,) = struct.unpack_from("<i", prefix, 4)
                framing = 8
            if length == 0:  # end of stream
                break
            if length < 0 or offset + framing + length > end:
                raise ValueError(
                    f"{path}: an Arrow message at byte {offset} needs {framing + max(length, 0)} bytes, "
                    f"the file has {end - offset} there: not an Arrow file, or cut short"
                )
            meta = self._bytes(offset + framing, length, "an Arrow message")
            try:
                kind, body, count = _message_header(meta)
            except struct.error:
                raise ValueError(f"{path}: the Arrow message at byte {offset} cannot be read") from None
            stop = offset + framing + length + body
            if stop > end:
                raise ValueError(
                    f"{path}: an Arrow message at byte {offset} needs {stop - offset} bytes, the file has "
                    f"{end - offset} there: cut short?"
                )
            if kind == _SCHEMA:
                schema = pa.ipc.read_schema(pa.py_buffer(self._bytes(offset, stop - offset, "the Arrow schema")))
            elif kind == _DICTIONARY:
                raise ValueError(f"{path}: dictionary-encoded Arrow columns are not supported")
            elif kind == _RECORD_BATCH:
                starts.append(offset)
                ends.append(stop)
                rows.append(count)
            offset = stop
        if schema is None:
            raise ValueError(f"{path}: not an Arrow IPC file or stream (no schema message; {size} bytes)")
        self.schema = schema
        self._starts, self._ends = np.array(starts, dtype=np.int64), np.array(ends, dtype=np.int64)
        self._first_row = np.concatenate([[0], np.cumsum(rows, dtype=np.int64)])
        self._n = int(self._first_row[-1])

    @property
    def path(self) -> str:
        return self._file.path

    def close(self) -> None:
        self._file.close()

    def __len__(self) -> int:
        return self._n

    def read(self, start: int, count: int) -> Any:
        """Rows [start, start + count) as a pyarrow Table, from one read of the batches that hold them."""
        pa = self._pa
        start, count = _check_range(self._n, start, count)
        if count == 0:
            return self.schema.empty_table()
        first = int(np.searchsorted(self._first_row, start, side="right")) - 1
        last = int(np.searchsorted(self._first_row, start + count, side="left"))  # batches [first, last)
        base = int(self._starts[first])
        raw = np.empty(int(self._ends[last - 1]) - base, dtype=np.uint8)
        self._file.pread_into(raw, base, f"rows [{start}, {start + count})")
        batches = []
        for b in range(first, last):
            buf = pa.py_buffer(raw[int(self._starts[b]) - base : int(self._ends[b]) - base])
            batches.append(pa.ipc.read_record_batch(pa.ipc.read_message(buf), self.schema))
        table = pa.Table.from_batches(batches, schema=self.schema)
        return table.slice(start - int(self._first_row[first]), count)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        del state["_pa"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        import pyarrow as pa

        self.__dict__.update(state, _pa=pa)

    def __repr__(self) -> str:
        return f"ArrowFile({self.path!r}: {self._n} rows of {self.schema.names})"


# -- the loader -------------------------------------------------------------------------------


_HINT_BYTES = 32 << 20  # how far ahead of the reads the loader tells the source what it will read
_HINT_WINDOWS = 16  # and at most this many reads ahead (each holds its indices)
_UNIT_BYTES = 4 << 20  # windows smaller than this are read and handed over together
_UNIT_RECORDS = 1 << 16  # and at most this many records
_WORKERS = 2  # reader threads per iteration
_DIRECT_WORKERS = 4  # reader threads per iteration of a source read past the page cache


class _WindowData:
    """One window's records, read block by block into one array (or Table), and
    for each of the window's indices, its row there."""

    __slots__ = ("data", "rows", "bad", "error", "whole")

    def __init__(
        self, data: Any, rows: np.ndarray, bad: int, error: BaseException | None, whole: np.ndarray | None = None
    ) -> None:
        self.data, self.rows, self.whole = data, rows, whole  # whole: the loader's array `data` is a part of
        self.bad, self.error = bad, error  # the records from position `bad` on are not there: raise `error`


class _Unit:
    """One read of the plan: a window, or small windows together, whose blocks
    the threads read (one read each, claimed in order) into one array, and
    for each of its indices, the row there.

    The blocks lie in the array window after window, each window's in file
    order. A window of one block (the common case, and the one where windows
    are small and many) maps its indices to rows by one subtraction; only a
    window of several blocks searches its indices' blocks."""

    def __init__(self, windows: list[Window], n: int, b: int, alloc: Callable[[int], np.ndarray] | None) -> None:
        blocks: list[int] = []
        sizes: list[int] = []
        offsets = [0]
        total = sum(len(w.indices) for w in windows)
        rows = np.empty(total, dtype=np.int64)
        at = 0
        for window in windows:
            indices = _int64(window.indices)
            count = len(indices)
            if len(window.blocks) == 1:
                block = int(window.blocks[0])
                size = min(b, n - block * b)
                # The block's records begin at row offsets[-1]: row = index - first + offsets[-1].
                np.subtract(indices, block * b - offsets[-1], out=rows[at : at + count])
                blocks.append(block)
                sizes.append(size)
                offsets.append(offsets[-1] + size)
            else:
                mine = np.sort(_int64(window.blocks))
                firsts = mine * b
                lengths = np.minimum(firsts + b, n) - firsts
                starts = offsets[-1] + np.concatenate([[0], np.cumsum(lengths)])
                shift = firsts - starts[:-1]  # index - shift = row, for each block
                np.subtract(indices, shift[np.searchsorted(mine, indices // b)], out=rows[at : at + count])
                blocks += mine.tolist()
                sizes += lengths.tolist()
                offsets += starts[1:].tolist()
            at += count
        self.rows, self.offsets = rows, offsets
        self.blocks, self.sizes = blocks, sizes
        self.firsts = [block * b for block in blocks]
        self.whole = alloc(offsets[-1]) if alloc is not None else None  # the loader's own array
        self.out = self.whole[: offsets[-1]] if self.whole is not None else None
        self.parts: list[Any] = [None] * len(self.blocks)
        self.claimed = self.done = 0
        self.failed: dict[int, BaseException] = {}

    def read(self, i: int, source: Any) -> None:
        """Read block i (outside the lock); a failure is kept for the records it concerns."""
        first, size = self.firsts[i], self.sizes[i]
        try:
            if self.out is not None:
                at = self.offsets[i]
                source.read_into(first, self.out[at : at + size])
            else:
                part = source.read(first, size)
                if len(part) != size:
                    raise ValueError(f"the source's read({first}, {size}) returned {len(part)} records")
                self.parts[i] = part
        except BaseException as error:  # whatever it is, the consumer gets it at its record
            error.add_note(f"while reading block {self.blocks[i]} (records [{first}, {first + size}))")
            self.failed[i] = error

    def result(self) -> _WindowData:
        rows = self.rows
        if not self.failed:
            return _WindowData(
                self.out if self.out is not None else _joined(self.parts), rows, len(rows), None, self.whole
            )
        if self.out is not None:  # the records of the failed blocks are missing, the others are there
            missing = np.zeros(len(rows), dtype=bool)
            for i in self.failed:
                missing |= (rows >= self.offsets[i]) & (rows < self.offsets[i + 1])
            bad = int(np.flatnonzero(missing)[0])
            block = int(np.searchsorted(self.offsets, rows[bad], side="right")) - 1
            return _WindowData(self.out, rows, bad, self.failed[block], self.whole)
        # Parts of a source's own type are joined up to the first failed block only.
        lowest = min(self.failed)
        later = np.flatnonzero(rows >= self.offsets[lowest])
        data = _joined(self.parts[:lowest]) if lowest else None
        return _WindowData(data, rows, int(later[0]), self.failed[lowest], None)


def _int64(array: np.ndarray) -> np.ndarray:
    """The sampler's uint64 indices or blocks as int64, without a copy (they are below 2**63)."""
    return array.view(np.int64) if array.dtype == np.uint64 else array.astype(np.int64)


def _joined(parts: list[Any]) -> Any:
    if parts and not isinstance(parts[0], np.ndarray) and hasattr(parts[0], "take"):  # pyarrow Tables
        import pyarrow as pa

        return pa.concat_tables(parts)
    return np.concatenate(parts) if len(parts) != 1 else parts[0]


class _Pipeline:
    """The background reads of one iteration: threads read the blocks of the
    plan's windows and post each window, once whole, under its sequence number;
    at most `limit` windows (the consumer's and those read ahead) are held.

    It holds no reference to the iteration, so dropping the iteration runs its
    finalizer, which stops the threads."""

    def __init__(self, source: Any, sampler: ZEPHYLShuffle, plan: Iterator[Window], prefetch: int) -> None:
        self.source, self.n, self.b = source, sampler.dataset_size, sampler.block_size
        self.plan = plan
        self.lock = threading.RLock()
        self.room = threading.Condition(self.lock)  # readers wait for a unit to read or room for one
        self.ready = threading.Condition(self.lock)  # the consumer waits for a window
        self.planning = False  # a thread is taking the next unit from the plan
        self.stop = threading.Event()
        self.results: dict[int, _WindowData | BaseException] = {}
        self.reading: dict[int, _Unit] = {}  # units whose blocks are being read, by sequence number
        self.next_seq = 0  # the next window of the plan to read
        self.end: int | None = None  # the number of windows in the plan, once known
        self.held = 0  # windows being read, waiting, or being handed out
        # Arrays of windows the consumer is done with, filled again rather than
        # allocated: a fresh array of many MiB costs a page fault per page.
        self.spare: list[np.ndarray] = []
        self.empty = getattr(source, "empty", None) if hasattr(source, "read_into") else None
        # Windows smaller than _UNIT_BYTES are read together (each block still
        # one read), so that the cost of handing a window over between threads
        # is paid once per few MiB; sources of unknown record size read window by window.
        self.record_bytes = self.empty(1).nbytes if self.empty is not None else 0
        # Capped in records too: a unit's index arrays (16 bytes a record) must not
        # outweigh its records when they are only a few bytes each.
        self.unit_records = min(_UNIT_BYTES // self.record_bytes, _UNIT_RECORDS) if self.record_bytes else 0
        self.limit = prefetch + 1
        # Windows taken from the plan ahead of the reads, whose blocks the source
        # was told it will soon be asked for (so that the disk has several reads
        # in flight while the threads wait on one): about _HINT_BYTES of them.
        # A source read past the page cache has no use for hints (nothing is
        # read ahead into the cache): more threads keep its device busy instead.
        # Such a read waits on the device without using the processor, and
        # costs the same fixed time per request whatever its size. Through the
        # page cache, the hints keep the device busy and two threads do the copying.
        direct = bool(getattr(source, "direct", False))
        self.advise = None if direct else getattr(source, "will_need", None)
        self.hinted: collections.deque[list[Window]] = collections.deque()
        self.hint_windows = 0 if self.advise is None else 1
        workers = _DIRECT_WORKERS if direct else min(_WORKERS, self.limit)
        self.threads = [
            threading.Thread(target=self._work, name=f"zephyl-reader-{i}", daemon=True) for i in range(workers)
        ]
        for thread in self.threads:
            thread.start()

    def _work(self) -> None:
        """Read blocks: of the earliest unit with blocks left, or of a new unit
        from the plan while fewer than `limit` are held; all reader threads work
        on one unit when it is the only one allowed, so a large window is read
        at the speed of all of them.

        One thread at a time takes the next unit from the plan, and does so
        outside the lock (the sampler computing its windows, the rows of its
        indices): meanwhile the consumer takes and releases windows, and the
        other thread reads. Readers wait on `room`, the consumer on `ready`,
        so that neither wakes for what only concerns the other."""
        room = self.room
        while True:
            hint: list[list[Window]] = []
            with room:
                while True:
                    if self.stop.is_set():
                        return
                    seq = next((q for q, u in self.reading.items() if u.claimed < len(u.blocks)), None)
                    planned = seq is None and self.end is None and self.held < self.limit and not self.planning
                    if planned:  # reserve the next unit's number and place; take it from the plan below
                        seq, self.planning = self.next_seq, True
                        self.next_seq += 1
                        self.held += 1
                    if seq is not None:
                        break
                    if self.end is not None and not self.planning:
                        return  # every unit is claimed: the others finish them
                    room.wait()
                if not planned:
                    unit = self.reading[seq]
                    i = unit.claimed
                    unit.claimed += 1
            if planned:
                try:
                    windows, hint = self._next_window(seq == 0)
                    unit = _Unit(windows, self.n, self.b, self._array if self.empty else None)
                except BaseException as error:
                    with room:
                        self.planning = False
                        self.held -= 1
                        if not isinstance(error, StopIteration):
                            self.results[seq] = error
                            seq += 1
                        self.end = seq if self.end is None else min(self.end, seq)
                        self._notify()
                    continue
                with room:
                    self.planning = False
                    self.reading[seq] = unit
                    i = unit.claimed
                    unit.claimed += 1
                    room.notify()  # the other thread may read its other blocks, or take the next unit
            for ahead in hint:
                self._will_need(ahead)
            unit.read(i, self.source)
            with room:
                unit.done += 1
                if unit.done < len(unit.blocks):
                    continue
                del self.reading[seq]
            result: _WindowData | BaseException
            try:
                result = unit.result()
            except BaseException as error:  # e.g. a source's parts that do not join: the consumer gets it
                result = error
            with room:
                self.results[seq] = result
                if isinstance(result, BaseException) or result.error is not None:
                    # Nothing after a failed read is handed out: read no further.
                    self.end = min(self.end, seq + 1) if self.end is not None else seq + 1
                    self._notify()
                else:
                    self.ready.notify_all()

    def _notify(self) -> None:
        """Wake everyone: the plan's end is known, or the pipeline stops (under the lock)."""
        self.room.notify_all()
        self.ready.notify_all()

    def take(self, seq: int) -> _WindowData | None:
        """Window `seq` once read (None past the end); raises what reading the plan raised."""
        with self.ready:
            while seq not in self.results:
                if self.end is not None and seq >= self.end or self.stop.is_set():
                    return None
                self.ready.wait()
            result = self.results.pop(seq)
        if isinstance(result, BaseException):
            raise result
        return result

    def _next_window(self, first: bool) -> tuple[list[Window], list[list[Window]]]:
        """The next unit to read, and the units newly taken ahead of it to hint
        (by the one thread planning)."""
        unit = self.hinted.popleft() if self.hinted else self._unit()
        hint: list[list[Window]] = []
        if self.advise is not None and self.hint_windows:
            if first:  # size the look-ahead by the first unit
                size = sum(len(w.indices) for w in unit) * self.record_bytes
                self.hint_windows = min(_HINT_WINDOWS, max(1, _HINT_BYTES // max(1, size)))
                hint.append(unit)
            try:
                while len(self.hinted) < self.hint_windows:
                    self.hinted.append(self._unit())
                    hint.append(self.hinted[-1])
            except StopIteration:
                self.hint_windows = 0  # the plan is all taken: the hinted units remain
        return unit, hint

    def _unit(self) -> list[Window]:
        """The next windows of the plan to read as one: a window, or consecutive
        windows together until they hold _UNIT_BYTES (by one planning thread at a time)."""
        window = next(self.plan)
        parts, size = [window], len(window.indices)
        if size < self.unit_records:
            for window in self.plan:
                parts.append(window)
                size += len(window.indices)
                if size >= self.unit_records:
                    break
        return parts

    def _will_need(self, unit: list[Window]) -> None:
        assert self.advise is not None
        b = self.b
        blocks = unit[0].blocks if len(unit) == 1 else np.concatenate([w.blocks for w in unit])
        for block in np.sort(blocks).tolist():
            if self.stop.is_set():
                return
            first = block * b
            try:
                self.advise(first, min(b, self.n - first))
            except Exception:
                return  # a hint only: a source that cannot take it reads as well without

    def _array(self, count: int) -> np.ndarray:
        """An array for at least `count` records: a spare one if one is large enough."""
        assert self.empty is not None
        with self.lock:
            for i, array in enumerate(self.spare):
                if len(array) >= count:
                    return self.spare.pop(i)
            if self.spare:
                self.spare.pop()  # too small: at most `limit` arrays are kept
        return self.empty(count)  # type: ignore[no-any-return]

    def release(self, window: _WindowData) -> None:
        """The consumer is done with a window (it handed out copies of its
        records): its array may be filled again, one more window read ahead."""
        with self.lock:
            if window.whole is not None and not self.stop.is_set():
                self.spare.append(window.whole)
            self.held -= 1
            self.room.notify()

    def close(self) -> None:
        self.stop.set()
        with self.lock:
            self.results.clear()
            self._notify()
        me = threading.current_thread()
        for thread in self.threads:
            if thread is not me:
                thread.join()


class _Handed:
    """How far an iteration has got, for the sampler's state_dict: a separate
    object, so that the sampler holding it does not keep the iteration (and
    its threads) alive."""

    __slots__ = ("start", "count")

    def __init__(self, start: int) -> None:
        self.start, self.count = start, 0

    @property
    def position(self) -> int:
        return self.start + self.count


class _Iteration:
    """One pass over positions [start, stop) of the share: records, or batches of `batch` records.

    Safe to share between threads (one `__next__` at a time); `position` is
    the share position reached, which the sampler's state_dict reports."""

    def __init__(self, loader: BlockLoader, start: int, stop: int, batch: int | None, track: bool) -> None:
        sampler = loader.sampler
        self._lock = threading.Lock()
        self._start, self._stop, self._batch = start, stop, batch
        self._handed = _Handed(start)  # records handed out
        self._window: _WindowData | None = None
        self._at = 0  # the next record of the current window
        self._seq = 0  # the current window's sequence number
        self._error: BaseException | None = None
        self._done = start >= stop
        self._pipeline: _Pipeline | None = None
        if not self._done:
            plan = sampler.windows(start, stop)  # takes the sampler's epoch and layout now
            self._pipeline = _Pipeline(loader.source, sampler, plan, loader.prefetch)
            self._finalizer = weakref.finalize(self, self._pipeline.close)
        if track:
            sampler.track(self._handed, start)

    @property
    def position(self) -> int:
        """The share position reached: start + the records handed out."""
        return self._handed.position

    def __iter__(self) -> _Iteration:
        return self

    def close(self) -> None:
        """Stop the background reads; the iteration ends."""
        self._done = True
        self._window = None
        if self._pipeline is not None:
            self._finalizer()

    def __enter__(self) -> _Iteration:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _current(self) -> _WindowData | None:
        """The window holding the next record, or None at the end."""
        window = self._window
        if window is not None and self._at < len(window.rows):
            return window
        assert self._pipeline is not None
        if window is not None:
            self._window = None
            self._pipeline.release(window)
            self._seq += 1
        window = self._pipeline.take(self._seq)
        self._window, self._at = window, 0
        return window

    def __next__(self) -> Any:
        with self._lock:
            if self._error is not None:
                raise self._error
            if self._done:
                raise StopIteration
            try:
                item = self._batch_next() if self._batch else self._record_next()
            except StopIteration:
                self.close()
                raise
            except BaseException as error:
                # The error stays: asking again raises again, so a loop that
                # carries on cannot take a shorter epoch for a whole one.
                if isinstance(error, Exception):
                    self._error = error
                else:  # an interrupt: raised once; afterwards, say what happened
                    self._error = RuntimeError(
                        f"this iteration was stopped by {type(error).__name__} at share position {self.position}; "
                        "begin a new one to go on (a sampler it follows resumes there)"
                    )
                self.close()
                raise
            return item

    def _check(self, window: _WindowData, upto: int) -> None:
        """Raise the window's read error if records before `upto` need what failed."""
        if window.error is not None and upto > window.bad:
            raise window.error

    def _record_next(self) -> Any:
        window = self._current()
        if window is None:
            self._finish()
        assert window is not None
        self._check(window, self._at + 1)
        row = int(window.rows[self._at])
        data = window.data
        record = data[row].copy() if isinstance(data, np.ndarray) else data.slice(row, 1).to_pylist()[0]
        self._at += 1
        self._handed.count += 1
        return record

    def _batch_next(self) -> Any:
        assert self._batch is not None
        want = min(self._batch, self._stop - self.position)
        if want <= 0:
            self._finish()
        window = self._current()
        if window is None:
            self._finish()
        assert window is not None
        take = min(want, len(window.rows) - self._at)
        if take == want:  # the batch lies in one window: one take
            self._check(window, self._at + take)
            batch = _take(window.data, window.rows[self._at : self._at + take])
            self._at += take
        else:  # one take per window it spans, into the batch
            pieces: list[Any] = []
            out = (
                np.empty((want, *window.data.shape[1:]), window.data.dtype)
                if isinstance(window.data, np.ndarray)
                else None
            )
            got = 0
            while got < want:
                window = self._current()
                if window is None:
                    self._finish()
                assert window is not None
                take = min(want - got, len(window.rows) - self._at)
                self._check(window, self._at + take)
                rows = window.rows[self._at : self._at + take]
                if out is not None:
                    np.take(window.data, rows, axis=0, out=out[got : got + take])
                else:
                    pieces.append(window.data.take(rows))
                self._at += take
                got += take
            batch = out if out is not None else _joined(pieces)
        self._handed.count += want
        return batch

    def _finish(self) -> None:
        if self.position < self._stop:
            raise RuntimeError(
                f"the loader ran out of windows at position {self.position} of [{self._start}, {self._stop})"
            )
        raise StopIteration


def _take(data: Any, rows: np.ndarray) -> Any:
    if isinstance(data, np.ndarray):
        return np.take(data, rows, axis=0)
    return data.take(rows)


class BlockLoader:
    """Read `source`'s records in `sampler`'s order, one whole block per read.

    BlockLoader(source, sampler, *, prefetch=2, start=None, stop=None)

    Iterating yields this rank's records (positions [start, stop) of its share)
    exactly in the sampler's order (numpy records as arrays of their own, Arrow
    rows as dicts); `batches(n)` yields them as arrays (or
    pyarrow Tables) of n records, the last possibly shorter. Each window of
    `sampler.windows()` is read whole (one read per block) by background
    threads, `prefetch` windows ahead of the consumer, so at most
    `prefetch + 1` windows of records are held, plus the batch being built.

    By default an iteration starts where `iter(sampler)` would (so a resumed
    sampler resumes the loader), and `sampler.state_dict()` then counts the
    records the loader has handed out, not those read ahead. With `start` or
    `stop`, it reads that part only (e.g. a worker's `sampler.worker_range`)
    and leaves the sampler's position alone.

    A read that fails (a file cut short, an I/O error) raises in the consumer
    at the first record that needs it, and again on every later `next`.
    Iterations are safe to share between threads; `close()` one (or drop it)
    to stop its threads early."""

    def __init__(
        self,
        source: Any,
        sampler: ZEPHYLShuffle,
        *,
        prefetch: int = 2,
        start: int | None = None,
        stop: int | None = None,
    ) -> None:
        if not callable(getattr(source, "read", None)) or not hasattr(source, "__len__"):
            raise TypeError(f"source must have __len__ and read(start, count), not {type(source).__name__}")
        if len(source) != sampler.dataset_size:
            raise ValueError(
                f"the source has {len(source)} records but the sampler orders dataset_size={sampler.dataset_size}"
            )
        self.source, self.sampler = source, sampler
        self.prefetch = _integer("prefetch", prefetch, 0)
        share = len(sampler)
        self.start = None if start is None else _integer("start", start, 0)
        self.stop = None if stop is None else _integer("stop", stop, 0)
        low = self.start or 0
        if low > share or (self.stop is not None and not low <= self.stop <= share):
            raise ValueError(f"need 0 <= start <= stop <= len(sampler) ({share}), got start={start}, stop={stop}")

    def _range(self) -> tuple[int, int, bool]:
        stop = len(self.sampler) if self.stop is None else self.stop
        if self.start is None and self.stop is None:
            return min(self.sampler.resume_position(), stop), stop, True
        return (self.start or 0), stop, False

    def __len__(self) -> int:
        """The number of records an iteration begun now yields."""
        start, stop, _ = self._range()
        return stop - start

    def __iter__(self) -> _Iteration:
        start, stop, track = self._range()
        return _Iteration(self, start, stop, None, track)

    def batches(self, batch_size: int) -> _Iteration:
        """The records in batches of `batch_size` (numpy arrays or pyarrow Tables), each one numpy take."""
        size = _integer("batch_size", batch_size, 1)
        start, stop, track = self._range()
        return _Iteration(self, start, stop, size, track)

    def __repr__(self) -> str:
        return f"BlockLoader({self.source!r}, {self.sampler!r}, prefetch={self.prefetch})"
