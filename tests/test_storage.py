"""zephyl.storage: sources over real files written by numpy and pyarrow, and the BlockLoader
that reads them in a sampler's order.

The oracle is plain: the loader's records must equal `source.read(i, 1)` at the sampler's
indices, in order, for every configuration; failures must surface at the record they affect.
"""

import gc
import os
import subprocess
import sys
import sysconfig
import threading
import time

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, NpyFile, RecordFile
from zephyl.storage.engine import pipeline

from helpers import drain_in_threads

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows_file(tmp_path, n, width=3, name="rows.npy", dtype=np.int64):
    """A .npy array whose row i holds i, i + 1, ... so every record names its index."""
    array = (np.arange(n, dtype=np.int64)[:, None] * 10 + np.arange(width)).astype(dtype)
    path = tmp_path / name
    np.save(path, array)
    return path, array


def expected(array, sampler, start=0, stop=None):
    return array[sampler.indices(start, stop).astype(np.int64)]


def reader_threads():
    return [t for t in threading.enumerate() if t.name.startswith("zephyl-reader")]


def wait_no_threads(timeout=5.0):
    end = time.monotonic() + timeout
    while reader_threads() and time.monotonic() < end:
        time.sleep(0.01)
    return reader_threads()


@pytest.fixture(autouse=True)
def no_threads_left():
    yield
    gc.collect()
    assert not wait_no_threads(), "a loader left its reader threads running"


# -- the loader's records are the sampler's -------------------------------------------------------

CASES = [
    # n, block, window_blocks, replicas, drop_last, prefetch
    (0, 4, 1, 1, False, 2),
    (1, 4, 1, 1, False, 2),
    (1, 4, 3, 2, False, 1),
    (100, 7, 1, 1, False, 2),  # a partial last block
    (100, 7, 3, 1, False, 0),
    (100, 8, 4, 3, False, 2),  # ranks with wrap-around padding
    (100, 8, 4, 3, True, 1),
    (1000, 64, 16, 2, False, 3),
    (1000, 1000, 1, 1, False, 2),  # one block
    (1000, 1, 5, 4, True, 2),
]


@pytest.mark.parametrize("n, block, k, replicas, drop_last, prefetch", CASES)
def test_records_and_batches_follow_the_sampler(tmp_path, n, block, k, replicas, drop_last, prefetch):
    path, array = rows_file(tmp_path, n)
    source = NpyFile(path)
    for rank in range(replicas):
        sampler = ZEPHYLShuffle(n, block, 3, num_replicas=replicas, rank=rank, drop_last=drop_last, window_blocks=k)
        sampler.set_epoch(2)
        want = expected(array, sampler)
        loader = BlockLoader(source, sampler, prefetch=prefetch)
        got = list(loader)
        assert len(got) == len(want) == len(loader) == len(sampler)
        np.testing.assert_array_equal(np.array(got).reshape(want.shape), want)
        for size in (1, 5, 64, 1000):
            batches = list(loader.batches(size))
            assert all(len(b) == size for b in batches[:-1]) and all(0 < len(b) <= size for b in batches)
            np.testing.assert_array_equal(np.concatenate(batches) if batches else want[:0], want)


@given(
    n=st.integers(0, 300),
    block=st.integers(1, 40),
    k=st.integers(1, 6),
    replicas=st.integers(1, 3),
    data=st.data(),
)
def test_parts_and_batches_for_any_configuration(tmp_path_factory, n, block, k, replicas, data):
    path, array = rows_file(tmp_path_factory.mktemp("p"), n, width=1, dtype=np.int32)
    rank = data.draw(st.integers(0, replicas - 1))
    sampler = ZEPHYLShuffle(n, block, 9, num_replicas=replicas, rank=rank, window_blocks=k)
    start = data.draw(st.integers(0, len(sampler)))
    stop = data.draw(st.integers(start, len(sampler)))
    size = data.draw(st.integers(1, 50))
    loader = BlockLoader(NpyFile(path), sampler, prefetch=data.draw(st.integers(0, 3)), start=start, stop=stop)
    iteration = loader.batches(size)
    total = len(iteration)  # a progress bar's total, known before the first batch
    batches = list(iteration)
    want = expected(array, sampler, start, stop)
    assert total == len(batches) and iteration.throughput.records == len(want)
    np.testing.assert_array_equal(np.concatenate(batches) if batches else want[:0], want)
    assert [len(b) for b in batches] == [min(size, len(want) - s) for s in range(0, len(want), size)]


def test_workers_parts_cover_the_share(tmp_path):
    path, array = rows_file(tmp_path, 500)
    sampler = ZEPHYLShuffle(500, 16, 1, window_blocks=4)
    parts = [list(BlockLoader(NpyFile(path), sampler, start=r.start, stop=r.stop))
             for r in (sampler.worker_range(w, 3) for w in range(3))]  # fmt: skip
    np.testing.assert_array_equal(np.array(sum(parts, [])), expected(array, sampler))
    assert sampler.state_dict()["yielded"] == 0  # explicit parts leave the sampler's position alone


def test_resume_mid_window_and_state_counts_handed_out_records(tmp_path):
    """The loader holds its position (records handed out, not read ahead) and leaves the sampler alone;
    its state resumes a new loader, loaded into the loader or into a sampler the loader is made over."""
    path, array = rows_file(tmp_path, 1000)
    sampler = ZEPHYLShuffle(1000, 32, 4, window_blocks=8)
    loader = BlockLoader(NpyFile(path), sampler, prefetch=3)
    assert loader.state_dict() == sampler.state_dict()  # before any iteration: where the next begins
    it = loader.batches(10)
    for _ in range(13):  # 130 records: inside the first window of 256
        next(it)
    time.sleep(0.05)  # the threads have read ahead by now; the state must not count that
    state = loader.state_dict()
    assert state == it.state_dict() == sampler.state_dict(consumed=130)
    assert sampler.state_dict()["yielded"] == 0
    it.close()

    resumed = ZEPHYLShuffle(1000, 32, 4, window_blocks=8)
    resumed.load_state_dict(state)
    loader = BlockLoader(NpyFile(path), resumed)
    assert len(loader) == 870
    rest = list(loader)
    np.testing.assert_array_equal(np.array(rest), expected(array, sampler, 130))
    assert loader.state_dict()["yielded"] == 1000 and resumed.state_dict()["yielded"] == 130
    # A new pass starts over.
    assert len(loader) == len(list(loader)) == 1000

    fresh = ZEPHYLShuffle(1000, 32, 4, window_blocks=8)
    loader = BlockLoader(NpyFile(path), fresh)
    loader.load_state_dict(state)
    assert fresh.state_dict()["yielded"] == 0
    np.testing.assert_array_equal(np.concatenate(list(loader.batches(64))), expected(array, sampler, 130))
    assert len(loader) == 1000


def test_a_loaded_state_holds_until_an_iteration_hands_out_a_record_or_the_epoch_moves(tmp_path):
    path, array = rows_file(tmp_path, 300)
    sampler = ZEPHYLShuffle(300, 16, 4, num_replicas=2, rank=1)
    sampler.set_epoch(2)
    saved = sampler.state_dict(consumed=40)
    loader = BlockLoader(NpyFile(path), ZEPHYLShuffle(300, 16, 4, num_replicas=2, rank=1))
    loader.load_state_dict(saved)
    iter(loader).close()  # dropped before its first record: nothing spent
    loader.sampler.set_epoch(2)  # the loop's set_epoch after resuming keeps the position
    assert loader.state_dict() == saved and len(loader) == 110
    np.testing.assert_array_equal(np.array(list(loader)), expected(array, sampler, 40))
    assert len(loader) == 150  # then a new pass of the sampler's own epoch
    loader.load_state_dict(saved)
    loader.sampler.set_epoch(3)  # another epoch: the saved position no longer applies
    assert len(loader) == 150 and loader.state_dict()["epoch"] == 3
    for bad, match in [
        ({**saved, "seed": 5}, "another configuration"),
        ({**saved, "yielded": 151}, "at most the share's length"),
        ([1, 2], "must be a mapping"),
    ]:
        with pytest.raises(ValueError, match=match):
            loader.load_state_dict(bad)
    with pytest.raises(ValueError, match="fixed part"):
        BlockLoader(NpyFile(path), sampler, start=3).load_state_dict(saved)


ELASTIC = [
    # n, block, window_blocks, drop_last, [(world size, records each rank consumed), ...], world size resumed at
    (1000, 16, 1, False, [(3, 100)], 2),
    (1000, 16, 4, False, [(3, 100)], 2),  # windows
    (997, 7, 3, False, [(4, 10)], 1),  # a partial last block; one rank takes all that remains
    (1000, 8, 8, True, [(2, 333)], 5),
    (500, 32, 16, False, [(1, 250)], 3),  # one window of the old share split between ranks
    (1000, 16, 4, False, [(3, 50), (2, 120)], 4),  # a second change of world size within the epoch
]


@pytest.mark.parametrize("n, block, k, drop_last, history, replicas", ELASTIC)
def test_elastic_resume_hands_out_the_resumed_share(tmp_path, n, block, k, drop_last, history, replicas):
    path, array = rows_file(tmp_path, n)
    source = NpyFile(path)

    def sampler(world, rank=0):
        made = ZEPHYLShuffle(n, block, 5, num_replicas=world, rank=rank, drop_last=drop_last, window_blocks=k)
        made.set_epoch(3)
        return made

    state = None
    for world, consumed in history:  # the job ran at these sizes, saving after `consumed` records each
        earlier = sampler(world)
        if state is not None:
            earlier.load_state_dict(state)
        state = earlier.state_dict(consumed=consumed)

    def resumed(rank):
        made = sampler(replicas, rank)
        made.load_state_dict(state)
        return made

    for rank in range(replicas):
        own = resumed(rank)
        start = own.state_dict()["yielded"]
        want = array[own.indices(start, len(own)).astype(np.int64)]
        np.testing.assert_array_equal(np.array(list(BlockLoader(source, own))).reshape(want.shape), want)

        followed, twin = resumed(rank), resumed(rank)
        batches = BlockLoader(source, followed, prefetch=1).batches(7)
        got = [next(batches) for _ in range(min(3, -(-len(want) // 7)))]
        handed = sum(len(b) for b in got)
        twin_items = iter(twin)
        for _ in range(handed):
            next(twin_items)
        # The records handed out, counted as the sampler does; the sampler itself is left alone.
        assert batches.state_dict() == twin.state_dict() and followed.state_dict() == own.state_dict()
        got += list(batches)
        np.testing.assert_array_equal(np.concatenate(got) if got else want[:0], want)


def test_raw_records_with_offset_stride_and_dtype(tmp_path):
    tokens = np.arange(1000, dtype=np.uint16)
    path = tmp_path / "tokens.bin"
    path.write_bytes(b"HEAD" + tokens.tobytes())
    # Windows of 9 tokens every 8: each holds its next window's first token.
    source = RecordFile(path, record_size=2 * 9, stride=2 * 8, offset=4, dtype="uint16")
    assert len(source) == (1000 - 9) // 8 + 1
    want = np.lib.stride_tricks.sliding_window_view(tokens, 9)[::8]
    np.testing.assert_array_equal(source.read(0, len(source)), want)
    sampler = ZEPHYLShuffle(len(source), 5, 2, window_blocks=3)
    got = np.concatenate(list(BlockLoader(source, sampler).batches(7)))
    np.testing.assert_array_equal(got, want[sampler.indices().astype(np.int64)])
    # Gapped records: the file may end with or without the last gap.
    for size in (4 + 12 * 4, 4 + 12 * 4 - 8):
        path.write_bytes(b"HEAD" + bytes(range(48))[: size - 4])
        source = RecordFile(path, 4, stride=12, offset=4)
        assert len(source) == 4
        np.testing.assert_array_equal(source.read(1, 2), [[12, 13, 14, 15], [24, 25, 26, 27]])


def test_read_range_checks(tmp_path):
    path, array = rows_file(tmp_path, 10)
    source = NpyFile(path)
    np.testing.assert_array_equal(source.read(3, 4), array[3:7])
    assert source.read(10, 0).shape == (0, 3)
    for start, count in [(9, 2), (-1, 1), (11, 0), (0, -1)]:
        with pytest.raises(IndexError, match="not within the 10 records"):
            source.read(start, count)


def test_npy_versions_and_shapes(tmp_path):
    for version in [(1, 0), (2, 0), (3, 0)]:
        array = np.arange(60, dtype=">f4").reshape(5, 3, 4)
        path = tmp_path / f"v{version[0]}.npy"
        with open(path, "wb") as f:
            np.lib.format.write_array(f, array, version=version)
        source = NpyFile(path)
        assert (len(source), source.record_shape, source.dtype) == (5, (3, 4), np.dtype(">f4"))
        np.testing.assert_array_equal(source.read(1, 3), array[1:4])
    np.save(tmp_path / "flat.npy", np.arange(7, dtype=np.int8))
    assert NpyFile(tmp_path / "flat.npy").read(2, 2).tolist() == [2, 3]
    np.save(tmp_path / "empty.npy", np.zeros((0, 4)))
    assert len(NpyFile(tmp_path / "empty.npy")) == 0


# -- bad files ------------------------------------------------------------------------------------


def write(path, data):
    path.write_bytes(data)
    return path


def npy_bytes(array, **kw):
    import io

    f = io.BytesIO()
    np.lib.format.write_array(f, array, **kw)
    return f.getvalue()


BAD = [
    ("missing", lambda p: NpyFile(p / "nope.npy"), FileNotFoundError, "nope.npy"),
    ("raw missing", lambda p: RecordFile(p / "nope.bin", 4), FileNotFoundError, "nope.bin"),
    ("not npy", lambda p: NpyFile(write(p / "a.npy", b"hello world, no magic")), ValueError, "not a .npy"),
    ("empty npy", lambda p: NpyFile(write(p / "a.npy", b"")), ValueError, "not a .npy"),
    ("npy cut short", lambda p: NpyFile(write(p / "a.npy", npy_bytes(np.zeros((10, 4)))[:-8])), ValueError,
     r"promises 10 rows of 32 bytes \(\d+ bytes with the header\) but the file has \d+ bytes"),
    ("npy header cut", lambda p: NpyFile(write(p / "a.npy", npy_bytes(np.zeros(3))[:40])), ValueError,
     "header needs"),
    ("fortran", lambda p: NpyFile(write(p / "a.npy", npy_bytes(np.asfortranarray(np.zeros((3, 4)))))), ValueError,
     "Fortran order"),
    ("objects", lambda p: NpyFile(write(p / "a.npy", npy_bytes(np.array([1, "x"], dtype=object), allow_pickle=True))),
     ValueError, "Python objects"),
    ("scalar", lambda p: NpyFile(write(p / "a.npy", npy_bytes(np.float64(3)))), ValueError, "scalar"),
    ("raw partial", lambda p: RecordFile(write(p / "a.bin", bytes(10)), 4), ValueError,
     "10 bytes after offset 0 are not a whole number of records of 4 bytes every 4 bytes"),
    ("dtype", lambda p: RecordFile(write(p / "a.bin", bytes(12)), 6, dtype="u4"), ValueError,
     "record_size 6 is not a multiple of the uint32 item size 4"),
    ("stride 0", lambda p: RecordFile(write(p / "a.bin", bytes(12)), 4, stride=0), ValueError, "stride"),
    ("offset", lambda p: RecordFile(write(p / "a.bin", bytes(12)), 4, offset=13), ValueError,
     "offset 13 is beyond the end of the file \\(12 bytes\\)"),
    ("record 0", lambda p: RecordFile(write(p / "a.bin", bytes(12)), 0), ValueError, "record_size"),
]  # fmt: skip


@pytest.mark.parametrize("name, opener, error, match", BAD, ids=[case[0] for case in BAD])
def test_bad_files_are_refused_when_opened(tmp_path, name, opener, error, match):
    with pytest.raises(error, match=match):
        opener(tmp_path)


def test_loader_refuses_a_source_of_another_size_and_bad_arguments(tmp_path):
    path, _ = rows_file(tmp_path, 10)
    source = NpyFile(path)
    with pytest.raises(ValueError, match="the source has 10 records but the sampler orders dataset_size=11"):
        BlockLoader(source, ZEPHYLShuffle(11, 4))
    sampler = ZEPHYLShuffle(10, 4)
    with pytest.raises(TypeError, match="__len__ and read"):
        BlockLoader(object(), sampler)
    for kwargs in [dict(prefetch=-1), dict(start=11), dict(start=5, stop=4), dict(stop=11)]:
        with pytest.raises(ValueError):
            BlockLoader(source, sampler, **kwargs)
    with pytest.raises(ValueError, match="batch_size"):
        BlockLoader(source, sampler).batches(0)


# -- failures while reading -----------------------------------------------------------------------


def first_failure(sampler, block, cut, intact, unit):
    """The share position of the first record that a file cut before record `cut`
    keeps from the consumer, when what the loader read before the cut (the reads
    that start before share position `intact`) is whole. The loader reads windows
    together until they hold `unit` records, blocks lowest first, so in a read
    the block holding the cut and every block after it are missing. Returns
    (the read's first position, that record's position): once a block has
    failed, the read's blocks still in flight are cancelled, so the error may
    come at any record of the read before that one, never before the read."""
    reads, at = [], 0
    for window in sampler.windows():
        if not reads or len(reads[-1][2]) >= unit:
            reads.append((at, np.empty(0, np.int64), np.empty(0, np.int64)))
        first, blocks, indices = reads[-1]
        reads[-1] = (
            first,
            np.r_[blocks, window.blocks.astype(np.int64)],
            np.r_[indices, window.indices.astype(np.int64)],
        )
        at += len(window.indices)
    for first, blocks, indices in reads:
        lost = np.sort(blocks)[(np.sort(blocks) + 1) * block > cut]
        if first >= intact and len(lost):
            return first, first + int(np.flatnonzero(indices // block >= lost[0])[0])
    return at, at


@pytest.mark.parametrize("batch", [None, 1, 7, 64])
@pytest.mark.parametrize("k, fetch_bytes", [(1, 1), (4, 1), (1, 24 * 120)])
def test_file_cut_short_while_reading_raises_at_the_first_record_it_affects(
    tmp_path, monkeypatch, batch, k, fetch_bytes
):
    monkeypatch.setattr(pipeline, "FETCH_BYTES", fetch_bytes)  # windows read one by one, or three blocks together
    n, block, cut = 2000, 50, 1234
    path, array = rows_file(tmp_path, n)
    source = NpyFile(path)
    sampler = ZEPHYLShuffle(n, block, 6, window_blocks=k)
    order = sampler.indices().astype(np.int64)
    # prefetch=0: nothing is read ahead of the records being handed out.
    it = BlockLoader(source, sampler, prefetch=0)
    it = iter(it) if batch is None else it.batches(batch)
    got = [next(it)]
    os.truncate(path, 128 + cut * 24 + 5)  # record `cut` loses its last bytes
    low, stop = first_failure(sampler, block, cut, len(np.atleast_2d(got[0])), fetch_bytes // 24)
    with pytest.raises(EOFError, match="cut short") as raised:
        for item in it:
            got.append(item)
    records = np.concatenate([np.atleast_2d(g) for g in got])
    # Every record before the failed read, and none after the first one lost,
    # came through, whole; then the error.
    if batch is None:
        assert low <= len(records) <= stop
    else:
        assert low // batch * batch <= len(records) <= stop // batch * batch
    np.testing.assert_array_equal(records, array[order[: len(records)]])
    assert "while reading block" in "".join(getattr(raised.value, "__notes__", []))
    with pytest.raises(EOFError):  # asking again does not end the epoch quietly
        next(it)


class Flaky:
    """A source whose reads fail for one block: the error reaches the consumer at its first record."""

    def __init__(self, n, bad_record, error):
        self.n, self.bad, self.error = n, bad_record, error

    def __len__(self):
        return self.n

    def read(self, start, count):
        if start <= self.bad < start + count:
            raise self.error
        return np.arange(start, start + count)


def test_error_of_a_user_source_is_raised_at_its_record():
    sampler = ZEPHYLShuffle(300, 10, 1, window_blocks=3)
    order = sampler.indices().astype(np.int64)
    bad_block = 17
    loader = BlockLoader(Flaky(300, bad_block * 10 + 3, OSError(5, "I/O error")), sampler)
    got = []
    with pytest.raises(OSError, match="I/O error"):
        for record in loader:
            got.append(int(record))
    # Windows of 3 blocks (30 records) are read lowest block first: in the failed
    # block's window, records of its lower blocks come through if their reads
    # were done when the failure came (those still in flight are cancelled), and
    # the error comes at the first record of the failed block or a higher one at
    # the latest, never before the failed block's window.
    window = int(np.flatnonzero(order // 10 == bad_block)[0]) // 30 * 30
    stop = window + int(np.flatnonzero(order[window : window + 30] // 10 >= bad_block)[0])
    assert window <= len(got) <= stop
    assert got == order[: len(got)].tolist()


class Short(Flaky):
    def read(self, start, count):
        return np.arange(start, start + count - 1)


class Ragged(Flaky):
    def read(self, start, count):
        return np.zeros((count, 1 + start // 4 % 2))  # blocks of two widths: they cannot be joined


@pytest.mark.parametrize("source, match", [(Short, r"returned \d+ records"), (Ragged, "must agree")])
def test_a_bad_user_source_is_an_error_not_a_short_record_or_a_hang(source, match):
    with pytest.raises(ValueError, match=match):
        list(BlockLoader(source(64, -1, None), ZEPHYLShuffle(64, 4, window_blocks=4)))


# -- threads --------------------------------------------------------------------------------------


def test_threads_stop_when_dropped_closed_or_the_consumer_fails(tmp_path, monkeypatch):
    monkeypatch.setattr(pipeline, "FETCH_BYTES", 1)  # one window per read: the threads have work left
    path, _ = rows_file(tmp_path, 20000)
    sampler = ZEPHYLShuffle(20000, 100, 3)
    loader = BlockLoader(NpyFile(path), sampler, prefetch=4)

    it = iter(loader)
    next(it)
    assert reader_threads()
    del it
    assert not wait_no_threads()

    with loader.batches(10) as it:
        next(it)
    assert not reader_threads()  # close joins them

    def consume():
        for i, _ in enumerate(loader.batches(3)):
            if i == 5:
                raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        consume()
    assert not wait_no_threads()
    # The loader keeps the position but not the iteration.
    assert loader.state_dict()["yielded"] == 18


def test_an_interrupted_iteration_says_so_instead_of_ending_quietly():
    it = iter(BlockLoader(Flaky(300, 150, KeyboardInterrupt()), ZEPHYLShuffle(300, 10, 1)))
    with pytest.raises(KeyboardInterrupt):
        for _ in it:
            pass
    with pytest.raises(RuntimeError, match="stopped by KeyboardInterrupt at share position"):
        next(it)


def test_an_iteration_shared_by_threads_hands_out_each_record_once(tmp_path):
    path, array = rows_file(tmp_path, 30000, width=1)
    sampler = ZEPHYLShuffle(30000, 64, 5, window_blocks=4)
    it = BlockLoader(NpyFile(path), sampler).batches(7)
    seen, errors = drain_in_threads(it)
    assert errors == []
    got = np.sort(np.concatenate([b for out in seen for b in out]).ravel())
    np.testing.assert_array_equal(got, np.sort(expected(array, sampler).ravel()))
    assert it.position == 30000


def test_importing_storage_imports_neither_torch_nor_pyarrow():
    code = "import sys, zephyl, zephyl.storage, zephyl.torch; print(sorted({'torch', 'pyarrow'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# -- Arrow ----------------------------------------------------------------------------------------

pa_reason = "pyarrow is not installed (pip install pyarrow, or the `arrow` extra)"


@pytest.fixture
def pa():
    return pytest.importorskip("pyarrow", reason=pa_reason)


def arrow_table(pa, n):
    return pa.table({"i": np.arange(n, dtype=np.int64), "s": [f"r{i}" for i in range(n)],
                     "v": pa.array([[i, i + 1] for i in range(n)], type=pa.list_(pa.int32()))})  # fmt: skip


@pytest.mark.parametrize("form", ["file", "stream"])
@pytest.mark.parametrize("chunk", [1, 7, 1000])
def test_arrow_files_and_streams(tmp_path, pa, form, chunk):
    from zephyl.storage import ArrowFile

    n = 333
    table = arrow_table(pa, n)
    path = tmp_path / f"t.{form}.arrow"
    with pa.OSFile(str(path), "wb") as sink:
        writer = pa.ipc.new_file if form == "file" else pa.ipc.new_stream
        with writer(sink, table.schema) as w:
            for batch in table.to_batches(max_chunksize=chunk):
                w.write_batch(batch)
    source = ArrowFile(path)
    assert len(source) == n
    assert source.read(5, 20).equals(table.slice(5, 20))
    assert source.read(n, 0).num_rows == 0
    with pytest.raises(IndexError):
        source.read(330, 4)
    sampler = ZEPHYLShuffle(n, 16, 2, window_blocks=3)
    order = sampler.indices().astype(np.int64)
    batches = list(BlockLoader(source, sampler).batches(50))
    assert pa.concat_tables(batches).equals(table.take(order))
    records = list(BlockLoader(source, sampler))
    assert records[:3] == table.take(order[:3]).to_pylist()


def test_arrow_bad_files(tmp_path, pa):
    from zephyl.storage import ArrowFile

    with pytest.raises(FileNotFoundError):
        ArrowFile(tmp_path / "none.arrow")
    with pytest.raises(ValueError, match="not an Arrow"):
        ArrowFile(write(tmp_path / "x.arrow", bytes(64)))
    table = arrow_table(pa, 100)
    path = tmp_path / "t.arrow"
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table, max_chunksize=10)
    data = path.read_bytes()
    with pytest.raises(ValueError, match="cut short"):
        ArrowFile(write(tmp_path / "cut.arrow", data[: len(data) // 2]))
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as w:
        w.write_table(table)
    with pytest.raises(ValueError, match="closing magic"):
        ArrowFile(write(tmp_path / "cut.arrow", path.read_bytes()[:-3]))
    dictionary = pa.table({"d": pa.array(["a", "b", "a"]).dictionary_encode()})
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_stream(sink, dictionary.schema) as w:
        w.write_table(dictionary)
    with pytest.raises(ValueError, match="dictionary"):
        ArrowFile(path)


@pytest.mark.parametrize("block", [8, 7, 1000])  # 4 KiB-aligned blocks read past the page cache; others not
def test_direct_reads_give_the_same_records(tmp_path, block):
    data = np.random.default_rng(0).integers(0, 255, (1001, 512), dtype=np.uint8)  # a partial last block too
    data.tofile(tmp_path / "r.bin")
    np.save(tmp_path / "r.npy", data)
    for source in (RecordFile(tmp_path / "r.bin", 512, direct=True), NpyFile(tmp_path / "r.npy", direct=True)):
        sampler = ZEPHYLShuffle(1001, block, 2, window_blocks=3)
        got = np.concatenate(list(BlockLoader(source, sampler).batches(100)))
        np.testing.assert_array_equal(got, data[sampler.indices().astype(np.int64)])
        np.testing.assert_array_equal(source.read(996, 5), data[996:])


def test_memory_is_the_windows_held_and_one_batch_whatever_the_file(tmp_path, monkeypatch):
    import tracemalloc

    monkeypatch.setattr(pipeline, "FETCH_BYTES", 64 << 10)  # reads of 16 records of 4 KiB
    n = 4000  # 16 MB of records
    np.zeros((n, 4096), dtype=np.uint8).tofile(tmp_path / "r.bin")
    source = RecordFile(tmp_path / "r.bin", 4096)
    sampler = ZEPHYLShuffle(n, 8, 1, window_blocks=2)
    loader = BlockLoader(source, sampler, prefetch=2)
    list(loader.batches(n))  # imports what the first pass imports before measuring
    tracemalloc.start()
    try:
        for kind in ("records", "batches"):
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            count = sum(len(b) for b in loader.batches(32)) if kind == "batches" else sum(1 for _ in loader)
            peak = tracemalloc.get_traced_memory()[1] - base
            assert count == n
            # 3 reads of 16 records (+ alignment), the batch held by the loop and the one being
            # built, and 256 KiB for indices and bookkeeping: far below the 16 MB of the file.
            assert peak < 3 * (64 << 10) + 3 * 4096 + 2 * (32 << 12) + (256 << 10), (kind, peak)
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize(
    "out",
    [
        lambda source: np.empty((4, 3), np.float64),  # another dtype
        lambda source: np.empty((4, 2), source.dtype),  # another record shape
        lambda source: source.empty(8)[::2],  # not contiguous
    ],
    ids=["dtype", "shape", "strided"],
)
def test_read_into_refuses_an_array_it_would_fill_wrongly(tmp_path, out):
    path, _ = rows_file(tmp_path, 100, width=3)
    source = NpyFile(path)
    with pytest.raises(ValueError, match="out must be a C-contiguous array"):
        source.read_into(0, out(source))


# -- the pipeline's faults --------------------------------------------------------------------------


class Tracked(RecordFile):
    """A RecordFile that counts the loader's arrays alive at once (under a lock: the
    arrays are made in reader threads and freed in whichever thread drops them)."""

    def __init__(self, *args, read_seconds=0.0, **kw):
        super().__init__(*args, **kw)
        self.alive = self.most = 0
        self.lock = threading.Lock()
        self.read_seconds = read_seconds

    def _gone(self):
        with self.lock:
            self.alive -= 1

    def empty(self, count):
        import weakref

        array = super().empty(count)
        base = array.base if array.base is not None else array
        while base.base is not None:
            base = base.base
        with self.lock:
            self.alive += 1
            self.most = max(self.most, self.alive)
        weakref.finalize(base, self._gone)
        return array

    def read_into(self, start, out):
        time.sleep(self.read_seconds)
        super().read_into(start, out)


@pytest.mark.xfail(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="free-threaded CPython: a third array is sometimes seen alive at once (left to investigate)",
    strict=False,
)
@pytest.mark.parametrize("seed", [4, 0])
@pytest.mark.parametrize("read_seconds", [0.0, 0.005], ids=["fast", "slow"])
@pytest.mark.parametrize(
    "n, block, k, prefetch", [(1003, 10, 3, 2), (1003, 10, 1, 0), (777, 50, 2, 1), (99, 100, 1, 3)]
)
def test_arrays_alive_never_exceed_prefetch_plus_one_when_windows_differ_in_size(
    tmp_path, monkeypatch, n, block, k, prefetch, read_seconds, seed
):
    # Slow reads make the consumer wait for the next unit while the plan job
    # takes the array it released: too small for the next unit, it must be
    # freed (not held by the consumer) before a larger one is made.
    monkeypatch.setattr(pipeline, "FETCH_BYTES", 1)  # each window a read of its own
    tokens = np.arange(n * 4, dtype=np.uint8)
    tokens.tofile(tmp_path / "r.bin")
    source = Tracked(tmp_path / "r.bin", 4, read_seconds=read_seconds)
    sampler = ZEPHYLShuffle(n, block, seed, window_blocks=k)  # a short last block inside some window
    got = np.concatenate(list(BlockLoader(source, sampler, prefetch=prefetch).batches(7)))
    np.testing.assert_array_equal(got, tokens.reshape(n, 4)[sampler.indices().astype(np.int64)])
    assert source.most <= prefetch + 1


class Hinting(RecordFile):
    def will_need(self, start, count):
        raise ZeroDivisionError("a hint that fails")


def test_a_failing_hint_is_only_a_hint(tmp_path):
    path, array = rows_file(tmp_path, 3000, width=1)
    np.asarray(array).tofile(tmp_path / "r.bin")
    source = Hinting(tmp_path / "r.bin", 8, dtype="i8")
    sampler = ZEPHYLShuffle(3000, 16, 2, window_blocks=4)
    got = np.concatenate(list(BlockLoader(source, sampler).batches(64)))
    np.testing.assert_array_equal(got, expected(array, sampler))


class Gate(Flaky):
    """A source whose reads wait until the test opens the gate."""

    def __init__(self, n):
        super().__init__(n, -1, None)
        self.gate = threading.Event()

    def read(self, start, count):
        self.gate.wait(10)
        return np.arange(start, start + count)


def test_close_from_another_thread_ends_a_waiting_next():
    source = Gate(100)
    it = iter(BlockLoader(source, ZEPHYLShuffle(100, 10, 1)))
    outcome = []

    def consume():
        try:
            outcome.append(next(it))
        except BaseException as error:
            outcome.append(error)

    consumer = threading.Thread(target=consume)
    consumer.start()
    time.sleep(0.1)  # the consumer waits for the first read
    closer = threading.Thread(target=it.close)
    closer.start()
    time.sleep(0.05)
    source.gate.set()
    closer.join(10)
    consumer.join(10)
    assert len(outcome) == 1 and isinstance(outcome[0], StopIteration), outcome
    with pytest.raises(StopIteration):
        next(it)


# -- stopping and failing promptly, whatever a read does ----------------------------------------------

PROMPT = 5.0  # generous: a loaded machine must not make these flaky; a hung read would take far longer


def wait_until(condition, seconds=PROMPT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Stuck:
    """A source whose reads of the first window's records return and all others never do:
    they wait on an Event (a read the loader cannot reach), or, with `requests`, on a
    network request made through run_async (which the loader's executor cancels)."""

    def __init__(self, sampler, requests=False):
        self.n = sampler.dataset_size
        first = next(sampler.windows())
        starts, stops = sampler.block_bounds(first.blocks)
        self.free = [(int(a), int(z)) for a, z in zip(starts, stops, strict=True)]
        self.requests = requests
        self.gate = threading.Event()
        self.lock = threading.Lock()
        self.waiting = self.requested = self.cancelled = 0

    def __len__(self):
        return self.n

    async def _request(self):
        import asyncio

        with self.lock:
            self.requested += 1
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            with self.lock:
                self.cancelled += 1
            raise

    def read(self, start, count):
        if not any(a <= start < z for a, z in self.free):
            with self.lock:
                self.waiting += 1
            if self.requests:
                from zephyl.storage.io.executor import run_async

                run_async(self._request)
            else:
                self.gate.wait(60)
        return np.arange(start, start + count)


def interrupt_main_after(seconds):
    """Ctrl-C as a terminal sends it: SIGINT to the main thread after `seconds`."""
    import signal

    timer = threading.Timer(seconds, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    return timer


def stuck_consumer(it):
    """A thread that takes records until a read holds it; its outcome is what ended it."""
    outcome = []

    def consume():
        try:
            for _ in it:
                pass
            outcome.append(StopIteration())
        except BaseException as error:
            outcome.append(error)

    thread = threading.Thread(target=consume)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("requests", [False, True], ids=["blocked-read", "network-request"])
@pytest.mark.parametrize("way", ["close-from-another-thread", "leave-with", "break-and-drop", "collected", "ctrl-c"])
def test_stopping_never_waits_on_a_read_in_flight(way, requests):
    sampler = ZEPHYLShuffle(400, 10, 1, window_blocks=2)
    source = Stuck(sampler, requests)
    loader = BlockLoader(source, sampler, concurrency=4)
    began = time.monotonic()
    if way == "close-from-another-thread":
        it = iter(loader)
        consumer, outcome = stuck_consumer(it)
        assert wait_until(lambda: source.waiting)
        time.sleep(0.1)
        began = time.monotonic()
        it.close()
        consumer.join(PROMPT)
        assert not consumer.is_alive() and isinstance(outcome[0], StopIteration), outcome
    elif way == "leave-with":
        with loader.batches(5) as it:
            next(it)
            assert wait_until(lambda: source.waiting)
            began = time.monotonic()
    elif way == "break-and-drop":
        for _ in loader:
            assert wait_until(lambda: source.waiting)
            began = time.monotonic()
            break
    elif way == "collected":
        it = iter(loader)
        next(it)
        it.me = it  # a cycle: only the collector frees it
        assert wait_until(lambda: source.waiting)
        began = time.monotonic()
        del it
        gc.collect()
    else:
        timer = interrupt_main_after(0.5)
        try:
            with pytest.raises(KeyboardInterrupt):
                for _ in loader:
                    pass
        finally:
            timer.cancel()
        began += 0.5
    assert time.monotonic() - began < PROMPT
    if requests:  # the requests in flight were cancelled, and the threads waiting on them have gone
        assert not wait_no_threads(PROMPT)
        assert wait_until(lambda: source.cancelled == source.requested > 0)
    source.gate.set()  # a read the loader cannot reach ends: then its thread goes too (the fixture checks)


class Failing503(Stuck):
    """Reads of the first window's records: one fails at once, the others never return."""

    def read(self, start, count):
        if start == self.free[-1][0]:
            raise OSError(5, f"object x: bytes [{start}, {start + count}) failed")
        return super().read(start, count)


@pytest.mark.parametrize("requests", [False, True], ids=["blocked-read", "network-request"])
def test_the_first_failed_read_is_raised_at_once_and_the_units_other_reads_cancelled(requests):
    sampler = ZEPHYLShuffle(400, 10, 1, window_blocks=4)
    source = Failing503(sampler, requests)
    source.free = [source.free[0], source.free[-1]]  # the window's first block hangs, its last fails
    began = time.monotonic()
    with pytest.raises(OSError, match=r"object x: bytes \[") as raised:
        list(BlockLoader(source, sampler, concurrency=4, prefetch=0).batches(40))
    assert time.monotonic() - began < PROMPT
    assert "while reading block" in "".join(raised.value.__notes__)
    if requests:
        assert not wait_no_threads(PROMPT)
        # Every request that began was dropped (one cancelled before it began, as
        # a loaded machine may do, counts in neither).
        assert wait_until(lambda: source.cancelled == source.requested)
    source.gate.set()


def test_after_an_interrupt_a_new_iteration_starts_where_the_error_says():
    sampler = ZEPHYLShuffle(300, 10, 1)
    it = iter(BlockLoader(Flaky(300, 150, KeyboardInterrupt()), sampler))
    with pytest.raises(KeyboardInterrupt):
        for _ in it:
            pass
    with pytest.raises(RuntimeError, match="a new iteration starts a new pass") as raised:
        next(it)
    position = it.position
    assert f"share position {position}" in str(raised.value)
    resumed = BlockLoader(Flaky(300, -1, None), sampler)
    resumed.load_state_dict(it.state_dict())  # as the message says: go on from here
    rest = list(resumed)
    assert rest == sampler.indices(position).tolist()


def test_a_kept_traceback_keeps_neither_threads_nor_windows(tmp_path):
    n = 4000
    np.zeros((n, 4096), dtype=np.uint8).tofile(tmp_path / "r.bin")
    source = Tracked(tmp_path / "r.bin", 4096)
    sampler = ZEPHYLShuffle(n, 64, 1, window_blocks=2)
    it = BlockLoader(source, sampler, prefetch=1).batches(16)  # reads of 1024 records: two of four read ahead
    next(it)
    os.truncate(tmp_path / "r.bin", 4096 * 1000)
    with pytest.raises(EOFError) as raised:
        for _ in it:
            pass
    kept = raised.value  # with its traceback, as a debugger or sys.last_exc keeps it
    gc.collect()
    assert not wait_no_threads()
    assert source.alive == 0, f"{source.alive} arrays of records kept alive by the traceback"
    assert kept.__traceback__ is not None


class Drifting(Flaky):
    """A duck-typed source whose blocks change dtype half way."""

    def read(self, start, count):
        values = np.arange(start, start + count)
        return values.astype(np.float64) + 0.5 if start >= self.n // 2 else values


@pytest.mark.parametrize("batch", [None, 6, 64])
def test_a_source_whose_records_change_dtype_is_an_error_not_a_cast(batch):
    sampler = ZEPHYLShuffle(64, 4, 1, window_blocks=1)
    loader = BlockLoader(Drifting(64, -1, None), sampler)
    with pytest.raises(ValueError, match=r"(int64|float64) records of shape \(\) after (float64|int64) records"):
        list(loader if batch is None else loader.batches(batch))


# -- many sources, block bounds, allocate, concurrency -------------------------------------------


def test_a_list_of_sources_reads_as_their_concatenation(tmp_path):
    a, arr_a = rows_file(tmp_path, 37, name="a.npy")
    b, arr_b = rows_file(tmp_path, 50, name="b.npy")
    arr_b += 370
    np.save(b, arr_b)
    whole = np.concatenate([arr_a, arr_b, arr_a])
    sampler = ZEPHYLShuffle(len(whole), 16, 2, window_blocks=3)
    got = np.concatenate(list(BlockLoader([NpyFile(a), NpyFile(b), NpyFile(a)], sampler).batches(10)))
    np.testing.assert_array_equal(got, whole[sampler.indices().astype(np.int64)])
    # Duck-typed sources in the list: read through read(), each block one read per piece.
    counts = ZEPHYLShuffle(50 + 37, 16, 2, window_blocks=3)
    got = np.concatenate(list(BlockLoader([Flaky(50, -1, None), Flaky(37, -1, None)], counts).batches(10)))
    np.testing.assert_array_equal(got, np.r_[np.arange(50), np.arange(37)][counts.indices().astype(np.int64)])
    np.save(tmp_path / "c.npy", np.zeros((50, 3), np.float32))
    with pytest.raises(ValueError, match="source 1 .* has dtype float32, source 0 has int64"):
        BlockLoader([NpyFile(a), NpyFile(tmp_path / "c.npy")], ZEPHYLShuffle(87, 4))


class Renumbered(ZEPHYLShuffle):
    """A sampler that names its blocks as a mixture would (numbers of its own), with
    block_bounds saying where each lies: the loader must ask, never multiply."""

    def windows(self, start=0, stop=None):
        from zephyl import Window

        for window in super().windows(start, stop):
            yield Window(window.blocks[::-1] * 3 + 1000, window.indices)

    def block_bounds(self, blocks):
        return super().block_bounds((np.asarray(blocks, dtype=np.uint64) - 1000) // 3)


def test_the_loader_finds_blocks_by_the_samplers_bounds(tmp_path):
    path, array = rows_file(tmp_path, 500)
    sampler = Renumbered(500, 16, 2, window_blocks=4)
    got = np.concatenate(list(BlockLoader(NpyFile(path), sampler).batches(9)))
    np.testing.assert_array_equal(got, expected(array, sampler))


class Lying(ZEPHYLShuffle):
    def block_bounds(self, blocks):
        starts, stops = super().block_bounds(blocks)
        return starts + 1, stops  # one index of each block falls outside


@pytest.mark.parametrize("k", [1, 3])  # windows of one block, and of several (below the lowest, in a gap)
def test_indices_outside_their_blocks_are_an_error_not_another_record(tmp_path, k):
    path, _ = rows_file(tmp_path, 100)
    with pytest.raises(ValueError, match="outside the records of its blocks"):
        list(BlockLoader(NpyFile(path), Lying(100, 10, 1, window_blocks=k)).batches(8))


def test_batches_are_written_into_the_allocated_arrays(tmp_path):
    path, array = rows_file(tmp_path, 300)
    sampler = ZEPHYLShuffle(300, 16, 2, window_blocks=2)
    made = []

    def allocate(shape, dtype):
        made.append(np.empty(shape, dtype))
        return made[-1]

    batches = list(BlockLoader(NpyFile(path), sampler).batches(40, allocate=allocate))
    assert len(made) == len(batches) and all(b is m for b, m in zip(batches, made, strict=True))
    np.testing.assert_array_equal(np.concatenate(batches), expected(array, sampler))
    with pytest.raises(ValueError, match="allocate"):
        next(BlockLoader(NpyFile(path), sampler).batches(40, allocate=lambda shape, dtype: np.empty(3)))
    with pytest.raises(TypeError, match="allocate"):
        BlockLoader(NpyFile(path), sampler).batches(40, allocate=3)


class Slow(Flaky):
    """Reads that take a while, counting how many are in flight at once."""

    def __init__(self, n):
        super().__init__(n, -1, None)
        self.lock, self.now, self.most = threading.Lock(), 0, 0

    def read(self, start, count):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        time.sleep(0.02)
        with self.lock:
            self.now -= 1
        return np.arange(start, start + count)


@pytest.mark.parametrize("concurrency", [1, 3, 8])
def test_concurrency_is_the_reads_in_flight(concurrency):
    source = Slow(640)
    sampler = ZEPHYLShuffle(640, 10, 1, window_blocks=16)
    got = list(BlockLoader(source, sampler, concurrency=concurrency).batches(64))
    np.testing.assert_array_equal(np.concatenate(got), sampler.indices().astype(np.int64))
    assert source.most == concurrency


def test_concurrency_is_checked():
    with pytest.raises(ValueError, match="concurrency must be at least 1"):
        BlockLoader(Flaky(10, -1, None), ZEPHYLShuffle(10, 4), concurrency=0)


class Failing(ZEPHYLShuffle):
    """A sampler whose windows fail part way: the records planned before come out, then its error."""

    def windows(self, start=0, stop=None):
        for i, window in enumerate(super().windows(start, stop)):
            if i == 5:
                raise ArithmeticError("the plan failed")
            yield window


@pytest.mark.parametrize("fetch_bytes", [1, 24 * 30, 4 << 20])  # windows read alone, in threes, all together
@pytest.mark.parametrize("hinted", [False, True])
def test_an_error_of_the_plan_comes_after_the_records_planned_before_it(tmp_path, monkeypatch, fetch_bytes, hinted):
    monkeypatch.setattr(pipeline, "FETCH_BYTES", fetch_bytes)
    path, array = rows_file(tmp_path, 200)
    source = NpyFile(path, direct=not hinted)  # hints plan units ahead of the reads; direct reads take none
    sampler = Failing(200, 10, 1)
    got = []
    with pytest.raises(ArithmeticError, match="the plan failed"):
        for record in BlockLoader(source, sampler, prefetch=3):
            got.append(record)
    np.testing.assert_array_equal(np.array(got), expected(array, sampler, 0, 50))


def test_threads_of_a_kept_iteration_that_is_not_read_exit_on_their_own(tmp_path):
    path, _ = rows_file(tmp_path, 5000)
    it = iter(BlockLoader(NpyFile(path), ZEPHYLShuffle(5000, 100, 3), prefetch=2))
    next(it)
    assert not wait_no_threads(), "reader threads wait for work while nobody reads"
    assert len(list(it)) == 4999  # and come back when reading goes on


class BlocksBackwards:
    """A user's own order (zephyl.sampler.Order): the dataset's blocks of 10 last to first, each
    block's records in order, one window per block."""

    def __init__(self, n):
        self.dataset_size = n

    def __len__(self):
        return self.dataset_size

    def order(self):
        return [i for b in reversed(range(0, self.dataset_size, 10)) for i in range(b, min(b + 10, self.dataset_size))]

    def windows(self, start, stop):
        from zephyl.sampler import Window

        order = np.array(self.order()[start:stop], dtype=np.uint64)
        for block in dict.fromkeys((order // 10).tolist()):
            yield Window(np.array([block], dtype=np.uint64), order[order // 10 == block])

    def block_bounds(self, blocks):
        starts = np.asarray(blocks, dtype=np.uint64) * np.uint64(10)
        return starts, np.minimum(starts + np.uint64(10), np.uint64(self.dataset_size))


def test_a_users_own_order_is_read_and_resumed(tmp_path):
    from zephyl.sampler import Order

    path, array = rows_file(tmp_path, 95)
    order = BlocksBackwards(95)
    assert isinstance(order, Order)
    loader = BlockLoader(NpyFile(path), order)
    want = array[order.order()]
    it = loader.batches(8)
    first = [next(it) for _ in range(3)]
    assert loader.state_dict() == {"yielded": 24}
    resumed = BlockLoader(NpyFile(path), BlocksBackwards(95))
    resumed.load_state_dict(loader.state_dict())
    np.testing.assert_array_equal(np.concatenate(first + list(resumed.batches(8))), want)
    with pytest.raises(ValueError, match="yielded"):
        resumed.load_state_dict({"yielded": 96})
    with pytest.raises(TypeError, match="must be an order to read"):
        BlockLoader(NpyFile(path), range(95))


FORKED_ITERATION = """
import os, sys, signal
import numpy as np
from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, NpyFile

path = sys.argv[1]
loader = BlockLoader(NpyFile(path), ZEPHYLShuffle(4096, 16, 3), concurrency=2)
it = loader.batches(64)
first = next(it)
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a hang ends the child, and the parent sees it
    try:
        list(it)
        os._exit(1)
    except RuntimeError as error:
        if "begun in process" not in str(error):
            os._exit(2)
    it.close()  # nothing of the parent's to stop: returns at once
    # A new iteration from the state the parent's had reached reads on in the child.
    loader.load_state_dict(it.state_dict())
    rest = np.concatenate([batch for batch in loader.batches(64)])
    np.save(path + ".child.npy", rest)
    os._exit(0)
_, status = os.waitpid(pid, 0)
rest = np.concatenate([batch for batch in it])  # the parent's iteration goes on untouched
np.save(path + ".parent.npy", rest)
print(os.waitstatus_to_exitcode(status))
"""


def test_an_iteration_used_in_a_forked_child_raises_at_once_and_the_parent_reads_on(tmp_path):
    # The reader threads exist only in the process that began the iteration: a child
    # going on with it would wait for ever on reads nobody makes.
    path, array = rows_file(tmp_path, 4096, width=2)
    result = subprocess.run(
        [sys.executable, "-c", FORKED_ITERATION, str(path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"
    rest = expected(array, ZEPHYLShuffle(4096, 16, 3), 64)
    np.testing.assert_array_equal(np.load(f"{path}.parent.npy"), rest)
    np.testing.assert_array_equal(np.load(f"{path}.child.npy"), rest)
