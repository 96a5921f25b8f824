"""`ZEPHYLShuffle`: a resumable, distributed, block-aware sampler for training loops.

The sampler follows the protocol of torch's samplers by duck typing
(`__iter__`, `__len__`, `set_epoch`, `state_dict`, `load_state_dict`);
nothing here imports torch.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator
from typing import Any, ClassVar, TypedDict, cast

import numpy as np

from zephyl._validate import integer, naturals
from zephyl.sampler.backends import Indices
from zephyl.sampler.epoch import Budget, Epoch, Window
from zephyl.sampler.iteration import filled
from zephyl.sampler.layout import Layout
from zephyl.sampler.share import CHUNK, FILL, ITER_WINDOW, U64, WINDOW_SLACK, PositionState, ShareSampler

__all__ = ["ZEPHYLShuffle"]
# Kept importable from here, where they were defined first.
__all__ += ["CHUNK", "FILL", "ITER_WINDOW", "WINDOW_SLACK"]


class _Config(TypedDict):
    dataset_size: int
    block_size: int
    seed: int
    num_replicas: int
    drop_last: bool
    window_blocks: int


class _State(_Config, PositionState):
    """What `state_dict()` returns: the configuration, then where the share was left."""


class ZEPHYLShuffle(ShareSampler):
    """A new block-aware shuffled order of `range(dataset_size)` every epoch, in constant memory.

    ZEPHYLShuffle(dataset_size, block_size=1024, seed=42, *, num_replicas=1, rank=0,
                  drop_last=False, window_blocks=1)

    With the defaults, epoch e is exactly the order of `_zephyl_native.Sampler`
    after `set_epoch(e)`: the dataset is read one block of `block_size`
    consecutive items at a time, in a shuffled block order, and each block's
    items are shuffled.

    Ranks, as torch's DistributedSampler: rank r takes the r-th of
    `num_replicas` contiguous, equal shares of the epoch's order. Without
    `drop_last` every share has ceil(N / num_replicas) items and the order is
    padded by wrapping around to its start; with it, floor(N / num_replicas)
    and the tail is dropped. Contiguous shares mean a rank reads its own
    blocks; only the blocks (or windows) at the share boundaries, and those
    the padding wraps onto, are read by two ranks.

    Mixing windows: with `window_blocks=k`, the order is cut into windows of
    k consecutive block slots and the positions inside each window are
    permuted, so a loader that holds k blocks yields items from k blocks in
    every stretch. Each window holds exactly the items of its k slots.

    Iterating yields Python ints; `batches`, `indices` and `windows` give
    numpy uint64 arrays. `state_dict` and `load_state_dict` save and restore
    the epoch and the position reached; copies and pickles keep both. A
    state saved under another `num_replicas` resumes elastically: what the
    old ranks had left is cut into equal shares for the new ones.
    """

    _config_keys: ClassVar[tuple[str, ...]] = tuple(_Config.__annotations__)
    _epoch: Epoch

    def __init__(
        self,
        dataset_size: int,
        block_size: int = 1024,
        seed: int = 42,
        *,
        num_replicas: int = 1,
        rank: int = 0,
        drop_last: bool = False,
        window_blocks: int = 1,
    ) -> None:
        self._n = integer("dataset_size", dataset_size, 0, U64, "2**64")
        self._b = integer("block_size", block_size, 1, U64, "2**64")
        self._seed = integer("seed", seed, 0, U64, "2**64")
        self._share(num_replicas, rank, drop_last)
        self._k = integer("window_blocks", window_blocks, 1)
        self._begin(self._n)

    def _new_epoch(self, epoch: int) -> Epoch:
        return Epoch(self._backend, self._n, self._b, self._seed, epoch, self._k)

    # -- configuration -------------------------------------------------------------------------

    @property
    def dataset_size(self) -> int:
        """The number of items ordered: every epoch is an order of `range(dataset_size)`."""
        return self._n

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({self._n}, block_size={self._b}, seed={self._seed}, "
            f"num_replicas={self._replicas}, rank={self._rank}, drop_last={self._drop_last}, "
            f"window_blocks={self._k})"
        )

    # -- resuming ------------------------------------------------------------------------------

    def state_dict(self, consumed: int | None = None) -> _State:
        """The configuration, the epoch and `yielded`: how many indices this rank's
        iteration has handed out in this epoch; after a change of world size in
        this epoch, also `resharded`, the earlier world sizes each with the count
        its ranks had consumed (or, after a job whose data-loading workers
        stopped at different places, the [rank, lo, hi] spans that remained).

        A data loader draws indices ahead of the training step (its workers
        prefetch), so pass `consumed`, the number of this epoch's samples the
        training loop has actually used, to resume from there instead."""
        return cast(_State, self._state_dict(consumed))

    def _config(self) -> _Config:
        return {
            "dataset_size": self._n,
            "block_size": self._b,
            "seed": self._seed,
            "num_replicas": self._replicas,
            "drop_last": self._drop_last,
            "window_blocks": self._k,
        }

    @classmethod
    def _from_state(cls, state: dict[str, Any]) -> ZEPHYLShuffle:
        return cls(
            state["dataset_size"],
            state["block_size"],
            state["seed"],
            num_replicas=state["num_replicas"],
            rank=state["rank"],
            drop_last=state["drop_last"],
            window_blocks=state["window_blocks"],
        )

    # -- arrays: batches, ranges, reading by block ---------------------------------------------

    def indices(self, start: int = 0, stop: int | None = None) -> Indices:
        """Positions [start, stop) of this rank's share in the current epoch, as one array."""
        start, stop = self._range(start, stop)
        total = stop - start
        runs = list(itertools.islice(self._layout.runs(self._rank, start, stop), 2))
        # One chunk when the range is one stretch of one window; else filled chunk by chunk.
        chunk = max(total, 1) if len(runs) == 1 and self._epoch.one_window(*runs[0]) else FILL
        return filled(self._chunks(start, stop, Budget(chunk, 4 * total + WINDOW_SLACK, FILL)), total)

    def windows(self, start: int = 0, stop: int | None = None) -> Iterator[Window]:
        """Follow this rank's share (positions [start, stop)) one mixing window at a time.

        Each `Window` names the blocks to read, then the dataset indices to
        yield from them, in order. With `window_blocks=1` a window is one
        block. Every block is read once per epoch by a rank, except that the
        wrap-around padding of the last ranks may read a block again, and
        that after an elastic resume a window that the rest of the epoch
        reaches in two stretches is read for each."""
        start, stop = self._range(start, stop)
        return self._windows(self._epoch, self._layout, start, stop)

    def _windows(self, epoch: Epoch, layout: Layout, start: int, stop: int) -> Iterator[Window]:
        for lo, hi in layout.runs(self._rank, start, stop):
            for w, first, end in epoch.windows(lo, hi):
                count = end - first
                parts = epoch.window_indices(w, first, end, Budget(count, 4 * count + WINDOW_SLACK, FILL))
                indices = filled(parts, count)
                yield Window(epoch.blocks_of(w, indices), indices)

    def block_bounds(self, blocks: Indices) -> tuple[Indices, Indices]:
        """The records [starts[i], stops[i]) of each of `blocks` (as `Window.blocks` names them).

        A reader of the sampler's windows reads block `blocks[i]` as the
        records from `starts[i]` up to `stops[i]`: `block_size` consecutive
        records, fewer for the dataset's last block."""
        count = -(-self._n // self._b)
        blocks = naturals("blocks", blocks, count, "block", f"the dataset's {count} blocks")
        starts = blocks * np.uint64(self._b)
        # The stop as start + min(b, n - start): start + b itself wraps when it reaches 2**64.
        return starts, starts + np.minimum(np.uint64(self._b), np.uint64(self._n) - starts)
