"""One epoch's order: positions, block slots, and mixing windows.

Epoch e's order is the block order of the epoch seed SplitMix64.hash(e, seed):
slot s reads one whole block, and with `window_blocks=k` the positions of
every k consecutive slots (a window) are permuted once more, by a keyed
bijection of the window's offsets, so that a reader holding k blocks yields
items from all of them in every stretch.

Blocks are `block_size` records each (the last one fewer), or of unequal
sizes given by their starts (`zephyl.sampler.ragged`); only the location of
slots differs between the two.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Final, NamedTuple

import numpy as np

from zephyl import _pure
from zephyl.sampler.backends import Backend, BlockOrder, Indices
from zephyl.sampler.ragged import RaggedBlocks

__all__ = ["Budget", "Epoch", "Window"]

# Separates the keys of mixing windows from every key the block order derives
# from the same epoch seed ("window" in ASCII).
WINDOW_DOMAIN: Final = 0x77696E646F77


class Window(NamedTuple):
    """One stretch of a rank's share that lies inside one mixing window.

    `blocks` are the blocks to read for it, in the order of their slots;
    `indices` are the dataset indices to yield, in order (both uint64)."""

    blocks: Indices
    indices: Indices


class Budget(NamedTuple):
    """How much of an order one computation may hold: arrays of at most `chunk`
    positions; a window of at most `limit` items is computed whole (about twelve
    times faster than position by position), a larger one `fine` positions at a
    time, so that memory follows what is asked, never the window's size."""

    chunk: int
    limit: int
    fine: int


class Epoch:
    """One epoch's order as positions, slots and windows, derived once per epoch.

    Slot s covers positions [slot_start(s), slot_start(s + 1)); window w covers
    the slots [w*k, w*k + k) and its positions are permuted by a keyed
    bijection whose key depends only on the epoch seed and w."""

    def __init__(
        self, backend: Backend, n: int, b: int, seed: int, epoch: int, k: int, blocks: RaggedBlocks | None = None
    ) -> None:
        self.backend, self.n, self.b, self.k = backend, n, b, k
        self.seed = backend.hash(epoch, seed)
        self.window_key = backend.hash(self.seed, WINDOW_DOMAIN)
        # Blocks of unequal sizes (`blocks`) locate slots through their own
        # table of slot starts; fixed ones by arithmetic, below.
        self.ragged = blocks.epoch(backend, self.seed) if blocks is not None else None
        if self.ragged is not None:
            self.num_blocks, self.order = self.ragged.num_blocks, self.ragged.order
            return
        self.num_blocks = -(-n // b)
        self.order = backend.order(self.seed, n, b) if n else BlockOrder(lambda s: 0, 0, lambda p: 0, lambda i: 0)
        self.last_size = n - (self.num_blocks - 1) * b if n else 0

    def slot_start(self, slot: int) -> int:
        if self.ragged is not None:
            return self.ragged.slot_start(slot)
        return _pure.slot_start(slot, self.b, self.order.last_slot, self.last_size)

    def slot_of(self, position: int) -> int:
        if self.ragged is not None:
            return self.ragged.slot_of(position)
        return _pure.slot_of(position, self.b, self.order.last_slot, self.last_size)

    def stretch(self, start: int, count: int) -> Indices:
        """Positions [start, start + count) of the epoch's block order (before any window's mixing)."""
        if self.ragged is not None:
            return self.ragged.indices(start, count)
        return self.backend.indices(self.seed, self.n, self.b, start, count)

    def block_of(self, indices: Indices) -> Indices:
        """The block that each of `indices` belongs to."""
        if self.ragged is not None:
            return self.ragged.blocks_of(indices)
        return indices // np.uint64(self.b)

    def slot_of_block(self, block: int) -> int:
        if self.ragged is not None:
            return self.ragged.slot_of_block(block)
        return self.slot_of(self.order.inverse(block * self.b))

    def window_slots(self, w: int) -> range:
        return range(w * self.k, min(w * self.k + self.k, self.num_blocks))

    def window_span(self, w: int) -> tuple[int, int]:
        """The positions [first, stop) of window w."""
        slots = self.window_slots(w)
        return self.slot_start(slots.start), self.slot_start(slots.stop)

    def windows(self, lo: int, hi: int) -> Iterator[tuple[int, int, int]]:
        """(window, first, stop) for the parts of positions [lo, hi) in each window."""
        w = self.slot_of(lo) // self.k if lo < hi else 0
        while lo < hi:
            stop = min(hi, self.window_span(w)[1])
            yield w, lo, stop
            lo, w = stop, w + 1

    def one_window(self, lo: int, hi: int) -> bool:
        """Whether positions [lo, hi) (not empty) lie in one window."""
        return self.k == 1 or self.slot_of(lo) // self.k == self.slot_of(hi - 1) // self.k

    def window_indices(self, w: int, lo: int, hi: int, budget: Budget) -> Iterator[Indices]:
        """Positions [lo, hi) of window w, in arrays of at most `budget.chunk`.

        The order inside a window is a keyed bijection of the window's
        offsets, computed for the offsets asked only. The items at those
        offsets come from the whole window's order, computed once, when the
        window has at most `budget.limit` positions, and otherwise one
        position at a time, `budget.fine` at a time."""
        chunk, limit, fine = budget
        indices = self.backend.indices
        if self.k == 1:
            for a in range(lo, hi, chunk):
                yield self.stretch(a, min(chunk, hi - a))
            return
        first, end = self.window_span(w)
        size = end - first
        whole = self.stretch(first, size) if size <= limit else None
        chunk = chunk if whole is not None else min(chunk, fine)
        # The order of one block of `size` items is a keyed bijection of [0, size).
        window_seed = self.backend.hash(self.window_key, w)
        for a in range(lo, hi, chunk):
            count = min(chunk, hi - a)
            offsets = indices(window_seed, size, size, a - first, count)
            if whole is not None:
                # A take with signed positions: indexing by a uint64 array costs three times as much.
                yield whole.take(offsets.astype(np.int64, copy=False))
            else:
                offsets += np.uint64(first)
                yield np.fromiter(map(self.order.permute, offsets.tolist()), dtype=np.uint64, count=count)

    def chunks(self, lo: int, hi: int, budget: Budget) -> Iterator[Indices]:
        """Positions [lo, hi) of the epoch's order, in arrays of at most `budget.chunk`."""
        if self.k == 1:  # no windows to respect: cut anywhere
            yield from self.window_indices(0, lo, hi, budget)
            return
        for w, first, stop in self.windows(lo, hi):
            yield from self.window_indices(w, first, stop, budget)

    def blocks_of(self, w: int, indices: Indices) -> Indices:
        """The blocks that the items `indices` of window w come from, in the order of their slots."""
        slots = self.window_slots(w)
        count = slots.stop - slots.start  # len() of a range stops at 2**63
        if count == 1:
            return np.array([self.order.block_at(slots.start)], dtype=np.uint64)
        if count <= len(indices):
            blocks = np.array([self.order.block_at(s) for s in slots], dtype=np.uint64)
            # a share boundary may leave out some of the window's blocks
            return blocks[np.isin(blocks, self.block_of(indices))]
        # Fewer items than the window has blocks: find the slots of their own blocks.
        mine = np.unique(self.block_of(indices)).tolist()
        slot = {block: self.slot_of_block(block) for block in mine}
        return np.array(sorted(mine, key=slot.__getitem__), dtype=np.uint64)
