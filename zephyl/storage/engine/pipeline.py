"""The reads of one iteration, in background threads: one future per read.

The reads of each fetch of the plan (one window, or small windows together)
are one future per block, submitted by a plan job; the consumer keeps the
fetches' futures in a bounded deque in the order the fetches are handed out, and
waits on the front one's when it needs it, then on the fetch's readiness: all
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

from zephyl.storage.engine.plan import Bounds, Fetch, WindowData
from zephyl.storage.engine.submitted import Countdown, GroupFailed, Submitted, forward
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
HINT_FETCHES = 16  # and at most this many reads ahead (each holds its indices)
FETCH_BYTES = 4 << 20  # windows smaller than this are read and handed over together
# and at most this many records: a fetch's index arrays (16 bytes a record) must
# not outweigh its records when they are only a few bytes each.
FETCH_RECORDS = 1 << 16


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


# A fetch of at least BATCH_FROM blocks of at most BATCH_BLOCK_BYTES on average,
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


class Pipeline:
    """The background reads of one iteration: at most `prefetch + 1` fetches of
    records are held, the consumer's and those read ahead (spare arrays included).

    The consumer submits one plan job per fetch, in order; plan job k takes
    fetch k from the sampler's windows once job k - 1 has (so the plan is read
    by one thread at a time, in order), places it in an array and submits its
    block reads. The pending deque holds the fetches' futures (each given its
    fetch by its plan job) in the order the fetches are handed out. Planning thus runs on the reader threads, which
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
        self.plan_error: Exception | None = None  # raised by the plan after the windows of a fetch
        self.pending: collections.deque[Future[Submitted | None]] = collections.deque()
        # Arrays of fetches the consumer is done with, filled again rather than
        # allocated: a fresh array of many MiB costs a page fault per page. A
        # spare waits for the plan job submitted when it was released, so there
        # are never more than `limit` arrays in all.
        self.spare: list[np.ndarray] = []
        self.arrays = abilities.arrays
        self.read_blocks = abilities.read_blocks
        self.reader: Any = self.arrays if self.arrays is not None else source  # what the block reads call
        self.record_bytes = self.arrays.empty(1).nbytes if self.arrays is not None else 0
        # Windows smaller than FETCH_BYTES are read together (each block still one
        # read), so that handing a read over costs once per few MiB; sources of
        # unknown record size are read window by window.
        self.fetch_records = min(FETCH_BYTES // self.record_bytes, FETCH_RECORDS) if self.record_bytes else 0
        # A source read past the page cache has no use for hints: nothing is read
        # ahead into the cache; more reads in flight keep its device busy instead.
        self.hint = abilities.will_need if not abilities.direct else None
        self.hinted: collections.deque[Fetch] = collections.deque()
        self.hint_fetches = 0  # sized by the first fetch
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
        at its first fetch, where the plan would have raised it)."""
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
        """The reads (fetches) ahead that keep `concurrency` block reads in flight, at least PREFETCH_LOCAL.

        A remote read waits tens of milliseconds for its first byte, so only
        many at once reach the network's rate; two fetches of one block each
        would keep two requests going. Fetches holding `concurrency` blocks, and
        one more: the front fetch is done only when its last block is, and
        meanwhile the fetch after the others keeps requests going (without it,
        windows of 16 blocks kept 16 to 32 requests in flight, not 32). The
        first window gives the blocks per fetch (later ones are alike but for
        the share's last)."""
        if first is None:
            return PREFETCH_LOCAL
        blocks, records = max(1, len(first.blocks)), len(first.indices)
        windows = 1 if records >= self.fetch_records else math.ceil(self.fetch_records / max(1, records))
        return max(PREFETCH_LOCAL, math.ceil(concurrency / (windows * blocks)) + 1)

    # -- the consumer's side -----------------------------------------------------------------

    def take(self) -> WindowData | None:
        """The next fetch's records, once read (None at the end or once stopped); raises what planning raised.

        Waits for the fetch's reads until all are done or one has failed; the
        reads a failure leaves undone are cancelled, their records missing."""
        with self.lock:  # `stop`, from another thread, takes the pending fetches' slots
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
        submitted = planned.result()
        if submitted is None:  # the plan's end
            with self.lock:
                self.pending.clear()
            return None
        del planned
        if not self._wait(submitted.ready):
            return None
        try:
            outcomes, undone = submitted.outcomes()
        except CancelledError:  # stopped meanwhile, from another thread
            return None
        if undone:
            self.readers.drop(undone)
        window = submitted.fetch.result(outcomes)
        if undone:
            # Abandoned reads may still write into the array: it is never filled again.
            window.whole = None
        self._check(window)
        return window

    def _submit_plan(self) -> Future[Submitted | None]:
        """Submit the next plan job; the future of its fetch. Plan jobs go before
        queued reads, so that the next fetch's reads are queued early."""
        slot: Future[Submitted | None] = Future()
        job = self.readers.submit(self._plan, self.submitted, slot, urgent=True)
        job.add_done_callback(functools.partial(forward, slot))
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
        """The consumer is done with a fetch (it handed out copies of its records): its array may be filled again."""
        if window.whole is not None and not self.stopped:
            with self.lock:
                self.spare.append(window.whole)

    # -- planning (plan jobs, on the reader threads, one at a time in order) --------------------

    def _plan(self, k: int, slot: Future[Submitted | None]) -> None:
        """Plan fetch k and give it to `slot` with its reads submitted (None past the plan's end).

        The plan job reads the fetch's first block itself once the next plan
        job may go on: one hand-over between threads less per fetch, which is
        a fetch's only block when blocks are large."""
        with self.turn:
            while self.planned != k and not self.stopped:
                self.turn.wait()
        try:
            if self.stopped:
                slot.cancel()
                return
            try:
                fetch = self.hinted.popleft() if self.hinted else self._next_fetch()
            except StopIteration:
                slot.set_result(None)
                return
            except BaseException:
                self.planned_all = True  # the plan is broken: nothing after its error is read
                raise
            if self.arrays is not None:
                fetch.place(self._array(fetch.records))
            groups = self._groups(fetch)
            if groups:
                # Every group a job of its own (none read by this plan job): a kept
                # traceback of a failed read keeps its callers' frames, and this
                # one's would keep the fetch and its array.
                countdown = Countdown(Future(), len(groups))
                jobs = [self.readers.submit(self._read_group, fetch, lo, hi, countdown) for lo, hi in groups]
                submitted = Submitted(fetch, countdown, jobs, groups)
            else:
                countdown = Countdown(Future(), len(fetch.firsts))
                # Run by this plan job itself, below: a job of its own all the same,
                # whose future the consumer waits on and may abandon as the others'.
                first = Job(self._read, (fetch, 0, countdown))
                first.start()
                reads = [self.readers.submit(self._read, fetch, i, countdown) for i in range(1, len(fetch.firsts))]
                submitted = Submitted(fetch, countdown, [first.future, *reads])
            self._hint_ahead(fetch)
        finally:
            with self.turn:
                self.planned = k + 1
                self.turn.notify_all()
        if not settle(slot, result=submitted):  # stopped meanwhile
            return
        if groups:
            return
        del submitted, fetch, countdown  # the job holds what its read needs, and lets go of it once run
        # Given its outcome unless the read was abandoned meanwhile (a later block failed).
        first.run()

    def _read(self, fetch: Fetch, i: int, countdown: Countdown) -> Any:
        """Block i of the fetch (or None, read into its array), told to the fetch's countdown."""
        try:
            part = fetch.read(i, self.reader)
        except BaseException as error:
            countdown.done(error)
            raise
        countdown.done(None)
        return part

    def _groups(self, fetch: Fetch) -> list[tuple[int, int]]:
        """The fetch's blocks in groups read one call each, or none to read each block on its own."""
        count = len(fetch.firsts)
        if self.read_blocks is None or fetch.out is None or count < BATCH_FROM:
            return []
        largest = BATCH_BLOCK_BYTES if files.native_batches() else BATCH_BLOCK_BYTES_PLAIN
        if fetch.records * self.record_bytes > count * largest:
            return []
        return [(lo, min(count, lo + BATCH_GROUP)) for lo in range(0, count, BATCH_GROUP)]

    def _read_group(self, fetch: Fetch, lo: int, hi: int, countdown: Countdown) -> None:
        """Blocks [lo, hi) of the fetch, read in one call, told to the fetch's countdown;
        GroupFailed with each block's error if some failed."""
        try:
            errors = fetch.read_group(lo, hi, self.reader, self.read_blocks)
        except BaseException as error:
            countdown.done(error)
            raise
        if errors is None:
            countdown.done(None)
            return
        for one in errors:
            if one is not None:
                # Its traceback keeps the frames' names and lines, not their locals (the
                # fetch and its array): the frames have all returned by now.
                traceback.clear_frames(one.__traceback__)
        failed = GroupFailed(errors)
        countdown.done(failed.first())
        del fetch  # a kept traceback keeps this frame (the reads' caller): not the fetch
        raise failed

    def _next_fetch(self) -> Fetch:
        """The next windows of the plan to read as one: a window, or consecutive
        windows together until they hold `fetch_records`."""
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
                if size >= self.fetch_records:
                    break
            else:
                self.planned_all = True
        except Exception as error:
            # The windows taken before it are read; the error is the next fetch's.
            self.planned_all = True
            if not parts:
                raise
            self.plan_error = error
        if not parts:
            raise StopIteration
        return Fetch(parts, self.bounds)

    def _hint_ahead(self, submitted: Fetch) -> None:
        """Plan fetches beyond those submitted and tell the source of them, about
        HINT_BYTES ahead, so that the device has those reads queued while the
        threads wait on the current ones (done here, by the planning thread, as
        soon as a fetch is planned)."""
        if self.hint is None:
            return
        if not self.hint_fetches:  # sized by the first fetch, which is hinted too
            self.hint_fetches = min(HINT_FETCHES, max(1, HINT_BYTES // max(1, submitted.records * self.record_bytes)))
            self._will_need(submitted)
        while len(self.hinted) < self.hint_fetches and not self.planned_all and not self.stopped:
            try:
                fetch = self._next_fetch()
            except StopIteration:
                return
            except Exception as error:
                self.plan_error = error  # raised when its fetch is due, after the hinted ones
                return
            self.hinted.append(fetch)
            self._will_need(fetch)

    def _will_need(self, fetch: Fetch) -> None:
        """Tell the source which records a planned fetch will read, lowest first: a hint
        only, so whatever it raises is dropped."""
        assert self.hint is not None
        try:
            for i in np.argsort(fetch.firsts).tolist():
                self.hint(fetch.firsts[i], fetch.sizes[i])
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
