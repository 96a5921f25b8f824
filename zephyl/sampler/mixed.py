"""One epoch of a `ZEPHYLMixture`: its datasets' own orders (`Datasets`), drawn
from in the order a periodic schedule gives (`MixtureEpoch`).

Draw j of dataset d is position j % sizes[d] of dataset d's own
`ZEPHYLShuffle` order in that dataset's epoch j // sizes[d]; epoch e of the
mixture is the stream's positions [e * L, (e + 1) * L). (`d` numbers the
datasets here; `window_blocks` is the mixing window's size in blocks.)
"""

from __future__ import annotations

import heapq
import itertools
from collections.abc import Callable, Iterator
from typing import Final

import numpy as np

from zephyl.sampler.backends import FORCED, Backend, Indices
from zephyl.sampler.epoch import Budget, Epoch, Window
from zephyl.sampler.iteration import filled
from zephyl.sampler.ragged import RaggedBlocks
from zephyl.sampler.schedule import CELL, Schedule
from zephyl.sampler.share import FILL, U64, WINDOW_SLACK

__all__ = ["DATASET_DOMAIN", "FILL_MIXTURE", "Datasets", "MixtureEpoch"]

# Separates the seeds of the mixture's datasets from every other key derived
# from the same seed ("datasets" in ASCII).
DATASET_DOMAIN: Final = 0x6461746173657473
# Positions computed at a time for batches smaller than this.
SMALL: Final = 1 << 10


def _fill_function() -> Callable[..., None] | None:
    """The native fill of a stretch of the stream (`zephyl._kernels.fill_mixture`), if built."""
    try:
        from zephyl._kernels import fill_mixture
    except ImportError:
        # As for the orders: "native" asked for makes a missing compiled part an error.
        if FORCED == "native":
            raise
        return None
    return fill_mixture


# Used by mixtures on the native backend without windows or blocks of unequal
# sizes: their datasets' draws are one batch call each, which the native fill
# makes in place. The others interleave the datasets' pieces in Python.
FILL_MIXTURE: Final = _fill_function()


class Datasets:
    """The datasets' own orders: draw j of dataset d is position j % size of its epoch j // size."""

    def __init__(
        self,
        backend: Backend,
        sizes: list[int],
        b: int,
        seed: int,
        window_blocks: int,
        ragged: list[RaggedBlocks] | None,
    ) -> None:
        self.backend, self.sizes, self.b, self.window_blocks = backend, sizes, b, window_blocks
        self.ragged = ragged
        self.offsets = [0, *itertools.accumulate(sizes)]
        counts = [-(-n // b) for n in sizes] if ragged is None else [blocks.count for blocks in ragged]
        self.block_offsets = [0, *itertools.accumulate(counts)]
        root = backend.hash(seed, DATASET_DOMAIN)
        self.seeds = [backend.hash(root, d) for d in range(len(sizes))]
        self.offsets64 = [np.uint64(offset) for offset in self.offsets]
        self._epochs: list[tuple[int, Epoch] | None] = [None] * len(sizes)
        self._seeds: list[tuple[int, int]] = [(-1, 0)] * len(sizes)
        self.native = FILL_MIXTURE if backend.name == "native" and window_blocks == 1 and ragged is None else None
        self.tables = (
            np.array(sizes, np.uint64),
            np.array(self.offsets[:-1], np.uint64),
            np.array(self.seeds, np.uint64),
        )

    def epoch(self, d: int, number: int) -> Epoch:
        """Epoch `number` of dataset d's order (its seed takes the number modulo 2**64)."""
        held = self._epochs[d]
        if held is not None and held[0] == number:
            return held[1]
        blocks = self.ragged[d] if self.ragged is not None else None
        epoch = Epoch(self.backend, self.sizes[d], self.b, self.seeds[d], number % U64, self.window_blocks, blocks)
        self._epochs[d] = (number, epoch)
        return epoch

    def epoch_seed(self, d: int, number: int) -> int:
        """The seed of epoch `number` of dataset d's order (what `epoch(d, number).seed` is)."""
        held = self._seeds[d]
        if held[0] != number:
            held = self._seeds[d] = (number, self.backend.hash(number % U64, self.seeds[d]))
        return held[1]

    def fill(self, d: int, j: int, out: Indices, budget: Budget) -> None:
        """Dataset d's draws j, j + 1, ... as indices of the concatenation, into `out`."""
        size, offset, count = self.sizes[d], self.offsets64[d], len(out)
        number, r = divmod(j, size)
        at = 0
        while at < count:  # one part per epoch of the dataset's order
            take = min(count - at, size - r)
            if self.window_blocks == 1:  # no windows: one batch call (what Epoch.chunks makes)
                if self.ragged is None:
                    piece = self.backend.indices(self.epoch_seed(d, number), size, self.b, r, take)
                else:  # the epoch's table of slots, kept while the dataset's epoch lasts
                    piece = self.epoch(d, number).stretch(r, take)
                np.add(piece, offset, out=out[at : at + take])
                at += take
            else:
                for piece in self.epoch(d, number).chunks(r, r + take, Budget(take, budget.limit, budget.fine)):
                    np.add(piece, offset, out=out[at : at + len(piece)])
                    at += len(piece)
            number, r = number + 1, 0

    def window_draws(self, d: int, j: int, stop: int) -> tuple[int, list[int]]:
        """The draws [j, end) of dataset d that lie in the same mixing window of its
        order as draw j (end at most `stop`), as end and the blocks they come from."""
        size = self.sizes[d]
        number, r = divmod(j, size)
        epoch = self.epoch(d, number)
        w = epoch.slot_of(r) // self.window_blocks
        first, end = epoch.window_span(w)
        last = min(end, stop - number * size)
        slots = epoch.window_slots(w)
        if r == first and last == end:
            blocks = [epoch.order.block_at(s) for s in slots]
        elif slots.stop - slots.start == 1:
            blocks = [epoch.order.block_at(slots.start)]
        else:  # part of a window: the blocks of the draws in it
            count = last - r
            parts = epoch.window_indices(w, r, last, Budget(count, 4 * count + WINDOW_SLACK, FILL))
            blocks = epoch.blocks_of(w, filled(parts, count)).tolist()
        base = self.block_offsets[d]
        return number * size + last, [base + block for block in blocks]


class MixtureEpoch:
    """Epoch e of the mixture: the stream's positions [e * L, (e + 1) * L)."""

    def __init__(self, datasets: Datasets, schedule: Schedule, length: int, epoch: int) -> None:
        self.datasets, self.schedule = datasets, schedule
        self.base = epoch * length

    def chunks(self, lo: int, hi: int, budget: Budget) -> Iterator[Indices]:
        # Small batches are computed a little ahead, not a whole chunk ahead.
        step = min(budget.chunk, max(budget.fine, SMALL))
        for a in range(lo, hi, step):
            out = np.empty(min(step, hi - a), dtype=np.uint64)
            self.fill(out, a, budget)
            yield out

    def fill(self, out: Indices, lo: int, budget: Budget) -> None:
        """Positions [lo, lo + len(out)) of the epoch, into `out`.

        The stream is filled one cell of the schedule's tile at a time: each
        dataset's draws in the cell are consecutive, so they come from one
        batch call of its own order, written side by side into a buffer, and
        one take through the cell's gather table puts them in stream order.
        The native fill does the same in cells that stay in the cache."""
        schedule, datasets = self.schedule, self.datasets
        a, tile, repeats = schedule.shares, schedule.tile, schedule.repeats
        position, n, at = self.base + lo, len(out), 0
        draws = schedule.tile_draws
        if datasets.native is not None and draws is not None and position + n < U64:  # its bounds
            tables = schedule.tile_positions, schedule.tile_groups, draws
            datasets.native(out, position, *tables, *datasets.tables, datasets.b)
            return
        if len(a) == 1:
            datasets.fill(0, position, out, budget)
            return
        slots, gather = schedule.slots, schedule.gather
        whole: Indices | None = None  # the buffer of a whole cell, allocated once
        while at < n:
            q, u = divmod(position + at, tile)
            cs = u // CELL * CELL
            ce = min(cs + CELL, tile)
            e = min(ce, u + n - at)
            if u == cs and e == ce:
                if whole is None:
                    whole = np.empty(min(CELL, tile), dtype=np.uint64)
                buffer, order = whole, gather[u:e]
                firsts, counts, starts = schedule.cells[cs // CELL]
            else:  # part of a cell: its draws packed in a buffer of their own
                before, low, high, after = schedule.counts([cs, u, e, ce])
                buffer = whole[: e - u] if whole is not None else np.empty(e - u, dtype=np.uint64)
                packed = np.cumsum(high - low) - (high - low)
                # each dataset's place in a whole cell, and in this part
                shift = np.cumsum(after - before) - (after - before) + low - before - packed
                order = np.take(shift, slots[u:e])
                np.subtract(gather[u:e], order, out=order)
                firsts, counts, starts = low.tolist(), (high - low).tolist(), packed.tolist()
            base = q * repeats
            for d, (first, count, to) in enumerate(zip(firsts, counts, starts, strict=True)):
                if count:
                    datasets.fill(d, base * a[d] + first, buffer[to : to + count], budget)
            np.take(buffer, order, out=out[at : at + e - u], mode="clip")
            at += e - u

    def windows(self, lo: int, hi: int, block_offsets: list[int]) -> Iterator[Window]:
        """The mixing windows of positions [lo, hi) of the epoch (see `ZEPHYLMixture.windows`)."""
        schedule, datasets = self.schedule, self.datasets
        start, stop = self.base + lo, self.base + hi
        # Each dataset's next visit (its draws in one mixing window of its own
        # order): (stream position of its first draw, dataset, its first draw).
        pending: list[tuple[int, int, int]] = []
        ends = []
        for d in range(len(schedule.shares)):
            first, last = schedule.count(d, start), schedule.count(d, stop)
            ends.append(last)
            if last > first:
                pending.append((schedule.position(d, first), d, first))
        heapq.heapify(pending)
        # Visits whose blocks are listed: (opened at, dataset, last draw's position, blocks).
        active: list[tuple[int, int, int, list[int]]] = []
        cut = start
        while cut < stop:
            while pending and pending[0][0] == cut:
                opened, d, j = heapq.heappop(pending)
                end, blocks = datasets.window_draws(d, j, ends[d])
                active.append((opened, d, schedule.position(d, end - 1), blocks))
                if end < ends[d]:
                    heapq.heappush(pending, (schedule.position(d, end), d, end))
            following = min(pending[0][0], stop) if pending else stop
            listed = [block for visit in active for block in visit[3]]
            indices = np.empty(following - cut, dtype=np.uint64)
            self.fill(indices, cut - self.base, Budget(CELL, 4 * CELL + WINDOW_SLACK, FILL))
            yield Window(np.array(listed, dtype=np.uint64), indices)
            # A visit stays listed until the window of its last draw.
            active = [visit for visit in active if visit[2] >= following]
            cut = following
