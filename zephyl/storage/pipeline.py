"""The reads of one iteration, in background threads: one future per read.

The reads of each unit of the plan (one window, or small windows together)
are one future per block, submitted by a plan job that is itself a future;
the consumer keeps the plan jobs' futures in a bounded deque in the order
their units are handed out, and waits on the front one's when it needs it.
A read's exception is its future's outcome, so whatever a thread meets
reaches the consumer at the records it concerns, and a thread never holds
anything the consumer waits for but its own future. Threads exist only
while there are reads: each exits soon after it finds nothing to do.
"""

from __future__ import annotations

import collections
import itertools
import math
import threading
import traceback
from collections.abc import Callable, Iterator
from concurrent.futures import CancelledError, Future
from typing import TYPE_CHECKING, Any

import numpy as np

from zephyl.storage.plan import Bounds, Unit, WindowData

if TYPE_CHECKING:
    from zephyl.sampler import Window

__all__ = ["Pipeline", "Readers"]

# How far ahead of the reads the loader tells a source read through the page
# cache what it will read, so that the device has several reads in flight
# while the threads wait on one.
HINT_BYTES = 32 << 20
HINT_UNITS = 16  # and at most this many reads ahead (each holds its indices)
UNIT_BYTES = 4 << 20  # windows smaller than this are read and handed over together
# and at most this many records: a unit's index arrays (16 bytes a record) must
# not outweigh its records when they are only a few bytes each.
UNIT_RECORDS = 1 << 16


# Reads ahead when the caller leaves it to the loader (prefetch=None) and the
# source is local: one read being handed out, one ready, one in progress.
PREFETCH_LOCAL = 2


# A reader thread with nothing to do exits after this long: threads are not
# started per read, and none outlives its reads for long when the iteration is
# kept (by a traceback, say) without being read.
IDLE_SECONDS = 0.5


class Readers:
    """Up to `count` threads that run submitted jobs in order; each exits when it has had none for IDLE_SECONDS."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.lock = threading.Lock()
        self.work = threading.Condition(self.lock)
        self.jobs: collections.deque[tuple[Future[Any], Callable[..., Any], tuple[Any, ...]]] = collections.deque()
        self.urgent: collections.deque[tuple[Future[Any], Callable[..., Any], tuple[Any, ...]]] = collections.deque()
        self.threads: set[threading.Thread] = set()
        self.idle = 0
        self.closed = False
        self.started = 0

    def submit(self, fn: Callable[..., Any], *args: Any, urgent: bool = False) -> Future[Any]:
        """Run fn(*args) on a thread; `urgent` jobs go before all others (in the order they came)."""
        future: Future[Any] = Future()
        with self.lock:
            if self.closed:
                future.cancel()
                return future
            (self.urgent if urgent else self.jobs).append((future, fn, args))
            if self.idle:
                self.work.notify()
            elif len(self.threads) < self.count:
                self.started += 1
                thread = threading.Thread(target=self._run, name=f"zephyl-reader-{self.started}", daemon=True)
                self.threads.add(thread)
                thread.start()
        return future

    def _run(self) -> None:
        me = threading.current_thread()
        while True:
            with self.lock:
                while not self.jobs and not self.urgent:
                    if self.closed:
                        self.threads.discard(me)
                        return
                    self.idle += 1
                    waited = self.work.wait(IDLE_SECONDS)
                    self.idle -= 1
                    if not waited and not self.jobs and not self.urgent:
                        self.threads.discard(me)
                        return
                future, fn, args = (self.urgent or self.jobs).popleft()
            result = None
            if future.set_running_or_notify_cancel():
                try:
                    result = fn(*args)
                except BaseException as error:  # the future carries it to whoever waits
                    # Its traceback keeps the frames' names and lines, not their locals (a unit's array).
                    traceback.clear_frames(error.__traceback__)
                    future.set_exception(error)
                else:
                    future.set_result(result)
            del future, fn, args, result  # nothing of a finished read is held while waiting for the next

    def cancel(self) -> None:
        """Refuse new jobs, cancel the queued ones (those running finish), and wake the idle threads to exit."""
        with self.lock:
            self.closed = True
            jobs = [*self.urgent, *self.jobs]
            self.urgent.clear()
            self.jobs.clear()
            self.work.notify_all()
        for future, _, _ in jobs:
            future.cancel()

    def join(self) -> None:
        me = threading.current_thread()
        with self.lock:
            threads = [t for t in self.threads if t is not me]
        for thread in threads:
            thread.join()


class _Entry:
    """A unit of the plan with its reads submitted: one future per block."""

    __slots__ = ("unit", "futures")

    def __init__(self, unit: Unit, futures: list[Future[Any]]) -> None:
        self.unit, self.futures = unit, futures

    def outcomes(self) -> list[tuple[Any, BaseException | None]]:
        """Each block's (part, error), waiting for each in turn (CancelledError once stopped)."""
        out: list[tuple[Any, BaseException | None]] = []
        for future in self.futures:
            error = future.exception()
            out.append((None, error) if error is not None else (future.result(), None))
        return out


class Pipeline:
    """The background reads of one iteration: at most `prefetch + 1` units of
    records are held, the consumer's and those read ahead (spare arrays included).

    The consumer submits one plan job per unit, in order; plan job k takes
    unit k from the sampler's windows once job k - 1 has (so the plan is read
    by one thread at a time, in order), places it in an array and submits its
    block reads. The pending deque holds the plan jobs' futures in the order
    the units are handed out. Planning thus runs on the reader threads, which
    mostly wait on reads, not on the consumer's.

    It holds no reference to the iteration, so dropping the iteration runs its
    finaliser, which only signals (`stop`): queued reads are cancelled, and the
    threads exit after the reads they are in."""

    def __init__(
        self, source: Any, plan: Iterator[Window], bounds: Bounds, prefetch: int | None, concurrency: int
    ) -> None:
        self.source, self.plan, self.bounds = source, plan, bounds
        self.readers = Readers(concurrency)
        self.lock = threading.Lock()
        self.turn = threading.Condition(self.lock)  # plan job k waits for its turn: planned == k
        self.planned = 0  # plan jobs done
        self.submitted = 0  # plan jobs submitted
        self.stopped = False
        self.planned_all = False
        self.plan_error: Exception | None = None  # raised by the plan after the windows of a unit
        self.pending: collections.deque[Future[_Entry | None]] = collections.deque()
        # Arrays of units the consumer is done with, filled again rather than
        # allocated: a fresh array of many MiB costs a page fault per page. A
        # spare waits for the plan job submitted when it was released, so there
        # are never more than `limit` arrays in all.
        self.spare: list[np.ndarray] = []
        self.empty = getattr(source, "empty", None) if hasattr(source, "read_into") else None
        self.record_bytes = self.empty(1).nbytes if self.empty is not None else 0
        # Windows smaller than UNIT_BYTES are read together (each block still one
        # read), so that handing a read over costs once per few MiB; sources of
        # unknown record size are read window by window.
        self.unit_records = min(UNIT_BYTES // self.record_bytes, UNIT_RECORDS) if self.record_bytes else 0
        # A source read past the page cache has no use for hints: nothing is read
        # ahead into the cache; more reads in flight keep its device busy instead.
        hint = getattr(source, "will_need", None)
        self.hint = hint if callable(hint) and not getattr(source, "direct", False) else None
        self.hinted: collections.deque[Unit] = collections.deque()
        self.hint_units = 0  # sized by the first unit
        self.signature: tuple[Any, ...] | None = None  # the dtype and record shape of the first read
        if prefetch is None:
            prefetch = self._reads_ahead(concurrency) if getattr(source, "remote", False) else PREFETCH_LOCAL
        self.limit = prefetch + 1

    def _reads_ahead(self, concurrency: int) -> int:
        """The reads (units) ahead that keep `concurrency` block reads in flight, at least PREFETCH_LOCAL.

        A remote read waits tens of milliseconds for its first byte, so only
        many at once reach the network's rate; two units of one block each
        would keep two requests going. Units holding `concurrency` blocks, and
        one more: the front unit is done only when its last block is, and
        meanwhile the unit after the others keeps requests going (without it,
        windows of 16 blocks kept 16 to 32 requests in flight, not 32). The
        first window gives the blocks per unit (later ones are alike but for
        the share's last)."""
        try:
            first = next(self.plan)
        except StopIteration:
            return PREFETCH_LOCAL
        except Exception as error:  # raised where the plan would have raised it: at its first unit
            self.plan_error = error
            self.planned_all = True
            return PREFETCH_LOCAL
        self.plan = itertools.chain([first], self.plan)
        blocks, records = max(1, len(first.blocks)), len(first.indices)
        windows = 1 if records >= self.unit_records else math.ceil(self.unit_records / max(1, records))
        return max(PREFETCH_LOCAL, math.ceil(concurrency / (windows * blocks)) + 1)

    # -- the consumer's side -----------------------------------------------------------------

    def take(self) -> WindowData | None:
        """The next unit's records, once read (None at the end or once stopped); raises what planning raised."""
        while len(self.pending) < self.limit and not self.stopped:
            # Plan jobs go before queued reads, so that the next unit's reads are queued early.
            self.pending.append(self.readers.submit(self._plan, self.submitted, urgent=True))
            self.submitted += 1
        try:
            planned = self.pending.popleft()
            error = planned.exception()  # waits for the plan job
        except (IndexError, CancelledError):  # stopped meanwhile, from another thread
            return None
        if self.stopped:
            return None
        if error is not None:
            raise error  # what planning raised
        entry = planned.result()
        if entry is None:  # the plan's end
            self.pending.clear()
            return None
        del planned
        try:
            outcomes = entry.outcomes()  # waits for the reads
        except CancelledError:
            return None
        if self.stopped:
            return None
        window = entry.unit.result(outcomes)
        self._check(window)
        return window

    def _check(self, window: WindowData) -> None:
        """Refuse records that differ in kind from the first read's: a batch that
        spans both would convert one to the other."""
        data = window.data
        if not isinstance(data, np.ndarray):
            return
        signature = (data.dtype, data.shape[1:])
        if self.signature is None:
            self.signature = signature
        elif signature != self.signature:
            raise ValueError(
                f"the source returned {signature[0]} records of shape {signature[1]} after "
                f"{self.signature[0]} records of shape {self.signature[1]}: the records of one source must agree"
            )

    def release(self, window: WindowData) -> None:
        """The consumer is done with a unit (it handed out copies of its records): its array may be filled again."""
        if window.whole is not None and not self.stopped:
            with self.lock:
                self.spare.append(window.whole)

    # -- planning (plan jobs, on the reader threads, one at a time in order) --------------------

    def _plan(self, k: int) -> _Entry | None:
        """Unit k with its reads submitted, or None past the plan's end.

        The plan job reads the unit's first block itself once the next plan
        job may go on: one hand-over between threads less per unit, which is
        a unit's only block when blocks are large."""
        with self.turn:
            while self.planned != k and not self.stopped:
                self.turn.wait()
        try:
            if self.stopped:
                return None
            try:
                unit = self.hinted.popleft() if self.hinted else self._unit()
            except StopIteration:
                return None
            except BaseException:
                self.planned_all = True  # the plan is broken: nothing after its error is read
                raise
            if self.empty is not None:
                unit.place(self._array(unit.records))
            first: Future[Any] = Future()
            first.set_running_or_notify_cancel()
            futures = [first] + [self.readers.submit(unit.read, i, self.source) for i in range(1, len(unit.firsts))]
            self._hint_ahead(unit)
        finally:
            with self.turn:
                self.planned = k + 1
                self.turn.notify_all()
        try:
            first.set_result(unit.read(0, self.source))
        except BaseException as error:
            traceback.clear_frames(error.__traceback__)
            first.set_exception(error)
        return _Entry(unit, futures)

    def _unit(self) -> Unit:
        """The next windows of the plan to read as one: a window, or consecutive
        windows together until they hold `unit_records`."""
        if self.plan_error is not None:
            error, self.plan_error = self.plan_error, None
            raise error
        if self.planned_all:
            raise StopIteration
        parts: list[Window] = []
        size = 0
        try:
            for window in self.plan:
                parts.append(window)
                size += len(window.indices)
                if size >= self.unit_records:
                    break
            else:
                self.planned_all = True
        except Exception as error:
            # The windows taken before it are read; the error is the next unit's.
            self.planned_all = True
            if not parts:
                raise
            self.plan_error = error
        if not parts:
            raise StopIteration
        return Unit(parts, self.bounds)

    def _hint_ahead(self, submitted: Unit) -> None:
        """Plan units beyond those submitted and tell the source of them, about
        HINT_BYTES ahead, so that the device has those reads queued while the
        threads wait on the current ones (done here, by the planning thread, as
        soon as a unit is planned)."""
        if self.hint is None:
            return
        if not self.hint_units:  # sized by the first unit, which is hinted too
            self.hint_units = min(HINT_UNITS, max(1, HINT_BYTES // max(1, submitted.records * self.record_bytes)))
            self._will_need(submitted)
        while len(self.hinted) < self.hint_units and not self.planned_all and not self.stopped:
            try:
                unit = self._unit()
            except StopIteration:
                return
            except Exception as error:
                self.plan_error = error  # raised when its unit is due, after the hinted ones
                return
            self.hinted.append(unit)
            self._will_need(unit)

    def _will_need(self, unit: Unit) -> None:
        """Tell the source which records a planned unit will read, lowest first: a hint
        only, so whatever it raises is dropped."""
        assert self.hint is not None
        try:
            for i in np.argsort(unit.firsts).tolist():
                self.hint(unit.firsts[i], unit.sizes[i])
        except Exception:
            pass

    def _array(self, count: int) -> np.ndarray:
        """An array for at least `count` records: the spare one if it is large enough."""
        assert self.empty is not None
        with self.lock:
            spare = self.spare.pop() if self.spare else None
        if spare is not None and len(spare) >= count:
            return spare
        del spare  # too small: freed before a larger one is made
        return self.empty(count)  # type: ignore[no-any-return]

    # -- stopping ------------------------------------------------------------------------------

    def stop(self) -> None:
        """Signal only (safe from a finaliser, in any thread): cancel the queued jobs, drop the arrays."""
        with self.turn:
            self.stopped = True
            self.spare.clear()
            self.turn.notify_all()
        self.readers.cancel()
        self.pending.clear()
        self.hinted.clear()

    def close(self) -> None:
        """Stop, and wait for the reads in progress to end."""
        self.stop()
        self.readers.join()
