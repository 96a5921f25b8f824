"""How an epoch's order is cut into the ranks' shares, across changes of world size.

Every cut follows one rule, `share_length`: W ranks take equal contiguous
shares of a sequence of T positions, ceil(T / W) each (the sequence padded by
wrapping around to its start), or floor(T / W) with drop_last. `Layout` is an
epoch cut again at each change of world size after every rank consumed the
same count; `Rest` is what remains of an epoch when the consumers got to
different places (a job's data-loading workers), cut the same way.
"""

from __future__ import annotations

import bisect
import itertools
from collections.abc import Iterator, Sequence
from typing import Any, Final

import numpy as np

__all__ = ["Layout", "Rest", "merged", "share_length"]

# Runs that one step of the walk down the chain of cuts may hold: a stretch
# of a share that would break into more is mapped in shorter stretches.
_RUNS: Final = 1 << 16
# Up to this many runs a step works on plain ints, beyond it on numpy arrays.
_FEW: Final = 16


def share_length(total: int, replicas: int, drop_last: bool) -> int:
    """The share of each of `replicas` ranks in a sequence of `total` positions."""
    return total // replicas if drop_last else -(-total // replicas)


class Layout:
    """How one epoch's order is cut into the ranks' shares: the ordinary split,
    then one more cut for each change of world size within the epoch.

    Cut 0 splits the epoch's order R_0 (n positions). Cut j gives each of
    its W_j ranks L_j positions of the padded sequence S_j, where
    S_j[q] = R_j[q % |R_j|] for q < W_j * L_j, and L_j is ceil(|R_j| / W_j),
    or floor(|R_j| / W_j) with drop_last. If the job stopped under cut j
    after each rank had consumed c_j, R_{j+1} is what remained: the
    concatenation, in rank order, of each share of S_j from c_j on. A
    position of a share maps back through the cuts to a position of the
    epoch's order, so nothing is listed."""

    __slots__ = ("_dtype", "consumed", "lengths", "replicas", "sizes")

    def __init__(self, n: int, drop_last: bool, replicas: tuple[int, ...], consumed: tuple[int, ...]) -> None:
        self.replicas, self.consumed = replicas, consumed
        sizes, lengths = [n], []
        for j, ranks in enumerate(replicas):
            length = share_length(sizes[j], ranks, drop_last)
            lengths.append(length)
            if j < len(consumed):
                if consumed[j] > length:
                    raise ValueError(f"consumed {consumed[j]} of a share of {length} under {ranks} ranks")
                sizes.append(ranks * (length - consumed[j]))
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

    def then(self, consumed: int, replicas: int, drop_last: bool) -> Layout:
        """The layout after each rank consumed `consumed` and the job went on with `replicas` ranks."""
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
            if taken:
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
            if taken:  # else R_j is S_{j-1} itself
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


class Rest:
    """What remains of an epoch, cut into equal shares for `replicas` ranks.

    The rest R is the concatenation of `runs`, each (rank, lo, hi): positions
    [lo, hi) of that rank's share in the saved layout. It is cut by the one
    rule of every cut: rank r of W takes positions [r * L, (r + 1) * L) of S,
    where S[q] = R[q % |R|] and L = `share_length(|R|, W, drop_last)`. A
    position of a new share maps to a run by a binary search of the runs'
    ends, so nothing is listed."""

    __slots__ = ("ends", "length", "runs", "total")

    def __init__(self, runs: Sequence[tuple[int, int, int]], replicas: int, drop_last: bool) -> None:
        self.runs = list(runs)
        self.ends = list(itertools.accumulate(hi - lo for _, lo, hi in self.runs))
        self.total = self.ends[-1] if self.ends else 0
        self.length = share_length(self.total, replicas, drop_last)

    def share(self, rank: int, lo: int, hi: int) -> Iterator[tuple[int, int, int]]:
        """Positions [lo, hi) of `rank`'s new share, as (saved rank, lo, hi) runs in order."""
        at, stop = rank * self.length + lo, rank * self.length + hi
        while at < stop:
            q = at % self.total  # the padding repeats the rest from its start
            i = bisect.bisect_right(self.ends, q)
            old, first, last = self.runs[i]
            begin = self.ends[i] - (last - first)
            take = min(stop - at, self.ends[i] - q)
            yield old, first + q - begin, first + q - begin + take
            at += take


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
