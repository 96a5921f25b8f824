"""What every sampler of this package does with one epoch's order: cut it into
the ranks' shares, hand a share out, resume it and rescale it.

`ShareSampler` is the common base of `ZEPHYLShuffle` and `ZEPHYLMixture`.
A sampler supplies its configuration and, for each epoch, an order object
with `chunks(lo, hi, budget)` (arrays of the epoch's positions [lo, hi)); the
base keeps the epoch number, the share layout (`Layout`), its own iteration
(whose position `state_dict()` reports: the torch sampler protocol) and the
state's format. Other consumers hold their own positions and never write here.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any, ClassVar, Final, NotRequired, Self, TypedDict, cast

import numpy as np

from zephyl._validate import flag, integer
from zephyl.sampler.backends import DEFAULT, Backend, Indices
from zephyl.sampler.epoch import Budget
from zephyl.sampler.iteration import ITERATION, EpochOrder, Progress, share_chunks
from zephyl.sampler.layout import Layout, Spans
from zephyl.sampler.resume import ResumePoint, new_generation, used_up, with_position

__all__ = ["CHUNK", "FILL", "ITER_WINDOW", "U64", "WINDOW_SLACK", "PositionState", "ShareSampler"]

U64: Final = 1 << 64
# Positions handed to Python at a time while iterating: large enough that the
# per-chunk calls vanish, small enough that the chunk's list stays in cache.
CHUNK: Final = 1 << 14
# len() must fit a signed 64-bit integer.
_LEN_LIMIT: Final = 1 << 63
# Window items computed at once beyond four times what a call returns: a whole
# window up to this size costs a constant, and computing it at once is about
# twelve times faster than position by position.
WINDOW_SLACK: Final = 1 << 16
# Window items that an iteration may hold at once (8 MiB).
ITER_WINDOW: Final = 1 << 20
# Positions computed at a time when filling an array that needs several chunks.
FILL: Final = 1 << 16


class PositionState(TypedDict):
    """The part of every sampler's `state_dict()` after its configuration: the epoch,
    `yielded` (the position reached in the rank's share) and, after a change of
    world size within the epoch, `resharded`, the earlier world sizes each with
    what its ranks had consumed ([num_replicas, consumed] pairs): a count every
    rank consumed, or the [rank, lo, hi] spans of the shares that remained."""

    epoch: int
    yielded: int
    resharded: NotRequired[list[list[int | list[list[int]]]]]


# PositionState's keys, that load_state_dict() requires and allows.
_STATE_KEYS: Final = ("epoch", "yielded")
_OPTIONAL_KEYS: Final = ("resharded",)


def _changes(value: object) -> tuple[tuple[int, ...], tuple[int | Spans, ...]]:
    """The world sizes and what their ranks consumed, from a state's "resharded" list:
    a count every rank consumed, or the [rank, lo, hi] spans of the shares that remained."""
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not {type(value).__name__}")
    replicas: list[int] = []
    consumed: list[int | Spans] = []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not holding {item!r}")
        replicas.append(integer("resharded num_replicas", item[0], 1))
        if isinstance(item[1], (list, tuple)):
            consumed.append(Spans([_span(span) for span in item[1]]))
        else:
            consumed.append(integer("resharded consumed", item[1], 0))
    return tuple(replicas), tuple(consumed)


def _span(value: object) -> tuple[int, int, int]:
    if not isinstance(value, (list, tuple)) or len(value) != 3:
        raise TypeError(f"resharded spans must be [rank, lo, hi] triples, not {value!r}")
    rank, lo, hi = (
        integer(f"resharded span {name}", v, 0) for name, v in zip(("rank", "lo", "hi"), value, strict=True)
    )
    if hi < lo:
        raise ValueError(f"resharded span [{rank}, {lo}, {hi}] ends before it begins")
    return rank, lo, hi


class ShareSampler:
    """A rank's share of each epoch's order, resumable and elastic (the base of the samplers).

    A subclass validates its own arguments, calls `_share(num_replicas, rank,
    drop_last)` and then `_begin(positions)` (the epoch's length), and
    defines `_config_keys`, `_new_epoch`, `_config`, `_from_state`,
    `state_dict` (its own return type over `_state_dict`) and, for
    configuration values that are not plain integers, `_parse`."""

    _backend: ClassVar[Backend] = DEFAULT
    _config_keys: ClassVar[tuple[str, ...]]
    _epoch: EpochOrder

    def _share(self, num_replicas: object, rank: object, drop_last: object) -> None:
        self._replicas = integer("num_replicas", num_replicas, 1)
        self._rank = integer("rank", rank, 0, self._replicas, f"num_replicas ({self._replicas})")
        self._drop_last = flag("drop_last", drop_last)

    def _begin(self, positions: int) -> None:
        self._positions = positions
        self._epoch = self._new_epoch(0)
        self._epoch_number = 0
        self._layout = self._ordinary()
        self._resume = 0  # where the next iteration starts, until one hands out an item
        # The sampler's own consumer (its latest `iter(sampler)`, or one a user
        # registered with `track`) and where it started: state_dict() reports
        # its position. The package's loaders hold their own positions.
        self._tracked: tuple[Progress, int] | None = None
        # Drawn anew at each change of epoch or layout (set_epoch, load_state_dict),
        # so that a consumer can tell whether the resume point it began from is
        # still the one the sampler holds (see zephyl.sampler.resume).
        self._generation = new_generation()

    def _new_epoch(self, epoch: int) -> EpochOrder:
        raise NotImplementedError

    def _config(self) -> Mapping[str, Any]:
        """The configuration as state_dict() saves it (JSON-friendly), num_replicas and drop_last included."""
        raise NotImplementedError

    @classmethod
    def _from_state(cls, state: dict[str, Any]) -> ShareSampler:
        """A sampler of the pickled configuration (and rank), checked by the constructor."""
        raise NotImplementedError

    def replica(self, rank: int, num_replicas: int | None = None) -> Self:
        """A sampler of this configuration for rank `rank` of `num_replicas` ranks
        (by default this one's), at epoch 0 with nothing handed out: what a
        consumer that serves another rank, or another world size, starts from
        before it loads a state."""
        replicas = self._replicas if num_replicas is None else num_replicas
        config = {**self._config(), **self._pickled(), "num_replicas": replicas, "rank": rank}
        return cast(Self, type(self)._from_state(config))

    def _parse(self, key: str, value: object) -> object:
        """A saved configuration value in the form `_config()` gives it; TypeError if malformed."""
        if key == "drop_last":
            return flag(key, value)
        return integer(key, value, 1 if key == "num_replicas" else 0)

    def _ordinary(self) -> Layout:
        return Layout(self._positions, self._drop_last, (self._replicas,), ())

    @property
    def _len(self) -> int:
        return self._layout.length

    # Both samplers keep their block size, seed and window size under these names.
    _b: int
    _seed: int
    _window_blocks: int

    @property
    def block_size(self) -> int:
        """The number of consecutive items read together as one block."""
        return self._b

    @property
    def seed(self) -> int:
        """The seed every epoch's order derives from."""
        return self._seed

    @property
    def window_blocks(self) -> int:
        """The number of consecutive block slots whose positions are mixed together."""
        return self._window_blocks

    @property
    def num_replicas(self) -> int:
        """The number of ranks whose shares make up an epoch."""
        return self._replicas

    @property
    def rank(self) -> int:
        """This sampler's rank, in [0, num_replicas)."""
        return self._rank

    @property
    def drop_last(self) -> bool:
        """Whether shares are trimmed to floor(N / num_replicas) rather than padded by wrapping around."""
        return self._drop_last

    @property
    def epoch(self) -> int:
        """The current epoch (0 until `set_epoch` or `load_state_dict` changes it)."""
        return self._epoch_number

    # -- the sampler protocol ------------------------------------------------------------------

    def set_epoch(self, epoch: int) -> None:
        """Switch to the order of `epoch`.

        Setting the current epoch again changes nothing, so a loop that calls
        set_epoch(e) right after load_state_dict keeps the resumed position;
        any other epoch starts at its beginning, split the ordinary way."""
        epoch = integer("epoch", epoch, 0, U64, "2**64")
        if epoch != self._epoch_number:
            self._switch(epoch, self._ordinary(), 0)

    def _switch(self, epoch: int, layout: Layout, position: int) -> None:
        if epoch != self._epoch_number:
            self._epoch = self._new_epoch(epoch)
            self._epoch_number = epoch
        self._layout, self._resume, self._tracked = layout, position, None
        self._generation = new_generation()

    def __len__(self) -> int:
        """The number of indices this rank yields per epoch."""
        if self._len >= _LEN_LIMIT:
            raise OverflowError(
                f"this rank's share has {self._len} indices, and len() cannot report 2**63 or more; "
                "iterate over the sampler, or take positions with indices() or batches()"
            )
        return self._len

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the current epoch, from `resume_position()`: the
        position of a loaded state, until an iteration begun there has handed
        out an item.

        The iterator may be shared between threads: each item goes to one of them."""
        start = self.resume_position()
        iteration = ITERATION(self._chunks(start, self._len, Budget(CHUNK, ITER_WINDOW, CHUNK)), start)
        self.track(iteration, start)
        return iteration

    # -- consumers: the sampler's own iteration, and readers that follow its windows ----------

    def resume_position(self) -> int:
        """The position of this rank's share where a consumer begun now starts.

        That is the resumed position (after `load_state_dict`), kept until the
        sampler's own iteration has handed out an item, so that an iteration
        dropped or failing before its first item loses nothing; after that, or
        once one began at the end of the share, 0: a new pass. `BlockLoader`
        begins here too, and from then on holds its own position (see
        `RecordIteration.state_dict`); so may a reader of your own, saving
        `state_dict(consumed=its_position)`. `batches()`, `indices()` and
        `windows()` begin here too when no start is given."""
        if self._tracked is None:
            return self._resume
        progress, start = self._tracked
        return 0 if used_up(start, self._len, progress.position) else start

    def resume_point(self) -> ResumePoint:
        """Where a consumer begun now starts, and the order that position counts in
        (see `zephyl.sampler.resume` for the one rule every consumer follows):
        what a reader of your own that keeps its own passes begins from."""
        return ResumePoint(self.resume_position(), self._len, self._generation, self._order_state())

    def track(self, consumer: Progress, start: int) -> None:
        """Make `consumer`, begun at position `start` of the share, the one whose
        `position` state_dict() reports, until the next consumer, `set_epoch`
        or `load_state_dict`.

        The sampler's own iteration registers here. A consumer of its own may
        too, but needs not: one that keeps its position and saves
        `state_dict(consumed=position)` leaves the sampler untouched, which is
        what the package's loaders do."""
        start = integer("start", start, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        self._resume, self._tracked = start, (consumer, start)

    # -- resuming ------------------------------------------------------------------------------

    def _state_dict(self, consumed: int | None) -> dict[str, Any]:
        """What `state_dict(consumed)` returns (each sampler gives it its own type)."""
        if consumed is None:
            position = self._tracked[0].position if self._tracked is not None else self._resume
        else:
            position = integer("consumed", consumed, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        return with_position(self._order_state(), position)

    def _order_state(self) -> dict[str, Any]:
        """The state without its position: the configuration, the epoch and the layout."""
        state = {**self._config(), "epoch": self._epoch_number}
        layout = self._layout
        if layout.consumed:
            state["resharded"] = [
                [w, c.lists() if isinstance(c, Spans) else c]
                for w, c in zip(layout.replicas, layout.consumed, strict=False)
            ]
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
        mine = self._config()
        keys = (*mine, *_STATE_KEYS)
        missing = [key for key in keys if key not in state]
        unexpected = sorted(str(key) for key in state if key not in keys + _OPTIONAL_KEYS)
        if missing or unexpected:
            raise ValueError(f"malformed state: missing keys {missing}, unexpected keys {unexpected}")
        try:
            saved = {key: self._parse(key, state[key]) for key in mine}
            epoch = integer("epoch", state["epoch"], 0, U64, "2**64")
            yielded = integer("yielded", state["yielded"], 0)
            replicas, consumed = _changes(state.get("resharded", []))
        except (TypeError, ValueError) as error:
            raise ValueError(f"malformed state: {error}") from None
        differs = [f"{key}={saved[key]!r} (this sampler: {value!r})" for key, value in mine.items()
                   if saved[key] != value and key != "num_replicas"]  # fmt: skip
        if differs:
            raise ValueError("state was saved under another configuration: " + ", ".join(differs))
        saved_replicas = cast(int, saved["num_replicas"])
        try:
            layout = Layout(self._positions, self._drop_last, (*replicas, saved_replicas), consumed)
        except ValueError as error:
            raise ValueError(f"malformed state: resharded {error}") from None
        if yielded > layout.length:
            raise ValueError(
                f"malformed state: yielded must be at most the share's length ({layout.length}), got {yielded}"
            )
        if saved_replicas != self._replicas:
            layout, yielded = layout.then(yielded, self._replicas, self._drop_last), 0
        self._switch(epoch, layout, yielded)

    def _pickled(self) -> dict[str, object]:
        """What a pickle (and `replica()`) keeps beyond `state_dict()`: the rank, and
        what a state holds only a fingerprint of (a sampler's block starts)."""
        return {"rank": self._rank}

    def __getstate__(self) -> dict[str, object]:
        return {**self._state_dict(None), **self._pickled()}

    def __setstate__(self, state: object) -> None:
        if not isinstance(state, dict):
            raise ValueError(f"malformed pickled state: a dict expected, not {type(state).__name__}")
        missing = [key for key in (*self._config_keys, *_STATE_KEYS, "rank") if key not in state]
        if missing:
            raise ValueError(f"malformed pickled state: missing keys {missing}")
        # The constructor checks every type and bound before anything is converted.
        fresh = type(self)._from_state(state)
        extras = fresh._pickled()
        fresh.load_state_dict({key: value for key, value in state.items() if key not in extras})
        self.__dict__.update(fresh.__dict__)

    # -- arrays: batches, ranges ---------------------------------------------------------------

    def batches(self, batch_size: int, start: int | None = None, stop: int | None = None) -> Iterator[Indices]:
        """This rank's share (positions [start, stop)) in arrays of `batch_size`; the last may be shorter.

        Without `start`, from `resume_position()`, as `iter(sampler)`: the
        iteration is then the sampler's own, whose position `state_dict()`
        reports and whose first batch uses a loaded position up."""
        size = integer("batch_size", batch_size, 1)
        begin, stop = self._range(start, stop)
        batches = self._batches(size, begin, stop)
        if start is not None:
            return batches
        counted = _Counted(batches, begin)
        self.track(counted, begin)
        return counted

    def _batches(self, size: int, start: int, stop: int) -> Iterator[Indices]:
        remaining = stop - start
        batch: Indices | None = None
        have = 0
        chunks = self._chunks(start, stop, Budget(CHUNK, 4 * max(size, CHUNK) + WINDOW_SLACK, min(size, FILL)))
        for piece in chunks:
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

    def worker_range(self, worker_id: int, num_workers: int) -> range:
        """The contiguous part of this rank's share that one of `num_workers`
        data-loading workers should take (positions, for `batches`, `indices`
        or `windows`); the parts differ in length by at most one."""
        workers = integer("num_workers", num_workers, 1)
        worker = integer("worker_id", worker_id, 0, workers, f"num_workers ({workers})")
        return range(self._len * worker // workers, self._len * (worker + 1) // workers)

    def _range(self, start: int | None, stop: int | None) -> tuple[int, int]:
        """Positions [start, stop) checked; `start` None is `resume_position()`."""
        if start is None:
            start = self.resume_position()
        start = integer("start", start, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        if stop is None:
            return start, self._len
        return start, integer("stop", stop, start, self._len + 1, f"len(self) + 1 ({self._len + 1})")

    def _chunks(self, start: int, stop: int, budget: Budget) -> Iterator[Indices]:
        """Positions [start, stop) of this rank's share, in arrays within `budget`.
        The epoch and the layout are those of the call."""
        return share_chunks(self._epoch, self._layout.runs(self._rank, start, stop), budget)


class _Counted:
    """The sampler's `batches()` begun at its resume position: its `position` is the
    share position reached, counting what it has handed out."""

    __slots__ = ("_batches", "position")

    def __init__(self, batches: Iterator[Indices], start: int) -> None:
        self._batches, self.position = batches, start

    def __iter__(self) -> _Counted:
        return self

    def __next__(self) -> Indices:
        batch = next(self._batches)
        self.position += len(batch)
        return batch
