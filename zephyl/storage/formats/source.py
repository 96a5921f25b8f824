"""The source contract: what a BlockLoader reads, and the optional abilities that let it read faster.

A source is any object with `__len__` (its number of records) and
`read(start, count)` (records [start, start + count) as a numpy array or a
pyarrow Table of `count` rows; IndexError for a range beyond the records).
`read` is called from the loader's threads, several at a time, so it must be
safe to call concurrently. It may also give

- `unit_starts`: the first record of each of its natural units (files,
  record batches), a sorted uint64 array starting at 0 (empty when the source
  is); a source without it is one unit;
- `abilities`: an `Abilities` value saying how it is best read.

`abilities_of(source)` and `unit_starts_of(source)` are the one place that
looks at these optional attributes; the loader and its pipeline ask only them.
"""

from __future__ import annotations

import bisect
import dataclasses
from collections.abc import Callable, Sequence
from typing import Any, Protocol, runtime_checkable

import numpy as np

__all__ = ["Abilities", "ArraySource", "Source", "abilities_of", "is_source", "joined", "spans", "unit_starts_of"]


@runtime_checkable
class Source(Protocol):
    """What a BlockLoader reads: `len(source)` records, `read(start, count)` of them,
    and the first record of each of its natural units (`unit_starts`).

    Only `__len__` and `read` are required of a source given to a loader; the
    loader takes a missing `unit_starts` as one unit and a missing `abilities`
    as `Abilities()`."""

    def __len__(self) -> int: ...

    def read(self, start: int, count: int) -> Any:
        """Records [start, start + count), as one array or table."""
        ...

    @property
    def unit_starts(self) -> np.ndarray:
        """The first record of each natural unit (file, record batch): sorted uint64, starting at 0."""
        ...


@runtime_checkable
class ArraySource(Protocol):
    """A source of fixed-size records that reads straight into arrays the loader owns
    (one array per read of several blocks, filled again rather than allocated)."""

    @property
    def dtype(self) -> np.dtype[Any]:
        """The dtype of a record's elements."""
        ...

    @property
    def record_shape(self) -> tuple[int, ...]:
        """The shape of one record."""
        ...

    def empty(self, count: int) -> np.ndarray:
        """An uninitialised array for `count` records, for `read_into`."""
        ...

    def read_into(self, start: int, out: np.ndarray) -> None:
        """Fill `out` (from `empty(len(out))`) with records [start, start + len(out))."""
        ...


@dataclasses.dataclass(frozen=True)
class Abilities:
    """How a source is best read; every field has the default of a plain source.

    - `concurrency`: the reads a loader keeps in flight for it by default;
    - `remote`: its reads wait on a network (the loader then reads further ahead);
    - `direct`: its reads go past the page cache (hints of reads to come are then of no use);
    - `arrays`: the source itself, as an `ArraySource`, when it reads into the loader's arrays;
    - `will_need(start, count)`: a hint that records [start, start + count) will be read soon;
    - `read_blocks(firsts, sizes, out, rows)`: many blocks in one call, for a source that reads
      into the loader's arrays: records [firsts[i], firsts[i] + sizes[i]) into rows
      [rows[i], rows[i] + sizes[i]) of `out` (an array from `arrays.empty`), for every i
      (int64 arrays), with many reads in flight. The loader reads a unit of many small
      blocks this way rather than with one call per block."""

    concurrency: int = 2
    remote: bool = False
    direct: bool = False
    arrays: ArraySource | None = None
    will_need: Callable[[int, int], None] | None = None
    read_blocks: Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray], None] | None = None

    def __post_init__(self) -> None:
        if type(self.concurrency) is not int or self.concurrency < 1:
            raise ValueError(f"Abilities.concurrency must be an int of at least 1, got {self.concurrency!r}")
        if self.will_need is not None and not callable(self.will_need):
            raise TypeError(f"Abilities.will_need must be callable or None, not {type(self.will_need).__name__}")
        if self.read_blocks is not None and not callable(self.read_blocks):
            raise TypeError(f"Abilities.read_blocks must be callable or None, not {type(self.read_blocks).__name__}")
        if self.read_blocks is not None and self.arrays is None:
            raise ValueError("Abilities.read_blocks reads into the loader's arrays: it needs `arrays` too")


_PLAIN = Abilities()


def is_source(value: object) -> bool:
    """Whether `value` has what every source needs: `__len__` and a callable `read`."""
    return callable(getattr(value, "read", None)) and hasattr(value, "__len__")


def abilities_of(source: object) -> Abilities:
    """The source's `abilities`, or `Abilities()` for a source that gives none."""
    abilities = getattr(source, "abilities", None)
    if abilities is None:
        return _PLAIN
    if not isinstance(abilities, Abilities):
        raise TypeError(
            f"{type(source).__name__}.abilities must be a zephyl.storage.Abilities, not {type(abilities).__name__}"
        )
    return abilities


def unit_starts_of(source: Any) -> np.ndarray:
    """The source's `unit_starts` (checked), or one unit `[0]` (none for an empty source) if it gives none."""
    n = len(source)
    starts = getattr(source, "unit_starts", None)
    if starts is None:
        return np.zeros(1 if n else 0, dtype=np.uint64)
    starts = np.asarray(starts)
    if starts.ndim != 1 or (starts.size and starts.dtype.kind not in "ui"):
        raise TypeError(f"{type(source).__name__}.unit_starts must be a 1-d array of integers, not {starts!r}")
    if starts.size and starts.dtype.kind == "i" and int(starts.min()) < 0:
        raise ValueError(f"{type(source).__name__}.unit_starts has a negative start {int(starts.min())}")
    starts = starts.astype(np.uint64, copy=False)
    good = (starts.size == 0 and n == 0) or (
        starts.size and int(starts[0]) == 0 and int(starts[-1]) < n and bool(np.all(starts[1:] > starts[:-1]))
    )
    if not good:
        raise ValueError(
            f"{type(source).__name__}.unit_starts must rise strictly from 0 and stay below its {n} records, "
            f"got {starts[:8].tolist()}{' ...' if starts.size > 8 else ''}"
        )
    return starts


def spans(starts: np.ndarray | Sequence[int], start: int, count: int) -> list[tuple[int, int, int, int]]:
    """Records [start, start + count) of parts laid end to end, part p holding
    records [starts[p], starts[p + 1]) (`starts` ends with the total): one
    (part, its first record, records, where they go in the output) per part
    the range touches, parts of no records skipped. Called once per block read,
    so the usual case (the range inside one part) costs one search."""
    if count <= 0:
        return []
    if len(starts) == 2:  # one part
        return [(0, start - int(starts[0]), count, 0)]
    p = bisect.bisect_right(starts, start) - 1
    end = start + count
    stop = int(starts[p + 1])
    if end <= stop:
        return [(p, start - int(starts[p]), count, 0)]
    bounds = [int(b) for b in starts]
    out: list[tuple[int, int, int, int]] = []
    at = start
    while at < end:
        while bounds[p + 1] <= at:  # skips parts of no records
            p += 1
        take = min(end, bounds[p + 1]) - at
        out.append((p, at - bounds[p], take, at - start))
        at += take
    return out


def joined(parts: Sequence[Any]) -> Any:
    """Parts of a source's own type (numpy arrays or pyarrow Tables) as one."""
    if len(parts) == 1:
        return parts[0]
    if parts and not isinstance(parts[0], np.ndarray):  # pyarrow Tables: a source gives one or the other
        import pyarrow as pa

        return pa.concat_tables(parts)
    first = parts[0]
    for part in parts[1:]:
        if part.dtype != first.dtype or part.shape[1:] != first.shape[1:]:
            # np.concatenate would convert one to the other: a record would change.
            raise ValueError(
                f"the source returned blocks of {first.dtype} records of shape {first.shape[1:]} and of "
                f"{part.dtype} records of shape {part.shape[1:]}: the records of one source must agree"
            )
    return np.concatenate(parts)
