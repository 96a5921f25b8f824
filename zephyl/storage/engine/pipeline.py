"""The reads of one iteration, in background threads: one future per read.

The reads of each unit of the plan (one window, or small windows together)
are one future per block, submitted by a plan job; the consumer keeps the
units' futures in a bounded deque in the order the units are handed out, and
waits on the front one's when it needs it, then on the unit's readiness: all
its reads returned, or one failed. A read's exception is its future's
outcome, so whatever a thread meets reaches the consumer at the records it
concerns, and a thread never holds anything the consumer waits for but its
own future. The threads are an Executor's: they exist only while there are
reads, and stopping never waits on one blocked in a read for longer than
SHUTDOWN_SECONDS.
"""

from __future__ import annotations

import collections
import concurrent.futures
import functools
import itertools
import math
import threading
import traceback
from collections.abc import Iterator
from concurrent.futures import CancelledError, Future
from typing import TYPE_CHECKING, Any

import numpy as np

from zephyl.storage.engine.plan import Bounds, Unit, WindowData
from zephyl.storage.formats.source import abilities_of
from zephyl.storage.io import files
from zephyl.storage.io.executor import Executor, Job, settle

if TYPE_CHECKING:
    from zephyl.sampler import Window

__all__ = ["Pipeline"]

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

# An object store's rate is the bytes in flight over its time to first byte, so
# a remote source read at its default concurrency keeps this many bytes of
# blocks in flight (16 blocks of 4 MiB; 128 of 512 KiB), not a number of
# blocks, within [its default, REMOTE_MOST] requests. The memory this holds:
# the blocks in flight twice (the loader's arrays, and the bodies the client
# collects), about 130 MiB, under the 160 MiB a loader's defaults keep to.
REMOTE_IN_FLIGHT = 64 << 20
REMOTE_MOST = 128


# A unit of at least BATCH_FROM blocks of at most BATCH_BLOCK_BYTES on average,
# of a source that reads many blocks per call, is read in groups of
# BATCH_GROUP blocks, each one call (many reads in flight within it) on one
# reader thread: a block of a few records costs far more as a call and a
# hand-over of its own than as a read (at one record of 4 KiB a block, seven
# times the processor time). Blocks up to 1 MiB still gain: eight direct reads
# of 512 KiB in one call took about 40 % less processor time (user and
# system) than eight jobs, and no more time. Larger blocks are read one job
# each, as their reads take far longer than a job costs.
BATCH_FROM = 4
BATCH_BLOCK_BYTES = 1 << 20
# Without the compiled reader a group's reads run one after another: then only
# blocks so small that a job costs more than the read are grouped.
BATCH_BLOCK_BYTES_PLAIN = 256 << 10
BATCH_GROUP = 256


# Closing waits this long at most for the reader threads to leave reads that
# cannot be cancelled (a local read of a hung disk, a source's own read); they
# are daemons, abandoned after it, and exit when their read returns.
SHUTDOWN_SECONDS = 1.0


class _Stopped(Exception):
    """The outcome of a pipeline's `stopping` future, which wakes whatever the consumer waits on."""


class _Countdown:
    """Completes `ready` once `left` reads have returned, or at once when one
    raises (`error`: the first that did). The reads report to it themselves,
    before their futures are given their outcomes."""

    __slots__ = ("ready", "left", "error", "lock")

    def __init__(self, ready: Future[None], left: int) -> None:
        self.ready, self.left, self.lock = ready, left, threading.Lock()
        self.error: BaseException | None = None
        if not left:
            ready.set_result(None)

    def done(self, error: BaseException | None) -> None:
        with self.lock:
            self.left -= 1
            if self.error is None:
                self.error = error
            finished = error is not None or self.left == 0
        if finished:
            settle(self.ready)


class _GroupFailed(Exception):
    """The outcome of a group of blocks read in one call when some of them failed:
    each block's error, None for a block that was read."""

    def __init__(self, errors: list[BaseException | None]) -> None:
        super().__init__("some blocks of a group failed")
        self.errors = errors

    def first(self) -> BaseException:
        return next(error for error in self.errors if error is not None)


class _Entry:
    """A unit of the plan with its reads submitted: one future per block, or
    with `groups`, one future per group of blocks [lo, hi) read in one call.

    `ready` completes as soon as every read has returned, or one has raised:
    the consumer waits on it rather than on each read in turn, so a failure
    is seen at once, not after the reads before it."""

    __slots__ = ("unit", "futures", "ready", "countdown", "groups")

    def __init__(
        self,
        unit: Unit,
        countdown: _Countdown,
        futures: list[Future[Any]],
        groups: list[tuple[int, int]] | None = None,
    ) -> None:
        self.unit, self.countdown, self.futures, self.groups = unit, countdown, futures, groups
        self.ready = countdown.ready

    def outcomes(self) -> tuple[list[tuple[Any, BaseException | None]], list[Future[Any]]]:
        """Each block's (part, error), and the reads not done (once `ready`).

        With no read failed, every read has returned and its future is given
        its part at once. Once one has failed, every read not done has its
        error: its records are missing, and the reads are abandoned rather
        than waited for. CancelledError if the reads were cancelled meanwhile."""
        error = self.countdown.error
        if error is None:
            if self.groups is not None:  # a group's blocks are read into the unit's array
                return [(None, None)] * len(self.unit.firsts), []
            return [(future.result(), None) for future in self.futures], []
        out: list[tuple[Any, BaseException | None]] = []
        undone: list[Future[Any]] = []
        for k, future in enumerate(self.futures):
            count = 1 if self.groups is None else self.groups[k][1] - self.groups[k][0]
            if future.done() and not future.cancelled():
                mine = future.exception()
                if mine is None:
                    out += [(future.result(), None)] * count
                    continue
                if isinstance(mine, _GroupFailed):
                    out += [(None, one) for one in mine.errors]
                    continue
                if not isinstance(mine, CancelledError):
                    out += [(None, mine)] * count
                    continue
            undone.append(future)
            out += [(None, error)] * count
        return out, undone


def _forward(slot: Future[Any], job: Future[Any]) -> None:
    """A plan job that ended before it gave its unit (cancelled, or planning raised) gives its slot that end."""
    if slot.done():
        return
    if job.cancelled():
        slot.cancel()
        return
    settle(slot, error=job.exception() or RuntimeError("a plan job ended without giving its unit"))


class Pipeline:
    """The background reads of one iteration: at most `prefetch + 1` units of
    records are held, the consumer's and those read ahead (spare arrays included).

    The consumer submits one plan job per unit, in order; plan job k takes
    unit k from the sampler's windows once job k - 1 has (so the plan is read
    by one thread at a time, in order), places it in an array and submits its
    block reads. The pending deque holds the units' futures (each given its
    unit by its plan job) in the order the units are handed out. Planning thus runs on the reader threads, which
    mostly wait on reads, not on the consumer's.

    It holds no reference to the iteration, so dropping the iteration runs its
    finaliser, which only signals (`stop`): queued reads are cancelled, those
    in flight abandoned (their network requests cancelled), and the consumer
    waits on none of them."""

    def __init__(
        self,
        source: Any,
        plan: Iterator[Window],
        bounds: Bounds,
        prefetch: int | None,
        concurrency: int,
        spare: list[np.ndarray] | None = None,
        scaled: bool = False,
    ) -> None:
        self.source, self.plan, self.bounds = source, plan, bounds
        abilities = abilities_of(source)
        # Reentrant: `stop` may run as a finaliser in a thread that holds it (a
        # collection may start at any allocation).
        self.lock = threading.RLock()
        self.turn = threading.Condition(self.lock)  # plan job k waits for its turn: planned == k
        self.planned = 0  # plan jobs done
        self.submitted = 0  # plan jobs submitted
        self.stopped = False
        self.stopping: Future[None] = Future()  # fails on stop, which wakes the consumer's waits
        self.planned_all = False
        self.plan_error: Exception | None = None  # raised by the plan after the windows of a unit
        self.pending: collections.deque[Future[_Entry | None]] = collections.deque()
        # Arrays of units the consumer is done with, filled again rather than
        # allocated: a fresh array of many MiB costs a page fault per page. A
        # spare waits for the plan job submitted when it was released, so there
        # are never more than `limit` arrays in all.
        self.spare: list[np.ndarray] = []
        self.arrays = abilities.arrays
        self.read_blocks = abilities.read_blocks
        self.reader: Any = self.arrays if self.arrays is not None else source  # what the block reads call
        self.record_bytes = self.arrays.empty(1).nbytes if self.arrays is not None else 0
        # Windows smaller than UNIT_BYTES are read together (each block still one
        # read), so that handing a read over costs once per few MiB; sources of
        # unknown record size are read window by window.
        self.unit_records = min(UNIT_BYTES // self.record_bytes, UNIT_RECORDS) if self.record_bytes else 0
        # A source read past the page cache has no use for hints: nothing is read
        # ahead into the cache; more reads in flight keep its device busy instead.
        self.hint = abilities.will_need if not abilities.direct else None
        self.hinted: collections.deque[Unit] = collections.deque()
        self.hint_units = 0  # sized by the first unit
        self.signature: tuple[Any, ...] | None = None  # the dtype and record shape of the first read
        first = self._first() if abilities.remote else None
        if scaled and first is not None and self.record_bytes:
            # The caller left the concurrency to the loader: blocks in flight by their bytes.
            block = self.record_bytes * len(first.indices) / max(1, len(first.blocks))
            concurrency = min(max(concurrency, math.ceil(REMOTE_IN_FLIGHT / max(1.0, block))), REMOTE_MOST)
        self.concurrency = concurrency
        self.readers = Executor(concurrency, "zephyl-reader")
        if prefetch is None:
            prefetch = self._reads_ahead(concurrency, first) if abilities.remote else PREFETCH_LOCAL
        self.limit = prefetch + 1
        if spare and self.arrays is not None:
            # A previous iteration's arrays (see `kept`), at most as many as this one holds.
            self.spare = spare[: self.limit]

    def _first(self) -> Window | None:
        """The plan's first window, left at its front (None when it has none, or raised: then
        at its first unit, where the plan would have raised it)."""
        try:
            first = next(self.plan)
        except StopIteration:
            return None
        except Exception as error:
            self.plan_error = error
            self.planned_all = True
            return None
        self.plan = itertools.chain([first], self.plan)
        return first

    def _reads_ahead(self, concurrency: int, first: Window | None) -> int:
        """The reads (units) ahead that keep `concurrency` block reads in flight, at least PREFETCH_LOCAL.

        A remote read waits tens of milliseconds for its first byte, so only
        many at once reach the network's rate; two units of one block each
        would keep two requests going. Units holding `concurrency` blocks, and
        one more: the front unit is done only when its last block is, and
        meanwhile the unit after the others keeps requests going (without it,
        windows of 16 blocks kept 16 to 32 requests in flight, not 32). The
        first window gives the blocks per unit (later ones are alike but for
        the share's last)."""
        if first is None:
            return PREFETCH_LOCAL
        blocks, records = max(1, len(first.blocks)), len(first.indices)
        windows = 1 if records >= self.unit_records else math.ceil(self.unit_records / max(1, records))
        return max(PREFETCH_LOCAL, math.ceil(concurrency / (windows * blocks)) + 1)

    # -- the consumer's side -----------------------------------------------------------------

    def take(self) -> WindowData | None:
        """The next unit's records, once read (None at the end or once stopped); raises what planning raised.

        Waits for the unit's reads until all are done or one has failed; the
        reads a failure leaves undone are cancelled, their records missing."""
        with self.lock:  # `stop`, from another thread, takes the pending units' slots
            while len(self.pending) < self.limit and not self.stopped:
                self.pending.append(self._submit_plan())
            if not self.pending:  # stopped meanwhile, from another thread
                return None
            planned = self.pending.popleft()
        if not self._wait(planned):
            return None
        if planned.cancelled():
            return None
        error = planned.exception()
        if error is not None:
            if isinstance(error, CancelledError):
                return None
            raise error  # what planning raised
        entry = planned.result()
        if entry is None:  # the plan's end
            with self.lock:
                self.pending.clear()
            return None
        del planned
        if not self._wait(entry.ready):
            return None
        try:
            outcomes, undone = entry.outcomes()
        except CancelledError:  # stopped meanwhile, from another thread
            return None
        if undone:
            self.readers.drop(undone)
        window = entry.unit.result(outcomes)
        if undone:
            # Abandoned reads may still write into the array: it is never filled again.
            window.whole = None
        self._check(window)
        return window

    def _submit_plan(self) -> Future[_Entry | None]:
        """Submit the next plan job; the future of its unit. Plan jobs go before
        queued reads, so that the next unit's reads are queued early."""
        slot: Future[_Entry | None] = Future()
        job = self.readers.submit(self._plan, self.submitted, slot, urgent=True)
        job.add_done_callback(functools.partial(_forward, slot))
        self.submitted += 1
        return slot

    def _wait(self, future: Future[Any]) -> bool:
        """Wait for `future` or for the pipeline to stop; whether it may go on (not stopped)."""
        if not future.done():  # a read ahead is mostly done already: no waiter to set up
            concurrent.futures.wait([future, self.stopping], return_when=concurrent.futures.FIRST_COMPLETED)
        return not self.stopped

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

    def kept(self, window: WindowData | None) -> list[np.ndarray]:
        """The arrays no read writes into any more, for the next iteration of the same
        source (so that it does not fault in fresh pages: a window of 64 MiB costs
        tens of milliseconds of system time to zero): the spare ones and the
        consumer's last (`window`, unless reads were abandoned in it). Called at
        the plan's end, before stopping."""
        with self.lock:
            arrays = list(self.spare)
        if window is not None and window.whole is not None:
            arrays.append(window.whole)
        return arrays

    def release(self, window: WindowData) -> None:
        """The consumer is done with a unit (it handed out copies of its records): its array may be filled again."""
        if window.whole is not None and not self.stopped:
            with self.lock:
                self.spare.append(window.whole)

    # -- planning (plan jobs, on the reader threads, one at a time in order) --------------------

    def _plan(self, k: int, slot: Future[_Entry | None]) -> None:
        """Plan unit k and give it to `slot` with its reads submitted (None past the plan's end).

        The plan job reads the unit's first block itself once the next plan
        job may go on: one hand-over between threads less per unit, which is
        a unit's only block when blocks are large."""
        with self.turn:
            while self.planned != k and not self.stopped:
                self.turn.wait()
        try:
            if self.stopped:
                slot.cancel()
                return
            try:
                unit = self.hinted.popleft() if self.hinted else self._unit()
            except StopIteration:
                slot.set_result(None)
                return
            except BaseException:
                self.planned_all = True  # the plan is broken: nothing after its error is read
                raise
            if self.arrays is not None:
                unit.place(self._array(unit.records))
            groups = self._groups(unit)
            if groups:
                # Every group a job of its own (none read by this plan job): a kept
                # traceback of a failed read keeps its callers' frames, and this
                # one's would keep the unit and its array.
                countdown = _Countdown(Future(), len(groups))
                jobs = [self.readers.submit(self._read_group, unit, lo, hi, countdown) for lo, hi in groups]
                entry = _Entry(unit, countdown, jobs, groups)
            else:
                countdown = _Countdown(Future(), len(unit.firsts))
                # Run by this plan job itself, below: a job of its own all the same,
                # whose future the consumer waits on and may abandon as the others'.
                first = Job(self._read, (unit, 0, countdown))
                first.start()
                reads = [self.readers.submit(self._read, unit, i, countdown) for i in range(1, len(unit.firsts))]
                entry = _Entry(unit, countdown, [first.future, *reads])
            self._hint_ahead(unit)
        finally:
            with self.turn:
                self.planned = k + 1
                self.turn.notify_all()
        if not settle(slot, result=entry):  # stopped meanwhile
            return
        if groups:
            return
        del entry, unit, countdown  # the job holds what its read needs, and lets go of it once run
        # Given its outcome unless the read was abandoned meanwhile (a later block failed).
        first.run()

    def _read(self, unit: Unit, i: int, countdown: _Countdown) -> Any:
        """Block i of the unit (or None, read into its array), told to the unit's countdown."""
        try:
            part = unit.read(i, self.reader)
        except BaseException as error:
            countdown.done(error)
            raise
        countdown.done(None)
        return part

    def _groups(self, unit: Unit) -> list[tuple[int, int]]:
        """The unit's blocks in groups read one call each, or none to read each block on its own."""
        count = len(unit.firsts)
        if self.read_blocks is None or unit.out is None or count < BATCH_FROM:
            return []
        largest = BATCH_BLOCK_BYTES if files._native_ranges is not None else BATCH_BLOCK_BYTES_PLAIN
        if unit.records * self.record_bytes > count * largest:
            return []
        return [(lo, min(count, lo + BATCH_GROUP)) for lo in range(0, count, BATCH_GROUP)]

    def _read_group(self, unit: Unit, lo: int, hi: int, countdown: _Countdown) -> None:
        """Blocks [lo, hi) of the unit, read in one call, told to the unit's countdown;
        _GroupFailed with each block's error if some failed."""
        try:
            errors = unit.read_group(lo, hi, self.reader, self.read_blocks)
        except BaseException as error:
            countdown.done(error)
            raise
        if errors is None:
            countdown.done(None)
            return
        for one in errors:
            if one is not None:
                # Its traceback keeps the frames' names and lines, not their locals (the
                # unit and its array): the frames have all returned by now.
                traceback.clear_frames(one.__traceback__)
        failed = _GroupFailed(errors)
        countdown.done(failed.first())
        del unit  # a kept traceback keeps this frame (the reads' caller): not the unit
        raise failed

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
        assert self.arrays is not None
        with self.lock:
            spare = self.spare.pop() if self.spare else None
        if spare is not None and len(spare) >= count:
            return spare
        del spare  # too small: freed before a larger one is made
        return self.arrays.empty(count)

    # -- stopping ------------------------------------------------------------------------------

    def stop(self) -> None:
        """Signal only (safe from a finaliser, in any thread): cancel the queued reads,
        abandon those in flight, wake the consumer, drop the arrays."""
        with self.turn:
            self.stopped = True
            self.spare.clear()
            self.turn.notify_all()
        self.readers.cancel()
        settle(self.stopping, error=_Stopped())
        with self.lock:
            slots = list(self.pending)
            self.pending.clear()
        for slot in slots:
            slot.cancel()
        self.hinted.clear()

    def close(self) -> None:
        """Stop, and wait a little (SHUTDOWN_SECONDS at most) for the reader threads to exit."""
        self.stop()
        self.readers.shutdown(SHUTDOWN_SECONDS)
