"""`BlockLoader`: a sampler's records, read one whole block at a time, and the iteration that hands them out."""

from __future__ import annotations

import dataclasses
import threading
import traceback
import weakref
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from zephyl._validate import integer as _integer
from zephyl.storage.arrays import check_range
from zephyl.storage.pipeline import Pipeline
from zephyl.storage.plan import WindowData, joined
from zephyl.storage.source import Abilities, ArraySource, abilities_of, is_source, spans, unit_starts_of

if TYPE_CHECKING:
    from zephyl.sampler import ZEPHYLMixture, ZEPHYLShuffle

__all__ = ["BlockLoader", "RecordIteration"]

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


class _Handed:
    """How far an iteration has got, for the sampler's state_dict: a separate
    object, so that the sampler holding it does not keep the iteration (and
    its reads) alive."""

    __slots__ = ("start", "count")

    def __init__(self, start: int) -> None:
        self.start, self.count = start, 0

    @property
    def position(self) -> int:
        return self.start + self.count


class RecordIteration:
    """One pass over positions [start, stop) of the share: records, or batches of `batch` records.

    Safe to share between threads (one `__next__` at a time); `position` is
    the share position reached, which the sampler's state_dict reports."""

    def __init__(
        self, loader: BlockLoader, start: int, stop: int, batch: int | None, track: bool, allocate: Allocate | None
    ) -> None:
        sampler = loader.sampler
        self._lock = threading.Lock()
        self._start, self._stop, self._batch, self._allocate = start, stop, batch, allocate
        self._handed = _Handed(start)  # records handed out
        self._window: WindowData | None = None
        self._at = 0  # the next record of the current window
        self._error: BaseException | None = None
        self._done = start >= stop
        self._closed = False
        self._pipeline: Pipeline | None = None
        if not self._done:
            plan = sampler.windows(start, stop)  # takes the sampler's epoch and layout now
            self._pipeline = Pipeline(loader.source, plan, sampler.block_bounds, loader.prefetch, loader.concurrency)
            # Dropping the iteration only signals: reads queued are cancelled.
            self._finalizer = weakref.finalize(self, self._pipeline.stop)
        if track:
            sampler.track(self._handed, start)

    @property
    def position(self) -> int:
        """The share position reached: start + the records handed out."""
        return self._handed.position

    def __iter__(self) -> RecordIteration:
        return self

    def close(self) -> None:
        """Stop the background reads, abandoning those in progress (waiting about a
        second at most for their threads); the iteration ends (a `next` waiting
        in another thread, and every later one, raises StopIteration)."""
        self._closed = self._done = True
        self._window = None
        if self._pipeline is not None:
            self._finalizer()
            self._pipeline.close()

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
        self._window, self._at = self._pipeline.take(), 0
        return self._window

    def __next__(self) -> Any:
        with self._lock:
            if self._error is not None:
                raise self._error
            if self._done:
                raise StopIteration
            try:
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
                        "a new iteration starts a new pass: to go on from here, resume the sampler from its "
                        "state_dict() (sampler.load_state_dict(sampler.state_dict()))"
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
        self._handed.count += 1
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
                batch = window.data.take(rows)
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
                    pieces.append(window.data.take(rows))
                self._at += take
                got += take
            batch = out if out is not None else joined(pieces)
        self._handed.count += want
        return batch

    def _finish(self) -> None:
        if self.position < self._stop and not self._closed:
            raise RuntimeError(
                f"the loader ran out of windows at position {self.position} of [{self._start}, {self._stop})"
            )
        raise StopIteration


class BlockLoader:
    """Read `source`'s records in `sampler`'s order, one whole block per read.

    BlockLoader(source, sampler, *, prefetch=None, start=None, stop=None, concurrency=None)

    `source` is a source, or a list of sources read as their concatenation
    (records numbered across them in order; a block that spans two is one
    read per piece). Iterating yields this rank's records (positions
    [start, stop) of its share) exactly in the sampler's order (numpy records
    as arrays of their own, Arrow rows as dicts); `batches(n)` yields them as
    arrays (or pyarrow Tables) of n records, the last possibly shorter. Each
    window of `sampler.windows()` is read whole (one read per block, whose
    records `sampler.block_bounds` gives) by background threads, `prefetch`
    reads ahead of the consumer (a read is a window, or small windows
    together up to 4 MiB), so at most `prefetch + 1` reads of records are
    held, plus the batch being built. `concurrency` is the reads kept in
    flight: by default the source's own (2 for a local file, 16 with
    `direct=True`, 32 for an object store). `prefetch=None` (the default) is 2
    for a local source, and for a remote one as many reads ahead as hold
    `concurrency` blocks and one more (at least 2), since an object store
    reaches its rate only with many requests in flight: about `concurrency`
    blocks and two reads of memory.

    By default an iteration starts where `iter(sampler)` would (so a resumed
    sampler resumes the loader), and `sampler.state_dict()` then counts the
    records the loader has handed out, not those read ahead. With `start` or
    `stop`, it reads that part only (e.g. a worker's `sampler.worker_range`)
    and leaves the sampler's position alone.

    A read that fails (a file cut short, an I/O error) raises in the consumer
    as soon as it fails, at the first record that needs it or a read of its
    unit still in flight (which is cancelled), and again on every later
    `next`. Iterations are safe to share between threads; `close()` one (or
    drop it) to stop its reads early: reads in flight are abandoned, not
    waited for."""

    def __init__(
        self,
        source: Any,
        sampler: ZEPHYLShuffle | ZEPHYLMixture,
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
        if len(source) != sampler.dataset_size:
            raise ValueError(
                f"the source has {len(source)} records but the sampler orders dataset_size={sampler.dataset_size}"
            )
        self.source, self.sampler = source, sampler
        self.prefetch = None if prefetch is None else _integer("prefetch", prefetch, 0)
        if concurrency is None:
            concurrency = abilities_of(source).concurrency
        self.concurrency = _integer("concurrency", concurrency, 1)
        share = len(sampler)
        self.start = None if start is None else _integer("start", start, 0)
        self.stop = None if stop is None else _integer("stop", stop, 0)
        low = self.start or 0
        if low > share or (self.stop is not None and not low <= self.stop <= share):
            raise ValueError(f"need 0 <= start <= stop <= len(sampler) ({share}), got start={start}, stop={stop}")

    def _range(self) -> tuple[int, int, bool]:
        stop = len(self.sampler) if self.stop is None else self.stop
        if self.start is None and self.stop is None:
            return min(self.sampler.resume_position(), stop), stop, True
        return (self.start or 0), stop, False

    def __len__(self) -> int:
        """The number of records an iteration begun now yields."""
        start, stop, _ = self._range()
        return stop - start

    def __iter__(self) -> RecordIteration:
        start, stop, track = self._range()
        return RecordIteration(self, start, stop, None, track, None)

    def batches(self, batch_size: int, *, allocate: Allocate | None = None) -> RecordIteration:
        """The records in batches of `batch_size` (numpy arrays or pyarrow Tables), each one numpy take.

        `allocate(shape, dtype)`, if given, returns the array each numpy batch
        is written into (e.g. one backed by shared memory, so that the batch
        crosses to another process without a copy)."""
        size = _integer("batch_size", batch_size, 1)
        if allocate is not None and not callable(allocate):
            raise TypeError(f"allocate must be callable as allocate(shape, dtype), not {type(allocate).__name__}")
        start, stop, track = self._range()
        return RecordIteration(self, start, stop, size, track, allocate)

    def __repr__(self) -> str:
        return (
            f"BlockLoader({self.source!r}, {self.sampler!r}, prefetch={self.prefetch}, concurrency={self.concurrency})"
        )
