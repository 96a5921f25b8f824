"""The read plan: which reads a window of the sampler takes, where each block lands, and each index's row."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from zephyl.storage.formats.source import joined

if TYPE_CHECKING:
    from zephyl.sampler import Window

__all__ = ["Fetch", "WindowData", "take_rows"]

Bounds = Callable[[np.ndarray], tuple[np.ndarray, np.ndarray]]


def _int64(array: np.ndarray) -> np.ndarray:
    """The sampler's uint64 indices or record numbers as int64, without a copy (they are below 2**63)."""
    array = np.asarray(array)
    return array.view(np.int64) if array.dtype == np.uint64 else array.astype(np.int64)


def take_rows(table: Any, rows: np.ndarray) -> Any:
    """Rows `rows` (int64) of a pyarrow Table, in that order: one copy of each column.

    Two kinds of column are not left to pyarrow's take as they are:

    - a list of fixed-width values without nulls among them (the token lists of
      text data): pyarrow takes a list by listing every value's index and
      taking the values one by one, about nine times the time of copying the
      bytes; read as a binary array (each list's values as one string's bytes),
      the same column goes through the kernel of strings, which copies each
      list's bytes at once, and is read back as the list, no copy more;
    - view types (string_view, binary_view, also inside lists and structs),
      which pyarrow cannot take: cast to the large types of the same values,
      taken, cast back (one copy more of those columns only)."""
    import pyarrow as pa

    columns = []
    for column in table.columns:
        taken = _list_as_binary(column.chunk(0), rows) if column.num_chunks == 1 else None
        if taken is None:
            kind = column.type
            plain = _without_views(kind)
            taken = column.take(rows) if plain == kind else column.cast(plain).take(rows).cast(kind)
        columns.append(taken)
    return pa.Table.from_arrays(columns, schema=table.schema)


def _without_views(kind: Any) -> Any:
    """The type with every string_view and binary_view in it made large_string and large_binary."""
    import pyarrow as pa

    t = pa.types
    if t.is_string_view(kind):
        return pa.large_string()
    if t.is_binary_view(kind):
        return pa.large_binary()
    if t.is_struct(kind):
        return pa.struct([kind.field(i).with_type(_without_views(kind.field(i).type)) for i in range(kind.num_fields)])
    if t.is_list(kind) or t.is_large_list(kind) or t.is_fixed_size_list(kind):
        field = kind.value_field.with_type(_without_views(kind.value_type))
        if t.is_fixed_size_list(kind):
            return pa.list_(field, kind.list_size)
        return pa.large_list(field) if t.is_large_list(kind) else pa.list_(field)
    if t.is_map(kind):
        key, item = kind.key_field, kind.item_field
        return pa.map_(key.with_type(_without_views(key.type)), item.with_type(_without_views(item.type)))
    return kind


def _list_as_binary(array: Any, rows: np.ndarray) -> Any:
    """`array.take(rows)` for a list of fixed-width values with no null value, through a
    binary array over the same buffers; None for any other array."""
    import pyarrow as pa

    t = pa.types
    kind = array.type
    if not (t.is_list(kind) or t.is_large_list(kind)):
        return None
    values, value_type = array.values, kind.value_type
    if not (t.is_integer(value_type) or t.is_floating(value_type) or t.is_temporal(value_type)):
        return None
    if values.null_count or value_type.bit_width % 8:
        return None
    width = value_type.bit_width // 8
    large = t.is_large_list(kind)
    offsets = np.frombuffer(array.buffers()[1], np.int64 if large else np.int32, array.offset + len(array) + 1)
    # The byte of each list's first value in the values' buffer (their array may itself be a slice).
    starts = (offsets.astype(np.int64) + values.offset) * width
    wide = int(starts[-1]) >= 1 << 31
    binary, offset_type = (pa.large_binary(), np.int64) if wide else (pa.binary(), np.int32)
    as_bytes = pa.Array.from_buffers(
        binary,
        len(array),
        [array.buffers()[0], pa.py_buffer(starts.astype(offset_type)), values.buffers()[1]],
        null_count=array.null_count,
        offset=array.offset,
    )
    taken = as_bytes.take(rows)
    validity, ends, data = taken.buffers()
    ends = np.frombuffer(ends, offset_type, taken.offset + len(taken) + 1)[taken.offset :]
    lists = (ends // width).astype(np.int64 if large else np.int32)
    flat = pa.Array.from_buffers(value_type, int(lists[-1]), [None, data])
    return pa.Array.from_buffers(
        kind, len(taken), [validity, pa.py_buffer(lists)], null_count=taken.null_count, children=[flat]
    )


def _outside(window: Window, indices: np.ndarray) -> ValueError:
    # The batches take rows without bound checks: an index must lie in the blocks read.
    return ValueError(
        f"the sampler's window names index {int(indices[0])} outside the records of its blocks "
        f"{np.asarray(window.blocks).tolist()[:8]}"
    )


class WindowData:
    """One read's records (one array, or Table), and for each of its indices, its row there.

    `ordered`: the records are already in the order of the indices (row i is
    index i's), so a batch is a slice of them rather than a take."""

    __slots__ = ("data", "rows", "bad", "error", "whole", "ordered")

    def __init__(
        self,
        data: Any,
        rows: np.ndarray,
        bad: int,
        error: BaseException | None,
        whole: np.ndarray | None = None,
        ordered: bool = False,
    ) -> None:
        self.data, self.rows, self.whole = data, rows, whole  # whole: the loader's array `data` is a part of
        self.bad, self.error = bad, error  # the records from position `bad` on are not there: raise `error`
        self.ordered = ordered


class _Ordered:
    """A block's Table already put in its fetch's order (the fetch's only block)."""

    __slots__ = ("table",)

    def __init__(self, table: Any) -> None:
        self.table = table


def _in_order(data: Any, rows: np.ndarray, bad: int, error: BaseException | None) -> WindowData:
    """A window's records, if a pyarrow Table, put in the order of its indices by one take.

    pyarrow's take costs a good deal per call: one take of a window's rows and
    a slice per batch cost half of a take per batch (it was a third of the
    processor time of an epoch of Parquet row groups in batches of 256)."""
    if data is None or isinstance(data, np.ndarray):
        return WindowData(data, rows, bad, error)
    return WindowData(take_rows(data, rows[:bad]), np.arange(len(rows), dtype=np.int64), bad, error, None, True)


class Fetch:
    """One read of the plan: a window, or small windows together, whose blocks
    are read one read each into one array, and for each of its indices, the row there.

    The blocks lie in the array in the order the windows first list them,
    each window's new ones in record order, and each block once: a block that
    a later window of the fetch lists again (a mixture's windows list each
    dataset's open block until its last draw) is not read again. A block is
    the records [start, stop) that `bounds` (the sampler's `block_bounds`)
    gives it, never a product of block number and size, so that a mixture can
    number blocks across datasets. A window of one block (the common case,
    and the one where windows are small and many) maps its indices to rows by
    one subtraction; only a window of several blocks searches its indices'
    blocks."""

    def __init__(self, windows: list[Window], bounds: Bounds) -> None:
        if len(windows) > 1 and all(len(w.blocks) == 1 for w in windows):
            self._of_single_blocks(windows, bounds)
        else:
            self._of_windows(windows, bounds)

    def _of_windows(self, windows: list[Window], bounds: Bounds) -> None:
        """The layout, window by window."""
        firsts: list[int] = []
        sizes: list[int] = []
        offsets = [0]
        labels: list[int] = []
        placed: dict[int, int] = {}  # a block's first record -> its first row in the array

        def place(first: int, size: int, label: int) -> int:
            row = placed.get(first)
            if row is None:
                row = placed[first] = offsets[-1]
                firsts.append(first)
                sizes.append(size)
                offsets.append(row + size)
                labels.append(label)
            return row

        total = sum(len(w.indices) for w in windows)
        rows = np.empty(total, dtype=np.int64)
        at = 0
        for window in windows:
            indices = _int64(window.indices)
            count = len(indices)
            starts, stops = (_int64(b) for b in bounds(window.blocks))
            if len(starts) == 1:
                first, size = int(starts[0]), int(stops[0] - starts[0])
                # The block's records begin at row `row`: row of an index = index - first + row.
                mine = rows[at : at + count]
                np.subtract(indices, first, out=mine)
                # One reduction checks both bounds: an index below the block wraps around to a huge one.
                if count and int(mine.view(np.uint64).max()) >= size:
                    raise _outside(window, indices[(indices < first) | (indices >= first + size)])
                row = place(first, size, int(np.asarray(window.blocks)[0]))
                if row:
                    mine += row
            else:
                order = np.argsort(starts, kind="stable")
                starts, lengths = starts[order], (stops - starts)[order]
                names = np.asarray(window.blocks)[order].tolist()
                places = np.array(
                    [place(s, n, name) for s, n, name in zip(starts.tolist(), lengths.tolist(), names, strict=True)],
                    dtype=np.int64,
                )
                shift = starts - places  # index - shift = row, for each block
                block = np.searchsorted(starts, indices, side="right")
                block -= 1
                # An index below the first block has block -1, which takes the last block's end:
                # flagged by its own test. Takes of a few blocks' values, not fancy indexing.
                outside = indices >= (starts + lengths).take(block)
                outside |= block < 0
                if outside.any():
                    raise _outside(window, indices[outside])
                np.subtract(indices, shift.take(block), out=rows[at : at + count])
            at += count
        self.rows, self.offsets = rows, offsets
        self.firsts, self.sizes, self.labels = firsts, sizes, labels
        self.records = offsets[-1]
        self.whole: np.ndarray | None = None  # the loader's array, when the source reads into one
        self.out: np.ndarray | None = None

    def _of_single_blocks(self, windows: list[Window], bounds: Bounds) -> None:
        """The same layout as __init__ gives, for windows of one block each (small blocks:
        many windows to a fetch), computed for all the windows at once: one call of
        `bounds`, and no Python work per window but taking its arrays."""
        names = np.concatenate([np.asarray(w.blocks) for w in windows])
        starts, stops = (_int64(b) for b in bounds(names))
        counts = np.array([len(w.indices) for w in windows], dtype=np.int64)
        indices = np.concatenate([_int64(w.indices) for w in windows]) if len(windows) else np.empty(0, np.int64)
        # Each block once, where a window first lists it (a mixture's windows may list one again).
        _, first_seen, which = np.unique(starts, return_index=True, return_inverse=True)
        order = np.argsort(first_seen, kind="stable")  # the distinct blocks, in the order they first come
        rank = np.empty_like(order)
        rank[order] = np.arange(len(order))
        kept = first_seen[order]
        sizes = stops[kept] - starts[kept]
        offsets = np.zeros(len(kept) + 1, dtype=np.int64)
        np.cumsum(sizes, out=offsets[1:])
        block_of = rank[which]  # each window's block, as a number in the array's order
        first = np.repeat(starts, counts)
        rows = indices - first
        # One reduction checks both bounds: an index below its block wraps around to a huge one.
        outside = rows.view(np.uint64) >= np.repeat(sizes[block_of], counts).view(np.uint64)
        if outside.any():
            at = int(np.flatnonzero(outside)[0])
            w = int(np.searchsorted(np.cumsum(counts), at, side="right"))
            mine = _int64(windows[w].indices)
            raise _outside(windows[w], mine[(mine < starts[w]) | (mine >= stops[w])])
        rows += np.repeat(offsets[:-1][block_of], counts)
        self.rows, self.offsets = rows, offsets.tolist()
        self.firsts, self.sizes = starts[kept].tolist(), sizes.tolist()
        self.labels = names[kept].astype(np.int64).tolist()
        self.records = self.offsets[-1]
        self.whole = None
        self.out = None

    def place(self, whole: np.ndarray) -> None:
        """Read into `whole` (an array of at least `records` records) rather than into the source's own arrays."""
        self.whole, self.out = whole, whole[: self.records]

    def read(self, i: int, source: Any) -> Any:
        """Read block i: into the loader's array, or as the source's own part (returned)."""
        first, size = self.firsts[i], self.sizes[i]
        try:
            if self.out is not None:
                at = self.offsets[i]
                source.read_into(first, self.out[at : at + size])
                return None
            part = source.read(first, size)
            if len(part) != size:
                raise ValueError(f"the source's read({first}, {size}) returned {len(part)} records")
            if len(self.firsts) == 1 and not isinstance(part, np.ndarray):
                # The fetch's only block, a Table: put in order here, on the reader's
                # thread, so that the consumer's thread only slices its batches.
                return _Ordered(take_rows(part, self.rows))
            return part
        except BaseException as error:
            error.add_note(f"while reading block {self.labels[i]} (records [{first}, {first + size}))")
            raise

    def read_group(self, lo: int, hi: int, source: Any, read_blocks: Any) -> list[BaseException | None] | None:
        """Read blocks [lo, hi) into the loader's array in one call (`read_blocks`, many reads in
        flight): None when all were read, else each block's error (None for a block that was).

        When the call fails, each block is read again on its own, so that an error is
        the one block's it concerns and the blocks that can be read are."""
        assert self.out is not None
        rows = np.asarray(self.offsets[lo:hi], dtype=np.int64)
        try:
            read_blocks(
                np.asarray(self.firsts[lo:hi], dtype=np.int64),
                np.asarray(self.sizes[lo:hi], dtype=np.int64),
                self.out,
                rows,
            )
            return None
        except Exception:
            pass
        errors: list[BaseException | None] = []
        for i in range(lo, hi):
            try:
                self.read(i, source)
                errors.append(None)
            except Exception as error:  # Fetch.read names the block in a note
                errors.append(error)
        return errors

    def result(self, outcomes: list[tuple[Any, BaseException | None]]) -> WindowData:
        """The read's records, from each block's (part, error); a failed block's
        records, and (for parts of a source's own type) all after it, are missing."""
        rows = self.rows
        failed = {i: error for i, (_, error) in enumerate(outcomes) if error is not None}
        if not failed:
            if self.out is not None:
                return WindowData(self.out, rows, len(rows), None, self.whole)
            parts = [part for part, _ in outcomes]
            if len(parts) == 1 and isinstance(parts[0], _Ordered):
                return WindowData(parts[0].table, np.arange(len(rows), dtype=np.int64), len(rows), None, None, True)
            return _in_order(joined(parts), rows, len(rows), None)
        if self.out is not None:  # the records of the failed blocks are missing, the others are there
            missing = np.zeros(len(rows), dtype=bool)
            for i in failed:
                missing |= (rows >= self.offsets[i]) & (rows < self.offsets[i + 1])
            bad = int(np.flatnonzero(missing)[0])
            block = int(np.searchsorted(self.offsets, rows[bad], side="right")) - 1
            return WindowData(self.out, rows, bad, failed[block], self.whole)
        # Parts of a source's own type are joined up to the first failed block only.
        lowest = min(failed)
        later = np.flatnonzero(rows >= self.offsets[lowest])
        data = joined([part for part, _ in outcomes[:lowest]]) if lowest else None
        return _in_order(data, rows, int(later[0]), failed[lowest])
