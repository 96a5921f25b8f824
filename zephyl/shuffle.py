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
import threading
from collections.abc import Callable, Iterator, Mapping
from typing import ClassVar, Final, NamedTuple, NotRequired, Protocol, SupportsIndex, TypedDict, cast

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


class _Order(NamedTuple):
    """One epoch's block order, as the calls the sampler needs from it."""

    block_at: Callable[[int], int]  # the block read at a slot
    last_slot: int  # the slot that reads the last block
    permute: Callable[[int], int]  # the dataset index at a position
    inverse: Callable[[int], int]  # the position of a dataset index


class _Backend(Protocol):
    name: str

    def hash(self, key: int, data: int) -> int: ...

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices: ...

    def order(self, seed: int, n: int, b: int) -> _Order:
        """The order of (n, b, seed), n >= 1."""
        ...


class _NativeBackend:
    name = "native"

    def hash(self, key: int, data: int) -> int:
        return _zephyl_native.SplitMix64.hash(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _zephyl_native.get_shuffled_indices(seed, n, b, start, count)

    def order(self, seed: int, n: int, b: int) -> _Order:
        shuffle = _zephyl_native.IOBlockShuffle(n, b, seed)
        last_block = shuffle.num_blocks() - 1
        # The slot reading the last block holds exactly its positions, so the
        # position of any of its items, divided by B, is that slot.
        last_slot = shuffle.inverse_permute(shuffle.get_block_start(last_block)) // b
        return _Order(shuffle.get_block_to_load, last_slot, shuffle.permute, shuffle.inverse_permute)


class _PythonBackend:
    name = "python"

    def hash(self, key: int, data: int) -> int:
        return _pure.hash64(key, data)

    def indices(self, seed: int, n: int, b: int, start: int, count: int) -> Indices:
        return _pure.shuffled_indices(seed, n, b, start, count)

    def order(self, seed: int, n: int, b: int) -> _Order:
        shuffle = _pure.BlockShuffle(n, b, seed)
        return _Order(shuffle.blocks.forward, shuffle.last_slot, shuffle.permute, shuffle.inverse_permute)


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


class _Progress(Protocol):
    """Anything that hands out a rank's positions in order and knows how far it
    has got: an iteration of the sampler, or a reader following its windows."""

    @property
    def position(self) -> int: ...


class _Iteration:
    """One pass over a rank's share: the iterator that `iter(sampler)` returns.

    It may be shared between threads. Items come straight from the current
    chunk's list iterator, which the interpreter advances atomically; only
    the thread that finds the chunk spent takes the lock and computes the
    next one, so the order's generator never runs in two threads at once and
    every position is handed out exactly once. An error while computing a
    chunk is raised, and every later `next()` raises again instead of ending
    the pass early as if the share were done."""

    __slots__ = ("_chunk", "_error", "_items", "_lock", "_pieces")

    def __init__(self, pieces: Iterator[Indices], start: int) -> None:
        self._pieces = pieces
        self._items: Iterator[int] = iter(())
        # (first position of the chunk, its length, its items): replaced as one
        # object, so `position` never mixes two chunks.
        self._chunk: tuple[int, int, Iterator[int]] = (start, 0, self._items)
        self._lock = threading.Lock()
        self._error: BaseException | None = None

    def __iter__(self) -> _Iteration:
        return self

    def __next__(self) -> int:
        try:
            return next(self._items)
        except StopIteration:
            return self._refill()

    def _refill(self) -> int:
        with self._lock:
            while True:
                try:  # another thread may have refilled while this one waited
                    return next(self._items)
                except StopIteration:
                    pass
                if self._error is not None:
                    raise RuntimeError(
                        f"this iteration stopped at position {self.position} on an earlier error; "
                        "start a new one (iter(sampler)) to go on"
                    ) from self._error
                try:
                    piece = next(self._pieces)
                    base, size, _ = self._chunk
                    items = iter(piece.tolist())
                except StopIteration:
                    raise
                except BaseException as error:
                    self._error = error
                    raise
                self._chunk = (base + size, len(piece), items)
                self._items = items

    @property
    def position(self) -> int:
        """The number of the share's positions handed out, counted from its start."""
        base, size, items = self._chunk
        return base + size - operator.length_hint(items)


class _Epoch:
    """One epoch's order as positions, slots and windows, derived once per epoch.

    Slot s covers positions [slot_start(s), slot_start(s + 1)); window w covers
    the slots [w*k, w*k + k) and its positions are permuted by a keyed
    bijection whose key depends only on the epoch seed and w."""

    def __init__(self, backend: _Backend, n: int, b: int, seed: int, epoch: int, k: int) -> None:
        self.backend, self.n, self.b, self.k = backend, n, b, k
        self.seed = backend.hash(epoch, seed)
        self.num_blocks = -(-n // b)
        self.order = backend.order(self.seed, n, b) if n else _Order(lambda s: 0, 0, lambda p: 0, lambda i: 0)
        self.last_size = n - (self.num_blocks - 1) * b if n else 0
        self.window_key = backend.hash(self.seed, _WINDOW_DOMAIN)

    def slot_start(self, slot: int) -> int:
        return _pure.slot_start(slot, self.b, self.order.last_slot, self.last_size)

    def slot_of(self, position: int) -> int:
        return _pure.slot_of(position, self.b, self.order.last_slot, self.last_size)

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

    def window_indices(self, w: int, lo: int, hi: int, chunk: int, limit: int, fine: int) -> Iterator[Indices]:
        """Positions [lo, hi) of window w, in arrays of at most `chunk`.

        The order inside a window is a keyed bijection of the window's
        offsets, computed for the offsets asked only. The items at those
        offsets come from the whole window's order, computed once, when the
        window has at most `limit` positions, and otherwise one position at a
        time, `fine` at a time: memory follows what is asked, never the
        window's size."""
        indices = self.backend.indices
        if self.k == 1:
            for a in range(lo, hi, chunk):
                yield indices(self.seed, self.n, self.b, a, min(chunk, hi - a))
            return
        first, end = self.window_span(w)
        size = end - first
        whole = indices(self.seed, self.n, self.b, first, size) if size <= limit else None
        chunk = chunk if whole is not None else min(chunk, fine)
        # The order of one block of `size` items is a keyed bijection of [0, size).
        window_seed = self.backend.hash(self.window_key, w)
        for a in range(lo, hi, chunk):
            count = min(chunk, hi - a)
            offsets = indices(window_seed, size, size, a - first, count)
            if whole is not None:
                yield whole[offsets]
            else:
                offsets += np.uint64(first)
                yield np.fromiter(map(self.order.permute, offsets.tolist()), dtype=np.uint64, count=count)

    def pieces(self, lo: int, hi: int, chunk: int, limit: int, fine: int) -> Iterator[Indices]:
        """Positions [lo, hi) of the epoch's order, in arrays of at most `chunk`."""
        if self.k == 1:  # no windows to respect: cut anywhere
            yield from self.window_indices(0, lo, hi, chunk, limit, fine)
            return
        for w, first, stop in self.windows(lo, hi):
            yield from self.window_indices(w, first, stop, chunk, limit, fine)

    def window_blocks(self, w: int, indices: Indices) -> Indices:
        """The blocks that the items `indices` of window w come from, in the order of their slots."""
        slots = self.window_slots(w)
        count = slots.stop - slots.start  # len() of a range stops at 2**63
        if count == 1:
            return np.array([self.order.block_at(slots.start)], dtype=np.uint64)
        if count <= len(indices):
            blocks = np.array([self.order.block_at(s) for s in slots], dtype=np.uint64)
            # a share boundary may leave out some of the window's blocks
            return blocks[np.isin(blocks, indices // np.uint64(self.b))]
        # Fewer items than the window has blocks: find the slots of their own blocks.
        mine = np.unique(indices // np.uint64(self.b)).tolist()
        slot = {block: self.slot_of(self.order.inverse(block * self.b)) for block in mine}
        return np.array(sorted(mine, key=slot.__getitem__), dtype=np.uint64)


class _Layout:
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

    def then(self, consumed: int, replicas: int, drop_last: bool) -> _Layout:
        """The layout after each rank consumed `consumed` and the job went on with `replicas` ranks."""
        return _Layout(self.sizes[0], drop_last, (*self.replicas, replicas), (*self.consumed, consumed))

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


def _integer(name: str, value: object, low: int, high: int | None = None, high_name: str | None = None) -> int:
    """`value` as an int in [low, high), or TypeError / ValueError naming `name` and the bound."""
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if isinstance(value, np.ndarray) and value.ndim:  # numpy's own message would not name the argument
        raise TypeError(f"{name} must be an integer, not a numpy array of shape {value.shape}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} of {value!r}") from None
    if number < low:
        raise ValueError(f"{name} must be at least {low}, got {number}")
    if high is not None and number >= high:
        raise ValueError(f"{name} must be below {high_name or high}, got {number}")
    return number


def _flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


def _changes(value: object) -> tuple[tuple[int, ...], tuple[int, ...]]:
    """The world sizes and consumed counts of a state's "resharded" list."""
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not {type(value).__name__}")
    replicas, consumed = [], []
    for item in value:
        if not isinstance(item, (list, tuple)) or len(item) != 2:
            raise TypeError(f"resharded must be a list of [num_replicas, consumed] pairs, not holding {item!r}")
        replicas.append(_integer("resharded num_replicas", item[0], 1))
        consumed.append(_integer("resharded consumed", item[1], 0))
    return tuple(replicas), tuple(consumed)


_CONFIG_KEYS: Final = ("dataset_size", "block_size", "seed", "num_replicas", "drop_last", "window_blocks")
_STATE_KEYS: Final = (*_CONFIG_KEYS, "epoch", "yielded")
_OPTIONAL_KEYS: Final = ("resharded",)
# len() must fit a signed 64-bit integer.
_LEN_LIMIT: Final = 1 << 63
# Window items computed at once beyond four times what a call returns: a whole
# window up to this size costs a constant, and computing it at once is about
# twelve times faster than position by position.
_WINDOW_SLACK: Final = 1 << 16
# Window items that an iteration may hold at once (8 MiB).
_ITER_WINDOW: Final = 1 << 20
# Positions computed at a time when filling an array that needs several pieces.
_FILL: Final = 1 << 16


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
        self._epoch = _Epoch(self._backend, self._n, self._b, self._seed, 0, self._k)
        self._epoch_number = 0
        self._layout = self._ordinary()
        self._resume = 0  # where the next iteration starts, until one hands out an item
        # The latest consumer of the share since the last reset and where it
        # started: state_dict() reports its position.
        self._tracked: tuple[_Progress, int] | None = None

    def _ordinary(self) -> _Layout:
        return _Layout(self._n, self._drop_last, (self._replicas,), ())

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
        epoch = _integer("epoch", epoch, 0, _U64, "2**64")
        if epoch != self._epoch_number:
            self._switch(epoch, self._ordinary(), 0)

    def _switch(self, epoch: int, layout: _Layout, position: int) -> None:
        if epoch != self._epoch_number:
            self._epoch = _Epoch(self._backend, self._n, self._b, self._seed, epoch, self._k)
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
        start = self._next_start()
        iteration = _Iteration(self._pieces(start, self._len, _CHUNK, _ITER_WINDOW, _CHUNK), start)
        self._track(iteration, start)
        return iteration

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
            position = _integer("consumed", consumed, 0, self._len + 1, f"len(self) + 1 ({self._len + 1})")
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
                key: _flag(key, state[key]) if key == "drop_last" else _integer(key, state[key], 0)
                for key in _CONFIG_KEYS
            }
            saved["num_replicas"] = _integer("num_replicas", state["num_replicas"], 1)
            epoch = _integer("epoch", state["epoch"], 0, _U64, "2**64")
            yielded = _integer("yielded", state["yielded"], 0)
            replicas, consumed = _changes(state.get("resharded", []))
        except TypeError as error:
            raise ValueError(f"malformed state: {error}") from None
        differs = [f"{key}={saved[key]!r} (this sampler: {mine!r})" for key, mine in self._config().items()
                   if saved[key] != mine and key != "num_replicas"]  # fmt: skip
        if differs:
            raise ValueError("state was saved under another configuration: " + ", ".join(differs))
        saved_replicas = int(saved["num_replicas"])
        try:
            layout = _Layout(self._n, self._drop_last, (*replicas, saved_replicas), consumed)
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
        chunk = max(total, 1) if len(runs) == 1 and self._epoch.one_window(*runs[0]) else _FILL
        return _filled(self._pieces(start, stop, chunk, 4 * total + _WINDOW_SLACK, _FILL), total)

    def batches(self, batch_size: int, start: int = 0, stop: int | None = None) -> Iterator[Indices]:
        """This rank's share (positions [start, stop)) in arrays of `batch_size`; the last may be shorter."""
        size = _integer("batch_size", batch_size, 1)
        start, stop = self._range(start, stop)
        return self._batches(size, start, stop)

    def _batches(self, size: int, start: int, stop: int) -> Iterator[Indices]:
        remaining = stop - start
        batch: Indices | None = None
        have = 0
        pieces = self._pieces(start, stop, _CHUNK, 4 * max(size, _CHUNK) + _WINDOW_SLACK, min(size, _FILL))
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

    def _windows(self, epoch: _Epoch, layout: _Layout, start: int, stop: int) -> Iterator[Window]:
        for lo, hi in layout.runs(self._rank, start, stop):
            for w, first, end in epoch.windows(lo, hi):
                count = end - first
                parts = epoch.window_indices(w, first, end, count, 4 * count + _WINDOW_SLACK, _FILL)
                indices = _filled(parts, count)
                yield Window(epoch.window_blocks(w, indices), indices)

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

    def _pieces(self, start: int, stop: int, chunk: int, limit: int, fine: int) -> Iterator[Indices]:
        """Positions [start, stop) of this rank's share, in arrays of at most `chunk`;
        windows of at most `limit` items are computed whole, larger ones `fine`
        positions at a time. The epoch and the layout are those of the call."""
        return _share_pieces(self._epoch, self._layout.runs(self._rank, start, stop), chunk, limit, fine)


def _share_pieces(
    epoch: _Epoch, runs: Iterator[tuple[int, int]], chunk: int, limit: int, fine: int
) -> Iterator[Indices]:
    # `yield from` holds no piece while the next one is computed.
    for lo, hi in runs:
        yield from epoch.pieces(lo, hi, chunk, limit, fine)


def _filled(pieces: Iterator[Indices], total: int) -> Indices:
    """The pieces' items, `total` in all, in one array: the piece itself if it is
    the only one, else one array of `total` filled in turn (never both whole)."""
    out: Indices | None = None
    at = 0
    for piece in pieces:
        if out is None:
            if len(piece) == total:
                return piece
            out = np.empty(total, dtype=np.uint64)
        out[at : at + len(piece)] = piece
        at += len(piece)
        del piece  # not held while the next one is computed
    return out if out is not None else np.empty(0, dtype=np.uint64)
