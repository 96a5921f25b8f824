"""`ArrowFile`: the rows of Arrow IPC files and streams, read by record batch.

Opening locates each record batch (where its message lies, how many rows it
has) by walking the messages' headers; reads then fetch whole batches and let
pyarrow decode them.
"""

from __future__ import annotations

import json
import os
import struct
from collections.abc import Mapping
from typing import Any

import numpy as np

from zephyl.storage.formats.arrays import FileRows, Location, check_range, parse_all, read_bytes, unit_starts
from zephyl.storage.formats.source import Abilities
from zephyl.storage.io.files import RangeReader, ReaderPosition
from zephyl.storage.io.locations import location_list, open_locations
from zephyl.storage.io.stores import unverified

__all__ = ["ArrowFile"]

_MAGIC = b"ARROW1"
_NONE, _SCHEMA, _DICTIONARY, _RECORD_BATCH = 0, 1, 2, 3
_KIND_NAMES = {4: "a tensor", 5: "a sparse tensor"}
# Metadata is read in ranged reads of this size and up (doubling to _CHUNK_MAX),
# skipping bodies that do not fit: a stream of many small batches opens in a
# few reads, local or remote.
_CHUNK, _CHUNK_MAX = 1 << 20, 64 << 20
_METADATA_LIMIT = 64 << 20  # a message header longer than this is not a record batch's


class _Flat:
    """Bounds-checked reads of the flatbuffer of one message's metadata.

    pyarrow decodes a message only together with its body, and a batch's body
    is most of the file: to learn each batch's row count and body length
    without fetching its body, the few fields needed are read here. Every
    offset is checked to lie inside the buffer, so corrupt metadata is an
    error, never a read elsewhere."""

    def __init__(self, buf: bytes, where: str) -> None:
        self.buf, self.where = buf, where

    def _bad(self, what: str) -> ValueError:
        return ValueError(f"{self.where}: the message's metadata is corrupt ({what})")

    def _unpack(self, fmt: str, at: int) -> int:
        size = struct.calcsize(fmt)
        if at < 0 or at + size > len(self.buf):
            raise self._bad(f"an offset points to byte {at} of {len(self.buf)}")
        return int(struct.unpack_from(fmt, self.buf, at)[0])

    def root(self) -> int:
        table = self._unpack("<I", 0)
        if table < 4:  # the root offset would point into itself
            raise self._bad(f"root table offset {table}")
        return table

    def field(self, table: int, index: int) -> int | None:
        """Where field `index` of the table at `table` lies, or None if it is absent."""
        vtable = table - self._unpack("<i", table)
        size = self._unpack("<H", vtable)
        if size < 4 or size % 2:
            raise self._bad(f"a vtable of {size} bytes")
        self._unpack("<H", vtable + size - 2)  # the whole vtable lies in the buffer
        if 4 + 2 * index >= size:
            return None
        at = self._unpack("<H", vtable + 4 + 2 * index)
        return table + at if at else None

    def table(self, at: int) -> int:
        """The table an offset field at `at` points to."""
        return at + self._unpack("<I", at)

    def scalar(self, table: int, index: int, fmt: str, default: int = 0) -> int:
        at = self.field(table, index)
        return default if at is None else self._unpack(fmt, at)


def _message(meta: bytes, where: str) -> tuple[int, int, int]:
    """(message type, body length, rows) of an IPC message's metadata: the Message
    table's header_type (field 1), header (2) and bodyLength (3), and a
    RecordBatch header's length (its field 0)."""
    flat = _Flat(meta, where)
    message = flat.root()
    kind = flat.scalar(message, 1, "<B")
    body = flat.scalar(message, 3, "<q")
    if body < 0:
        raise flat._bad(f"body length {body}")
    rows = 0
    if kind == _RECORD_BATCH:
        at = flat.field(message, 2)
        if at is None:
            raise flat._bad("a record batch message without its header")
        rows = flat.scalar(flat.table(at), 0, "<q")
        if rows < 0:
            raise flat._bad(f"a record batch of {rows} rows")
    elif kind not in (_SCHEMA, _DICTIONARY):
        what = _KIND_NAMES.get(kind, f"of unknown type {kind}")
        raise ValueError(f"{where}: a message {what}, where a schema or record batch belongs")
    return kind, body, rows


class _Ahead:
    """Reads of a range reader through one buffer of large ranged reads, for walking headers."""

    def __init__(self, reader: RangeReader, end: int) -> None:
        self.reader, self.end = reader, end
        self.start, self.buf = 0, b""
        self.chunk = _CHUNK

    def get(self, offset: int, size: int) -> bytes:
        if not (self.start <= offset and offset + size <= self.start + len(self.buf)):
            take = min(self.end - offset, max(size, self.chunk))
            self.buf, self.start = read_bytes(self.reader, offset, take), offset
            self.chunk = min(2 * self.chunk, _CHUNK_MAX)
        at = offset - self.start
        return self.buf[at : at + size]


class _ReaderIO(ReaderPosition):
    """A range reader as a read-only file object, for pyarrow to read a file's footer through."""

    def __init__(self, reader: RangeReader) -> None:
        self.reader, self.at = reader, 0

    def readinto(self, out: Any) -> int:
        size = max(0, min(len(out), self.reader.size - self.at))
        if size:
            self.reader.read_into(self.at, memoryview(out)[:size])
        self.at += size
        return size


class _Batches:
    """Where one file's record batches lie: message [starts[i], ends[i]) holds rows[i] rows."""

    def __init__(self, reader: RangeReader, schema: Any, starts: list[int], ends: list[int], rows: list[int]) -> None:
        self.reader, self.schema = reader, schema
        self.starts, self.ends = np.array(starts, dtype=np.int64), np.array(ends, dtype=np.int64)
        self.rows = np.array(rows, dtype=np.int64)


def _walk(reader: RangeReader) -> _Batches:
    """Locate the record batches of an Arrow IPC file or stream by their message headers."""
    import pyarrow as pa

    name, size = reader.name, reader.size
    lead = read_bytes(reader, 0, min(size, 8))
    end, offset, footer = size, 0, None
    if lead[:6] == _MAGIC:  # the file form: a stream after 8 bytes, a footer before the closing magic
        tail = read_bytes(reader, size - 10, 10) if size >= 18 else b""
        if tail[4:] != _MAGIC:
            raise ValueError(f"{name}: an Arrow file without its closing magic ({size} bytes): cut short?")
        length = struct.unpack_from("<i", tail, 0)[0]
        if not 0 < length <= size - 18:
            raise ValueError(f"{name}: an Arrow file footer of {length} bytes in a file of {size}")
        end, offset = size - 10 - length, 8
        try:
            footer = pa.ipc.open_file(pa.PythonFile(_ReaderIO(reader), mode="r"))
        except (pa.ArrowException, OSError) as error:
            raise ValueError(f"{name}: the Arrow file's footer cannot be read: {error}") from None
    ahead = _Ahead(reader, end)
    starts: list[int] = []
    ends: list[int] = []
    rows: list[int] = []
    schema = None
    while offset + 4 <= end:
        prefix = ahead.get(offset, min(8, end - offset))
        (length,) = struct.unpack_from("<i", prefix, 0)
        framing = 4
        if length == -1:  # the continuation marker, then the length
            if len(prefix) < 8:
                break
            (length,) = struct.unpack_from("<i", prefix, 4)
            framing = 8
        if length == 0:  # end of stream
            break
        where = f"{name}: the Arrow message at byte {offset}"
        if length < 0 or length > _METADATA_LIMIT or offset + framing + length > end:
            raise ValueError(
                f"{where} needs {framing + max(length, 0)} bytes, the file has {end - offset} there: "
                "not an Arrow file, or cut short"
            )
        kind, body, count = _message(ahead.get(offset + framing, length), where)
        stop = offset + framing + length + body
        if stop > end:
            raise ValueError(f"{where} needs {stop - offset} bytes, the file has {end - offset} there: cut short?")
        if kind == _SCHEMA:
            if schema is not None:
                raise ValueError(f"{where}: a second schema message")
            message = ahead.get(offset, stop - offset) if body <= _CHUNK else read_bytes(reader, offset, stop - offset)
            try:
                schema = pa.ipc.read_schema(pa.py_buffer(message))
            except (pa.ArrowException, OSError) as error:  # pyarrow reports some corrupt metadata as OSError
                raise ValueError(f"{where}: the schema cannot be read: {error}") from None
        elif kind == _DICTIONARY:
            raise ValueError(f"{name}: dictionary-encoded Arrow columns are not supported")
        else:
            if schema is None:
                raise ValueError(f"{where}: a record batch before the schema")
            starts.append(offset)
            ends.append(stop)
            rows.append(count)
        offset = stop
    if schema is None:
        raise ValueError(f"{name}: not an Arrow IPC file or stream (no schema message; {size} bytes)")
    if footer is not None:
        # The footer indexes the batches too: a message the walk took for
        # another, or one it could not see, shows as a count that differs.
        if footer.num_record_batches != len(starts) or not footer.schema.equals(schema):
            raise ValueError(
                f"{name}: the Arrow file's footer lists {footer.num_record_batches} record batches, its messages "
                f"hold {len(starts)}" + ("" if footer.schema.equals(schema) else ", and another schema")
            )
    return _Batches(reader, schema, starts, ends, rows)


def _dataset_folder(path: str) -> list[str] | None:
    """The Arrow files of a folder a dataset library saved (state.json lists them in order), or None."""
    state = os.path.join(path, "state.json")
    if not os.path.isdir(path) or not os.path.isfile(state):
        return None
    with open(state, encoding="utf-8") as f:
        try:
            files = [os.path.join(path, entry["filename"]) for entry in json.load(f)["_data_files"]]
        except (ValueError, KeyError, TypeError) as error:
            raise ValueError(f"{state}: not a saved dataset's state (no list of _data_files: {error})") from None
    if not files:
        raise ValueError(f"{state}: the saved dataset lists no data files")
    return files


class ArrowFile(FileRows):
    """The rows of Arrow IPC files or streams (as dataset libraries cache them).

    ArrowFile(path, *, storage_options=None, filesystem=None)

    `path` as for RecordFile (many files read as one, their schemas equal), or
    a folder written by a dataset library's `save_to_disk`, read as its rows
    in its own order. Opening walks the messages' headers only, in large
    ranged reads, to learn where each record batch lies and how many rows it
    has; a file's footer is read by pyarrow and must agree. `read` then reads
    the batches that hold the rows, one read per file, and returns a pyarrow
    Table. Dictionary-encoded columns are not supported."""

    def __init__(
        self,
        path: Location,
        *,
        storage_options: Mapping[str, Any] | None = None,
        filesystem: Any = None,
    ) -> None:
        import pyarrow as pa  # only for Arrow files: an optional dependency

        self._pa = pa
        items = location_list(path)
        expanded: list[Any] = []
        for item in items:
            folder = _dataset_folder(os.fspath(item)) if isinstance(item, (str, os.PathLike)) else None
            expanded += folder if folder is not None else [item]
        self._readers = open_locations(expanded, storage_options=storage_options, filesystem=filesystem)
        try:
            self._files = list(parse_all(self._readers, _walk))
            first = self._files[0]
            for other in self._files[1:]:
                if not other.schema.equals(first.schema):
                    raise ValueError(
                        f"{other.reader.name}: its schema differs from that of {first.reader.name} (the first "
                        f"file): {other.schema.names} against {first.schema.names}"
                    )
        except BaseException:
            self.close()
            raise
        self._index()

    def _index(self) -> None:
        self.schema = self._files[0].schema
        self._file_of = np.concatenate([np.full(len(f.rows), i, dtype=np.int64) for i, f in enumerate(self._files)])
        self._batch_in_file = np.concatenate([np.arange(len(f.rows), dtype=np.int64) for f in self._files])
        rows = np.concatenate([f.rows for f in self._files])
        self._first_row = np.concatenate([[0], np.cumsum(rows, dtype=np.int64)])
        self._n = int(self._first_row[-1])

    @property
    def abilities(self) -> Abilities:
        """How a loader reads it: `concurrency` reads in flight, further ahead when remote."""
        return Abilities(concurrency=self.concurrency, remote=self.remote)

    @property
    def unit_starts(self) -> np.ndarray:
        """The first row of each record batch (batches of no rows left out)."""
        return unit_starts(self._first_row)

    def __len__(self) -> int:
        return self._n

    def read(self, start: int, count: int) -> Any:
        """Rows [start, start + count) as a pyarrow Table, from one read per file of the batches that hold them."""
        pa = self._pa
        start, count = check_range(self._n, start, count)
        if count == 0:
            return self.schema.empty_table()
        first = int(np.searchsorted(self._first_row, start, side="right")) - 1
        last = int(np.searchsorted(self._first_row, start + count, side="left"))  # batches [first, last)
        batches = []
        b = first
        while b < last:
            f = int(self._file_of[b])
            run_end = min(last, int(np.searchsorted(self._file_of, f, side="right")))
            batches += self._read_run(self._files[f], int(self._batch_in_file[b]), run_end - b)
            b = run_end
        table = pa.Table.from_batches(batches, schema=self.schema)
        return table.slice(start - int(self._first_row[first]), count)

    def _read_run(self, file: _Batches, first: int, count: int) -> list[Any]:
        """Batches [first, first + count) of one file, from one read."""
        pa = self._pa
        base = int(file.starts[first])
        raw = np.empty(int(file.ends[first + count - 1]) - base, dtype=np.uint8)
        file.reader.read_into(base, raw)
        batches = []
        for b in range(first, first + count):
            buf = pa.py_buffer(raw[int(file.starts[b]) - base : int(file.ends[b]) - base])
            try:
                batch = pa.ipc.read_record_batch(pa.ipc.read_message(buf), self.schema)
            except (pa.ArrowException, OSError) as error:  # pyarrow's refusals of corrupt data
                raise ValueError(f"{file.reader.name}: record batch {b} cannot be read: {error}") from None
            if batch.num_rows != file.rows[b]:
                raise ValueError(
                    f"{file.reader.name}: record batch {b} has {batch.num_rows} rows, its header said {file.rows[b]}"
                )
            batches.append(batch)
        return batches

    def __getstate__(self) -> dict[str, Any]:
        # The readers pickle as their locations; the batches' places come along.
        state = self.__dict__.copy()
        del state["_pa"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        import pyarrow as pa

        self.__dict__.update(state, _pa=pa)

    def __repr__(self) -> str:
        files = self.path if len(self._files) == 1 else f"{len(self._files)} files from {self.path}"
        return f"ArrowFile({files!r}: {self._n} rows of {self.schema.names}{unverified(self._readers)})"
