"""Reads of many small ranges: the compiled batch reader (zephyl._reads), direct reads that
never go through the page cache, and the loader's reads of many small blocks per call.

The oracle is the file's bytes sliced in Python; the page cache is looked at with
mincore(2) on a mapping of the file."""

import errno
import os
import pickle
import tempfile

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from zephyl import ZEPHYLShuffle
from zephyl.storage import Abilities, BlockLoader, NpyFile, RecordFile
from zephyl.storage.engine import pipeline
from zephyl.storage.io import files, residency

from helpers import cached_pages, uncached

try:
    from zephyl._reads import read_ranges
except ImportError:  # the tree's sources without the compiled part
    read_ranges = None

needs_native = pytest.mark.skipif(read_ranges is None, reason="zephyl._reads is not built")


def why_no_ring():
    """Why the io_uring engine cannot run here, or None: a kernel without io_uring, or
    an emulator that does not pass it on (qemu's user mode), answers ENOSYS."""
    if read_ranges is None:
        return None
    with tempfile.TemporaryFile() as file:
        file.write(b"x")
        file.flush()
        one = np.ones(1, np.uint64)
        try:
            read_ranges(file.fileno(), bytearray(1), one - 1, one, one - 1, engine="uring")
        except OSError as error:
            if error.errno == errno.ENOSYS:
                return f"no io_uring here ({error}): the thread engine is tested instead"
    return None


NO_RING = why_no_ring()
needs_ring = pytest.mark.skipif(NO_RING is not None, reason=str(NO_RING))
# The engines this system can run; the other is reported skipped, not dropped in silence.
ENGINES = ["threads"] if NO_RING else ["uring", "threads"]
ENGINE_CASES = [pytest.param("uring", marks=needs_ring), "threads"]
SIZE = 3 * 65536 + 1234  # spans a few bounce buffers, and ends unaligned


class Data(bytes):
    """The file's bytes, shown short in a failing example's report."""

    def __repr__(self):
        return f"<{len(self)} bytes>"


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("reads") / "data.bin"
    data = Data(np.random.default_rng(7).integers(0, 256, SIZE, dtype=np.uint8).tobytes())
    path.write_bytes(data)
    return str(path), data


def direct_fd(path):
    """A descriptor opened with O_DIRECT, or a skip where the file system refuses it (tmpfs)."""
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError:
        pytest.skip("the file system of the test's files does not take O_DIRECT")


def model(data, offsets, lengths, positions, room):
    """What read_ranges must give: the bytes, and the lowest range the file ends before."""
    out = bytearray(room)
    short = -1
    for i, (offset, length, at) in enumerate(zip(offsets, lengths, positions)):
        if length and offset + length > len(data) and short < 0:  # an empty range needs nothing
            short = i
        else:
            out[at : at + length] = data[offset : offset + length]
    return out, short


ranges = st.lists(
    st.tuples(st.integers(0, SIZE + 100), st.integers(0, 70000)).map(lambda r: (min(r[0], SIZE + 100), r[1])),
    max_size=40,
)


@needs_native
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=60)
@given(ranges=ranges, phase=st.integers(0, 4095), align=st.sampled_from([0, 4096]), engine=st.sampled_from(ENGINES))
def test_read_ranges_equals_slicing_the_file(data_file, ranges, phase, align, engine):
    path, data = data_file
    offsets = np.array([o for o, _ in ranges], dtype=np.uint64)
    lengths = np.array([n for _, n in ranges], dtype=np.uint64)
    positions = np.concatenate([[0], np.cumsum(lengths)[:-1]]).astype(np.uint64) if ranges else offsets
    room = int(lengths.sum())
    out = files.aligned_empty(room, phase)  # the buffer at any place modulo the alignment
    out[:] = 0
    fd = direct_fd(path) if align else os.open(path, os.O_RDONLY)
    try:
        short = read_ranges(fd, out, offsets, lengths, positions, align=align, engine=engine)
    finally:
        os.close(fd)
    want, want_short = model(data, offsets.tolist(), lengths.tolist(), positions.tolist(), room)
    assert short == want_short
    if short < 0:
        assert out.tobytes() == bytes(want)
    else:  # the ranges the file holds are whole, whatever came of the others
        for i, (offset, length, at) in enumerate(zip(offsets.tolist(), lengths.tolist(), positions.tolist())):
            if i < short:
                assert out[at : at + length].tobytes() == data[offset : offset + length]


def words(*values):
    return np.array(values, dtype=np.uint64)


@needs_native
@pytest.mark.parametrize(
    ("change", "error", "match"),
    [
        ({"align": 3000}, ValueError, "align must be 0 or a power of two"),
        ({"align": 1 << 20}, ValueError, "align must be 0 or a power of two"),
        ({"depth": 0}, ValueError, "depth must be within"),
        ({"engine": "aio"}, ValueError, "engine must be"),
        ({"lengths": words(1, 2)}, ValueError, "lengths has 2 items, offsets has 1"),
        ({"positions": words(100)}, ValueError, "do not fit in out"),
        ({"offsets": words(1 << 63)}, ValueError, "largest file offset"),
        ({"offsets": np.zeros(1, np.float64)}, TypeError, "64-bit integers"),
        ({"out": b"read-only"}, BufferError, "not writable"),
        ({"fd": -1}, ValueError, "fd must be an open descriptor"),
    ],
)
def test_read_ranges_refuses_bad_arguments(data_file, change, error, match):
    fd = os.open(data_file[0], os.O_RDONLY)
    arguments = {"fd": fd, "out": bytearray(16), "offsets": words(0), "lengths": words(8), "positions": words(0)}
    try:
        arguments.update(change)
        options = {k: arguments.pop(k) for k in ("align", "depth", "engine") if k in arguments}
        with pytest.raises(error, match=match):
            read_ranges(*arguments.values(), **options)
    finally:
        os.close(fd)


@needs_native
@pytest.mark.parametrize("engine", ENGINE_CASES)
def test_read_ranges_raises_the_errno_of_a_failed_read(tmp_path, engine):
    fd = os.open(tmp_path, os.O_RDONLY)  # a directory: every read fails with EISDIR
    try:
        with pytest.raises(IsADirectoryError):
            read_ranges(fd, bytearray(64), words(0, 8), words(8, 8), words(0, 8), engine=engine)
    finally:
        os.close(fd)


# -- direct reads never go through the page cache -----------------------------------------------


@pytest.fixture(params=["native", "python"])
def batch_reader(request, monkeypatch):
    """Each test with the compiled batch reader, and with the plain-Python reads that stand in for it."""
    if request.param == "native":
        if read_ranges is None:
            pytest.skip("zephyl._reads is not built")
    else:
        monkeypatch.setattr(files, "_native_ranges", None)
    return request.param


def test_direct_reads_of_small_records_leave_the_page_cache_empty(tmp_path, batch_reader):
    path = tmp_path / "records.bin"
    n = 2048  # 512 B records: eight to a page
    records = np.random.default_rng(3).integers(0, 256, (n, 512), dtype=np.uint8)
    records.tofile(path)
    direct_fd(str(path))
    uncached(path)
    source = RecordFile(path, 512, direct=True)
    assert source.direct
    order = np.random.default_rng(4).permutation(n)[:600]
    got = np.concatenate([source.read(int(i), 1) for i in order[:300]])
    # and by the loader, whose units of many small blocks are read a batch per call
    sampler = ZEPHYLShuffle(n, 1, 5)
    loaded = np.concatenate(list(BlockLoader(source, sampler).batches(64)))
    np.testing.assert_array_equal(got, records[order[:300]])
    np.testing.assert_array_equal(loaded, records[sampler.indices().astype(np.int64)])
    assert cached_pages(path) == 0


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture], max_examples=80)
@given(
    offset=st.integers(0, SIZE),
    length=st.integers(0, 200_000),
    phase=st.sampled_from([0, 1, 512, 4095]) | st.integers(0, 4095),
)
# Aligned ranges long enough to go straight into the buffer, the file's end included.
@example(offset=8192, length=65536, phase=0)
@example(offset=SIZE - 65536, length=65536, phase=0)
@example(offset=SIZE - 65536, length=131072, phase=0)
def test_direct_reads_are_byte_exact_at_every_alignment(data_file, batch_reader, offset, length, phase):
    path, data = data_file
    reader = files.LocalFile(path, direct=True)
    try:
        if not reader.direct:
            pytest.skip("the file system of the test's files does not take O_DIRECT")
        out = files.aligned_empty(length, (phase + offset) % 4096 if phase == 0 else phase)
        if offset + length > SIZE:
            with pytest.raises(files.ShortRead, match="cut short"):
                reader.read_into(offset, out)
        else:
            reader.read_into(offset, out)
            assert out.tobytes() == data[offset : offset + length]
    finally:
        reader.close()


@pytest.mark.parametrize("direct", [False, True])
def test_read_many_gives_each_range_or_names_where_the_file_ends(data_file, batch_reader, direct):
    path, data = data_file
    reader = files.LocalFile(path, direct=direct)
    try:
        offsets, lengths = words(5, SIZE - 700, 4096, 0), words(512, 700, 8192, 0)
        positions = words(0, 512, 1212, 9404)
        out = bytearray(9404)
        reader.read_many(offsets, lengths, out, positions)
        assert bytes(out) == data[5:517] + data[SIZE - 700 :] + data[4096 : 4096 + 8192]
        with pytest.raises(files.ShortRead, match=f"bytes up to {SIZE + 1}"):
            reader.read_many(words(0, SIZE - 10), words(10, 11), bytearray(21), words(0, 10))
        with pytest.raises(ValueError, match="one item per range"):
            reader.read_many(words(0, 1), words(1), bytearray(2), words(0, 1))
    finally:
        reader.close()


# -- direct=None (the default) chooses per file from the page cache --------------------------------


@pytest.mark.parametrize("kind", [RecordFile, NpyFile])
@pytest.mark.parametrize(
    ("cached", "option", "past"),
    [(True, None, False), (False, None, True), (False, False, False), (True, True, True)],
)
def test_the_default_reads_a_cached_file_through_the_cache_and_a_cold_one_past_it(
    tmp_path, batch_reader, kind, cached, option, past
):
    """`direct=None` reads past the cache a file that is not in it, and through it a file
    that is; True and False hold whatever the cache holds. The records are the same either
    way, a source read past the cache leaves it empty, and an unpickled source chooses again."""
    n = 1500
    records = np.random.default_rng(5).integers(0, 256, (n, 512), dtype=np.uint8)
    path = tmp_path / "r.npy"
    np.save(path, records)
    direct_fd(str(path))
    uncached(path)
    if cached:
        path.read_bytes()
    options = {} if option is None else {"direct": option}  # None: the default
    source = RecordFile(path, 512, offset=128, **options) if kind is RecordFile else NpyFile(path, **options)
    assert source.direct is past
    assert source.abilities.direct is past and source.concurrency == (16 if past else 2)
    sampler = ZEPHYLShuffle(n, 64, 9, window_blocks=4)
    got = np.concatenate(list(BlockLoader(source, sampler).batches(256)))
    np.testing.assert_array_equal(got, records[sampler.indices().astype(np.int64)])
    if past and not cached:
        assert cached_pages(path) == 0
    elif not cached:
        assert cached_pages(path) > 0  # read through the cache, which now holds the file
    again = pickle.loads(pickle.dumps(source))
    np.testing.assert_array_equal(again.read(7, 3), records[7:10])
    # the file is as cached as the reads above left it, and the choice is made again
    assert again.direct is (past if option is not None else not cached_pages(path))
    source.close()
    again.close()


def test_the_default_reads_through_the_cache_where_o_direct_is_refused(tmp_path, monkeypatch):
    """A file system that refuses O_DIRECT (tmpfs) or a file whose residency cannot be
    known is read through the page cache, whatever the default would have chosen."""
    records = np.arange(4096 * 3, dtype=np.uint8).reshape(-1, 512) * 7
    path = tmp_path / "r.bin"
    records.tofile(path)
    uncached(path)
    real_open = os.open

    def refusing(name, flags, *args):
        if flags & os.O_DIRECT:
            raise OSError(22, "Invalid argument")
        return real_open(name, flags, *args)

    monkeypatch.setattr(files.os, "open", refusing)
    source = RecordFile(path, 512)
    assert not source.direct
    np.testing.assert_array_equal(source.read(0, len(source)), records)
    monkeypatch.undo()
    monkeypatch.setattr(files, "resident_share", lambda fd, size: None)
    source = RecordFile(path, 512)
    assert not source.direct
    np.testing.assert_array_equal(source.read(3, 5), records[3:8])
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):  # tmpfs: its pages are the file
        monkeypatch.undo()
        with tempfile.NamedTemporaryFile(dir=shm, suffix=".bin") as held:
            records.tofile(held.name)
            source = RecordFile(held.name, 512)
            assert not source.direct
            np.testing.assert_array_equal(source.read(0, len(source)), records)
            source.close()


@pytest.mark.parametrize("sample_pages", [None, 128])  # the whole file; 64 spans of 2 pages
@pytest.mark.parametrize("cached", ["none", "first half", "all"])
def test_resident_share_counts_the_cached_pages(tmp_path, monkeypatch, sample_pages, cached):
    """The share of a file's pages in the page cache, as the whole file's mincore
    (`cached_pages`) counts them, or of evenly spread spans of a large file."""
    if sample_pages:
        monkeypatch.setattr(residency, "RESIDENT_SAMPLE_PAGES", sample_pages)
    pages = 256
    path = tmp_path / "r.bin"
    path.write_bytes(np.random.default_rng(1).bytes(pages * 4096 - 100))  # the last page part full
    uncached(path)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)  # no read ahead: only the pages read
        upto = {"none": 0, "first half": pages // 2, "all": pages}[cached]
        if upto:
            os.pread(fd, upto * 4096, 0)
        if cached_pages(path) != upto:
            pytest.skip("the kernel cached other pages than those read")
        assert residency.resident_share(fd, os.path.getsize(path)) == upto / pages
    finally:
        os.close(fd)


# -- the loader reads a unit of many small blocks a batch per call -------------------------------


@pytest.mark.parametrize(("block", "windows"), [(1, 1), (64, 1), (64, 4)])
def test_a_loader_reads_its_next_pass_into_the_arrays_of_the_last(tmp_path, batch_reader, monkeypatch, block, windows):
    """A finished pass leaves its arrays to the next (no new ones made); a pass left early
    does not (reads may still write into them); every pass stays exact, and the
    batches of one pass are not touched by the next."""
    made = []
    real = RecordFile.empty

    def counted(self, count):
        if count > 1:  # not the loader's probe of a record's size
            made.append(count)
        return real(self, count)

    monkeypatch.setattr(RecordFile, "empty", counted)
    n = 4096
    records = np.random.default_rng(8).integers(0, 256, (n, 64), dtype=np.uint8)
    records.tofile(tmp_path / "r.bin")
    source = RecordFile(tmp_path / "r.bin", 64, direct=True)
    sampler = ZEPHYLShuffle(n, block, 3, window_blocks=windows)
    loader = BlockLoader(source, sampler)
    held = []
    for epoch in range(3):
        sampler.set_epoch(epoch)
        before = len(made)
        batches = list(loader.batches(100))
        held.append((batches, records[sampler.indices().astype(np.int64)]))
        if epoch:
            assert len(made) == before  # every array came from the pass before
    sampler.set_epoch(3)
    with loader.batches(100) as early:
        next(early)
    sampler.set_epoch(4)
    before = len(made)
    held.append((list(loader.batches(100)), records[sampler.indices().astype(np.int64)]))
    assert len(made) > before  # the pass left early kept none back
    for batches, want in held:
        np.testing.assert_array_equal(np.concatenate(batches), want)


@pytest.mark.parametrize("block", [1, 3, 16])
@pytest.mark.parametrize("direct", [False, True])
def test_loader_reads_small_blocks_in_batches(tmp_path, batch_reader, monkeypatch, block, direct):
    calls = []
    real = RecordFile.read_blocks

    def counted(self, firsts, sizes, out, rows):
        calls.append(len(firsts))
        return real(self, firsts, sizes, out, rows)

    monkeypatch.setattr(RecordFile, "read_blocks", counted)
    n = 3000
    paths = []
    for k, count in enumerate([1000, 0, 1200, 800]):  # several files, one of them empty
        paths.append(tmp_path / f"part{k}.bin")
        (np.arange(count * 16, dtype=np.uint8) + k * 61).tofile(paths[-1])
    records = np.concatenate([np.fromfile(p, dtype=np.uint8).reshape(-1, 16) for p in paths])
    source = RecordFile(paths, 16, direct=direct)
    assert len(source) == n and source.abilities.read_blocks is not None
    sampler = ZEPHYLShuffle(n, block, 11)
    got = np.concatenate(list(BlockLoader(source, sampler).batches(100)))
    np.testing.assert_array_equal(got, records[sampler.indices().astype(np.int64)])
    assert calls and max(calls) >= pipeline.BATCH_FROM  # read many blocks per call


def test_read_blocks_checks_its_ranges(tmp_path):
    path, _ = tmp_path / "r.bin", None
    np.arange(400, dtype=np.uint8).tofile(path)
    source = RecordFile(path, 4)
    out = source.empty(10)
    with pytest.raises(IndexError, match="not within the 100 records"):
        source.read_blocks(np.array([98]), np.array([3]), out, np.array([0]))
    with pytest.raises(ValueError, match="do not fit in out"):
        source.read_blocks(np.array([0]), np.array([3]), out, np.array([8]))
    with pytest.raises(ValueError, match="as empty\\(\\) makes"):
        source.read_blocks(np.array([0]), np.array([3]), np.zeros((10, 4), np.int16), np.array([0]))


def test_a_failed_batch_is_raised_at_the_block_it_concerns(tmp_path, batch_reader):
    """A unit of many blocks read in one call, one of them beyond the file's end once it
    is cut: the records handed out are the right ones, none past the first one lost,
    then the error naming the block. (The pipeline raises a failed read at once, so
    records of reads still under way then, before the lost one, may not come through.)"""
    n, width = 4000, 16
    path = tmp_path / "r.bin"
    records = np.arange(n * width, dtype=np.uint32).astype(np.uint8).reshape(n, width)
    records.tofile(path)
    source = RecordFile(path, width)
    sampler = ZEPHYLShuffle(n, 2, 9)
    order = sampler.indices().astype(np.int64)
    os.truncate(path, (n - 1) * width)  # the last record is gone
    got = []
    with pytest.raises(EOFError, match="cut short") as raised:
        for record in BlockLoader(source, sampler, prefetch=0):
            got.append(record)
    lost = int(np.flatnonzero(order == n - 1)[0])
    assert len(got) <= lost
    np.testing.assert_array_equal(np.array(got).reshape(-1, width), records[order[: len(got)]])
    assert f"records [{n - 2}, {n})" in "".join(getattr(raised.value, "__notes__", []))


def test_abilities_read_blocks_needs_arrays():
    with pytest.raises(ValueError, match="needs `arrays`"):
        Abilities(read_blocks=lambda *args: None)
    with pytest.raises(TypeError, match="read_blocks must be callable"):
        Abilities(read_blocks=3)  # type: ignore[arg-type]


def test_sources_of_objects_or_gapped_records_read_block_by_block(tmp_path):
    path, array = tmp_path / "a.npy", np.arange(60).reshape(20, 3)
    np.save(path, array)
    assert NpyFile(path).abilities.read_blocks is not None
    assert RecordFile(path, 8, offset=128, stride=24).abilities.read_blocks is None  # gaps between records


# -- a unit of many one-block windows, laid out at once ------------------------------------------


def layout(unit):
    return unit.rows.tolist(), list(unit.offsets), list(unit.firsts), list(unit.sizes), list(unit.labels)


@settings(max_examples=60)
@given(
    sizes=st.lists(st.integers(0, 60), min_size=1, max_size=4),
    block=st.integers(1, 9),
    seed=st.integers(0, 2**32),
    start=st.integers(0, 500),
    take=st.integers(2, 40),
)
def test_a_unit_of_one_block_windows_is_laid_out_as_window_by_window(sizes, block, seed, start, take):
    """The vectorised layout of windows of one block each against the window-by-window one,
    for shuffles and for mixtures (whose windows list a dataset's open block again)."""
    from zephyl import ZEPHYLMixture
    from zephyl.storage.engine.plan import Fetch

    if 0 in sizes:
        return
    sampler = (
        ZEPHYLShuffle(sum(sizes), block, seed)
        if len(sizes) == 1
        else ZEPHYLMixture(sizes, [max(1, s) for s in sizes], block_size=block, seed=seed)
    )
    start = start % len(sampler)
    windows = [w for w in sampler.windows(start, len(sampler)) if len(w.blocks) == 1][:take]
    if len(windows) < 2:
        return
    fast = Fetch(windows, sampler.block_bounds)
    slow = Fetch.__new__(Fetch)
    slow._of_windows(windows, sampler.block_bounds)
    assert layout(fast) == layout(slow) and fast.records == slow.records


def test_a_one_block_window_naming_an_index_outside_its_block_is_refused():
    from zephyl.sampler import Window
    from zephyl.storage.engine.plan import Fetch

    sampler = ZEPHYLShuffle(100, 10, 1)
    good = Window(np.array([2], np.uint64), np.array([20, 29], np.uint64))
    bad = Window(np.array([3], np.uint64), np.array([31, 45], np.uint64))
    with pytest.raises(ValueError, match="names index 45 outside the records of its blocks \\[3\\]"):
        Fetch([good, bad], sampler.block_bounds)


FORKED = """
import os, sys
import numpy as np
from zephyl._reads import read_ranges

path = sys.argv[1]
data = open(path, "rb").read()
fd = os.open(path, os.O_RDONLY)
one = np.array([1], np.uint64)

def check():
    out = bytearray(4096)
    assert read_ranges(fd, out, np.array([7, 5000], np.uint64), np.array([2048, 2048], np.uint64),
                       np.array([0, 2048], np.uint64), engine="uring") == -1
    assert bytes(out) == data[7:2055] + data[5000:7048]

check()  # makes this thread's ring
pid = os.fork()
if pid == 0:
    check()  # the child's own ring, not the parent's copy
    check()
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
check()
print("ok")
"""


@needs_native
@needs_ring
def test_a_forked_process_reads_through_a_ring_of_its_own(data_file):
    import subprocess
    import sys

    result = subprocess.run([sys.executable, "-c", FORKED, data_file[0]], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr
