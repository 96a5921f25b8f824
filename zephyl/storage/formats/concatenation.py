"""Sources read as one: their records numbered in order across them, a read that
spans two being one read of each piece (what `BlockLoader` makes of a list of
sources).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Sequence
from typing import Any

import numpy as np

from zephyl.storage.formats.arrays import check_range
from zephyl.storage.formats.source import Abilities, ArraySource, abilities_of, is_source, joined, spans, unit_starts_of

__all__ = ["ArrayConcatenation", "Concatenation", "concatenation"]


class Concatenation:
    """Sources read as one: their records numbered in order, a read that spans
    two being one read of each piece."""

    def __init__(self, sources: Sequence[Any]) -> None:
        self.sources = list(sources)
        self._starts = np.cumsum([0] + [len(s) for s in self.sources], dtype=np.int64)
        self._n = int(self._starts[-1])
        self._abilities = [abilities_of(s) for s in self.sources]

    def __len__(self) -> int:
        return self._n

    @property
    def abilities(self) -> Abilities:
        """The most reads in flight any of them wants, remote if any is."""
        return Abilities(
            concurrency=max(a.concurrency for a in self._abilities), remote=any(a.remote for a in self._abilities)
        )

    @property
    def unit_starts(self) -> np.ndarray:
        """Each source's units, numbered as the concatenation's records."""
        parts = [
            unit_starts_of(s) + np.uint64(int(first)) for s, first in zip(self.sources, self._starts, strict=False)
        ]
        return np.unique(np.concatenate(parts)) if parts else np.zeros(0, dtype=np.uint64)

    def read(self, start: int, count: int) -> Any:
        start, count = check_range(self._n, start, count)
        if count == 0:
            return self.sources[0].read(0, 0)
        return joined([self.sources[i].read(first, take) for i, first, take, _ in spans(self._starts, start, count)])

    def __repr__(self) -> str:
        return f"[{', '.join(map(repr, self.sources))}]"


class ArrayConcatenation(Concatenation):
    """Sources of the same dtype and record shape that read into the loader's arrays, read as one."""

    def __init__(self, sources: Sequence[Any], arrays: Sequence[ArraySource]) -> None:
        super().__init__(sources)
        self.arrays = list(arrays)
        self.dtype, self.record_shape = self.arrays[0].dtype, tuple(self.arrays[0].record_shape)

    @property
    def abilities(self) -> Abilities:
        """As for any concatenation, reading into the loader's arrays; past the page cache if all do."""
        hints = any(a.will_need is not None for a in self._abilities)
        return dataclasses.replace(
            super().abilities,
            direct=all(a.direct for a in self._abilities),
            arrays=self,
            will_need=self.will_need if hints else None,
        )

    def empty(self, count: int) -> np.ndarray:
        return self.arrays[0].empty(count)

    def read_into(self, start: int, out: np.ndarray) -> None:
        start, count = check_range(self._n, start, len(out))
        for i, first, take, at in spans(self._starts, start, count):
            self.arrays[i].read_into(first, out[at : at + take])

    def will_need(self, start: int, count: int) -> None:
        for i, first, take, _ in spans(self._starts, start, count):
            hint = self._abilities[i].will_need
            if hint is not None:
                hint(first, take)


def concatenation(sources: Sequence[Any]) -> Any:
    if not sources:
        raise ValueError("an empty list of sources")
    for i, source in enumerate(sources):
        if not is_source(source):
            raise TypeError(f"source {i} must have __len__ and read(start, count), not {type(source).__name__}")
    if len(sources) == 1:
        return sources[0]
    arrays = [abilities_of(s).arrays for s in sources]
    if all(a is not None for a in arrays):
        readers = [a for a in arrays if a is not None]
        first = readers[0]
        for i, source in enumerate(readers[1:], 1):
            for what, mine, theirs in (
                ("dtype", source.dtype, first.dtype),
                ("record_shape", tuple(source.record_shape), tuple(first.record_shape)),
            ):
                if mine != theirs:
                    raise ValueError(
                        f"source {i} ({sources[i]!r}) has {what} {mine}, source 0 has {theirs}: "
                        "sources read as one must agree"
                    )
        return ArrayConcatenation(sources, readers)
    return Concatenation(sources)
