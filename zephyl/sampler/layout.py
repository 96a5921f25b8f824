"""How an epoch's order is cut into the ranks' shares, across changes of world size."""

from __future__ import annotations

from collections.abc import Iterator

__all__ = ["Layout"]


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

    __slots__ = ("consumed", "lengths", "replicas", "sizes")

    def __init__(self, n: int, drop_last: bool, replicas: tuple[int, ...], consumed: tuple[int, ...]) -> None:
        self.replicas, self.consumed = replicas, consumed
        sizes, lengths = [n], []
        for j, ranks in enumerate(replicas):
            length = sizes[j] // ranks if drop_last else -(-sizes[j] // ranks)
            lengths.append(length)
            if j < len(consumed):
                if consumed[j] > length:
                    raise ValueError(f"consumed {consumed[j]} of a share of {length} under {ranks} ranks")
                sizes.append(ranks * (length - consumed[j]))
        self.sizes, self.lengths = tuple(sizes), tuple(lengths)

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
        pending: tuple[int, int] | None = None
        for lo, hi in self._padded(len(self.replicas) - 1, first + start, first + stop):
            if pending is not None and pending[1] == lo:
                pending = (pending[0], hi)
                continue
            if pending is not None:
                yield pending
            pending = (lo, hi)
        if pending is not None:
            yield pending

    def _padded(self, j: int, lo: int, hi: int) -> Iterator[tuple[int, int]]:
        """Positions [lo, hi) of S_j, which repeats R_j."""
        size = self.sizes[j]
        while lo < hi:
            q = lo % size
            take = min(hi - lo, size - q)
            yield from self._remaining(j, q, q + take)
            lo += take

    def _remaining(self, j: int, lo: int, hi: int) -> Iterator[tuple[int, int]]:
        """Positions [lo, hi) of R_j: for j > 0, the old shares' parts from c_{j-1} on, in turn."""
        if j == 0:
            yield lo, hi
            return
        length, consumed = self.lengths[j - 1], self.consumed[j - 1]
        part = length - consumed
        while lo < hi:
            rank, offset = divmod(lo, part)
            take = min(hi - lo, part - offset)
            at = rank * length + consumed + offset
            yield from self._padded(j - 1, at, at + take)
            lo += take
