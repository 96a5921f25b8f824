"""`ZEPHYLShuffle`: a resumable, distributed, block-aware sampler for training loops.

The sampler follows the protocol of torch's samplers by duck typing
(`__iter__`, `__len__`, `set_epoch`, `state_dict`, `load_state_dict`);
nothing here imports torch.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator, Mapping
from typing import ClassVar, Final, NotRequired, TypedDict, cast

import numpy as np

from zephyl._validate import flag, integer
from zephyl.sampler.backends import DEFAULT, Backend, Indices
from zephyl.sampler.epoch import Budget, Epoch, Window
from zephyl.sampler.iteration import ITERATION, Progress, filled, share_pieces
from zephyl.sampler.layout import Layout

__all__ = ["ZEPHYLShuffle"]

U64: Final = 1 << 64
# Positions handed to Python at a time while iterating: large enough that the
# per-chunk calls vanish, small enough that the chunk's list stays in cache.
CHUNK: Final = 1 << 14


class _Config(TypedDict):
    dataset_size: int
    block_size: int
    seed: int
    num_replicas: int
    drop_last: bool
    window_blocks: int


class _State(_Config):
    """What `state_dict()` returns: ints and bools, and after a change of world
    size within the epoch a list of [num_replicas, consumed] pairs."""

    epoch: int
    yielded: int
    resharded: NotRequired[list[list[int]]]


def _changes(value: object) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """The world sizes and consumed counts of a state's "resharded" list."""
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not {type(value).__name__}")
    replicas, consumed = [], []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not holding {item!r}")
        replicas.append(integer("resharded num_replicas", item[0], 1))
        consumed.append(integer("resharded consumed", item[1], 0))
    return tuple(replicas), tuple(consumed)


_CONFIG_KEYS: Final = ("dataset_size", "block_size", "seed", "num_replicas", "drop_last", "window_blocks")
_STATE_KEYS: Final = (*_CONFIG_KEYS, "epoch", "yielded")
_OPTIONAL_KEYS: Final = ("resharded",)
# len() must fit a signed 64-bit integer.
_LEN_LIMIT: Final = 1 << 63
# Window items computed at once beyond four times what a call returns: a whole
# window up to this size costs a constant, and computing it at once is about
# twelve times faster than position by position.
WINDOW_SLACK: Final = 1 << 16
# Window items that an iteration may hold at once (8 MiB).
ITER_WINDOW: Final = 1 << 20
# Positions computed at a time when filling an array that needs several pieces.
FILL: Final = 1 << 16


class ZEPHYLShuffle:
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

    _backend: ClassVar[Backend] = DEFAULT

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
        self._replicas = integer("num_replicas", num_replicas, 1)
        self._rank = integer("rank", rank, 0, self._replicas, f"num_replicas ({self._replicas})")
        self._drop_last = flag("drop_last", drop_last)
        self._k = integer("window_blocks", window_blocks, 1)
        self._epoch = Epoch(self._backend, self._n, self._b, self._seed, 0, self._k)
        self._epoch_number = 0
        self._layout = self._ordinary()
        self._resume = 0  # where the next iteration starts, until one hands out an item
        # The latest consumer of the share since the last reset and where it
        # started: state_dict() reports its position.
        self._tracked: tuple[Progress, int] | None = None

    def _ordinary(self) -> Layout:
        return Layout(self._n, self._drop_last, (self._replicas,), ())

    @property
    def _len(self) -> int:
        return self._layout.length

    # -- configuration -------------------------------------------------------------------------

    @property
    def dataset_size(self) -> int:
        return self._n

    @property
    def block_size(self) -> int:
        return self._b

    @property
    def seed(self) -> int:
        return self._seed

    @property
    def num_replicas(self) -> int:
        return self._replicas

    @property
    def rank(self) -> int:
        return self._rank

    @property
    def drop_last(self) -> bool:
        return self._drop_last

    @property
    def window_blocks(self) -> int:
        return self._k

    @property
    def epoch(self) -> int:
        """The current epoch (0 until `set_epoch` or `load_state_dict` changes it)."""
        return self._epoch_number

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({self._n}, block_size={self._b}, seed={self._seed}, "
            f"num_replicas={self._replicas}, rank={self._rank}, drop_last={self._drop_last}, "
            f"window_blocks={self._k})"
        )

    # -- the sampler protocol ------------------------------------------------------------------

    def set_epoch(self, epoch: int) -> None:
        """Switch to the order of `epoch` (seeded with SplitMix64.hash(epoch, seed)).

        Setting the current epoch again changes nothing, so a loop that calls
        set_epoch(e) right after load_state_dict keeps the resumed position;
        any other epoch starts at its beginning, split the ordinary way."""
        epoch = integer("epoch", epoch, 0, U64, "2**64")
        if epoch != self._epoch_number:
            self._switch(epoch, self._ordinary(), 0)

    def _switch(self, epoch: int, layout: Layout, position: int) -> None:
        if epoch != self._epoch_number:
            self._epoch = Epoch(self._backend, self._n, self._b, self._seed, epoch, self._k)
            self._epoch_number = epoch
        self._layout, self._resume, self._tracked = layout, position, None

    def __len__(self) -> int:
        """The number of indices this rank yields per epoch."""
        if self._len >= _LEN_LIMIT:
            raise OverflowError(
                f"this rank's share has {self._len} indices, and len() cannot report 2**63 or more; "
                "iterate over the sampler, or take positions with indices() or batches()"
            )
        return self._len

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the current epoch, from the resumed position if any.

        The iterator may be shared between threads: each item goes to one of them."""
        start = self.resume_position()
        iteration = ITERATION(self._pieces(start, self._len, Budget(CHUNK, ITER_WINDOW, CHUNK)), start)
        self.track(iteration, start)
        return iteration

    # -- consumers: the sampler's own iteration, and readers that follow its windows ----------

    def resume_position(self) -> int:
        """The position of this rank's share where a consumer begun now starts.

        That is the resumed position (after `load_state_dict`), kept until a
        consumer has handed out an item, so that an iteration dropped or
        failing before its first item loses nothing; after that, or once a
        consumer began at the end of the share, 0: a new pass. A consumer of
        its own (see `zephyl.sampler.Progress`) begins here and then calls
        `track`."""
        if self._tracked is None:
            return self._resume
        progress, start = self._tracked
        return start if progress.position == start < self._len else 0

    def track(self, consumer: Progress, start: int) -> None:
        """Make `consumer`, begun at position `start` of the share, the one whose
        `position` state_dict() reports, until the next consumer, `set_epoch`
        or `load_state_dict`."""
        start = integer("start", start, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        self._resume, self._tracked = start, (consumer, start)

    # -- resuming ------------------------------------------------------------------------------

    def state_dict(self, consumed: int | None = None) -> _State:
        """The configuration, the epoch and `yielded`: how many indices this rank's
        iteration has handed out in this epoch; after a change of world size in
        this epoch, also `resharded`, the earlier world sizes each with the count
        its ranks had consumed.

        A data loader draws indices ahead of the training step (its workers
        prefetch), so pass `consumed`, the number of this epoch's samples the
        training loop has actually used, to resume from there instead."""
        if consumed is None:
            position = self._tracked[0].position if self._tracked is not None else self._resume
        else:
            position = integer("consumed", consumed, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        # (mypy wants the optional "resharded" spelled out in a literal built from **)
        state = cast(_State, {**self._config(), "epoch": self._epoch_number, "yielded": position})
        layout = self._layout
        if layout.consumed:
            state["resharded"] = [[w, c] for w, c in zip(layout.replicas, layout.consumed, strict=False)]
        return state

    def load_state_dict(self, state: Mapping[str, object]) -> None:
        """Continue from a `state_dict()`: the next iteration starts where it stopped.

        A state saved under the same configuration resumes exactly there. One
        saved under another `num_replicas` (all else the same) resumes
        elastically: the rest of the epoch, each old rank's share from the
        saved position on, in rank order, is cut into `num_replicas` equal
        contiguous shares, padded by wrapping around (or trimmed with
        drop_last); `len()` and positions then count within the new share.
        Raises ValueError, and changes nothing, if the state is malformed or
        was saved under another configuration. Any rank of the same job may
        load it: all ranks yield the same number of indices."""
        if not isinstance(state, Mapping):
            raise ValueError(f"state must be a mapping as returned by state_dict(), not {type(state).__name__}")
        missing = [key for key in _STATE_KEYS if key not in state]
        unexpected = sorted(str(key) for key in state if key not in _STATE_KEYS + _OPTIONAL_KEYS)
        if missing or unexpected:
            raise ValueError(f"malformed state: missing keys {missing}, unexpected keys {unexpected}")
        try:
            saved: dict[str, int | bool] = {
                key: flag(key, state[key])
                if key == "drop_last"
                else integer(key, state[key], 1 if key == "num_replicas" else 0)
                for key in _CONFIG_KEYS
            }
            epoch = integer("epoch", state["epoch"], 0, U64, "2**64")
            yielded = integer("yielded", state["yielded"], 0)
            replicas, consumed = _changes(state.get("resharded", []))
        except (TypeError, ValueError) as error:
            raise ValueError(f"malformed state: {error}") from None
        differs = [f"{key}={saved[key]!r} (this sampler: {mine!r})" for key, mine in self._config().items()
                   if saved[key] != mine and key != "num_replicas"]  # fmt: skip
        if differs:
            raise ValueError("state was saved under another configuration: " + ", ".join(differs))
        saved_replicas = int(saved["num_replicas"])
        try:
            layout = Layout(self._n, self._drop_last, (*replicas, saved_replicas), consumed)
        except ValueError as error:
            raise ValueError(f"malformed state: resharded {error}") from None
        if yielded > layout.length:
            raise ValueError(
                f"malformed state: yielded must be at most the share's length ({layout.length}), got {yielded}"
            )
        if saved_replicas != self._replicas:
            layout, yielded = layout.then(yielded, self._replicas, self._drop_last), 0
        self._switch(epoch, layout, yielded)

    def _config(self) -> _Config:
        return {
            "dataset_size": self._n,
            "block_size": self._b,
            "seed": self._seed,
            "num_replicas": self._replicas,
            "drop_last": self._drop_last,
            "window_blocks": self._k,
        }

    def __getstate__(self) -> dict[str, object]:
        return {**self.state_dict(), "rank": self._rank}

    def __setstate__(self, state: object) -> None:
        if not isinstance(state, dict):
            raise ValueError(f"malformed pickled state: a dict expected, not {type(state).__name__}")
        missing = [key for key in (*_STATE_KEYS, "rank") if key not in state]
        if missing:
            raise ValueError(f"malformed pickled state: missing keys {missing}")
        # The constructor checks every type and bound before anything is converted.
        fresh = type(self)(
            state["dataset_size"],
            state["block_size"],
            state["seed"],
            num_replicas=state["num_replicas"],
            rank=state["rank"],
            drop_last=state["drop_last"],
            window_blocks=state["window_blocks"],
        )
        fresh.load_state_dict({key: value for key, value in state.items() if key != "rank"})
        self.__dict__.update(fresh.__dict__)

    # -- arrays: batches, ranges, reading by block ---------------------------------------------

    def indices(self, start: int = 0, stop: int | None = None) -> Indices:
        """Positions [start, stop) of this rank's share in the current epoch, as one array."""
        start, stop = self._range(start, stop)
        total = stop - start
        runs = list(itertools.islice(self._layout.runs(self._rank, start, stop), 2))
        # One piece when the range is one stretch of one window; else filled in pieces.
        chunk = max(total, 1) if len(runs) == 1 and self._epoch.one_window(*runs[0]) else FILL
        return filled(self._pieces(start, stop, Budget(chunk, 4 * total + WINDOW_SLACK, FILL)), total)

    def batches(self, batch_size: int, start: int = 0, stop: int | None = None) -> Iterator[Indices]:
        """This rank's share (positions [start, stop)) in arrays of `batch_size`; the last may be shorter."""
        size = integer("batch_size", batch_size, 1)
        start, stop = self._range(start, stop)
        return self._batches(size, start, stop)

    def _batches(self, size: int, start: int, stop: int) -> Iterator[Indices]:
        remaining = stop - start
        batch: Indices | None = None
        have = 0
        pieces = self._pieces(start, stop, Budget(CHUNK, 4 * max(size, CHUNK) + WINDOW_SLACK, min(size, FILL)))
        for piece in pieces:
            at = 0
            while at < len(piece):
                want = min(size, remaining)
                if batch is None and at == 0 and len(piece) == want:
                    yield piece  # exactly one batch: no copy
                    remaining, at = remaining - want, want
                    continue
                if batch is None:
                    batch = np.empty(want, dtype=np.uint64)
                take = min(want - have, len(piece) - at)
                batch[have : have + take] = piece[at : at + take]
                have, at = have + take, at + take
                if have == want:
                    yield batch
                    batch, have, remaining = None, 0, remaining - want
            del piece  # not held while the next one is computed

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
                yield Window(epoch.window_blocks(w, indices), indices)

    def worker_range(self, worker_id: int, num_workers: int) -> range:
        """The contiguous part of this rank's share that one of `num_workers`
        data-loading workers should take (positions, for `batches`, `indices`
        or `windows`); the parts differ in length by at most one."""
        workers = integer("num_workers", num_workers, 1)
        worker = integer("worker_id", worker_id, 0, workers, f"num_workers ({workers})")
        return range(self._len * worker // workers, self._len * (worker + 1) // workers)

    def block_bounds(self, blocks: Indices) -> tuple[Indices, Indices]:
        """The records [starts[i], stops[i]) of each of `blocks` (as `Window.blocks` names them).

        A reader of the sampler's windows reads block `blocks[i]` as the
        records from `starts[i]` up to `stops[i]`: `block_size` consecutive
        records, fewer for the dataset's last block."""
        blocks = np.asarray(blocks, dtype=np.uint64)
        starts = blocks * np.uint64(self._b)
        return starts, np.minimum(starts + np.uint64(self._b), np.uint64(self._n))

    def _range(self, start: int, stop: int | None) -> tuple[int, int]:
        start = integer("start", start, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        if stop is None:
            return start, self._len
        return start, integer("stop", stop, start, self._len + 1, f"len(self) + 1 ({self._len + 1})")

    def _pieces(self, start: int, stop: int, budget: Budget) -> Iterator[Indices]:
        """Positions [start, stop) of this rank's share, in arrays within `budget`.
        The epoch and the layout are those of the call."""
        return share_pieces(self._epoch, self._layout.runs(self._rank, start, stop), budget)
