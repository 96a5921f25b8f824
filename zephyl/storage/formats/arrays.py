"""Sources of fixed-size records: `RecordFile` (raw bytes) and `NpyFile` (the rows of .npy arrays).

Both read one file or many as one source: record i of the source is record
i - first of the file that holds it, each file's records numbered after the
previous file's. A record never spans two files, so a read that crosses a
file boundary is one positioned read per file piece. The helpers every format
over files shares (FileRows, check_range, parse_all) are here too.
"""

from __future__ import annotations

import io
import math
import operator
import os
import struct
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from zephyl._validate import auto_flag as _auto_flag
from zephyl._validate import integer as _integer
from zephyl.storage.formats.source import Abilities, spans
from zephyl.storage.io.executor import concurrently
from zephyl.storage.io.files import ALIGN, LocalFile, RangeReader, aligned_empty, read_bytes
from zephyl.storage.io.locations import open_locations
from zephyl.storage.io.stores import unverified

__all__ = ["NpyFile", "RecordFile", "check_range", "unit_starts"]

# Reads in flight that keep each kind of storage busy: through the page cache
# two threads do the copying while the kernel reads ahead; past it a read waits
# on the device without using the processor, so more of them are in flight
# (16 blocks of 512 KiB are the 8 MiB a sequential read of 8 MiB keeps queued;
# 4 or 8 left the disk idle between blocks: benchmarks/RESULTS.md); an object
# store answers each request after tens of milliseconds.
CONCURRENCY_LOCAL, CONCURRENCY_DIRECT, CONCURRENCY_REMOTE = 2, 16, 16


def check_range(n: int, start: int, count: int) -> tuple[int, int]:
    start, count = operator.index(start), operator.index(count)
    if start < 0 or count < 0 or start + count > n:
        raise IndexError(f"records [{start}, {start + count}) are not within the {n} records of the source")
    return start, count


def unit_starts(starts: np.ndarray) -> np.ndarray:
    """The first record of each non-empty part, from the parts' starts followed by the total."""
    firsts = np.asarray(starts[:-1], dtype=np.uint64)
    return firsts[np.asarray(starts[1:]) > np.asarray(starts[:-1])]


def default_concurrency(readers: Sequence[RangeReader]) -> int:
    if any(r.remote for r in readers):
        return CONCURRENCY_REMOTE
    if readers and all(is_direct(r) for r in readers):
        return CONCURRENCY_DIRECT
    return CONCURRENCY_LOCAL


def is_direct(reader: RangeReader) -> bool:
    """Whether the reader's reads go past the page cache: a LocalFile's may (others
    say nothing of a page cache)."""
    return isinstance(reader, LocalFile) and reader.direct


class FileRows:
    """What a source of rows read from files (or objects) through range readers says of
    them, kept in `_readers` in the order of their rows."""

    _readers: list[RangeReader]

    @property
    def path(self) -> str:
        """The first file's path or URL."""
        return self._readers[0].name

    @property
    def paths(self) -> list[str]:
        """Every file's path or URL, in the order of their rows."""
        return [r.name for r in self._readers]

    @property
    def concurrency(self) -> int:
        """The reads a loader keeps in flight by default for this source."""
        return default_concurrency(self._readers)

    @property
    def remote(self) -> bool:
        """Whether some of its reads wait on a network (objects rather than local files)."""
        return any(r.remote for r in self._readers)

    def close(self) -> None:
        """Close its files (or drop its object clients); a source closed this way cannot be read again."""
        for reader in self._readers:
            reader.close()


def parse_all(readers: Sequence[RangeReader], parse: Any) -> list[Any]:
    """`parse` of each reader, in order: concurrently for objects, whose every read
    waits on a network (the first error raised at once, Ctrl-C interrupting the wait)."""
    return concurrently(parse, readers, threads=any(r.remote for r in readers))


def _reads_many(reader: RangeReader) -> bool:
    """Whether a range reader reads a batch of ranges in one call (`read_many`, as
    LocalFile and the cache's CachedObject do)."""
    return isinstance(reader, LocalFile) or callable(getattr(reader, "read_many", None))


class _Part:
    """One file's records: record i at `offset + i * stride`, `record_bytes` long."""

    __slots__ = ("reader", "offset", "stride", "record_bytes", "n")

    def __init__(self, reader: RangeReader, offset: int, stride: int, record_bytes: int, n: int) -> None:
        self.reader, self.offset, self.stride, self.record_bytes, self.n = reader, offset, stride, record_bytes, n

    def read_into(self, start: int, out: np.ndarray) -> None:
        """Records [start, start + len(out)) of this file into `out` (a C-contiguous array)."""
        count = len(out)
        if count == 0 or self.record_bytes == 0:
            return
        first = self.offset + start * self.stride
        if self.stride == self.record_bytes:
            self.reader.read_into(first, out.reshape(-1).view(np.uint8))
            return
        # Overlapping (or gapped) records: one read of the bytes that cover them,
        # then the records are copied out of it.
        raw = np.empty((count - 1) * self.stride + self.record_bytes, dtype=np.uint8)
        self.reader.read_into(first, raw)
        records = np.lib.stride_tricks.as_strided(
            raw, shape=(count, self.record_bytes), strides=(self.stride, 1), writeable=False
        )
        out.reshape(count, -1).view(np.uint8)[...] = records


class _ArraySource:
    """Records of a fixed shape and dtype, in one or more files (see the module's docstring)."""

    dtype: np.dtype[Any]
    record_shape: tuple[int, ...]
    _parts: list[_Part]
    _starts: np.ndarray  # the source's number of each file's first record, then the total
    _n: int

    def _join(self, readers: list[RangeReader], parse: Any) -> None:
        """Lay out each reader's records by `parse(reader) -> (_Part, dtype, record_shape)`;
        the files must agree on dtype and record shape. Closes what it opened on failure."""
        parts: list[_Part] = []
        try:
            for reader, (part, dtype, shape) in zip(readers, parse_all(readers, parse), strict=True):
                if parts and (dtype, shape) != (self.dtype, self.record_shape):
                    what = f"dtype {dtype}" if dtype != self.dtype else f"record shape {shape}"
                    mine = f"dtype {self.dtype}" if dtype != self.dtype else f"record shape {self.record_shape}"
                    raise ValueError(
                        f"{reader.name}: {what}, but {parts[0].reader.name} (the first file) has {mine}: "
                        "the files of one source must agree"
                    )
                self.dtype, self.record_shape = dtype, shape
                parts.append(part)
        except BaseException:
            self._readers = readers
            self.close()
            raise
        self._parts = parts
        self._starts = np.cumsum([0] + [p.n for p in parts], dtype=np.int64)
        self._n = int(self._starts[-1])
        self._record_bytes = math.prod(self.record_shape) * self.dtype.itemsize
        self._readers = readers

    def __len__(self) -> int:
        return self._n

    @property
    def path(self) -> str:
        """The first file's path or URL."""
        return self._parts[0].reader.name

    @property
    def paths(self) -> list[str]:
        """Every file's path or URL, in the order of their records."""
        return [p.reader.name for p in self._parts]

    @property
    def direct(self) -> bool:
        """Whether aligned reads go past the page cache (asked for, and the file systems allow it)."""
        return all(is_direct(p.reader) for p in self._parts)

    @property
    def concurrency(self) -> int:
        """The reads a loader keeps in flight by default for this source."""
        return default_concurrency([p.reader for p in self._parts])

    @property
    def remote(self) -> bool:
        """Whether some of its reads wait on a network (objects rather than local files)."""
        return any(p.reader.remote for p in self._parts)

    @property
    def abilities(self) -> Abilities:
        """How a loader reads it: into the loader's arrays, with hints of reads to come,
        and many blocks per call where every file is local and its records lie end to end."""
        batched = all(_reads_many(p.reader) and p.stride == p.record_bytes for p in self._parts)
        return Abilities(
            concurrency=self.concurrency,
            remote=self.remote,
            direct=self.direct,
            arrays=self,
            will_need=self.will_need,
            read_blocks=self.read_blocks if batched and self._parts else None,
        )

    @property
    def unit_starts(self) -> np.ndarray:
        """The first record of each file (files of no records left out)."""
        return unit_starts(self._starts)

    def close(self) -> None:
        """Close its files (or drop its object clients); a source closed this way cannot be read again."""
        for reader in self._readers:
            reader.close()

    def empty(self, count: int) -> np.ndarray:
        """An uninitialised array for `count` records, for `read_into`.

        Its data lies where the first file's records do modulo 4 KiB, so that
        reads of whole aligned blocks can go past the page cache with `direct`."""
        phase = self._parts[0].offset % ALIGN if self._parts else 0
        raw = aligned_empty(count * self._record_bytes, phase)
        return raw.view(self.dtype).reshape(count, *self.record_shape)

    def read(self, start: int, count: int) -> np.ndarray:
        """Records [start, start + count) as an array of shape (count, ...), one positioned read per file piece."""
        start, count = check_range(self._n, start, count)
        out = self.empty(count)
        self.read_into(start, out)
        return out

    def will_need(self, start: int, count: int) -> None:
        """Tell each file's reader that records [start, start + count) will be read soon (a hint only)."""
        if count <= 0 or not self._record_bytes:
            return
        for p, first, take, _ in spans(self._starts, start, min(count, self._n - start)):
            part = self._parts[p]
            if isinstance(part.reader, LocalFile):  # the page cache a hint is for
                part.reader.will_need(part.offset + first * part.stride, (take - 1) * part.stride + part.record_bytes)

    def read_blocks(self, firsts: np.ndarray, sizes: np.ndarray, out: np.ndarray, rows: np.ndarray) -> None:
        """Records [firsts[i], firsts[i] + sizes[i]) into rows [rows[i], rows[i] + sizes[i]) of `out`
        (from `empty`), for every i: one call per file, many reads in flight (`LocalFile.read_many`)."""
        self._check_out(out)
        firsts, sizes, rows = (np.asarray(a, dtype=np.int64).reshape(-1) for a in (firsts, sizes, rows))
        if not len(firsts) == len(sizes) == len(rows):
            raise ValueError("firsts, sizes and rows must have one item per block")
        if len(firsts) == 0:
            return
        if int(sizes.min()) < 0 or int(firsts.min()) < 0 or int((firsts + sizes).max()) > self._n:
            bad = int(np.flatnonzero((sizes < 0) | (firsts < 0) | (firsts + sizes > self._n))[0])
            raise IndexError(
                f"records [{int(firsts[bad])}, {int(firsts[bad] + sizes[bad])}) are not within the "
                f"{self._n} records of the source"
            )
        if int(rows.min()) < 0 or int((rows + sizes).max()) > len(out):
            raise ValueError(f"the blocks' rows do not fit in out ({len(out)} records)")
        flat = out.reshape(-1).view(np.uint8)
        size = self._record_bytes
        if len(self._parts) == 1:
            groups = [(0, firsts, sizes, rows)]
        else:
            # Each block's file; a block that spans two files is read piece by piece.
            p = np.searchsorted(self._starts, firsts, side="right") - 1
            spanning = firsts + sizes > self._starts[np.minimum(p + 1, len(self._parts))]
            for i in np.flatnonzero(spanning & (sizes > 0)).tolist():
                self.read_into(int(firsts[i]), out[rows[i] : rows[i] + sizes[i]])
            keep = ~spanning
            p, firsts, sizes, rows = p[keep], firsts[keep], sizes[keep], rows[keep]
            groups = [(f, firsts[p == f] - self._starts[f], sizes[p == f], rows[p == f]) for f in np.unique(p).tolist()]
        for f, first, count, row in groups:
            part = self._parts[f]
            reader = part.reader
            if not _reads_many(reader) or part.stride != part.record_bytes:
                for one, n, at in zip(first.tolist(), count.tolist(), row.tolist(), strict=True):
                    part.read_into(one, out[at : at + n])
                continue
            many: Any = reader  # a LocalFile or another reader with read_many (_reads_many)
            many.read_many(
                (part.offset + first * part.stride).astype(np.uint64),
                (count * size).astype(np.uint64),
                flat,
                (row * size).astype(np.uint64),
            )

    def _check_out(self, out: np.ndarray) -> None:
        if (
            not isinstance(out, np.ndarray)
            or out.dtype != self.dtype
            or out.shape[1:] != self.record_shape
            or not out.flags.c_contiguous
        ):
            # The read fills len(out) records' bytes: another layout would get a wrong count of them.
            got = f"{out.dtype} of shape {out.shape}" if isinstance(out, np.ndarray) else type(out).__name__
            raise ValueError(
                f"out must be a C-contiguous array of {self.dtype} records of shape {self.record_shape}, "
                f"as empty() makes, not {got}"
            )

    def read_into(self, start: int, out: np.ndarray) -> None:
        """Fill `out` (from `empty(len(out))`) with records [start, start + len(out))."""
        self._check_out(out)
        start, count = check_range(self._n, start, len(out))
        for p, first, take, at in spans(self._starts, start, count):
            self._parts[p].read_into(first, out[at : at + take])

    def __getstate__(self) -> dict[str, Any]:
        # The readers pickle as their locations and options; the layout read at
        # open comes along, so a worker opens the files again without parsing them.
        return {
            "readers": self._readers,
            "parts": [(self._readers.index(p.reader), p.offset, p.stride, p.record_bytes, p.n) for p in self._parts],
            "dtype": self.dtype,
            "record_shape": self.record_shape,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        readers = state["readers"]
        self.dtype, self.record_shape = state["dtype"], tuple(state["record_shape"])
        parts = [_Part(readers[i], *rest) for i, *rest in state["parts"]]
        self._parts, self._readers = parts, readers
        self._starts = np.cumsum([0] + [p.n for p in parts], dtype=np.int64)
        self._n = int(self._starts[-1])
        self._record_bytes = math.prod(self.record_shape) * self.dtype.itemsize

    def __repr__(self) -> str:
        files = self.path if len(self._parts) == 1 else f"{len(self._parts)} files from {self.path}"
        note = unverified([p.reader for p in self._parts])
        return f"{type(self).__name__}({files!r}: {self._n} records of {self.record_shape} {self.dtype}{note})"


Location = str | os.PathLike[str] | RangeReader | Iterable[str | os.PathLike[str] | RangeReader]


class RecordFile(_ArraySource):
    """Fixed-size records of raw files: record i of a file is the `record_size`
    bytes at `offset + i * stride`, as an array of `dtype` (stride defaults to record_size).

    RecordFile(path, record_size, *, offset=0, stride=None, dtype="u1", direct=None,
               storage_options=None, filesystem=None)

    `path` is a path, a URL, a glob pattern (its matches sorted by name), a
    range reader, or a list or any other iterable of them (such as
    `sorted(Path(folder).glob("*.bin"))`): the files read as one source, their
    records numbered in that order, `offset` and `stride` applying to each.

    `stride < record_size` gives overlapping records (e.g. token windows that
    also hold the next token): every whole record that fits in a file is one.
    Otherwise each file after `offset` must hold a whole number of records.

    `direct=True` reads past the page cache (O_DIRECT) where the file system
    allows it, every read (a small or unaligned one widened to 4 KiB bounds):
    the fastest way to read a dataset larger than memory once per epoch;
    `direct=False` reads through it, so that a dataset that fits in memory is
    cached between epochs. `direct=None`, the default, chooses per local file
    when it is opened: past the cache if less than half of the file is in it,
    through the cache otherwise (`LocalFile`); `source.direct` says whether
    every file was read past it."""

    def __init__(
        self,
        path: Location,
        record_size: int,
        *,
        offset: int = 0,
        stride: int | None = None,
        dtype: Any = "u1",
        direct: bool | None = None,
        storage_options: Mapping[str, Any] | None = None,
        filesystem: Any = None,
    ) -> None:
        record_size = _integer("record_size", record_size, 1)
        offset = _integer("offset", offset, 0)
        stride = record_size if stride is None else _integer("stride", stride, 0)
        if stride == 0:
            raise ValueError("stride must be at least 1, got 0 (every record would be the same bytes)")
        dtype = np.dtype(dtype)
        if dtype.hasobject or dtype.itemsize == 0:
            raise ValueError(f"dtype {dtype} cannot be read from raw bytes")
        if record_size % dtype.itemsize:
            raise ValueError(f"record_size {record_size} is not a multiple of the {dtype} item size {dtype.itemsize}")
        direct = _auto_flag("direct", direct)
        shape = (record_size // dtype.itemsize,)

        def parse(reader: RangeReader) -> tuple[_Part, np.dtype[Any], tuple[int, ...]]:
            size = reader.size
            if offset > size:
                raise ValueError(f"{reader.name}: offset {offset} is beyond the end of the file ({size} bytes)")
            body = size - offset
            if stride < record_size:
                n = (body - record_size) // stride + 1 if body >= record_size else 0
            elif body % stride == 0:
                n = body // stride
            elif body >= record_size and (body - record_size) % stride == 0:
                n = (body - record_size) // stride + 1  # the last record without its trailing gap
            else:
                raise ValueError(
                    f"{reader.name}: {body} bytes after offset {offset} are not a whole number of records of "
                    f"{record_size} bytes every {stride} bytes ({body // stride} records and {body % stride} "
                    "bytes over)"
                )
            return _Part(reader, offset, stride, record_size, n), dtype, shape

        readers = open_locations(path, direct=direct, storage_options=storage_options, filesystem=filesystem)
        self._join(readers, parse)


# numpy refuses .npy headers longer than this unless told the file is trusted;
# an endless header would otherwise be parsed (and fetched) whole.
NPY_HEADER_LIMIT = 10_000


def _npy_layout(reader: RangeReader) -> tuple[_Part, np.dtype[Any], tuple[int, ...]]:
    """A .npy file's rows, from its header as numpy.lib.format reads it."""
    fmt = np.lib.format
    size, name = reader.size, reader.name
    head = read_bytes(reader, 0, min(size, 12))
    if len(head) < 10 or head[:6] != fmt.MAGIC_PREFIX:
        raise ValueError(f"{name}: not a .npy file (it does not start with the .npy magic; {size} bytes)")
    version = (head[6], head[7])
    if version not in ((1, 0), (2, 0), (3, 0)):
        raise ValueError(f"{name}: .npy format version {version[0]}.{version[1]} is not one of 1.0, 2.0, 3.0")
    if version == (1, 0):
        header_len, start = struct.unpack("<H", head[8:10])[0], 10
    else:
        if len(head) < 12:
            raise ValueError(f"{name}: the .npy preamble needs 12 bytes, the file has {size}")
        header_len, start = struct.unpack("<I", head[8:12])[0], 12
    if header_len > NPY_HEADER_LIMIT:
        raise ValueError(
            f"{name}: the .npy header is {header_len} bytes long; numpy writes a few hundred and reads "
            f"at most {NPY_HEADER_LIMIT}"
        )
    if start + header_len > size:
        raise ValueError(f"{name}: the .npy header needs {start + header_len} bytes, the file has {size}")
    stream = io.BytesIO(read_bytes(reader, 0, start + header_len))
    try:
        fmt.read_magic(stream)
        if version == (3, 0) and hasattr(fmt, "_read_array_header"):
            # numpy has no public reader of the utf-8 header of version 3.0
            shape, fortran, dtype = fmt._read_array_header(stream, version, max_header_size=NPY_HEADER_LIMIT)
        elif version == (1, 0):
            shape, fortran, dtype = fmt.read_array_header_1_0(stream, max_header_size=NPY_HEADER_LIMIT)
        else:
            shape, fortran, dtype = fmt.read_array_header_2_0(stream, max_header_size=NPY_HEADER_LIMIT)
    except Exception as error:
        raise ValueError(f"{name}: the .npy header cannot be read: {error}") from None
    # numpy takes any int, bool included, as a length.
    if not isinstance(shape, tuple) or not all(type(d) is int and d >= 0 for d in shape):
        raise ValueError(f"{name}: the .npy header's shape {shape!r} is not a tuple of lengths (integers >= 0)")
    if not shape:
        raise ValueError(f"{name}: the array is a scalar (shape ()), which has no rows to read")
    if dtype.hasobject:
        raise ValueError(f"{name}: the array holds Python objects ({dtype}), which cannot be read from its bytes")
    if fortran and len(shape) > 1:
        raise ValueError(f"{name}: the array of shape {shape} is in Fortran order; rows must be contiguous")
    record_shape = shape[1:]
    record_bytes = math.prod(record_shape) * dtype.itemsize
    offset, n = start + header_len, shape[0]
    need = offset + n * record_bytes
    if need > size:
        raise ValueError(
            f"{name}: the header promises {n} rows of {record_bytes} bytes ({need} bytes with the "
            f"header) but the file has {size} bytes"
        )
    return _Part(reader, offset, record_bytes, record_bytes, n), dtype, record_shape


class NpyFile(_ArraySource):
    """The rows of .npy arrays written by numpy (format versions 1 to 3, C order):
    record i is `array[i]`. An array is read block by block, never loaded whole.

    NpyFile(path, *, direct=None, storage_options=None, filesystem=None)

    `path` as for RecordFile; the arrays of many files must agree on dtype and
    on the shape of a row, and read as their concatenation. `direct` as for
    RecordFile: numpy puts the data at byte 128 of the file, and the loader
    lays out its arrays to match, so the middle of a large block is read straight into them."""

    def __init__(
        self,
        path: Location,
        *,
        direct: bool | None = None,
        storage_options: Mapping[str, Any] | None = None,
        filesystem: Any = None,
    ) -> None:
        direct = _auto_flag("direct", direct)
        readers = open_locations(path, direct=direct, storage_options=storage_options, filesystem=filesystem)
        self._join(readers, _npy_layout)
