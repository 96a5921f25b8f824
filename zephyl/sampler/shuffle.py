"""`ZEPHYLShuffle`: a resumable, distributed, block-aware sampler for training loops.

The sampler follows the protocol of torch's samplers by duck typing
(`__iter__`, `__len__`, `set_epoch`, `state_dict`, `load_state_dict`);
nothing here imports torch.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator, Sequence
from typing import Any, ClassVar, NotRequired, SupportsIndex, TypedDict, cast

import numpy as np
import numpy.typing as npt

from zephyl._validate import integer, naturals
from zephyl.sampler.backends import Indices
from zephyl.sampler.epoch import Budget, Epoch, Window
from zephyl.sampler.iteration import filled
from zephyl.sampler.layout import Layout
from zephyl.sampler.ragged import DEFAULT_BLOCK_SIZE, RaggedBlocks, check_starts
from zephyl.sampler.share import CHUNK, FILL, ITER_WINDOW, U64, WINDOW_SLACK, PositionState, ShareSampler

__all__ = ["ZEPHYLShuffle"]
# Kept importable from here, where they were defined first.
__all__ += ["CHUNK", "FILL", "ITER_WINDOW", "WINDOW_SLACK"]


class _Config(TypedDict):
    dataset_size: int
    block_size: NotRequired[int]  # fixed-size blocks
    blocks: NotRequired[str]  # blocks of unequal sizes: a fingerprint of their starts
    seed: int
    num_replicas: int
    drop_last: bool
    window_blocks: int


class _State(_Config, PositionState):
    """What `state_dict()` returns: the configuration, then where the share was left."""


class ZEPHYLShuffle(ShareSampler):
    """A new block-aware shuffled order of `range(dataset_size)` every epoch, in constant memory.

    ZEPHYLShuffle(dataset_size, block_size=1024, seed=42, *, num_replicas=1, rank=0,
                  drop_last=False, window_blocks=1, blocks=None)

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

    Blocks of unequal sizes: `blocks=starts` (not with `block_size`) makes
    block j the records [starts[j], starts[j + 1]), the last one up to
    `dataset_size`, such as the row groups or files of a source
    (`source.unit_starts`). The starts must begin at 0, increase strictly
    and lie below `dataset_size` (none for an empty dataset); the sampler
    keeps them as a read-only uint64 array (`blocks`). Each epoch reads
    every block as one run, the blocks in a keyed order and each block's
    records in a keyed order of their own, and everything above works as
    with fixed blocks; the starts 0, b, 2b, ... give exactly the order of
    `block_size=b`. `block_size` is then the largest block's size, and
    `state_dict()` holds a fingerprint of the starts in their place (a
    state is refused by a sampler of other starts). The sampler holds the
    starts (8 bytes per block) and each epoch a table of 24 bytes per block.
    """

    # The keys of every configuration; it holds block_size or blocks besides.
    _config_keys: ClassVar[tuple[str, ...]] = ("dataset_size", "seed", "num_replicas", "drop_last", "window_blocks")
    _epoch: Epoch

    def __init__(
        self,
        dataset_size: int,
        block_size: int = DEFAULT_BLOCK_SIZE,
        seed: int = 42,
        *,
        num_replicas: int = 1,
        rank: int = 0,
        drop_last: bool = False,
        window_blocks: int = 1,
        blocks: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]] | None = None,
    ) -> None:
        self._n = integer("dataset_size", dataset_size, 0, U64, "2**64")
        self._ragged: RaggedBlocks | None = None
        if blocks is None:
            self._b = integer("block_size", block_size, 1, U64, "2**64")
        elif block_size is not DEFAULT_BLOCK_SIZE:
            raise ValueError("pass either block_size or blocks (the starts of blocks of unequal sizes), not both")
        else:
            self._ragged = RaggedBlocks(self._n, check_starts(blocks, self._n))
            self._b = max(self._ragged.largest, 1)
        self._seed = integer("seed", seed, 0, U64, "2**64")
        self._share(num_replicas, rank, drop_last)
        self._window_blocks = integer("window_blocks", window_blocks, 1)
        self._begin(self._n)

    def _new_epoch(self, epoch: int) -> Epoch:
        return Epoch(self._backend, self._n, self._b, self._seed, epoch, self._window_blocks, self._ragged)

    # -- configuration -------------------------------------------------------------------------

    @property
    def dataset_size(self) -> int:
        """The number of items ordered: every epoch is an order of `range(dataset_size)`."""
        return self._n

    @property
    def blocks(self) -> Indices | None:
        """The starts of blocks of unequal sizes (read-only uint64), or None for blocks of `block_size`."""
        return self._ragged.starts if self._ragged is not None else None

    def __repr__(self) -> str:
        size = f"block_size={self._b}" if self._ragged is None else f"blocks=<{self._ragged.count} starts>"
        return (
            f"{type(self).__name__}({self._n}, {size}, seed={self._seed}, "
            f"num_replicas={self._replicas}, rank={self._rank}, drop_last={self._drop_last}, "
            f"window_blocks={self._window_blocks})"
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
        size = {"block_size": self._b} if self._ragged is None else {"blocks": self._ragged.fingerprint}
        return cast(
            _Config,
            {
                "dataset_size": self._n,
                **size,
                "seed": self._seed,
                "num_replicas": self._replicas,
                "drop_last": self._drop_last,
                "window_blocks": self._window_blocks,
            },
        )

    def _parse(self, key: str, value: object) -> object:
        if key == "blocks":
            if not isinstance(value, str):
                raise TypeError(
                    f"blocks must be the fingerprint of the block starts (a str), not {type(value).__name__}"
                )
            return value
        return super()._parse(key, value)

    def _pickled(self) -> dict[str, object]:
        extras = super()._pickled()
        if self._ragged is not None:
            extras["starts"] = self._ragged.starts
        return extras

    @classmethod
    def _from_state(cls, state: dict[str, Any]) -> ZEPHYLShuffle:
        return cls(
            state["dataset_size"],
            state.get("block_size", DEFAULT_BLOCK_SIZE),
            state["seed"],
            num_replicas=state["num_replicas"],
            rank=state["rank"],
            drop_last=state["drop_last"],
            window_blocks=state["window_blocks"],
            blocks=state.get("starts"),
        )

    # -- arrays: batches, ranges, reading by block ---------------------------------------------

    def indices(self, start: int | None = None, stop: int | None = None) -> Indices:
        """Positions [start, stop) of this rank's share in the current epoch, as one array
        (without `start`, from `resume_position()`)."""
        start, stop = self._range(start, stop)
        total = stop - start
        runs = list(itertools.islice(self._layout.runs(self._rank, start, stop), 2))
        # One chunk when the range is one stretch of one window; else filled chunk by chunk.
        chunk = max(total, 1) if len(runs) == 1 and self._epoch.one_window(*runs[0]) else FILL
        return filled(self._chunks(start, stop, Budget(chunk, 4 * total + WINDOW_SLACK, FILL)), total)

    def windows(self, start: int | None = None, stop: int | None = None) -> Iterator[Window]:
        """Follow this rank's share (positions [start, stop)) one mixing window at a time.

        Each `Window` names the blocks to read, then the dataset indices to
        yield from them, in order. With `window_blocks=1` a window is one
        block. Every block is read once per epoch by a rank, except that the
        wrap-around padding of the last ranks may read a block again, and
        that after an elastic resume a window that the rest of the epoch
        reaches in two stretches is read for each. Without `start`, from
        `resume_position()`."""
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
        records, fewer for the dataset's last block; with blocks of unequal
        sizes, the block's own records."""
        count = self._ragged.count if self._ragged is not None else -(-self._n // self._b)
        blocks = naturals("blocks", blocks, count, "block", f"the dataset's {count} blocks")
        if self._ragged is not None:
            return self._ragged.bounds(blocks)
        starts = blocks * np.uint64(self._b)
        # The stop as start + min(b, n - start): start + b itself wraps when it reaches 2**64.
        return starts, starts + np.minimum(np.uint64(self._b), np.uint64(self._n) - starts)
