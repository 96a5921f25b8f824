"""`ZEPHYLShuffle`: a resumable, distributed, block-aware sampler for training loops.

The orders come from `_zephyl_native` when it can be imported, and otherwise
from `zephyl._pure`, which computes the very same orders in plain Python
(slowly). `BACKEND` says which one is in use ("native" or "python"). Setting
the environment variable `ZEPHYL_BACKEND` to "python" before the first import
forces the plain-Python one; "native" makes a missing extension an
`ImportError` instead of a silent fallback.

The sampler follows the protocol of torch's samplers by duck typing
(`__iter__`, `__len__`, `set_epoch`, `state_dict`, `load_state_dict`);
nothing here imports torch.
"""

from __future__ import annotations

import itertools
import operator
import os
from collections.abc import Callable, Iterator, Mapping
from typing import ClassVar, Final, NamedTuple, Protocol, SupportsIndex

import numpy as np
import numpy.typing as npt

from zephyl import _pure

__all__ = ["BACKEND", "Window", "ZEPHYLShuffle"]

Indices = npt.NDArray[np.uint64]

_U64: Final = 1 << 64
# Positions handed to Python at a time while iterating: large enough that the
# per-chunk calls vanish, small enough that the chunk's list stays in cache.
_CHUNK: Final = 1 << 14
# Separates the keys of mixing windows from every key the block order derives
# from the same epoch seed ("window" in ASCII).
_WINDOW_DOMAIN: Final = 0x77696E646F77


class _Backend(Protocol):
    name: str

    def hash(self, key: int, data: int) -> int: ...

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices: ...

    def layout(self, seed: int, n: int, b: int) -> tuple[Callable[[int], int], int]:
        """The block read at each slot, and the slot that reads the last block (n >= 1)."""
        ...


class _NativeBackend:
    name = "native"

    def hash(self, key: int, data: int) -> int:
        return _zephyl_native.SplitMix64.hash(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _zephyl_native.get_shuffled_indices(seed, n, b, start, count)

    def layout(self, seed: int, n: int, b: int) -> tuple[Callable[[int], int], int]:
        shuffle = _zephyl_native.IOBlockShuffle(n, b, seed)
        last_block = shuffle.num_blocks() - 1
        # The slot reading the last block holds exactly its positions, so the
        # position of any of its items, divided by B, is that slot.
        return shuffle.get_block_to_load, shuffle.inverse_permute(shuffle.get_block_start(last_block)) // b


class _PythonBackend:
    name = "python"

    def hash(self, key: int, data: int) -> int:
        return _pure.hash64(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _pure.shuffled_indices(seed, n, b, start, count)

    def layout(self, seed: int, n: int, b: int) -> tuple[Callable[[int], int], int]:
        shuffle = _pure.BlockShuffle(n, b, seed)
        return shuffle.blocks.forward, shuffle.last_slot


_FORCED = os.environ.get("ZEPHYL_BACKEND", "").strip().lower()
if _FORCED not in ("", "native", "python"):
    raise ImportError(f"ZEPHYL_BACKEND is {_FORCED!r}; set it to 'native' or 'python', or leave it unset")
_default: _Backend = _PythonBackend()
if _FORCED != "python":
    try:
        import _zephyl_native
    except ImportError:
        if _FORCED == "native":
            raise
    else:
        _default = _NativeBackend()

BACKEND: Final[str] = _default.name


class Window(NamedTuple):
    """One stretch of a rank's share that lies inside one mixing window.

    `blocks` are the blocks to read for it, in the order of their slots;
    `indices` are the dataset indices to yield, in order (both uint64)."""

    blocks: Indices
    indices: Indices


class _Progress(Protocol):
    """Anything that hands out a rank's positions in order and knows how far it
    has got: an iteration of the sampler, or a reader following its windows."""

    @property
    def position(self) -> int: ...


class _Cursor:
    """How far one iteration has got: the items of the current chunk are a
    list iterator, whose remaining length says the position exactly, so
    nothing is counted per index."""

    __slots__ = ("base", "items", "size")

    def __init__(self, base: int) -> None:
        self.base, self.size = base, 0
        self.items: Iterator[int] = iter(())

    @property
    def position(self) -> int:
        return self.base + self.size - operator.length_hint(self.items)


class _Epoch:
    """One epoch's order as positions, slots and windows, derived once per epoch.

    Slot s covers positions [slot_start(s), slot_start(s + 1)); window w covers
    the slots [w*k, w*k + k) and its positions are permuted by a keyed
    bijection whose key depends only on the epoch seed and w."""

    def __init__(self, backend: _Backend, n: int, b: int, seed: int, epoch: int, k: int) -> None:
        self.backend, self.n, self.b, self.k = backend, n, b, k
        self.seed = backend.hash(epoch, seed)
        self.num_blocks = -(-n // b)
        if n:
            self.block_at, self.last_slot = backend.layout(self.seed, n, b)
        else:
            self.block_at, self.last_slot = (lambda slot: 0), 0
        self.last_size = n - (self.num_blocks - 1) * b if n else 0
        self.window_key = backend.hash(self.seed, _WINDOW_DOMAIN)

    def slot_start(self, slot: int) -> int:
        return _pure.slot_start(slot, self.b, self.last_slot, self.last_size)

    def window_slots(self, w: int) -> range:
        return range(w * self.k, min(w * self.k + self.k, self.num_blocks))

    def window_span(self, w: int) -> tuple[int, int]:
        """The positions [first, stop) of window w."""
        slots = self.window_slots(w)
        return self.slot_start(slots.start), self.slot_start(slots.stop)

    def windows(self, lo: int, hi: int) -> Iterator[tuple[int, int, int]]:
        """(window, first, stop) for the parts of positions [lo, hi) in each window."""
        w = _pure.slot_of(lo, self.b, self.last_slot, self.last_size) // self.k if lo < hi else 0
        while lo < hi:
            stop = min(hi, self.window_span(w)[1])
            yield w, lo, stop
            lo, w = stop, w + 1

    def window_indices(self, w: int, lo: int, hi: int, chunk: int) -> Iterator[Indices]:
        """Positions [lo, hi) of window w, in arrays of at most `chunk`."""
        indices = self.backend.indices
        if self.k == 1:
            for a in range(lo, hi, chunk):
                yield indices(self.seed, self.n, self.b, a, min(chunk, hi - a))
            return
        first, end = self.window_span(w)
        size = end - first
        window = indices(self.seed, self.n, self.b, first, size)
        # The order of one block of `size` items is a keyed bijection of [0, size).
        window_seed = self.backend.hash(self.window_key, w)
        for a in range(lo, hi, chunk):
            yield window[indices(window_seed, size, size, a - first, min(chunk, hi - a))]

    def pieces(self, lo: int, hi: int, chunk: int) -> Iterator[Indices]:
        """Positions [lo, hi) of the epoch's order, in arrays of at most `chunk`."""
        if self.k == 1:  # no windows to respect: cut anywhere
            yield from self.window_indices(0, lo, hi, chunk)
            return
        for w, first, stop in self.windows(lo, hi):
            yield from self.window_indices(w, first, stop, chunk)

    def window_blocks(self, w: int) -> Indices:
        return np.array([self.block_at(s) for s in self.window_slots(w)], dtype=np.uint64)


def _integer(name: str, value: object, low: int, high: int | None = None, high_name: str | None = None) -> int:
    """`value` as an int in [low, high), or TypeError / ValueError naming `name` and the bound."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    number = operator.index(value)
    if number < low:
        raise ValueError(f"{name} must be at least {low}, got {number}")
    if high is not None and number >= high:
        raise ValueError(f"{name} must be below {high_name or high}, got {number}")
    return number


def _flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


_CONFIG_KEYS: Final = ("dataset_size", "block_size", "seed", "num_replicas", "drop_last", "window_blocks")
_STATE_KEYS: Final = (*_CONFIG_KEYS, "epoch", "yielded")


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
    the epoch and the position reached; copies and pickles keep both.
    """

    _backend: ClassVar[_Backend] = _default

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
        self._n = _integer("dataset_size", dataset_size, 0, _U64, "2**64")
        self._b = _integer("block_size", block_size, 1, _U64, "2**64")
        self._seed = _integer("seed", seed, 0, _U64, "2**64")
        self._replicas = _integer("num_replicas", num_replicas, 1)
        self._rank = _integer("rank", rank, 0, self._replicas, f"num_replicas ({self._replicas})")
        self._drop_last = _flag("drop_last", drop_last)
        self._k = _integer("window_blocks", window_blocks, 1)
        if self._drop_last:
            self._len = self._n // self._replicas
        else:
            self._len = -(-self._n // self._replicas)
        self._first = self._rank * self._len  # where this rank's share starts in the padded order
        self._epoch = _Epoch(self._backend, self._n, self._b, self._seed, 0, self._k)
        self._epoch_number = 0
        self._resume = 0  # where the next iteration starts, until one hands out an item
        # The latest consumer of the share since the last reset and where it
        # started: state_dict() reports its position.
        self._tracked: tuple[_Progress, int] | None = None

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
        any other epoch starts at its beginning."""
        epoch = _integer("epoch", epoch, 0, _U64, "2**64")
        if epoch != self._epoch_number:
            self._switch(epoch, 0)

    def _switch(self, epoch: int, position: int) -> None:
        if epoch != self._epoch_number:
            self._epoch = _Epoch(self._backend, self._n, self._b, self._seed, epoch, self._k)
            self._epoch_number = epoch
        self._resume, self._tracked = position, None

    def __len__(self) -> int:
        """The number of indices this rank yields per epoch."""
        return self._len

    def __iter__(self) -> Iterator[int]:
        """This rank's share of the current epoch, from the resumed position if any."""
        start = self._next_start()
        cursor = _Cursor(start)
        self._track(cursor, start)
        # chain takes the items straight from each chunk's list iterator; the
        # generator runs once per chunk only.
        return itertools.chain.from_iterable(self._chunk_items(self._epoch, start, cursor))

    def _chunk_items(self, epoch: _Epoch, start: int, cursor: _Cursor) -> Iterator[Iterator[int]]:
        for piece in self._pieces(epoch, start, self._len, _CHUNK):
            items = iter(piece.tolist())
            cursor.base, cursor.size, cursor.items = cursor.base + cursor.size, len(piece), items
            yield items

    # -- consumers: the sampler's own iteration, and readers that follow its windows ----------

    def _next_start(self) -> int:
        """Where a consumer begun now starts: the resumed position, kept until a
        consumer has handed out an item (an iteration dropped or failing before
        its first item loses nothing); after that, or once a consumer began at
        the end of the share, the start of the share: a new pass."""
        if self._tracked is None:
            return self._resume
        progress, start = self._tracked
        return start if progress.position == start < self._len else 0

    def _track(self, progress: _Progress, start: int) -> None:
        """Make `progress`, begun at `start`, the consumer whose position
        state_dict() reports, until the next consumer, set_epoch or load."""
        self._resume, self._tracked = start, (progress, start)

    # -- resuming ------------------------------------------------------------------------------

    def state_dict(self, consumed: int | None = None) -> dict[str, int | bool]:
        """The configuration, the epoch and `yielded`: how many indices this rank's
        iteration has handed out in this epoch.

        A data loader draws indices ahead of the training step (its workers
        prefetch), so pass `consumed`, the number of this epoch's samples the
        training loop has actually used, to resume from there instead."""
        if consumed is None:
            position = self._tracked[0].position if self._tracked is not None else self._resume
        else:
            position = _integer("consumed", consumed, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        return {**self._config(), "epoch": self._epoch_number, "yielded": position}

    def load_state_dict(self, state: Mapping[str, object]) -> None:
        """Continue from a `state_dict()`: the next iteration starts where it stopped.

        Raises ValueError, and changes nothing, if the state is malformed or
        was saved under another configuration. Any rank of the same job may
        load it: all ranks yield the same number of indices."""
        if not isinstance(state, Mapping):
            raise ValueError(f"state must be a mapping as returned by state_dict(), not {type(state).__name__}")
        missing = [key for key in _STATE_KEYS if key not in state]
        unexpected = sorted(str(key) for key in state if key not in _STATE_KEYS)
        if missing or unexpected:
            raise ValueError(f"malformed state: missing keys {missing}, unexpected keys {unexpected}")
        try:
            saved: dict[str, int | bool] = {
                key: _flag(key, state[key]) if key == "drop_last" else _integer(key, state[key], 0)
                for key in _CONFIG_KEYS
            }
            epoch = _integer("epoch", state["epoch"], 0, _U64, "2**64")
            yielded = _integer("yielded", state["yielded"], 0)
        except TypeError as error:
            raise ValueError(f"malformed state: {error}") from None
        differs = [f"{key}={saved[key]!r} (this sampler: {mine!r})" for key, mine in self._config().items()
                   if saved[key] != mine]  # fmt: skip
        if differs:
            raise ValueError("state was saved under another configuration: " + ", ".join(differs))
        if yielded > self._len:
            raise ValueError(f"malformed state: yielded must be at most len(self) ({self._len}), got {yielded}")
        self._switch(epoch, yielded)

    def _config(self) -> dict[str, int | bool]:
        return {
            "dataset_size": self._n,
            "block_size": self._b,
            "seed": self._seed,
            "num_replicas": self._replicas,
            "drop_last": self._drop_last,
            "window_blocks": self._k,
        }

    def __getstate__(self) -> dict[str, int | bool]:
        return {**self.state_dict(), "rank": self._rank}

    def __setstate__(self, state: dict[str, int | bool]) -> None:
        fresh = type(self)(
            int(state["dataset_size"]),
            int(state["block_size"]),
            int(state["seed"]),
            num_replicas=int(state["num_replicas"]),
            rank=int(state["rank"]),
            drop_last=bool(state["drop_last"]),
            window_blocks=int(state["window_blocks"]),
        )
        fresh.load_state_dict({key: value for key, value in state.items() if key != "rank"})
        self.__dict__.update(fresh.__dict__)

    # -- arrays: batches, ranges, reading by block ---------------------------------------------

    def indices(self, start: int = 0, stop: int | None = None) -> Indices:
        """Positions [start, stop) of this rank's share in the current epoch, as one array."""
        start, stop = self._range(start, stop)
        return _joined(list(self._pieces(self._epoch, start, stop, max(stop - start, 1))))

    def batches(self, batch_size: int, start: int = 0, stop: int | None = None) -> Iterator[Indices]:
        """This rank's share (positions [start, stop)) in arrays of `batch_size`; the last may be shorter."""
        size = _integer("batch_size", batch_size, 1)
        start, stop = self._range(start, stop)
        pending: list[Indices] = []
        have = 0
        for piece in self._pieces(self._epoch, start, stop, max(size, _CHUNK)):
            while len(piece):
                take = min(size - have, len(piece))
                pending.append(piece[:take])
                have, piece = have + take, piece[take:]
                if have == size:
                    yield _joined(pending)
                    pending, have = [], 0
        if pending:
            yield _joined(pending)

    def windows(self, start: int = 0, stop: int | None = None) -> Iterator[Window]:
        """Follow this rank's share (positions [start, stop)) one mixing window at a time.

        Each `Window` names the blocks to read, then the dataset indices to
        yield from them, in order. With `window_blocks=1` a window is one
        block. Every block is read once per epoch by a rank, except that the
        wrap-around padding of the last ranks may read a block again."""
        start, stop = self._range(start, stop)
        epoch = self._epoch
        for lo, hi in self._runs(start, stop):
            for w, first, stop in epoch.windows(lo, hi):
                indices = _joined(list(epoch.window_indices(w, first, stop, stop - first)))
                blocks = epoch.window_blocks(w)
                if len(blocks) > 1:  # a share boundary may leave out some of the window's blocks
                    blocks = blocks[np.isin(blocks, indices // np.uint64(self._b))]
                yield Window(blocks, indices)

    def worker_range(self, worker_id: int, num_workers: int) -> range:
        """The contiguous part of this rank's share that one of `num_workers`
        data-loading workers should take (positions, for `batches`, `indices`
        or `windows`); the parts differ in length by at most one."""
        workers = _integer("num_workers", num_workers, 1)
        worker = _integer("worker_id", worker_id, 0, workers, f"num_workers ({workers})")
        return range(self._len * worker // workers, self._len * (worker + 1) // workers)

    def _range(self, start: int, stop: int | None) -> tuple[int, int]:
        start = _integer("start", start, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
        if stop is None:
            return start, self._len
        return start, _integer("stop", stop, start, self._len + 1, f"len(self) + 1 ({self._len + 1})")

    def _runs(self, start: int, stop: int) -> Iterator[tuple[int, int]]:
        """Positions [start, stop) of the share as ranges of the epoch's order:
        the padded order repeats the epoch, so a share may wrap around."""
        p, end = self._first + start, self._first + stop
        while p < end:
            q = p % self._n
            take = min(end - p, self._n - q)
            yield q, q + take
            p += take

    def _pieces(self, epoch: _Epoch, start: int, stop: int, chunk: int) -> Iterator[Indices]:
        for lo, hi in self._runs(start, stop):
            yield from epoch.pieces(lo, hi, chunk)


def _joined(arrays: list[Indices]) -> Indices:
    """One new array holding the arrays in turn."""
    return np.concatenate(arrays) if arrays else np.empty(0, dtype=np.uint64)
