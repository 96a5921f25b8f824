"""`ZEPHYLMixture`: several datasets mixed in exact proportions, each read in its own block order.

The mixture is one endless stream of positions. A periodic schedule
(`zephyl.sampler.schedule`) says which dataset each position draws from, so
that at every prefix of the stream the count of each dataset is within 1 of
its weighted share; the j-th draw from dataset d is position j mod sizes[d]
of dataset d's own `ZEPHYLShuffle` order in that dataset's epoch
j // sizes[d]. Epoch e of the mixture is the stream's positions
[e * L, (e + 1) * L), and ranks, resuming and changes of world size cut those
L positions exactly as `ZEPHYLShuffle` cuts its epoch.
"""

from __future__ import annotations

import functools
import math
import numbers
from collections.abc import Iterator, Sequence
from typing import Any, ClassVar, NotRequired, SupportsIndex, TypedDict, cast

import numpy as np
import numpy.typing as npt

from zephyl._validate import integer, naturals
from zephyl.sampler.backends import Indices
from zephyl.sampler.epoch import Budget, Window
from zephyl.sampler.mixed import Datasets, MixtureEpoch
from zephyl.sampler.ragged import DEFAULT_BLOCK_SIZE, RaggedBlocks, check_starts
from zephyl.sampler.schedule import CELL, Schedule, shares
from zephyl.sampler.share import FILL, U64, WINDOW_SLACK, PositionState, ShareSampler

__all__ = ["ZEPHYLMixture"]


class _Config(TypedDict):
    sizes: list[int]
    weights: list[int | float]
    block_size: NotRequired[int]  # fixed-size blocks
    blocks: NotRequired[list[str]]  # each dataset's blocks of unequal sizes: fingerprints of their starts
    seed: int
    num_samples: int
    num_replicas: int
    drop_last: bool
    window_blocks: int


class _State(_Config, PositionState):
    """What `state_dict()` returns: the configuration, then where the share was left."""


def _sizes(value: object) -> list[int]:
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"sizes must be a sequence of integers, not {type(value).__name__}")
    sizes = [integer(f"sizes[{k}]", size, 1, U64, "2**64") for k, size in enumerate(value)]
    if not sizes:
        raise ValueError("sizes must name at least one dataset")
    if sum(sizes) >= U64:
        raise ValueError(f"the datasets must hold fewer than 2**64 items in all, got {sum(sizes)}")
    return sizes


def _weights(value: object, count: int) -> list[int | float]:
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"weights must be a sequence of numbers, not {type(value).__name__}")
    weights: list[int | float] = []
    for k, weight in enumerate(value):
        name = f"weights[{k}]"
        if isinstance(weight, (bool, np.bool_)) or not isinstance(weight, numbers.Real):
            raise TypeError(f"{name} must be a number, not {type(weight).__name__}")
        number = int(weight) if isinstance(weight, numbers.Integral) else float(weight)
        if not math.isfinite(number) or number <= 0:
            raise ValueError(f"{name} must be a positive finite number, got {weight!r}")
        weights.append(number)
    if len(weights) != count:
        raise ValueError(f"weights must give one weight per dataset ({count}), got {len(weights)}")
    return weights


def _blocks(value: object, sizes: list[int]) -> list[RaggedBlocks]:
    """Each dataset's block starts, checked against its size."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"blocks must be a sequence of block starts per dataset, not {type(value).__name__}")
    if len(value) != len(sizes):
        raise ValueError(f"blocks must give the block starts of each dataset ({len(sizes)}), got {len(value)}")
    out = []
    for k, (starts, size) in enumerate(zip(value, sizes, strict=True)):
        try:
            out.append(RaggedBlocks(size, check_starts(starts, size)))
        except (TypeError, ValueError) as error:
            raise type(error)(f"dataset {k}: {error}") from None
    return out


def _fingerprints(value: object) -> list[str]:
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise TypeError("blocks must be the list of fingerprints of each dataset's block starts (strs)")
    return value


@functools.lru_cache(maxsize=8)
def _schedule(a: tuple[int, ...]) -> Schedule:
    """Schedules are built once per process and shared (they are never changed)."""
    return Schedule(a)


class ZEPHYLMixture(ShareSampler):
    """Datasets mixed in exact proportions, each in its own block-aware shuffled order, in constant memory.

    ZEPHYLMixture(sizes, weights, *, block_size=1024, seed=42, num_samples=None,
                  num_replicas=1, rank=0, drop_last=False, window_blocks=1, blocks=None)

    K datasets of `sizes[k]` items, drawn in proportion to `weights` (positive
    ints or floats). Indices number the datasets' items one after another,
    as a concatenated dataset does: item i of dataset k is `offsets[k] + i`.

    The mixture is one endless stream; epoch e is its positions
    [e * L, (e + 1) * L) with L = `num_samples` (default: sum(sizes)). At every
    prefix of the stream, of length p, dataset k has been drawn floor(p * w_k)
    or ceil(p * w_k) times, w_k its normalised weight (weights that are not
    fractions with a common denominator of at most 2**18 are rounded to such
    fractions first; see `zephyl.sampler.schedule`). Which dataset a position
    draws from, and which of its draws it is, come from the position in O(1),
    through a table of one period of the schedule.

    The j-th draw from dataset k is position j % sizes[k] of dataset k's own
    `ZEPHYLShuffle(sizes[k], block_size, dataset_seeds[k],
    window_blocks=window_blocks)` order in its epoch j // sizes[k]: every
    sizes[k] consecutive draws from a dataset show each of its items once, in
    its blocks; a small dataset with a large weight is repeated, a large one
    with a small weight is drawn from partly, and neither repeats an item
    before it has shown all of them.

    Ranks, padding or trimming (`drop_last`), `state_dict` and
    `load_state_dict` (and a change of world size), iteration, `indices`,
    `batches` and `worker_range` follow `ZEPHYLShuffle`, applied to the
    epoch's L positions. `windows()` and `block_bounds()` let a reader take
    the datasets' blocks whole.

    `blocks=[starts_0, starts_1, ...]` (not with `block_size`) gives each
    dataset blocks of unequal sizes, its own units (such as
    `source.unit_starts` of each source): dataset k is then read in the
    order of `ZEPHYLShuffle(sizes[k], seed=dataset_seeds[k], blocks=starts_k,
    window_blocks=window_blocks)`, the starts checked as that sampler checks
    them. `state_dict()` holds a fingerprint of each dataset's starts in
    place of `block_size`, and `block_size` is the largest block's size.
    """

    # The keys of every configuration; it holds block_size or blocks besides.
    _config_keys: ClassVar[tuple[str, ...]] = (
        "sizes", "weights", "seed", "num_samples", "num_replicas", "drop_last", "window_blocks",
    )  # fmt: skip
    _epoch: MixtureEpoch

    def __init__(
        self,
        sizes: Sequence[int],
        weights: Sequence[int | float],
        *,
        block_size: int = DEFAULT_BLOCK_SIZE,
        seed: int = 42,
        num_samples: int | None = None,
        num_replicas: int = 1,
        rank: int = 0,
        drop_last: bool = False,
        window_blocks: int = 1,
        blocks: Sequence[Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]] | None = None,
    ) -> None:
        self._sizes = _sizes(sizes)
        self._weights = _weights(weights, len(self._sizes))
        self._ragged: list[RaggedBlocks] | None = None
        if blocks is None:
            self._b = integer("block_size", block_size, 1, U64, "2**64")
        elif block_size is not DEFAULT_BLOCK_SIZE:
            raise ValueError("pass either block_size or blocks (each dataset's block starts), not both")
        else:
            self._ragged = _blocks(blocks, self._sizes)
            self._b = max(r.largest for r in self._ragged)
        self._seed = integer("seed", seed, 0, U64, "2**64")
        total = sum(self._sizes)
        self._length = total if num_samples is None else integer("num_samples", num_samples, 0, U64, "2**64")
        self._share(num_replicas, rank, drop_last)
        self._window_blocks = integer("window_blocks", window_blocks, 1)
        self._datasets = Datasets(self._backend, self._sizes, self._b, self._seed, self._window_blocks, self._ragged)
        self._schedule = _schedule(shares(tuple(self._weights)))
        self._begin(self._length)

    def _new_epoch(self, epoch: int) -> MixtureEpoch:
        return MixtureEpoch(self._datasets, self._schedule, self._length, epoch)

    # -- configuration -------------------------------------------------------------------------

    @property
    def sizes(self) -> tuple[int, ...]:
        """The number of items of each dataset, in the order of their indices."""
        return tuple(self._sizes)

    @property
    def weights(self) -> tuple[int | float, ...]:
        """The weights as given (each dataset's share of the stream is its weight over their sum)."""
        return tuple(self._weights)

    @property
    def offsets(self) -> tuple[int, ...]:
        """Where each dataset's items start in the numbering of indices, and their total last."""
        return tuple(self._datasets.offsets)

    @property
    def shares(self) -> tuple[int, ...]:
        """The integer shares that each period of the stream holds, one per dataset (the period is their sum)."""
        return self._schedule.shares

    @property
    def dataset_seeds(self) -> tuple[int, ...]:
        """The seed of each dataset's own order: SplitMix64.hash(SplitMix64.hash(seed, 0x6461746173657473), k)."""
        return tuple(self._datasets.seeds)

    @property
    def dataset_size(self) -> int:
        """The number of items of all datasets together (the concatenation that indices number)."""
        return self._datasets.offsets[-1]

    @property
    def num_samples(self) -> int:
        """L: the number of stream positions in each epoch (before it is cut into ranks' shares)."""
        return self._length

    @property
    def blocks(self) -> tuple[Indices, ...] | None:
        """Each dataset's starts of blocks of unequal sizes (read-only uint64), or None for blocks of `block_size`."""
        return tuple(r.starts for r in self._ragged) if self._ragged is not None else None

    def __repr__(self) -> str:
        size = f"block_size={self._b}" if self._ragged is None else "blocks=<" + ", ".join(
            f"{r.count}" for r in self._ragged) + " starts>"  # fmt: skip
        return (
            f"{type(self).__name__}({self._sizes}, {self._weights}, {size}, seed={self._seed}, "
            f"num_samples={self._length}, num_replicas={self._replicas}, rank={self._rank}, "
            f"drop_last={self._drop_last}, window_blocks={self._window_blocks})"
        )

    def dataset_of(self, indices: Indices) -> npt.NDArray[np.intp]:
        """The dataset (0 .. K - 1) that each of `indices` belongs to."""
        total = self._datasets.offsets[-1]
        indices = naturals("indices", indices, total, "index", f"the mixture's {total} items")
        return np.searchsorted(np.array(self._datasets.offsets[1:], dtype=np.uint64), indices, side="right")

    # -- resuming ------------------------------------------------------------------------------

    def state_dict(self, consumed: int | None = None) -> _State:
        """The configuration, the epoch and `yielded`: how many indices this rank's
        iteration has handed out in this epoch; after a change of world size in
        this epoch, also `resharded`, the earlier world sizes each with the count
        its ranks had consumed (or, after a job whose data-loading workers
        stopped at different places, the [rank, lo, hi] spans that remained). Its size grows with K and the changes of world
        size only.

        Pass `consumed`, the number of this epoch's samples the training loop
        has actually used, to resume from there rather than from what a
        loader has drawn ahead."""
        return cast(_State, self._state_dict(consumed))

    def _config(self) -> _Config:
        if self._ragged is None:
            size: dict[str, Any] = {"block_size": self._b}
        else:
            size = {"blocks": [r.fingerprint for r in self._ragged]}
        config = {
            "sizes": list(self._sizes),
            "weights": list(self._weights),
            **size,
            "seed": self._seed,
            "num_samples": self._length,
            "num_replicas": self._replicas,
            "drop_last": self._drop_last,
            "window_blocks": self._window_blocks,
        }
        return cast(_Config, config)

    def _parse(self, key: str, value: object) -> object:
        if key == "sizes":
            return _sizes(value)
        if key == "weights":
            return _weights(value, len(value) if isinstance(value, (list, tuple)) else 0)
        if key == "blocks":
            return _fingerprints(value)
        return super()._parse(key, value)

    def _pickled(self) -> dict[str, object]:
        extras = super()._pickled()
        if self._ragged is not None:
            extras["starts"] = [r.starts for r in self._ragged]
        return extras

    @classmethod
    def _from_state(cls, state: dict[str, Any]) -> ZEPHYLMixture:
        return cls(
            state["sizes"],
            state["weights"],
            block_size=state.get("block_size", DEFAULT_BLOCK_SIZE),
            seed=state["seed"],
            num_samples=state["num_samples"],
            num_replicas=state["num_replicas"],
            rank=state["rank"],
            drop_last=state["drop_last"],
            window_blocks=state["window_blocks"],
            blocks=state.get("starts"),
        )

    # -- arrays: ranges, reading by block ------------------------------------------------------

    def indices(self, start: int | None = None, stop: int | None = None) -> Indices:
        """Positions [start, stop) of this rank's share in the current epoch, as one array
        (without `start`, from `resume_position()`)."""
        start, stop = self._range(start, stop)
        out = np.empty(stop - start, dtype=np.uint64)
        budget = Budget(CELL, 4 * CELL + WINDOW_SLACK, FILL)
        at = 0
        for lo, hi in self._layout.runs(self._rank, start, stop):
            self._epoch.fill(out[at : at + hi - lo], lo, budget)
            at += hi - lo
        return out

    def windows(self, start: int | None = None, stop: int | None = None) -> Iterator[Window]:
        """Follow this rank's share (positions [start, stop)) in windows whose blocks a reader holds.

        Each dataset's draws come from one mixing window of its own order at a
        time (one block with `window_blocks=1`): a visit. A new `Window` begins
        wherever some dataset's draws begin a new visit; its `blocks` list the
        visits open during it (from the visit's first draw to its last), oldest
        first, numbered across the datasets (dataset k's block i is
        `block_offsets[k] + i`), and its `indices` are the positions' items in
        order. So each visit is listed by consecutive windows only, at most one
        visit per dataset is listed at a time, and a reader that keeps the
        blocks that the next window lists again reads each block once (except
        where the share's padding or an elastic resume reaches a visit twice):
        about K visits held, plus those read ahead. Without `start`, from
        `resume_position()`."""
        start, stop = self._range(start, stop)
        return self._windows(start, stop)

    def _windows(self, start: int, stop: int) -> Iterator[Window]:
        epoch, layout, offsets = self._epoch, self._layout, self._datasets.block_offsets
        for lo, hi in layout.runs(self._rank, start, stop):
            yield from epoch.windows(lo, hi, offsets)

    @property
    def block_offsets(self) -> tuple[int, ...]:
        """Where each dataset's blocks start in the numbering of `Window.blocks`, and their total last."""
        return tuple(self._datasets.block_offsets)

    def block_bounds(self, blocks: Indices) -> tuple[Indices, Indices]:
        """The records [starts[i], stops[i]) of each of `blocks` (as `Window.blocks` names them),
        in the numbering of the datasets' concatenation: dataset k's block i holds its
        records i * block_size up to (i + 1) * block_size, fewer for its last block
        (with blocks of unequal sizes, its own records), never records of another dataset."""
        total = self._datasets.block_offsets[-1]
        blocks = naturals("blocks", blocks, total, "block", f"the mixture's {total} blocks")
        firsts = np.array(self._datasets.block_offsets, dtype=np.uint64)
        offsets = np.array(self._datasets.offsets, dtype=np.uint64)
        k = np.searchsorted(firsts[1:], blocks, side="right")
        if self._ragged is not None:
            starts, stops = np.empty_like(blocks), np.empty_like(blocks)
            for d in np.unique(k).tolist():
                mine = k == d
                a, z = self._ragged[d].bounds(blocks[mine] - firsts[d])
                starts[mine], stops[mine] = a + offsets[d], z + offsets[d]
            return starts, stops
        starts = offsets[k] + (blocks - firsts[k]) * np.uint64(self._b)
        # The stop as start + min(b, end - start): start + b itself wraps when it reaches 2**64.
        return starts, starts + np.minimum(np.uint64(self._b), offsets[k + 1] - starts)
