"""Every thread the storage starts: reader threads that run jobs, and one event-loop thread for network requests.

An `Executor` runs submitted jobs on up to `threads` threads of its own,
started when there is work and ended after IDLE_SECONDS without any, so an
executor kept by a traceback holds no threads. Its futures are the only thing
a caller waits on: a job's exception is its future's outcome.

Stopping never waits on a job. `cancel()` refuses new jobs, cancels the
queued ones and abandons the running ones: their futures end at once with
CancelledError, and every network request they wait on through `run_async`
is cancelled (dropped by the event loop), so the thread that made it returns
as soon as the loop has dropped it. A job blocked in a call the executor
cannot reach (a local read of a hung disk, a user's read) keeps its thread
until the call returns; `shutdown(timeout)` waits for it that long and no
longer, and the thread, a daemon, exits when the call does.

`run_async(factory)` runs `await factory()` on the process's one event-loop
thread (a daemon, started on first use, made again in a child after fork)
and waits for it in a way Ctrl-C interrupts; the request is cancelled when
the wait is interrupted or when the calling job's executor cancels it.
"""

from __future__ import annotations

import collections
import concurrent.futures
import os
import threading
import time
import traceback
from collections.abc import Awaitable, Callable, Iterable, Sequence
from concurrent.futures import CancelledError, Future
from typing import TYPE_CHECKING, Any

from zephyl import _forks

if TYPE_CHECKING:
    import asyncio

__all__ = ["IDLE_SECONDS", "Executor", "Job", "concurrently", "current_executor", "run_async", "settle"]


# A thread with nothing to do exits after this long: threads are not started
# per job, and none outlives its jobs for long when an executor is kept (by a
# traceback, say) without being used or shut down.
IDLE_SECONDS = 0.5


class Job[T]:
    """One call to run: its future, the network requests it waits on while it
    runs, and how it is abandoned.

    `run()` calls it and gives the future its outcome, unless the job was
    abandoned meanwhile (its future ended already). `requests` is None until
    the job starts running and again once it has finished or was abandoned:
    a request registered then is refused (`register`), so none is left
    running uncancelled. An executor's threads run its jobs; a job may also
    be run by hand (the pipeline's plan job reads a unit's first block
    itself), after `start()`."""

    __slots__ = ("args", "fn", "future", "requests")

    def __init__(self, fn: Callable[..., T], args: tuple[Any, ...]) -> None:
        self.future: Future[T] = Future()
        self.fn: Callable[..., T] | None = fn
        self.args = args
        self.requests: set[Future[Any]] | None = None

    def start(self) -> bool:
        """Mark the job running; False if it was cancelled before it started."""
        if not self.future.set_running_or_notify_cancel():
            return False
        self.requests = set()
        return True

    def run(self) -> None:
        """Call it and settle its future; its exception is the future's outcome."""
        fn, args = self.fn, self.args
        self.fn, self.args = None, ()  # nothing of the call is held once it returns
        assert fn is not None
        try:
            result = fn(*args)
        except BaseException as error:  # the future carries it to whoever waits
            # Its traceback keeps this frame (which cannot be cleared while it runs):
            # not the call's arguments. And the frames' names and lines, not their
            # locals (a block's array).
            del fn, args
            traceback.clear_frames(error.__traceback__)
            settle(self.future, error=error)
        else:
            del fn, args
            settle(self.future, result=result)

    def register(self, request: Future[Any]) -> bool:
        """Note that the running job waits on `request`; False if it is not running
        (abandoned, or finished). Called under its executor's lock."""
        if self.requests is None or self.future.done():
            return False
        self.requests.add(request)
        return True

    def abandon(self) -> list[Future[Any]]:
        """Stop taking requests; the requests it waits on, for the caller to cancel
        (outside the executor's lock). Called under its executor's lock."""
        requests, self.requests = self.requests, None
        return list(requests or ())


class _Local(threading.local):
    executor: Executor | None = None
    job: Job[Any] | None = None


_local = _Local()


def current_executor() -> Executor | None:
    """The Executor whose job the calling thread runs, or None."""
    return _local.executor


class Executor:
    """Up to `threads` threads named `name`-1, `name`-2, ... that run submitted jobs in order.

    `submit(fn, *args, urgent=False)` returns a concurrent.futures.Future; urgent
    jobs go before all others (in the order they came). `map(fn, items)` runs
    fn over items and returns the results in order, raising the first error at
    once (the other jobs cancelled). `cancel()` stops everything without
    waiting; `shutdown(timeout)` cancels and then joins the threads, waiting at
    most `timeout` seconds. Safe to use from any thread."""

    def __init__(self, threads: int, name: str) -> None:
        if threads < 1:
            raise ValueError(f"an executor needs at least 1 thread, got {threads}")
        self.threads, self.name = threads, name
        # Reentrant: cancel() may run as a finaliser (a loader's iteration
        # collected) in one of these threads while it holds the lock.
        self._lock = threading.RLock()
        self._work = threading.Condition(self._lock)
        self._jobs: collections.deque[Job[Any]] = collections.deque()
        self._urgent: collections.deque[Job[Any]] = collections.deque()
        self._alive: set[threading.Thread] = set()
        self._idle = 0
        self._started = 0
        self._closed = False
        self._pid = os.getpid()
        self._generation = _forks.generation
        # The running jobs, by future (each holds the network requests it waits on).
        self._running: dict[Future[Any], Job[Any]] = {}

    # -- running jobs ------------------------------------------------------------------------

    def submit[T](self, fn: Callable[..., T], *args: Any, urgent: bool = False) -> Future[T]:
        """Run fn(*args) on one of the threads; a future already cancelled once the executor is."""
        job = Job(fn, args)
        if self._generation != _forks.generation and self._pid != os.getpid():
            self._forked()
        with self._lock:
            if self._closed:
                job.future.cancel()
                return job.future
            (self._urgent if urgent else self._jobs).append(job)
            if self._idle:
                self._work.notify()
            elif len(self._alive) < self.threads:
                self._started += 1
                thread = threading.Thread(target=self._run, name=f"{self.name}-{self._started}", daemon=True)
                self._alive.add(thread)
                thread.start()
        return job.future

    def _forked(self) -> None:
        """In a child after fork, the parent's threads and jobs are not this process's: start afresh."""
        self._lock = threading.RLock()
        self._work = threading.Condition(self._lock)
        self._jobs.clear()
        self._urgent.clear()
        self._alive, self._idle, self._running = set(), 0, {}
        self._pid, self._generation = os.getpid(), _forks.generation

    def _next(self) -> Job[Any] | None:
        """The next job (registered as running), or None when the thread should exit."""
        me = threading.current_thread()
        with self._lock:
            while not self._jobs and not self._urgent:
                if self._closed:
                    self._alive.discard(me)
                    return None
                self._idle += 1
                waited = self._work.wait(IDLE_SECONDS)
                self._idle -= 1
                if not waited and not self._jobs and not self._urgent:
                    self._alive.discard(me)
                    return None
            job = (self._urgent or self._jobs).popleft()
            if job.start():
                self._running[job.future] = job
            return job

    def _run(self) -> None:
        while (job := self._next()) is not None:
            if job.requests is not None:
                _local.executor, _local.job = self, job
                try:
                    job.run()
                finally:
                    _local.executor = _local.job = None
                    with self._lock:
                        self._running.pop(job.future, None)
                        job.abandon()
            del job  # nothing of a finished job is held while waiting for the next

    def map[T](self, fn: Callable[[Any], T], items: Iterable[Any]) -> list[T]:
        """fn over items on the threads, the results in order. The first error
        (the first to happen) is raised at once and the other jobs are cancelled;
        so is an interrupt (Ctrl-C) of the wait."""
        futures = [self.submit(fn, item) for item in items]
        try:
            concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
            for future in futures:
                if future.done() and not future.cancelled() and future.exception() is not None:
                    raise future.exception()  # type: ignore[misc]
            return [future.result() for future in futures]  # CancelledError if the executor was cancelled
        finally:
            self.drop(futures)

    # -- stopping ------------------------------------------------------------------------------

    def drop(self, futures: Iterable[Future[Any]]) -> None:
        """Cancel these jobs: queued ones never run; running ones' futures end at
        once with CancelledError and their network requests are cancelled (their
        threads go on until what they wait on returns). Finished ones stay as they are."""
        wanted = set(futures)
        with self._lock:
            for queue in (self._urgent, self._jobs):
                kept = [job for job in queue if job.future not in wanted]
                if len(kept) != len(queue):
                    queue.clear()
                    queue.extend(kept)
            # Taken out under the lock: a job abandoned here can register no request
            # after this (run_async then drops it), so none is left running uncancelled.
            running = [self._running.pop(f) for f in wanted if f in self._running]
            requests = [r for job in running for r in job.abandon()]
        self._abandon(wanted, requests)

    def cancel(self) -> None:
        """Refuse new jobs, cancel the queued ones, abandon the running ones (see
        `drop`), cancel every network request they wait on, and wake idle threads to exit."""
        with self._lock:
            self._closed = True
            futures = [job.future for job in (*self._urgent, *self._jobs)] + list(self._running)
            self._urgent.clear()
            self._jobs.clear()
            # As in drop: no request registers after this.
            requests = [r for job in self._running.values() for r in job.abandon()]
            self._running.clear()
            self._work.notify_all()
        self._abandon(futures, requests)

    @staticmethod
    def _abandon(futures: Iterable[Future[Any]], requests: list[Future[Any]]) -> None:
        for request in requests:
            request.cancel()
        for future in futures:
            if not future.cancel():  # running: ended for its waiters now
                settle(future, error=CancelledError())

    @property
    def cancelled(self) -> bool:
        """Whether cancel() (or shutdown) was called."""
        return self._closed

    def shutdown(self, timeout: float = 1.0) -> None:
        """cancel(), then wait up to `timeout` seconds in all for the threads to exit."""
        self.cancel()
        deadline = time.monotonic() + timeout
        me = threading.current_thread()
        with self._lock:
            threads = [t for t in self._alive if t is not me]
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def alive(self) -> int:
        """The threads running now (those still in a job that was abandoned included)."""
        with self._lock:
            return len(self._alive)

    # -- the network requests of jobs (run_async) ----------------------------------------------

    def _register(self, job: Job[Any], request: Future[Any]) -> bool:
        """Note that `job` waits on `request`; False if the job was abandoned already."""
        with self._lock:
            return job.register(request)

    def _unregister(self, job: Job[Any], request: Future[Any]) -> None:
        with self._lock:
            if job.requests is not None:
                job.requests.discard(request)

    def __repr__(self) -> str:
        state = "cancelled" if self._closed else "running"
        return f"Executor({self.threads}, {self.name!r}: {self.alive()} threads, {state})"


def settle(future: Future[Any], *, result: Any = None, error: BaseException | None = None) -> bool:
    """Give `future` its outcome unless it has one (an abandoned job's future ended
    already, or one cancelled): whether it was given."""
    try:
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(result)
    except concurrent.futures.InvalidStateError:
        return False
    return True


# Threads that open many files or objects at once (HEAD requests, listings or
# footers in flight).
OPEN_THREADS = 32
# How long opening waits for its threads after an error (they are daemons, and
# exit when what they wait on returns).
OPEN_WAIT_SECONDS = 1.0


def concurrently[T](fn: Callable[[Any], T], items: Sequence[Any], *, threads: bool = True) -> list[T]:
    """fn over items, the results in order: the one way the storage opens many
    files or objects. With `threads` (each call waits on a network) and several
    items, on threads of their own: the first error is raised at once, the
    other calls abandoned (their requests cancelled), and Ctrl-C interrupts the
    wait; otherwise in this thread, one after another."""
    if not threads or len(items) < 2:
        return [fn(item) for item in items]
    executor = Executor(min(OPEN_THREADS, len(items)), "zephyl-open")
    try:
        return executor.map(fn, items)
    finally:
        executor.shutdown(OPEN_WAIT_SECONDS)


# -- the event-loop thread ---------------------------------------------------------------------

_loop_lock = threading.Lock()
_loop: asyncio.AbstractEventLoop | None = None
_loop_thread: threading.Thread | None = None


def _forget_loop() -> None:
    # The loop's thread does not exist in a child after fork: make a new one there.
    global _loop, _loop_lock, _loop_thread
    _loop, _loop_lock, _loop_thread = None, threading.Lock(), None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_loop)


def _event_loop() -> asyncio.AbstractEventLoop:
    global _loop, _loop_thread
    with _loop_lock:
        if _loop is None or _loop.is_closed():
            import asyncio  # only once something is read over a network: importing it takes a while

            loop = asyncio.new_event_loop()
            ready = threading.Event()

            def run() -> None:
                asyncio.set_event_loop(loop)
                loop.call_soon(ready.set)
                loop.run_forever()

            thread = threading.Thread(target=run, name="zephyl-event-loop", daemon=True)
            thread.start()
            ready.wait()
            _loop, _loop_thread = loop, thread
        return _loop


def run_async[T](factory: Callable[[], Awaitable[T]]) -> T:
    """`await factory()` on the process's event-loop thread; its result, or its exception, here.

    The coroutine is made on the loop's thread. The wait is interruptible: on
    KeyboardInterrupt the coroutine's task is cancelled at once and the
    interrupt raised. Called from a job of an Executor, the task is cancelled
    when the executor cancels the job, and this raises CancelledError."""

    async def call() -> T:
        return await factory()

    if threading.current_thread() is _loop_thread:
        raise RuntimeError("run_async was called on the event-loop thread, where it would wait on itself for ever")
    executor, job = _local.executor, _local.job
    if job is not None and job.future.done():  # abandoned already: no request is made
        raise CancelledError()
    loop = _event_loop()
    import asyncio

    request: Future[T] = asyncio.run_coroutine_threadsafe(call(), loop)
    if executor is not None and job is not None and not executor._register(job, request):
        request.cancel()  # abandoned meanwhile: dropped before or as it starts
        raise CancelledError()
    try:
        return request.result()
    except BaseException:
        request.cancel()  # an interrupt, or the job's cancellation: the request is dropped
        raise
    finally:
        if executor is not None and job is not None:
            executor._unregister(job, request)
