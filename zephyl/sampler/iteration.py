"""The chunked iteration of a share's indices, and the protocol of a consumer's position.

Everything that hands out a rank's positions (`for i in sampler`, the
loader of `zephyl.storage`, the torch dataset, a user's own consumer) takes
them from `share_chunks` in arrays and holds its own position (`Progress`):
where a consumer is in an order belongs to the consumer, not to the sampler.

`ITERATION` is the class of `iter(sampler)`: the package's compiled
`zephyl._iterate.IndexIteration`, which hands out each index from native
code, or the plain-Python `IndexIteration` below, with the same behaviour,
when the compiled part cannot be imported or ZEPHYL_BACKEND is "python".
"""

from __future__ import annotations

import operator
import os
import sysconfig
import threading
from collections.abc import Callable, Iterator
from typing import Final, Protocol

import numpy as np

from zephyl.sampler.backends import BACKEND, FORCED, Indices
from zephyl.sampler.epoch import Budget

__all__ = ["ITERATION", "EpochOrder", "IndexIteration", "Progress", "ShareIteration", "filled", "share_chunks"]


class Progress(Protocol):
    """A consumer's position in a rank's share: anything that hands out its
    positions in order and knows how far it has got (an iteration of the
    sampler, a loader's iteration, a user's own reader).

    The sampler reports the position of its own iteration in `state_dict()`;
    any other consumer saves `sampler.state_dict(consumed=consumer.position)`
    (or, for a loader, its own `state_dict()`)."""

    @property
    def position(self) -> int:
        """The number of the share's positions handed out, counted from the share's start."""
        ...


class EpochOrder(Protocol):
    """One epoch's order as a share is taken from it (`Epoch`, or a mixture's epoch)."""

    def chunks(self, lo: int, hi: int, budget: Budget) -> Iterator[Indices]:
        """Positions [lo, hi) of the epoch's order, in arrays of at most `budget.chunk`."""
        ...


# With the GIL a list iterator's step is atomic; without it (free-threaded builds)
# two threads may take the same item, so each step is taken under a lock there.
_ATOMIC_STEP: Final = not sysconfig.get_config_var("Py_GIL_DISABLED")


class IndexIteration:
    """One pass over a rank's share: the iterator that `iter(sampler)` returns.

    It may be shared between threads. Items come straight from the current
    chunk's list iterator, which the interpreter advances atomically (on a
    free-threaded build, under a lock of the iteration's); only the thread
    that finds the chunk spent takes the lock and computes the next one, so
    the order's generator never runs in two threads at once and every
    position is handed out exactly once. An error while computing a
    chunk is raised, and every later `next()` raises again instead of ending
    the pass early as if the share were done."""

    __slots__ = ("_chunk", "_error", "_items", "_lock", "_owner", "_pid", "_pieces", "_step")

    def __init__(self, pieces: Iterator[Indices], start: int) -> None:
        self._pieces = pieces
        self._items: Iterator[int] = iter(())
        # (first position of the chunk, its length, its items): replaced as one
        # object, so `position` never mixes two chunks.
        self._chunk: tuple[int, int, Iterator[int]] = (start, 0, self._items)
        self._lock = threading.Lock()
        self._step = threading.Lock()  # each step, on free-threaded builds only
        self._owner: int | None = None  # the thread that refills, while it does
        self._pid = os.getpid()  # the process of the last refill
        self._error: BaseException | None = None

    def __iter__(self) -> IndexIteration:
        return self

    def __next__(self) -> int:
        if not _ATOMIC_STEP:
            return self._step_locked()
        try:
            return next(self._items)
        except StopIteration:
            return self._refill()

    def _step_locked(self) -> int:
        if not self._step.acquire(blocking=False):
            self._check_waiting()
            self._step.acquire()
        try:
            try:
                return next(self._items)
            except StopIteration:
                return self._refill()
        finally:
            self._step.release()

    def _check_waiting(self) -> None:
        """Raise where waiting for a lock held by another step would never end."""
        # A fork while another thread held it leaves the lock held in the child,
        # with nobody to release it: raise rather than wait forever.
        if self._pid != os.getpid():
            raise RuntimeError(
                "this iteration was being refilled by another thread when the process forked; "
                "start a new one (iter(sampler)) in this process"
            )
        if self._owner == threading.get_ident():  # waiting for itself would never end
            raise RuntimeError("reentrant call: the iteration was asked for an item while refilling")

    def _refill(self) -> int:
        if not self._lock.acquire(blocking=False):
            self._check_waiting()
            self._lock.acquire()
        self._owner, self._pid = threading.get_ident(), os.getpid()
        try:
            return self._refill_locked()
        finally:
            self._owner = None
            self._lock.release()

    def _refill_locked(self) -> int:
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


class ShareIteration(Progress, Protocol):
    """What `iter(sampler)` returns: the share's indices from a position on, as ints."""

    def __iter__(self) -> ShareIteration: ...

    def __next__(self) -> int: ...


def _iteration_class() -> Callable[[Iterator[Indices], int], ShareIteration]:
    if BACKEND == "python":
        return IndexIteration
    try:
        from zephyl._iterate import IndexIteration as Native
    except ImportError:
        # As for the orders: "native" asked for makes a missing compiled part an error.
        if FORCED == "native":
            raise
        return IndexIteration
    return Native


ITERATION: Final = _iteration_class()


def share_chunks(epoch: EpochOrder, runs: Iterator[tuple[int, int]], budget: Budget) -> Iterator[Indices]:
    """The epoch's positions of `runs` (ranges of its order, in turn), in arrays of at most `budget.chunk`."""
    # `yield from` holds no piece while the next one is computed.
    for lo, hi in runs:
        yield from epoch.chunks(lo, hi, budget)


def filled(chunks: Iterator[Indices], total: int) -> Indices:
    """The chunks' items, `total` in all, in one array: the chunk itself if it is
    the only one, else one array of `total` filled in turn (never both whole)."""
    out: Indices | None = None
    at = 0
    for piece in chunks:
        if out is None:
            if len(piece) == total:
                return piece
            out = np.empty(total, dtype=np.uint64)
        out[at : at + len(piece)] = piece
        at += len(piece)
        del piece  # not held while the next one is computed
    return out if out is not None else np.empty(0, dtype=np.uint64)
