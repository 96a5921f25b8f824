"""BlockLoader over objects on the tests' own object server: how many reads it keeps in flight.

The server waits before every answer, as object storage does, and counts the
requests it is answering at once, so that the test sees what the network sees.
"""

from __future__ import annotations

import signal
import threading
import time

import numpy as np
import pytest

pytest.importorskip("obstore")

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, RecordFile  # noqa: E402
from zephyl.storage.engine import pipeline  # noqa: E402

from objservers import Fault  # noqa: E402

RECORD = 256
BLOCK = 16  # blocks of 4 KiB


def records(first: int, count: int) -> bytes:
    """Records whose first 8 bytes hold their index."""
    data = np.zeros((count, RECORD), dtype=np.uint8)
    data[:, :8] = np.arange(first, first + count, dtype="<u8").view(np.uint8).reshape(-1, 8)
    return data.tobytes()


@pytest.fixture
def shards(object_server):
    """4 objects of 24 blocks each, the server waiting 200 ms before each answer: long enough
    for a loaded machine to put every read allowed in flight before the first answer."""
    per = 24 * BLOCK
    for j in range(4):
        object_server.put(f"bkt/shards/part-{j}.bin", records(j * per, per))
    object_server.ttfb = 0.2
    return object_server, 4 * per


@pytest.mark.parametrize(
    "window_blocks, prefetch, concurrency, bytes_in_flight, most",
    [
        (1, None, None, 16, 16),  # the default: blocks holding the bytes kept in flight (16 blocks' here)
        (1, None, None, 32, 32),  # blocks of half the bytes: twice the reads
        (1, None, None, 4, 16),  # never fewer than the source's 16
        (4, None, None, 16, 16),  # 4 windows of 4 blocks ahead
        (1, None, 8, 16, 8),  # a concurrency given is kept
        (1, 2, None, 16, 3),  # an explicit prefetch bounds the reads: 3 windows of one block
        (4, 0, None, 16, 4),  # nothing ahead: the window being handed out
    ],
)
def test_reads_in_flight_follow_prefetch_and_concurrency(
    shards, monkeypatch, window_blocks, prefetch, concurrency, bytes_in_flight, most
):
    server, n = shards
    # Reads of one block each (not small windows read together), so that reads
    # ahead and blocks held are the same number.
    monkeypatch.setattr(pipeline, "FETCH_BYTES", BLOCK * RECORD)
    monkeypatch.setattr(pipeline, "REMOTE_IN_FLIGHT", bytes_in_flight * BLOCK * RECORD)
    sampler = ZEPHYLShuffle(n, BLOCK, seed=3, window_blocks=window_blocks)
    source = RecordFile("s3://bkt/shards/part-*.bin", record_size=RECORD)
    server.reset_counts()
    server.max_in_flight = 0
    loader = BlockLoader(source, sampler, prefetch=prefetch, concurrency=concurrency)
    got = np.concatenate(list(loader.batches(50)))
    assert np.array_equal(got[:, :8].copy().view("<u8").ravel(), np.asarray(list(sampler), dtype=np.uint64))
    assert server.count("GET") == n // BLOCK  # one GET per block, none twice
    # Most of them at some point (the consumer keeps up with 200 ms answers, though
    # a loaded machine may start the last few after the first answers), and never
    # more. The server counts a request as done once its handler returns, which on a
    # loaded machine may come after the client has its last byte and sent the next
    # request, so its count may run over by one or two.
    assert most // 2 < server.max_in_flight <= most + 2


def test_a_local_source_keeps_two_reads_ahead_by_default(tmp_path, monkeypatch):
    monkeypatch.setattr(pipeline, "FETCH_BYTES", BLOCK * RECORD)
    path = tmp_path / "records.bin"
    path.write_bytes(records(0, 64 * BLOCK))
    held = []
    original = pipeline.Pipeline.__init__

    def spy(self, *args, **kwargs):
        original(self, *args, **kwargs)
        held.append(self.limit)

    monkeypatch.setattr(pipeline.Pipeline, "__init__", spy)
    sampler = ZEPHYLShuffle(64 * BLOCK, BLOCK, seed=1)
    assert len(list(BlockLoader(RecordFile(path, record_size=RECORD), sampler, concurrency=32))) == 64 * BLOCK
    assert held == [3]  # prefetch=None is 2 for local files whatever the concurrency


# -- stopping and failing promptly while the server stalls -------------------------------------------

PROMPT = 5.0  # generous for a loaded machine; the client waits 30 s on a stalled body


@pytest.fixture
def stalling(object_server):
    """One object of 64 blocks; the next GET sends half its body and stalls for a minute."""
    object_server.put("bkt/stalls.bin", records(0, 64 * BLOCK))
    source = RecordFile("s3://bkt/stalls.bin", record_size=RECORD)  # opened before the stall is queued
    object_server.inject(Fault("stall-body", seconds=60))
    return object_server, source


def test_close_from_another_thread_returns_while_a_body_stalls(stalling):
    server, source = stalling
    it = iter(BlockLoader(source, ZEPHYLShuffle(len(source), BLOCK, seed=1), concurrency=4, prefetch=0))
    ended = []

    def consume():
        try:
            for _ in it:
                pass
        except BaseException as error:
            ended.append(error)
        else:
            ended.append(None)

    consumer = threading.Thread(target=consume)
    consumer.start()
    deadline = time.monotonic() + PROMPT
    while server.pending_faults() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # the stalled body is being waited on
    began = time.monotonic()
    it.close()
    consumer.join(PROMPT)
    assert time.monotonic() - began < PROMPT
    assert not consumer.is_alive() and ended == [None]  # the iteration ended: StopIteration


def test_ctrl_c_reaches_the_caller_while_a_body_stalls(stalling):
    server, source = stalling
    loader = BlockLoader(source, ZEPHYLShuffle(len(source), BLOCK, seed=1), concurrency=4)
    sent = []

    def interrupt_once_stalled():
        deadline = time.monotonic() + PROMPT
        while server.pending_faults() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # the stalled body is being waited on
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_stalled)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            for _ in loader:
                pass
    finally:
        interrupter.join()
    assert time.monotonic() - sent[0] < PROMPT
    assert server.pending_faults() == 0  # the stall was met


def test_a_failed_read_is_raised_at_once_naming_object_and_range_while_another_stalls(object_server):
    object_server.put("bkt/fails.bin", records(0, 8 * BLOCK))
    source = RecordFile("s3://bkt/fails.bin", record_size=RECORD)
    # One window of 8 blocks read as one unit: the first GET stalls, the next is refused.
    object_server.inject(Fault("stall-body", seconds=60), Fault("status", status=403))
    sampler = ZEPHYLShuffle(len(source), BLOCK, seed=1, window_blocks=8)
    began = time.monotonic()
    with pytest.raises(PermissionError, match=r"s3://bkt/fails\.bin: bytes \[\d+, \d+\)"):
        list(BlockLoader(source, sampler, concurrency=8, prefetch=0).batches(64))
    assert time.monotonic() - began < PROMPT
