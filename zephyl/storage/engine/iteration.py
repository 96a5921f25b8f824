"""`RecordIteration`: one pass of a loader over a stretch of the share, handing out
its records (or batches of them) in the sampler's order as the pipeline reads
them, and holding its own position (`Cursor`).
"""

from __future__ import annotations

import os
import threading
import time
import traceback
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from zephyl import _forks
from zephyl.sampler.order import Order
from zephyl.sampler.resume import ResumePoint
from zephyl.storage.engine.pipeline import Pipeline
from zephyl.storage.engine.plan import WindowData, take_rows
from zephyl.storage.formats.source import joined

if TYPE_CHECKING:
    from zephyl.storage.engine.loader import BlockLoader

__all__ = ["Allocate", "Cursor", "Kept", "RecordIteration", "Throughput"]

Allocate = Callable[[tuple[int, ...], np.dtype[Any]], np.ndarray]


class Cursor:
    """Where one iteration is in its order: a separate object, so that the loader
    holding the latest one does not keep the iteration (and its reads) alive.

    `point` is the resume point of the order the iteration reads (whose state it
    saves), `began` the point its start was taken from (None for a fixed part),
    so that the loader knows when that point is used up; `handed` counts the
    records handed out."""

    __slots__ = ("began", "handed", "point", "start")

    def __init__(self, point: ResumePoint, start: int, began: ResumePoint | None) -> None:
        self.point, self.start, self.began, self.handed = point, start, began, 0

    @property
    def position(self) -> int:
        return self.start + self.handed

    def state_dict(self) -> dict[str, Any]:
        return self.point.state_dict(self.position)


class Kept:
    """The read arrays of a loader's last finished iteration, kept for its next one: a
    fresh array's pages are faulted in (and zeroed by the kernel) as they are first
    read into, which for windows of many MiB costs a good share of an epoch's
    processor time. Pickled and copied empty: they are scratch space, not state."""

    __slots__ = ("arrays", "lock")

    def __init__(self) -> None:
        self.arrays: list[np.ndarray] = []
        self.lock = threading.Lock()

    def take(self) -> list[np.ndarray]:
        with self.lock:
            arrays, self.arrays = self.arrays, []
        return arrays

    def give(self, arrays: list[np.ndarray]) -> None:
        with self.lock:
            if not self.arrays:  # one iteration's worth: another that ended first keeps its own
                self.arrays = arrays

    def __reduce__(self) -> tuple[type[Kept], tuple[()]]:
        return Kept, ()


class Throughput(NamedTuple):
    """What a pass has handed out so far: `records`, in `seconds` since it began."""

    records: int
    seconds: float

    @property
    def records_per_second(self) -> float:
        """Records handed out per second since the pass began (0.0 before the first)."""
        return self.records / self.seconds if self.seconds > 0 else 0.0


class RecordIteration:
    """One pass over positions [start, stop) of the share: records, or batches of `batch` records.

    Safe to share between threads (one `__next__` at a time). It holds its own
    position: `position` is the share position reached (start + the records
    handed out, never those read ahead), and `state_dict()` says the same as a
    state the sampler (or a `BlockLoader`) loads to go on from there.

    `len()` is the number of items (records, or batches) the whole pass yields,
    so that a progress bar knows its total (`tqdm(loader.batches(256))`), and
    `throughput` the records handed out so far and their rate."""

    def __init__(
        self,
        loader: BlockLoader,
        order: Order,
        cursor: Cursor,
        stop: int,
        batch: int | None,
        allocate: Allocate | None,
    ) -> None:
        start = cursor.start
        self._pid = os.getpid()  # the process whose threads read for this iteration
        self._lock = threading.Lock()
        self._start, self._stop, self._batch, self._allocate = start, stop, batch, allocate
        self._cursor = cursor  # the records handed out, and where they began
        self._window: WindowData | None = None
        self._at = 0  # the next record of the current window
        # A batch of numpy records written into a fresh array, lying wholly in the
        # current window, is one take (`_next_fast`): the batch size for such
        # batches (0 for records, or when `allocate` gives the arrays), the records
        # of this pass, and the end of the current window's records it may take.
        self._fast = batch if batch and allocate is None else 0
        self._span = stop - start
        self._fast_end = 0
        self._generation = _forks.generation
        self._error: BaseException | None = None
        self._done = start >= stop
        self._closed = False
        self._began = time.monotonic()
        self._pipeline: Pipeline | None = None
        if not self._done:
            plan = order.windows(start, stop)  # takes the sampler's epoch and layout now
            self._kept = loader._kept
            self._pipeline = Pipeline(
                loader.source,
                plan,
                order.block_bounds,
                loader.prefetch,
                loader.concurrency,
                self._kept.take(),
                scaled=loader._scaled,
            )
            # Dropping the iteration only signals: reads queued are cancelled.
            self._finalizer = weakref.finalize(self, _stop_in, self._pid, self._pipeline)

    @property
    def position(self) -> int:
        """The share position reached: start + the records handed out."""
        return self._cursor.position

    def __len__(self) -> int:
        """The items this pass yields in all, from its start: records, or batches (the
        last one shorter when `batch_size` does not divide the records)."""
        records = self._stop - self._start
        return records if self._batch is None else -(-records // self._batch)

    @property
    def throughput(self) -> Throughput:
        """The records handed out by this pass so far and the seconds since it began."""
        return Throughput(self.position - self._start, time.monotonic() - self._began)

    def state_dict(self) -> dict[str, Any]:
        """Where this iteration has got to: the sampler's state (configuration, epoch,
        layout) when the iteration began, with `yielded` the position reached.

        `BlockLoader.load_state_dict()` of it makes a new loader go on from
        there, as does `sampler.load_state_dict()` of it before the loader is
        made. Over an order that is not one of the package's samplers, it holds
        `yielded` only."""
        return self._cursor.state_dict()

    def __iter__(self) -> RecordIteration:
        return self

    def close(self) -> None:
        """Stop the background reads, abandoning those in progress (waiting about a
        second at most for their threads); the iteration ends (a `next` waiting
        in another thread, and every later one, raises StopIteration)."""
        if os.getpid() != self._pid:
            # A forked child: the reads and their threads are the parent's, and a lock
            # one of them held at the fork is never released here. Nothing to stop.
            self._closed = self._done = True
            self._window = None
            return
        # Every record handed out and no error: no read writes into the arrays any more.
        finished = self.position >= self._stop and self._error is None and not self._closed
        self._closed = self._done = True
        window, self._window = self._window, None
        if self._pipeline is not None:
            kept = self._pipeline.kept(window) if finished else []
            del window
            self._finalizer()
            self._pipeline.close()
            if kept:
                self._kept.give(kept)

    def __enter__(self) -> RecordIteration:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _current(self) -> WindowData | None:
        """The window holding the next record, or None at the end."""
        window = self._window
        if window is not None and self._at < len(window.rows):
            return window
        assert self._pipeline is not None
        if window is not None:
            self._window = None
            self._pipeline.release(window)
            # Not held while the next is read: the plan job that takes the spare
            # array may find it too small and must then be able to free it.
            del window
        window = self._pipeline.take()
        self._window, self._at = window, 0
        # Records up to the first missing one (all of them when every read succeeded).
        self._fast_end = window.bad if window is not None and isinstance(window.data, np.ndarray) else 0
        return window

    def __next__(self) -> Any:
        if self._generation != _forks.generation:
            # The reader threads exist only in the process that began the iteration: a
            # forked child would wait for ever on reads no thread of its own makes.
            raise RuntimeError(
                f"this iteration was begun in process {self._pid} and cannot go on in process {os.getpid()} "
                "(a child of fork() has none of its reader threads); begin a new iteration in this process, "
                "from the same position: loader.load_state_dict(iteration.state_dict()), then iter(loader)"
            )
        with self._lock:
            if self._error is not None:
                raise self._error
            if self._done:
                raise StopIteration
            try:
                window, fast = self._window, self._fast
                if fast and window is not None:
                    # The common batch, with no call and no check beyond these: it lies in
                    # the current window, before any missing record and the pass's end.
                    at = self._at
                    end = at + fast
                    cursor = self._cursor
                    if end <= self._fast_end and cursor.handed + fast <= self._span:
                        # The rows were checked against the read's records when planned: no bound checks here.
                        batch = window.data.take(window.rows[at:end], axis=0, mode="clip")
                        self._at = end
                        cursor.handed += fast
                        return batch
                del window
                return self._batch_next() if self._batch else self._record_next()
            except StopIteration:
                self.close()
                raise
            except BaseException as error:
                # The error stays: asking again raises again, so a loop that
                # carries on cannot take a shorter epoch for a whole one.
                if isinstance(error, Exception):
                    self._error = error
                else:  # an interrupt: raised once; afterwards, say what happened
                    self._error = RuntimeError(
                        f"this iteration was stopped by {type(error).__name__} at share position {self.position}; "
                        "a new iteration starts a new pass: to go on from here, load its state_dict() into the "
                        "loader (loader.load_state_dict(iteration.state_dict()))"
                    )
                self.close()
                # The traceback keeps the frames it passed: not the windows they held.
                traceback.clear_frames(error.__traceback__)
                raise

    def _check(self, window: WindowData, upto: int) -> None:
        """Raise the window's read error if records before `upto` need what failed."""
        if window.error is not None and upto > window.bad:
            raise window.error

    def _record_next(self) -> Any:
        window = self._current()
        if window is None:
            self._finish()
        assert window is not None
        self._check(window, self._at + 1)
        row = int(window.rows[self._at])
        data = window.data
        record = data[row].copy() if isinstance(data, np.ndarray) else data.slice(row, 1).to_pylist()[0]
        self._at += 1
        self._cursor.handed += 1
        return record

    def _out(self, want: int, data: np.ndarray) -> np.ndarray:
        """The array a numpy batch of `want` records is written into."""
        shape, dtype = (want, *data.shape[1:]), data.dtype
        if self._allocate is None:
            return np.empty(shape, dtype)
        out = self._allocate(shape, dtype)
        if (
            not isinstance(out, np.ndarray)
            or out.shape != shape
            or out.dtype != dtype
            or not out.flags.writeable
            or not out.flags.c_contiguous
        ):
            got = f"{out.dtype} of shape {out.shape}" if isinstance(out, np.ndarray) else type(out).__name__
            raise ValueError(f"allocate{(shape, dtype)} must return a writable C-contiguous array of that, not {got}")
        return out

    def _batch_next(self) -> Any:
        assert self._batch is not None
        want = min(self._batch, self._stop - self.position)
        if want <= 0:
            self._finish()
        window = self._current()
        if window is None:
            self._finish()
        assert window is not None
        take = min(want, len(window.rows) - self._at)
        rows = window.rows[self._at : self._at + take]
        if take == want:  # the batch lies in one window: one take
            self._check(window, self._at + take)
            if isinstance(window.data, np.ndarray):
                # The rows were checked against the read's records when planned: no bound checks here.
                if self._allocate is None:
                    batch = window.data.take(rows, axis=0, mode="clip")
                else:
                    batch = window.data.take(rows, axis=0, out=self._out(want, window.data), mode="clip")
            else:
                batch = window.data.slice(self._at, take) if window.ordered else take_rows(window.data, rows)
            self._at += take
        else:  # one take per window it spans, into the batch
            pieces: list[Any] = []
            out = self._out(want, window.data) if isinstance(window.data, np.ndarray) else None
            got = 0
            while got < want:
                window = None  # the window just taken is released by _current, not kept here
                window = self._current()
                if window is None:
                    self._finish()
                assert window is not None
                take = min(want - got, len(window.rows) - self._at)
                self._check(window, self._at + take)
                rows = window.rows[self._at : self._at + take]
                if out is not None:
                    window.data.take(rows, axis=0, out=out[got : got + take], mode="clip")
                else:
                    pieces.append(window.data.slice(self._at, take) if window.ordered else take_rows(window.data, rows))
                self._at += take
                got += take
            batch = out if out is not None else joined(pieces)
        self._cursor.handed += want
        return batch

    def _finish(self) -> None:
        if self.position < self._stop and not self._closed:
            raise RuntimeError(
                f"the loader ran out of windows at position {self.position} of [{self._start}, {self._stop})"
            )
        raise StopIteration


def _stop_in(pid: int, pipeline: Pipeline) -> None:
    # The finaliser of an iteration: only in the process that began it (see close).
    if os.getpid() == pid:
        pipeline.stop()
