"""The storage's one executor: jobs on threads of its own, stopped without waiting on them,
and network requests on one event-loop thread, cancelled with the job that waits on them."""

import asyncio
import os
import signal
import threading
import time
from concurrent.futures import CancelledError

import pytest

from zephyl.storage.io import executor as ex
from zephyl.storage.io.executor import Executor, current_executor, run_async

# Generous: a loaded machine must not make these flaky; a hang would take far longer.
PROMPT = 5.0


def threads_named(prefix):
    return [t for t in threading.enumerate() if t.name.startswith(prefix)]


def wait_until(condition, seconds=PROMPT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def gate():
    """An Event that blocks jobs, set at the end of the test whatever happens, so no thread is left behind."""
    event = threading.Event()
    yield event
    event.set()


def interrupt_main_after(seconds):
    """Ctrl-C as the terminal sends it: SIGINT delivered to the main thread after `seconds`."""
    main = threading.main_thread().ident
    timer = threading.Timer(seconds, signal.pthread_kill, (main, signal.SIGINT))
    timer.start()
    return timer


def test_jobs_run_on_its_threads_urgent_ones_first_and_carry_their_errors(gate):
    pool = Executor(1, "zephyl-test-order")
    ran = []
    first = pool.submit(gate.wait)  # holds the one thread while the others queue
    later = [pool.submit(ran.append, "a"), pool.submit(ran.append, "b"), pool.submit(ran.append, "c", urgent=True)]
    failing = pool.submit(lambda: 1 // 0)
    gate.set()
    assert first.result(PROMPT) is True
    for future in later:
        future.result(PROMPT)
    assert ran == ["c", "a", "b"]
    with pytest.raises(ZeroDivisionError):
        failing.result(PROMPT)
    assert pool.submit(threading.current_thread).result(PROMPT).name.startswith("zephyl-test-order-")
    assert pool.submit(current_executor).result(PROMPT) is pool
    assert current_executor() is None
    pool.shutdown()


def test_threads_start_with_work_up_to_the_bound_and_exit_when_idle(gate, monkeypatch):
    monkeypatch.setattr(ex, "IDLE_SECONDS", 0.05)
    pool = Executor(3, "zephyl-test-idle")
    futures = [pool.submit(gate.wait) for _ in range(5)]
    assert wait_until(lambda: pool.alive() == 3)
    gate.set()
    assert all(f.result(PROMPT) for f in futures)
    assert wait_until(lambda: pool.alive() == 0 and not threads_named("zephyl-test-idle"))
    assert pool.submit(lambda: 7).result(PROMPT) == 7  # started again for new work


def test_map_gives_results_in_order():
    pool = Executor(4, "zephyl-test-map")
    items = list(range(50))
    assert pool.map(lambda i: (time.sleep(0.001 * (i % 3)), i * i)[1], items) == [i * i for i in items]
    assert pool.map(str, []) == []
    pool.shutdown()


def test_map_raises_the_first_error_at_once_and_cancels_the_rest(gate):
    pool = Executor(2, "zephyl-test-fail")
    ran = []

    def job(i):
        if i == 1:
            raise KeyError(f"item {i}")
        if i == 0:
            gate.wait()  # a job that would hold the map for ever
        time.sleep(0.02)  # the rest take 2 s in all on the one free thread
        ran.append(i)
        return i

    began = time.monotonic()
    with pytest.raises(KeyError, match="item 1"):
        pool.map(job, range(100))
    assert time.monotonic() - began < PROMPT
    time.sleep(0.1)
    assert len(ran) < 50  # the queued jobs were cancelled, not run
    assert pool.submit(lambda: "still usable").result(PROMPT) == "still usable"
    pool.shutdown()


def test_ctrl_c_interrupts_map_and_cancels_its_jobs(gate):
    pool = Executor(2, "zephyl-test-ctrl-c")
    timer = interrupt_main_after(0.2)
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            pool.map(lambda _: gate.wait(), range(10))
    finally:
        timer.cancel()
    assert time.monotonic() - began < PROMPT
    pool.shutdown(timeout=0.1)


def test_cancel_ends_running_and_queued_jobs_at_once_and_shutdown_waits_only_its_timeout(gate):
    pool = Executor(2, "zephyl-test-cancel")
    running = [pool.submit(gate.wait) for _ in range(2)]
    queued = [pool.submit(lambda: "never") for _ in range(3)]
    assert wait_until(lambda: all(f.running() for f in running))
    began = time.monotonic()
    pool.shutdown(timeout=0.2)
    assert time.monotonic() - began < PROMPT
    for future in running + queued:
        with pytest.raises(CancelledError):
            future.result(0)
    assert pool.submit(lambda: "late").cancelled()
    assert pool.alive() == 2  # still in gate.wait(): abandoned, not killed
    gate.set()
    assert wait_until(lambda: pool.alive() == 0)


def test_drop_cancels_some_jobs_and_leaves_the_rest(gate):
    pool = Executor(1, "zephyl-test-drop")
    blocked = pool.submit(gate.wait)
    dropped, kept = pool.submit(lambda: "dropped"), pool.submit(lambda: "kept")
    pool.drop([blocked, dropped])
    with pytest.raises(CancelledError):
        blocked.result(PROMPT)
    assert dropped.cancelled()
    gate.set()
    assert kept.result(PROMPT) == "kept"
    pool.shutdown()


# -- run_async -------------------------------------------------------------------------------------


def test_run_async_gives_the_coroutines_result_or_error_on_one_loop_thread():
    async def where(value):
        await asyncio.sleep(0)
        return value, threading.current_thread().name

    async def fails():
        raise PermissionError("denied")

    value, name = run_async(lambda: where(5))
    assert (value, name) == (5, "zephyl-event-loop")
    with pytest.raises(PermissionError, match="denied"):
        run_async(fails)
    pool = Executor(4, "zephyl-test-async")
    assert pool.map(lambda i: run_async(lambda: where(i))[0], range(20)) == list(range(20))
    assert len(threads_named("zephyl-event-loop")) == 1
    pool.shutdown()


class Request:
    """A network request stand-in: waits until cancelled, and notes that it was."""

    def __init__(self):
        self.started = threading.Event()
        self.cancelled = threading.Event()

    async def wait(self):
        self.started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise


def test_cancelling_an_executor_cancels_the_requests_its_jobs_wait_on():
    pool = Executor(3, "zephyl-test-requests")
    requests = [Request() for _ in range(3)]
    futures = [pool.submit(run_async, r.wait) for r in requests]
    assert all(r.started.wait(PROMPT) for r in requests)
    began = time.monotonic()
    pool.shutdown(timeout=PROMPT)
    assert time.monotonic() - began < PROMPT
    assert all(r.cancelled.wait(PROMPT) for r in requests)  # dropped by the loop, not left to run out
    assert pool.alive() == 0  # and the threads that waited on them have exited
    for future in futures:
        with pytest.raises(CancelledError):
            future.result(0)


def test_a_dropped_job_cancels_its_request_and_a_cancelled_job_makes_none(gate):
    pool = Executor(1, "zephyl-test-drop-request")
    request = Request()
    future = pool.submit(run_async, request.wait)
    assert request.started.wait(PROMPT)
    pool.drop([future])
    assert request.cancelled.wait(PROMPT)
    pool.shutdown()
    # A job abandoned before it asks makes no request at all.
    pool = Executor(1, "zephyl-test-late-request")
    late = Request()
    job = pool.submit(lambda: (gate.wait(), run_async(late.wait)))
    assert wait_until(job.running)
    pool.drop([job])
    gate.set()
    assert wait_until(lambda: pool.alive() == 0)
    assert not late.started.is_set()


def test_ctrl_c_cancels_the_request_being_waited_on():
    request = Request()
    timer = interrupt_main_after(0.2)
    began = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_async(request.wait)
    finally:
        timer.cancel()
    assert time.monotonic() - began < PROMPT
    assert request.cancelled.wait(PROMPT)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_makes_its_own_event_loop():
    async def pid():
        return os.getpid()

    assert run_async(pid) == os.getpid()  # the parent's loop is running
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        try:
            os._exit(0 if run_async(pid) == os.getpid() else 1)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            pytest.fail("run_async hung in a forked child")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0


def test_run_async_on_the_loop_thread_refuses_rather_than_waiting_on_itself():
    async def nested():
        return run_async(lambda: asyncio.sleep(0))

    with pytest.raises(RuntimeError, match="on the event-loop thread"):
        run_async(nested)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_an_executor_used_in_a_forked_child_runs_its_jobs_there(gate):
    pool = Executor(2, "zephyl-test-fork")
    pool.submit(gate.wait)  # a thread of the parent, busy: in the child it does not exist
    assert pool.submit(os.getpid).result(PROMPT) == os.getpid()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        try:
            ok = pool.map(lambda x: (x, os.getpid()), [1, 2]) == [(1, os.getpid()), (2, os.getpid())]
            os._exit(0 if ok else 1)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 30
    while not (done := os.waitpid(child, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            pytest.fail("an executor's jobs hung in a forked child")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(done[1]) == 0
    gate.set()
    pool.shutdown()


@pytest.mark.parametrize("stop", ["cancel", "drop"])
def test_a_request_made_while_its_job_is_being_abandoned_is_dropped(monkeypatch, stop):
    # The job asks for its request after stopping has taken the requests to cancel
    # and before it has ended the job's future: that request must not be left running.
    executor = Executor(1, "zephyl-test-race")
    taken, go = threading.Event(), threading.Event()
    abandon = Executor._abandon

    def slow_abandon(futures, requests):
        taken.set()
        go.wait(PROMPT)
        abandon(futures, requests)

    monkeypatch.setattr(Executor, "_abandon", staticmethod(slow_abandon))
    outcome = []

    def job():
        taken.wait(PROMPT)
        try:
            run_async(lambda: asyncio.sleep(3600))
        except CancelledError:
            outcome.append("dropped")
        finally:
            go.set()

    future = executor.submit(job)
    assert wait_until(future.running)
    stopper = threading.Thread(target=executor.cancel if stop == "cancel" else lambda: executor.drop([future]))
    stopper.start()
    assert wait_until(lambda: outcome == ["dropped"]), "the request went on after its job was abandoned"
    stopper.join(PROMPT)
    go.set()
    executor.shutdown()
