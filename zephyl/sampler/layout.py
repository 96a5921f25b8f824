"""How an epoch's order is cut into the ranks' shares, across changes of world size.

Every cut follows one rule, `share_length`: W ranks take equal contiguous
shares of a sequence of T positions, ceil(T / W) each (the sequence padded by
wrapping around to its start), or floor(T / W) with drop_last. `Layout` is an
epoch cut again at each change of world size: after every rank consumed the
same count (a sampler's elastic resume), or after the consumers got to
different places (a job's data-loading workers), what remained being listed
as `Spans` of the shares.
"""

from __future__ import annotations

import bisect
import itertools
from collections.abc import Iterator, Sequence
from typing import Any, Final

import numpy as np

__all__ = ["Layout", "Spans", "merged", "share_length"]

# Runs that one step of the walk down the chain of cuts may hold: a stretch
# of a share that would break into more is mapped in shorter stretches.
_RUNS: Final = 1 << 16
# Up to this many runs a step works on plain ints, beyond it on numpy arrays.
_FEW: Final = 16


def share_length(total: int, replicas: int, drop_last: bool) -> int:
    """The share of each of `replicas` ranks in a sequence of `total` positions."""
    return total // replicas if drop_last else -(-total // replicas)


class Spans:
    """What remained of a cut's shares when its consumers stopped at different
    places: (rank, lo, hi) spans, positions [lo, hi) of that rank's share, in the
    order they are taken up again (empty spans are left out)."""

    __slots__ = ("_arrays", "ends", "his", "los", "ranks", "total")

    def __init__(self, spans: Sequence[tuple[int, int, int]]) -> None:
        kept = [(rank, lo, hi) for rank, lo, hi in spans if hi > lo]
        self.ranks = [rank for rank, _, _ in kept]
        self.los = [lo for _, lo, _ in kept]
        self.his = [hi for _, _, hi in kept]
        self.ends = list(itertools.accumulate(hi - lo for _, lo, hi in kept))
        self.total = self.ends[-1] if self.ends else 0
        self._arrays: dict[type, tuple[Any, Any, Any, Any]] = {}

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Spans) and self.lists() == other.lists()

    def __hash__(self) -> int:
        return hash(tuple(map(tuple, self.lists())))

    def __repr__(self) -> str:
        return f"Spans({self.lists()})"

    def lists(self) -> list[list[int]]:
        """The spans as [rank, lo, hi] lists, as a state saves them."""
        return [[r, lo, hi] for r, lo, hi in zip(self.ranks, self.los, self.his, strict=True)]

    def check(self, ranks: int, length: int) -> None:
        """ValueError unless every span lies in one of `ranks` shares of `length`."""
        for r, lo, hi in zip(self.ranks, self.los, self.his, strict=True):
            if r >= ranks or hi > length:
                raise ValueError(f"the span [{r}, {lo}, {hi}] is not within a share of {length} under {ranks} ranks")

    def arrays(self, dtype: type) -> tuple[Any, Any, Any, Any]:
        """(starts, ends, ranks, los) as numpy arrays of `dtype`, made once."""
        if dtype not in self._arrays:
            ends: Any = np.asarray(self.ends, dtype=dtype)
            sizes: Any = np.asarray([hi - lo for lo, hi in zip(self.los, self.his, strict=True)], dtype=dtype)
            self._arrays[dtype] = (
                ends - sizes,
                ends,
                np.asarray(self.ranks, dtype=dtype),
                np.asarray(self.los, dtype=dtype),
            )
        return self._arrays[dtype]


class Layout:
    """How one epoch's order is cut into the ranks' shares: the ordinary split,
    then one more cut for each change of world size within the epoch.

    Cut 0 splits the epoch's order R_0 (n positions). Cut j gives each of
    its W_j ranks L_j positions of the padded sequence S_j, where
    S_j[q] = R_j[q % |R_j|] for q < W_j * L_j, and L_j is ceil(|R_j| / W_j),
    or floor(|R_j| / W_j) with drop_last. If the job stopped under cut j
    after each rank had consumed c_j, R_{j+1} is what remained: the
    concatenation, in rank order, of each share of S_j from c_j on; if its
    consumers stopped at different places, R_{j+1} is the concatenation of
    the `Spans` c_j lists. A position of a share maps back through the cuts
    to a position of the epoch's order, so nothing is listed."""

    __slots__ = ("_dtype", "consumed", "lengths", "replicas", "sizes")

    def __init__(self, n: int, drop_last: bool, replicas: tuple[int, ...], consumed: tuple[int | Spans, ...]) -> None:
        self.replicas, self.consumed = replicas, consumed
        sizes, lengths = [n], []
        for j, ranks in enumerate(replicas):
            length = share_length(sizes[j], ranks, drop_last)
            lengths.append(length)
            if j < len(consumed):
                taken = consumed[j]
                if isinstance(taken, Spans):
                    taken.check(ranks, length)
                    sizes.append(taken.total)
                    continue
                if taken > length:
                    raise ValueError(f"consumed {taken} of a share of {length} under {ranks} ranks")
                sizes.append(ranks * (length - taken))
        self.sizes, self.lengths = tuple(sizes), tuple(lengths)
        # The walk's numbers stay below the largest padded sequence plus a
        # size: int64 holds them but for datasets near 2**63 and beyond.
        top = max(
            (ranks * length + size for ranks, length, size in zip(replicas, lengths, sizes, strict=False)), default=0
        )
        self._dtype: type = np.int64 if top < 1 << 62 else object

    @property
    def length(self) -> int:
        """The length of a share under the last cut."""
        return self.lengths[-1]

    def then(self, consumed: int | Spans, replicas: int, drop_last: bool) -> Layout:
        """The layout after each rank consumed `consumed` (or what remained was `consumed`'s
        spans) and the job went on with `replicas` ranks."""
        return Layout(self.sizes[0], drop_last, (*self.replicas, replicas), (*self.consumed, consumed))

    def runs(self, rank: int, start: int, stop: int) -> Iterator[tuple[int, int]]:
        """Positions [start, stop) of `rank`'s share as ranges of the epoch's order, in order."""
        first = rank * self.length
        lo, hi = first + start, first + stop
        pending: tuple[int, int] | None = None
        span = hi - lo
        while lo < hi:
            take = min(span, hi - lo)
            mapped = self._map(lo, take)
            if mapped is None:  # too many runs at once: a shorter stretch
                span = max(1, take // 2)
                continue
            for a, n in zip(*mapped, strict=True):
                if pending is not None and pending[1] == a:
                    pending = (pending[0], a + n)
                    continue
                if pending is not None:
                    yield pending
                pending = (a, a + n)
            lo, span = lo + take, 2 * take
        if pending is not None:
            yield pending

    def _map(self, lo: int, count: int) -> tuple[list[int], list[int]] | None:
        """Positions [lo, lo + count) of the last cut's S as (starts, lengths) of
        runs of the epoch's order, in order, or None if some step would hold
        more than _RUNS runs.

        A walk down the chain of cuts, one step per cut, all runs at once:
        the runs of S_j are cut where S_j wraps around R_j, and (for j > 0)
        the runs of R_j where one old rank's remaining part ends, then moved
        to their places in S_{j-1}. The time is the number of cuts times the
        runs; runs go through numpy arrays once there are many of them, so
        that a share that thousands of changes have broken into thousands of
        runs costs little more per cut than one run."""
        sizes, lengths, consumed = self.sizes, self.lengths, self.consumed
        # The usual case first: one run that no step cuts, in plain arithmetic.
        j, p = len(sizes) - 1, lo
        while True:
            q = p % sizes[j]
            if q + count > sizes[j]:
                break
            if j == 0:
                return [q], [count]
            full, taken = lengths[j - 1], consumed[j - 1]
            if isinstance(taken, Spans):
                i = bisect.bisect_right(taken.ends, q)
                offset = q - taken.ends[i] + taken.his[i] - taken.los[i]
                if q + count > taken.ends[i]:
                    break
                q = taken.ranks[i] * full + taken.los[i] + offset
            elif taken:
                rank, offset = divmod(q, full - taken)
                if offset + count > full - taken:
                    break
                q = rank * full + taken + offset
            j, p = j - 1, q
        # From cut j on (the run at position p of S_j), every run at once.
        pos: Any = [p]
        length: Any = [count]
        for j in range(j, -1, -1):
            _, pos, length = self._cut(pos, length, sizes[j])
            if pos is None:
                return None
            if j == 0:
                break
            full, taken = lengths[j - 1], consumed[j - 1]
            if isinstance(taken, Spans):
                which, offsets, length = self._cut_spans(pos, length, taken)
                if which is None:
                    return None
                if isinstance(which, list):
                    pos = [taken.ranks[i] * full + taken.los[i] + o for i, o in zip(which, offsets, strict=True)]
                else:
                    _, _, span_ranks, span_los = taken.arrays(self._dtype)
                    pos = span_ranks[which] * full + span_los[which] + offsets
            elif taken:  # else R_j is S_{j-1} itself
                ranks, offsets, length = self._cut(pos, length, full - taken)
                if ranks is None:
                    return None
                if isinstance(ranks, list):
                    pos = [r * full + taken + o for r, o in zip(ranks, offsets, strict=True)]
                else:
                    pos = ranks * full + taken + offsets
        return (pos, length) if isinstance(pos, list) else (pos.tolist(), length.tolist())

    def _cut(self, pos: Any, length: Any, size: int) -> tuple[Any, Any, Any]:
        """The runs (pos, length) cut at the multiples of `size`: for each part,
        its multiple's number, its offset from the multiple, and its length; or
        (None, None, None) if there would be more than _RUNS of them."""
        if len(pos) <= _FEW:  # a few runs: plain ints beat numpy's per-call cost
            if isinstance(pos, np.ndarray):
                pos, length = pos.tolist(), length.tolist()
            if len(pos) == 1:  # the usual case, one run that is not cut
                block, offset = divmod(pos[0], size)
                if offset + length[0] <= size:
                    return [block], [offset], length
            parts = sum((p + n - 1) // size - p // size + 1 for p, n in zip(pos, length, strict=True))
            if parts > _RUNS:
                return None, None, None
            blocks, offsets, lengths = [], [], []
            for p, n in zip(pos, length, strict=True):
                block, offset = divmod(p, size)
                while n:
                    take = min(n, size - offset)
                    blocks.append(block)
                    offsets.append(offset)
                    lengths.append(take)
                    block, offset, n = block + 1, 0, n - take
            return blocks, offsets, lengths
        pos, length = np.asarray(pos, dtype=self._dtype), np.asarray(length, dtype=self._dtype)
        first = pos // size
        parts = (pos + length - 1) // size - first + 1
        total = int(parts.sum())
        if total > _RUNS:
            return None, None, None
        if total == len(pos):  # nothing to cut
            return first, pos - first * size, length
        which = np.repeat(np.arange(len(pos)), parts.astype(np.int64))
        # the number of each part within its run
        nth = np.arange(total) - np.repeat(np.cumsum(parts) - parts, parts.astype(np.int64))
        block = first[which] + nth.astype(self._dtype)
        base = block * size
        begin = np.maximum(pos[which], base)
        end = np.minimum(pos[which] + length[which], base + size)
        return block, begin - base, end - begin

    def _cut_spans(self, pos: Any, length: Any, spans: Spans) -> tuple[Any, Any, Any]:
        """The runs (pos, length) of R cut where the spans end: for each part, its
        span's number, its offset in the span, and its length; or (None, None,
        None) if there would be more than _RUNS of them."""
        ends = spans.ends
        if len(pos) <= _FEW:
            if isinstance(pos, np.ndarray):
                pos, length = pos.tolist(), length.tolist()
            firsts = [bisect.bisect_right(ends, p) for p in pos]
            parts = sum(
                bisect.bisect_right(ends, p + n - 1) - f + 1 for p, n, f in zip(pos, length, firsts, strict=True)
            )
            if parts > _RUNS:
                return None, None, None
            which, offsets, lengths = [], [], []
            for p, n, i in zip(pos, length, firsts, strict=True):
                while n:
                    take = min(n, ends[i] - p)
                    which.append(i)
                    offsets.append(p - ends[i] + spans.his[i] - spans.los[i])
                    lengths.append(take)
                    p, n, i = p + take, n - take, i + 1
            return which, offsets, lengths
        starts, stops, _, _ = spans.arrays(self._dtype)
        pos, length = np.asarray(pos, dtype=self._dtype), np.asarray(length, dtype=self._dtype)
        first = np.searchsorted(stops, pos, side="right")
        parts = np.searchsorted(stops, pos + length - 1, side="right") - first + 1
        total = int(parts.sum())
        if total > _RUNS:
            return None, None, None
        part = np.repeat(np.arange(len(pos)), parts)
        # the number of each part within its run
        nth = np.arange(total) - np.repeat(np.cumsum(parts) - parts, parts)
        span = first[part] + nth
        begin = np.maximum(pos[part], starts[span])
        end = np.minimum(pos[part] + length[part], stops[span])
        return span, begin - starts[span], end - begin


def merged(runs: Iterator[tuple[int, int, int]]) -> list[list[int]]:
    """(rank, lo, hi) runs, the empty ones left out and each joined to the one before
    where it goes on from it, as [rank, lo, hi] lists."""
    out: list[list[int]] = []
    for rank, lo, hi in runs:
        if hi == lo:
            continue
        if out and out[-1][0] == rank and out[-1][2] == lo:
            out[-1][2] = hi
        else:
            out.append([rank, lo, hi])
    return out
