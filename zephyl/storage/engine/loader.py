"""`BlockLoader`: a sampler's records, read one whole block at a time, and the iteration that hands them out."""

from __future__ import annotations

import dataclasses
import os
import threading
import time
import traceback
import weakref
from collections.abc import Callable, Mapping, Sequence
from typing import Any, NamedTuple

import numpy as np

from zephyl import _forks
from zephyl._validate import integer as _integer
from zephyl.sampler.order import Order
from zephyl.sampler.resume import ResumePoint, new_generation
from zephyl.sampler.share import ShareSampler
from zephyl.storage.engine.pipeline import Pipeline
from zephyl.storage.engine.plan import WindowData, joined, take_rows
from zephyl.storage.formats.arrays import check_range
from zephyl.storage.formats.source import Abilities, ArraySource, abilities_of, is_source, spans, unit_starts_of

__all__ = ["BlockLoader", "RecordIteration", "Throughput"]

Allocate = Callable[[tuple[int, ...], np.dtype[Any]], np.ndarray]


class _Concatenation:
    """Sources read as one: their records numbered in order, a read that spans
    two being one read of each piece."""

    def __init__(self, sources: Sequence[Any]) -> None:
        self.sources = list(sources)
        self._starts = np.cumsum([0] + [len(s) for s in self.sources], dtype=np.int64)
        self._n = int(self._starts[-1])
        self._abilities = [abilities_of(s) for s in self.sources]

    def __len__(self) -> int:
        return self._n

    @property
    def abilities(self) -> Abilities:
        """The most reads in flight any of them wants, remote if any is."""
        return Abilities(
            concurrency=max(a.concurrency for a in self._abilities), remote=any(a.remote for a in self._abilities)
        )

    @property
    def unit_starts(self) -> np.ndarray:
        """Each source's units, numbered as the concatenation's records."""
        parts = [
            unit_starts_of(s) + np.uint64(int(first)) for s, first in zip(self.sources, self._starts, strict=False)
        ]
        return np.unique(np.concatenate(parts)) if parts else np.zeros(0, dtype=np.uint64)

    def read(self, start: int, count: int) -> Any:
        start, count = check_range(self._n, start, count)
        if count == 0:
            return self.sources[0].read(0, 0)
        return joined([self.sources[i].read(first, take) for i, first, take, _ in spans(self._starts, start, count)])

    def __repr__(self) -> str:
        return f"[{', '.join(map(repr, self.sources))}]"


class _ArrayConcatenation(_Concatenation):
    """Sources of the same dtype and record shape that read into the loader's arrays, read as one."""

    def __init__(self, sources: Sequence[Any], arrays: Sequence[ArraySource]) -> None:
        super().__init__(sources)
        self.arrays = list(arrays)
        self.dtype, self.record_shape = self.arrays[0].dtype, tuple(self.arrays[0].record_shape)

    @property
    def abilities(self) -> Abilities:
        """As for any concatenation, reading into the loader's arrays; past the page cache if all do."""
        hints = any(a.will_need is not None for a in self._abilities)
        return dataclasses.replace(
            super().abilities,
            direct=all(a.direct for a in self._abilities),
            arrays=self,
            will_need=self.will_need if hints else None,
        )

    def empty(self, count: int) -> np.ndarray:
        return self.arrays[0].empty(count)

    def read_into(self, start: int, out: np.ndarray) -> None:
        start, count = check_range(self._n, start, len(out))
        for i, first, take, at in spans(self._starts, start, count):
            self.arrays[i].read_into(first, out[at : at + take])

    def will_need(self, start: int, count: int) -> None:
        for i, first, take, _ in spans(self._starts, start, count):
            hint = self._abilities[i].will_need
            if hint is not None:
                hint(first, take)


def _concatenation(sources: Sequence[Any]) -> Any:
    if not sources:
        raise ValueError("an empty list of sources")
    for i, source in enumerate(sources):
        if not is_source(source):
            raise TypeError(f"source {i} must have __len__ and read(start, count), not {type(source).__name__}")
    if len(sources) == 1:
        return sources[0]
    arrays = [abilities_of(s).arrays for s in sources]
    if all(a is not None for a in arrays):
        readers = [a for a in arrays if a is not None]
        first = readers[0]
        for i, source in enumerate(readers[1:], 1):
            for what, mine, theirs in (
                ("dtype", source.dtype, first.dtype),
                ("record_shape", tuple(source.record_shape), tuple(first.record_shape)),
            ):
                if mine != theirs:
                    raise ValueError(
                        f"source {i} ({sources[i]!r}) has {what} {mine}, source 0 has {theirs}: "
                        "sources read as one must agree"
                    )
        return _ArrayConcatenation(sources, readers)
    return _Concatenation(sources)


class _Cursor:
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


class _Resumed:
    """A state loaded into the loader: a copy of the sampler at it (the user's is not
    touched), its resume point, and where the user's sampler stood when it was loaded."""

    __slots__ = ("loaded_at", "order", "point")

    def __init__(self, order: Order, point: ResumePoint, loaded_at: ResumePoint | None) -> None:
        self.order, self.point, self.loaded_at = order, point, loaded_at


def _resume_point(order: Order, position: int = 0) -> ResumePoint:
    """The resume point of `order`: the sampler's own, or, for an order that is not
    one of the package's samplers (whose states hold `yielded` only), `position`."""
    if isinstance(order, ShareSampler):
        return order.resume_point()
    return ResumePoint(position, len(order), new_generation(), {})


class _Kept:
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

    def __reduce__(self) -> tuple[type[_Kept], tuple[()]]:
        return _Kept, ()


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
        cursor: _Cursor,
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


class BlockLoader:
    """Read `source`'s records in `sampler`'s order, one whole block per read.

    BlockLoader(source, sampler, *, prefetch=None, start=None, stop=None, concurrency=None)

    `source` is a source, or a list of sources read as their concatenation
    (records numbered across them in order; a block that spans two is one
    read per piece). `sampler` is a `ZEPHYLShuffle`, a `ZEPHYLMixture`, or any
    `zephyl.sampler.Order`. Iterating yields this rank's records (positions
    [start, stop) of its share) exactly in the sampler's order (numpy records
    as arrays of their own, Arrow rows as dicts); `batches(n)` yields them as
    arrays (or pyarrow Tables) of n records, the last possibly shorter. Each
    window of `sampler.windows()` is read whole (one read per block, whose
    records `sampler.block_bounds` gives) by background threads, `prefetch`
    reads ahead of the consumer (a read is a window, or small windows
    together up to 4 MiB), so at most `prefetch + 1` reads of records are
    held, plus the batch being built; once an iteration has ended, the loader
    keeps its arrays for the next (a fresh array costs a page fault per page). `concurrency` is the reads kept in
    flight: by default the source's own (2 for a local file, 16 with
    `direct=True`), and for an object store as many blocks as hold 64 MiB,
    16 to 128 (16 blocks of 4 MiB, 128 of 512 KiB: its rate is the bytes in
    flight over its time to first byte). `prefetch=None` (the default) is 2
    for a local source, and for a remote one as many reads ahead as hold
    `concurrency` blocks and one more (at least 2), since an object store
    reaches its rate only with many requests in flight: about `concurrency`
    blocks and two reads of memory.

    Position. The loader never writes into the sampler: each iteration holds
    its own position (`RecordIteration.position`, the records handed out,
    not those read ahead), and `loader.state_dict()` is the latest one's, as
    a sampler state. By default an iteration starts where `iter(sampler)`
    would (so a sampler resumed with `load_state_dict` resumes the loader),
    or where `loader.load_state_dict(state)` said; once that iteration has
    handed out a record, the next one is a new pass. With `start` or `stop`,
    it reads that part only (e.g. a worker's `sampler.worker_range`).

    A read that fails (a file cut short, an I/O error) raises in the consumer
    as soon as it fails, at the first record that needs it or a read of its
    unit still in flight (which is cancelled), and again on every later
    `next`. Iterations are safe to share between threads; `close()` one (or
    drop it) to stop its reads early: reads in flight are abandoned, not
    waited for."""

    def __init__(
        self,
        source: Any,
        sampler: Order,
        *,
        prefetch: int | None = None,
        start: int | None = None,
        stop: int | None = None,
        concurrency: int | None = None,
    ) -> None:
        if isinstance(source, (list, tuple)):
            source = _concatenation(source)
        elif not is_source(source):
            raise TypeError(f"source must have __len__ and read(start, count), not {type(source).__name__}")
        if not isinstance(sampler, Order):
            raise TypeError(
                "sampler must be an order to read (dataset_size, __len__, windows(start, stop) and "
                f"block_bounds(blocks), as ZEPHYLShuffle has), not {type(sampler).__name__}"
            )
        if len(source) != sampler.dataset_size:
            raise ValueError(
                f"the source has {len(source)} records but the sampler orders dataset_size={sampler.dataset_size}"
            )
        self.source, self.sampler = source, sampler
        self.prefetch = None if prefetch is None else _integer("prefetch", prefetch, 0)
        # Left to the loader over objects, the reads in flight are scaled by the bytes of a block.
        self._scaled = concurrency is None and abilities_of(source).remote
        if concurrency is None:
            concurrency = abilities_of(source).concurrency
        self.concurrency = _integer("concurrency", concurrency, 1)
        share = len(sampler)
        self.start = None if start is None else _integer("start", start, 0)
        self.stop = None if stop is None else _integer("stop", stop, 0)
        low = self.start or 0
        if low > share or (self.stop is not None and not low <= self.stop <= share):
            raise ValueError(f"need 0 <= start <= stop <= len(sampler) ({share}), got start={start}, stop={stop}")
        self._kept = _Kept()  # the last finished iteration's read arrays, for the next
        self._resumed: _Resumed | None = None  # a state loaded into the loader, until an iteration spends it
        self._latest: _Cursor | None = None  # the position of the latest iteration

    def _next(self) -> tuple[Order, _Cursor, int]:
        """The order, the cursor (at its start) and the stop of an iteration begun now
        (the rule of zephyl.sampler.resume: a resume point holds until a pass begun
        there has handed out a record)."""
        sampler, latest = self.sampler, self._latest
        if self.start is not None or self.stop is not None:
            stop = len(sampler) if self.stop is None else self.stop
            return sampler, _Cursor(_resume_point(sampler), self.start or 0, None), stop
        began, start, reached = (latest.began, latest.start, latest.position) if latest is not None else (None, 0, 0)
        resumed = self._resumed
        if resumed is not None and resumed.loaded_at is not None:
            if not _resume_point(sampler).keeps(resumed.loaded_at, resumed.point.epoch):
                resumed = self._resumed = None
        if resumed is not None:
            point = resumed.point
            if not point.used_by(began, start, reached):
                return resumed.order, _Cursor(point, point.position, point), len(resumed.order)
            self._resumed = None  # used up: a new pass of the sampler's own order
        point = _resume_point(sampler)
        return sampler, _Cursor(point, point.start_after(began, start, reached), point), len(sampler)

    def _iteration(self, batch: int | None, allocate: Allocate | None) -> RecordIteration:
        order, cursor, stop = self._next()
        iteration = RecordIteration(self, order, cursor, max(stop, cursor.start), batch, allocate)
        self._latest = cursor
        return iteration

    def __len__(self) -> int:
        """The number of records an iteration begun now yields."""
        _, cursor, stop = self._next()
        return max(0, stop - cursor.start)

    def __iter__(self) -> RecordIteration:
        return self._iteration(None, None)

    def batches(self, batch_size: int, *, allocate: Allocate | None = None) -> RecordIteration:
        """The records in batches of `batch_size` (numpy arrays or pyarrow Tables), each one numpy take.

        `allocate(shape, dtype)`, if given, returns the array each numpy batch
        is written into (e.g. one backed by shared memory, so that the batch
        crosses to another process without a copy)."""
        size = _integer("batch_size", batch_size, 1)
        if allocate is not None and not callable(allocate):
            raise TypeError(f"allocate must be callable as allocate(shape, dtype), not {type(allocate).__name__}")
        return self._iteration(size, allocate)

    # -- position --------------------------------------------------------------------------------

    def state_dict(self) -> dict[str, Any]:
        """Where the latest iteration has got to (before any, where the next one would
        begin), as a sampler's `state_dict()`: its configuration, epoch and layout,
        and `yielded`, the records handed out counted from the share's start.

        Save it with the model; `load_state_dict()` of a new loader, or the
        sampler's own `load_state_dict()`, goes on from there."""
        if self._latest is not None:
            return self._latest.state_dict()
        return self._next()[1].state_dict()

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Go on from `state` (a `state_dict()` of a loader or of the sampler) in the
        next iteration, leaving the sampler itself alone.

        The sampler's configuration must match; a state saved under another
        `num_replicas` resumes elastically, as `sampler.load_state_dict` does.
        The state holds until an iteration has handed out a record from it, or
        until the sampler moves to an epoch other than the saved one. Raises
        ValueError, and changes nothing, if the state is malformed or does not
        fit the sampler. Over an order that is not one of the package's
        samplers, only `yielded` is read."""
        sampler = self.sampler
        if self.start is not None or self.stop is not None:
            raise ValueError("a loader of a fixed part (start or stop given) has no position to load")
        if not isinstance(state, Mapping):
            raise ValueError(f"state must be a mapping as returned by state_dict(), not {type(state).__name__}")
        if isinstance(sampler, ShareSampler):
            order = sampler.replica(sampler.rank)
            order.load_state_dict(state)
            resumed = _Resumed(order, order.resume_point(), sampler.resume_point())
        else:
            try:
                start = _integer("yielded", state.get("yielded"), 0, len(sampler) + 1, "len(sampler) + 1")
            except (TypeError, ValueError) as error:
                raise ValueError(f"malformed state: {error}") from None
            resumed = _Resumed(sampler, _resume_point(sampler, start), None)
        self._resumed, self._latest = resumed, None

    def __repr__(self) -> str:
        return (
            f"BlockLoader({self.source!r}, {self.sampler!r}, prefetch={self.prefetch}, concurrency={self.concurrency})"
        )
