"""`ParquetFile`: the rows of Parquet files, read by row group.

Opening reads each file's footer only: its last 64 KiB in one ranged read (a
second read when the footer is larger), the files concurrently when they are
objects. The footer (decoded by pyarrow) says where every column chunk of
every row group lies. A read then fetches the column chunks of the row groups
and columns it needs, adjacent byte ranges joined into one request, and has
pyarrow decode them from those bytes: pyarrow reads "the file" through
`_Fetched`, which serves its reads from the fetched ranges.

A row group is the unit Parquet decodes: a read of part of one still decodes
all of it. Blocks that are row groups (`blocks=source.unit_starts`) read and
decode each row group once per epoch, and hold nothing after. A read that
takes only part of a row group keeps the decoded row group in a small cache
(`CACHE_BYTES`), so that the neighbouring blocks of one window, read by other
threads at the same time or just after, decode it once between them.
"""

from __future__ import annotations

import bisect
import errno
import os
import threading
from collections import OrderedDict
from collections.abc import Mapping, Sequence
from concurrent.futures import Future
from typing import Any

import numpy as np

from zephyl.storage.formats.arrays import FileRows, Location, check_range
from zephyl.storage.formats.parquet_footer import read_footers
from zephyl.storage.formats.partitions import Partitions, partitions
from zephyl.storage.formats.source import Abilities
from zephyl.storage.io.files import LocalFile, RangeReader, ReaderPosition
from zephyl.storage.io.locations import open_locations

__all__ = ["ParquetFile"]

# Column chunks closer than this are fetched in one request: a request costs
# more than the bytes between them (tens of milliseconds to an object store).
GAP_BYTES = 1 << 20
# Decoded row groups kept for reads that take part of one.
CACHE_BYTES = 256 << 20
# Row groups decoded at once. Decoding is processor work: the 32 reads a
# loader keeps in flight to an object store would otherwise decode 32 row
# groups at once, all held in memory, and starve the thread handing out
# batches; fetching is not limited by this.
DECODES = max(1, os.process_cpu_count() or 1)


class _Fetched(ReaderPosition):
    """A file whose reads are served from byte ranges fetched ahead.

    pyarrow decodes a row group by reading its column chunks through this
    object; those bytes were fetched before the decode, in few requests. A
    read outside them (a writer whose footer understates a chunk) is fetched
    from the file then, so the decode is exact either way. `failure` keeps an
    error of such a fetch, to tell it from pyarrow's own refusal of the bytes."""

    def __init__(self, reader: RangeReader, pieces: list[tuple[int, np.ndarray]]) -> None:
        self.reader, self.at = reader, 0
        self.pieces = sorted(pieces, key=lambda piece: piece[0])
        self.starts = [offset for offset, _ in self.pieces]
        self.failure: BaseException | None = None

    def read(self, size: int = -1) -> Any:
        end = self.reader.size if size < 0 else min(self.reader.size, self.at + size)
        start, self.at = self.at, max(self.at, end)
        if end <= start:
            return b""
        i = bisect.bisect_right(self.starts, start) - 1
        if i >= 0:
            offset, data = self.pieces[i]
            if end <= offset + len(data):
                return memoryview(data)[start - offset : end - offset]  # no copy
        out = np.empty(end - start, dtype=np.uint8)
        at = start
        while at < end:  # bytes of the pieces where they have them, the rest from the file
            i = bisect.bisect_right(self.starts, at) - 1
            if i >= 0 and at < self.pieces[i][0] + len(self.pieces[i][1]):
                offset, data = self.pieces[i]
                stop = min(end, offset + len(data))
                out[at - start : stop - start] = data[at - offset : stop - offset]
            else:
                stop = min(end, self.starts[i + 1]) if i + 1 < len(self.starts) else end
                try:
                    self.reader.read_into(at, out[at - start : stop - start])
                except BaseException as error:
                    self.failure = error
                    raise
            at = stop
        return memoryview(out)


def _coalesce(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Byte ranges [lo, hi) joined where they overlap or lie within GAP_BYTES of each other."""
    merged: list[list[int]] = []
    for lo, hi in sorted(ranges):
        if merged and lo <= merged[-1][1] + GAP_BYTES:
            merged[-1][1] = max(merged[-1][1], hi)
        else:
            merged.append([lo, hi])
    return [(lo, hi) for lo, hi in merged]


class _Local:
    """What one process's reads share: the cache of decoded row groups and the bound
    on decodes at once. Made again in a child process after fork: a lock held by a
    thread of the parent at the fork would never be released in the child."""

    def __init__(self) -> None:
        self.pid = -1
        self.get()

    def get(self) -> _Local:
        # No lock of its own (it could be the one held at a fork): the first
        # threads of a child may each make one, and one of them stays.
        if self.pid != os.getpid():
            self.cache, self.decoding = _Decoded(CACHE_BYTES), threading.BoundedSemaphore(DECODES)
            self.pid = os.getpid()
        return self


class _Decoded:
    """A bounded cache of decoded row groups, keyed by (file, row group), that
    also makes readers of one row group at the same time share its one decode."""

    def __init__(self, limit: int) -> None:
        self.limit, self.bytes = limit, 0
        self.lock = threading.Lock()
        self.tables: OrderedDict[tuple[int, int], Any] = OrderedDict()
        self.decoding: dict[tuple[int, int], Future[Any]] = {}

    def get(self, key: tuple[int, int], decode: Any) -> Any:
        with self.lock:
            table = self.tables.get(key)
            if table is not None:
                self.tables.move_to_end(key)
                return table
            waiting = self.decoding.get(key)
            if waiting is None:
                mine: Future[Any] = Future()
                self.decoding[key] = mine
        if waiting is not None:
            return waiting.result()  # another thread decodes it (its error is ours too)
        try:
            table = decode()
        except BaseException as error:
            with self.lock:
                del self.decoding[key]
            mine.set_exception(error)
            raise
        with self.lock:
            del self.decoding[key]
            self.tables[key] = table
            self.bytes += table.nbytes
            while self.bytes > self.limit and len(self.tables) > 1:  # the newest stays, however large
                _, old = self.tables.popitem(last=False)
                self.bytes -= old.nbytes
        mine.set_result(table)
        return table


def _described(field: Any) -> str:
    """A field's type and whether it may hold nulls, for a message on schemas that differ."""
    return f"{field.type} ({'nullable' if field.nullable else 'not null'})"


class ParquetFile(FileRows):
    """The rows of Parquet files, read by row group.

    ParquetFile(path, *, columns=None, partitioning=None, storage_options=None, filesystem=None)

    `path` as for RecordFile: a path, a glob pattern (its matches sorted by
    name), an object store's URL, a range reader, or a list of them, read as
    one source, row after row, file after file. Files must have the same
    columns (of the `columns` read, if given: names of top-level columns).
    Files of no rows are skipped. `read(start, count)` returns a pyarrow Table
    of `count` rows of `columns`, of the types and schema metadata
    `pyarrow.parquet.read_table` gives (the first file's schema metadata);
    `unit_starts` are the first rows of the row groups, the units to shuffle
    by (`ZEPHYLShuffle(n, blocks=source.unit_starts)`).

    `partitioning="hive"` adds a column for each `key=value` folder between
    the files and the folder a pattern starts from (the folder all the files
    share, for a list), after the files' own columns, as pyarrow's dataset
    reader makes them: dictionary-encoded int32 where every value is one,
    strings otherwise, `__HIVE_DEFAULT_PARTITION__` a null.

    Opening reads only the footers (one or two ranged reads a file); a read
    fetches the column chunks it needs, adjacent ones in one request, and
    decodes them with pyarrow."""

    def __init__(
        self,
        path: Location,
        *,
        columns: Sequence[str] | None = None,
        partitioning: str | None = None,
        storage_options: Mapping[str, Any] | None = None,
        filesystem: Any = None,
    ) -> None:
        import pyarrow as pa  # only for Parquet files: an optional dependency

        self._pa = pa
        if isinstance(columns, str):
            raise TypeError("columns must be a list of column names, not one string")
        wanted = None if columns is None else [str(c) for c in columns]
        if wanted is not None and not wanted:
            raise ValueError("columns is empty: name at least one column to read (or None for all)")
        if wanted is not None and len(set(wanted)) != len(wanted):
            raise ValueError(f"columns names a column twice: {wanted}")
        if partitioning not in (None, "hive"):
            raise ValueError(f"partitioning must be None or 'hive', not {partitioning!r}")
        try:
            self._readers = open_locations(path, storage_options=storage_options, filesystem=filesystem)
        except IsADirectoryError as error:
            folder = error.filename or str(path)
            raise IsADirectoryError(
                errno.EISDIR,
                "a folder, not a Parquet file: for the files in it, pass a glob pattern such as "
                f"{os.path.join(folder, '*.parquet')!r} (or {os.path.join(folder, '**', '*.parquet')!r} "
                "for the files in its folders too), or a list of paths",
                folder,
            ) from None
        try:
            self._files = read_footers(self._readers)
            self._parts = partitions(path, [r.name for r in self._readers]) if partitioning else Partitions([], [])
            self._columns = self._check_schemas(wanted)
        except BaseException:
            self.close()
            raise
        self._index()

    def _check_schemas(self, wanted: list[str] | None) -> list[str]:
        """The columns read; every file must have them, of the same types as the first file's.

        Sets `_fields[f]`: the positions in file f's schema of the file columns read, in order."""
        pa = self._pa
        first, parts = self._files[0], self._parts
        clash = [key for key in parts.keys if key in first.schema.names]
        if clash:
            raise ValueError(
                f"{first.reader.name}: has a column {clash[0]!r}, which is also a key of the partition folders"
            )
        names = first.schema.names + parts.keys if wanted is None else wanted
        self._fields: list[list[int]] = []
        for file in self._files:
            mine = []
            for name in names:
                if name in parts.keys:
                    continue
                count = file.schema.names.count(name)
                if count == 0:
                    raise ValueError(f"{file.reader.name}: no column {name!r} (its columns: {file.schema.names})")
                if count > 1:
                    raise ValueError(
                        f"{file.reader.name}: {count} columns are named {name!r} (its columns: "
                        f"{file.schema.names}): a column read by name must have a name of its own; "
                        "choose the others with columns=[...]"
                    )
                mine.append(file.schema.names.index(name))
            self._fields.append(mine)
        fields = {
            name: first.schema.field(i)
            for name, i in zip([n for n in names if n not in parts.keys], self._fields[0], strict=True)
        }
        fields.update(parts.fields)
        self.schema = pa.schema([fields[name] for name in names], metadata=first.schema.metadata)
        for f, file in enumerate(self._files[1:], 1):
            if wanted is None and file.schema.names != first.schema.names:
                raise ValueError(
                    f"{file.reader.name}: its columns {file.schema.names} differ from those of "
                    f"{first.reader.name} (the first file): {first.schema.names}"
                )
            for i, j in zip(self._fields[0], self._fields[f], strict=True):
                a, b = first.schema.field(i), file.schema.field(j)
                if not a.equals(b):
                    diff = f"{a.name}: {_described(b)} against {_described(a)}"
                    raise ValueError(
                        f"{file.reader.name}: its schema differs from that of {first.reader.name} "
                        f"(the first file): {diff}"
                    )
        return list(names)

    def _index(self) -> None:
        """Number the non-empty row groups of all files: unit u is row group `_group[u]` of file `_file_of[u]`."""
        files, groups, rows = [], [], []
        for f, file in enumerate(self._files):
            for g in np.flatnonzero(file.rows > 0):
                files.append(f)
                groups.append(int(g))
                rows.append(int(file.rows[g]))
        self._file_of = np.array(files, dtype=np.int64)
        self._group = np.array(groups, dtype=np.int64)
        self._rows = np.array(rows, dtype=np.int64)
        self._first_row = np.concatenate([[0], np.cumsum(self._rows, dtype=np.int64)])
        self._n = int(self._first_row[-1])
        self._leaves = [file.leaves_of(fields) for file, fields in zip(self._files, self._fields, strict=True)]
        self._local = _Local()

    @property
    def unit_starts(self) -> np.ndarray:
        """The first row of each non-empty row group (uint64, sorted, from 0; empty for a source of no rows)."""
        return self._first_row[:-1].astype(np.uint64)

    @property
    def columns(self) -> list[str]:
        """The columns read."""
        return list(self._columns)

    @property
    def abilities(self) -> Abilities:
        """How a loader reads it: `concurrency` reads in flight (further ahead when remote),
        with hints of the row groups to come for local files."""
        remote = self.remote
        return Abilities(concurrency=self.concurrency, remote=remote, will_need=None if remote else self.will_need)

    def __len__(self) -> int:
        return self._n

    def _units(self, start: int, count: int) -> tuple[int, int]:
        """The units (non-empty row groups) [first, last) that hold rows [start, start + count)."""
        first = int(np.searchsorted(self._first_row, start, side="right")) - 1
        return first, int(np.searchsorted(self._first_row, start + count, side="left"))

    def will_need(self, start: int, count: int) -> None:
        """A hint that rows [start, start + count) will be read soon: the files are told
        which bytes (their column chunks) to start reading (local files only; a hint, so
        a range outside the rows is ignored)."""
        if count <= 0 or start < 0 or start + count > self._n:
            return
        first, last = self._units(start, count)
        for u in range(first, last):
            f, g = int(self._file_of[u]), int(self._group[u])
            file = self._files[f]
            if isinstance(file.reader, LocalFile):  # the page cache a hint is for
                leaves = self._fetched(f)
                if len(leaves):
                    lo, hi = int(file.lo[g, leaves].min()), int(file.hi[g, leaves].max())
                    file.reader.will_need(lo, hi - lo)

    def read(self, start: int, count: int) -> Any:
        """Rows [start, start + count) as a pyarrow Table of the columns read.

        Row groups the read covers whole are fetched together and decoded at
        once; one it takes part of goes through the cache of decoded row groups."""
        pa = self._pa
        start, count = check_range(self._n, start, count)
        if count == 0:
            return self.schema.empty_table()
        end = start + count
        first, last = self._units(start, count)
        parts = []
        u = first
        while u < last:
            lo, hi = int(self._first_row[u]), int(self._first_row[u + 1])
            if start > lo or end < hi:  # part of a row group
                key = (int(self._file_of[u]), int(self._group[u]))
                table = self._local.get().cache.get(key, lambda u=u: self._decode(u, 1))
                parts.append(table.slice(max(start, lo) - lo, min(end, hi) - max(start, lo)))
                u += 1
                continue
            run = u + 1  # whole row groups of one file in a row
            while run < last and self._file_of[run] == self._file_of[u] and self._first_row[run + 1] <= end:
                run += 1
            parts.append(self._decode(u, run - u))
            u = run
        return parts[0] if len(parts) == 1 else pa.concat_tables(parts)

    def _fetched(self, f: int) -> np.ndarray:
        """The leaf columns of file f a read fetches: those of the columns read, or all."""
        leaves = self._leaves[f]
        return np.arange(self._files[f].metadata.num_columns) if leaves is None else leaves

    def _decode(self, u: int, count: int) -> Any:
        """Units [u, u + count) (row groups of one file) as one Table: their column chunks
        fetched in few requests, then decoded by pyarrow."""
        pa = self._pa
        import pyarrow.parquet as pq

        f = int(self._file_of[u])
        file = self._files[f]
        groups = self._group[u : u + count]
        leaves = self._fetched(f)
        lo, hi = file.lo[np.ix_(groups, leaves)].ravel(), file.hi[np.ix_(groups, leaves)].ravel()
        pieces = []
        for a, b in _coalesce(list(zip(lo.tolist(), hi.tolist(), strict=True))):
            buf = np.empty(b - a, dtype=np.uint8)
            file.reader.read_into(a, buf)
            pieces.append((a, buf))
        fetched = _Fetched(file.reader, pieces)
        fields = self._fields[f]
        try:
            with self._local.get().decoding:
                parquet = pq.ParquetFile(pa.PythonFile(fetched, mode="r"), metadata=file.metadata, pre_buffer=False)
                if not fields:  # partition columns only
                    arrays = []
                elif (chosen := self._leaves[f]) is not None:
                    # By position, not by name: a name may also be a path into a struct
                    # ("a.b" beside a: struct<b>), which pyarrow's choice by name takes too.
                    table = parquet.reader.read_row_groups(
                        groups.tolist(), column_indices=chosen.tolist(), use_threads=True
                    )
                    # The fields come in the file's order: put them in the order read.
                    columns = dict(zip(sorted(fields), table.columns, strict=True))
                    arrays = [columns[i] for i in fields]
                else:
                    names = [file.schema.field(i).name for i in fields]
                    arrays = parquet.read_row_groups(groups.tolist(), columns=names, use_threads=True).columns
        except BaseException as error:
            if error is fetched.failure or not isinstance(error, (pa.ArrowException, OSError)):
                raise  # the file's own read failed, or the read was cancelled
            where = f"row group {int(groups[0])}" if count == 1 else f"row groups {int(groups[0])}-{int(groups[-1])}"
            raise ValueError(f"{file.reader.name}: {where} cannot be decoded: {error}") from None
        rows = int(self._rows[u : u + count].sum())
        got = len(arrays[0]) if arrays else rows
        if got != rows or len(arrays) != len(fields):
            raise ValueError(f"{file.reader.name}: row group {int(groups[0])} decoded to {got} rows, not {rows}")
        if self._parts.keys:
            values = self._parts.columns(f, rows)
            arrays = [values[name] if name in values else arrays.pop(0) for name in self._columns]
        try:
            # One schema for every file's rows, whatever metadata each file carries, so tables concatenate.
            return pa.Table.from_arrays(arrays, schema=self.schema)
        except (pa.ArrowException, ValueError, TypeError) as error:
            raise ValueError(
                f"{file.reader.name}: row group {int(groups[0])} decoded to another schema: {error}"
            ) from None

    def __getstate__(self) -> dict[str, Any]:
        # The readers pickle as their locations, the footers as pyarrow's own serialisation.
        state = self.__dict__.copy()
        del state["_pa"], state["_local"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        import pyarrow as pa

        self.__dict__.update(state, _pa=pa, _local=_Local())

    def __repr__(self) -> str:
        files = self.path if len(self._files) == 1 else f"{len(self._files)} files from {self.path}"
        return f"ParquetFile({files!r}: {self._n} rows in {len(self._rows)} row groups of {self._columns})"
