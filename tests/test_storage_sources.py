"""zephyl.storage sources: many files as one, range readers, what is refused at open, and pickling.

The oracle is the concatenation of the files' records as numpy or pyarrow read them whole.
"""

import io
import json
import os
import pickle
import struct
import subprocess
import sys
import time

import hypothesis
import numpy as np
import pytest
from hypothesis import strategies as st

from zephyl import ZEPHYLShuffle
from zephyl.storage import (
    Abilities,
    ArraySource,
    ArrowFile,
    BlockLoader,
    LocalFile,
    NpyFile,
    RecordFile,
    Source,
    abilities_of,
)
from zephyl.storage.formats.source import spans, unit_starts_of
from zephyl.storage.io import locations

from helpers import cached_pages, uncached

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Counting(LocalFile):
    """A local file that counts its reads (each is one request to the storage)."""

    def __init__(self, path, **kw):
        super().__init__(path, **kw)
        self.reads = []

    def read_into(self, offset, out):
        self.reads.append((offset, memoryview(out).nbytes))
        super().read_into(offset, out)


class Memory:
    """A range reader over bytes in memory, as a user might write one for storage of their own."""

    def __init__(self, name, data, remote=False):
        self.name, self.data, self.size, self.remote = name, bytes(data), len(data), remote
        self.reads = 0

    def read_into(self, offset, out):
        view = memoryview(out).cast("B")
        if offset + len(view) > self.size:
            raise OSError(f"{self.name}: bytes [{offset}, {offset + len(view)}) are beyond the object")
        view[:] = self.data[offset : offset + len(view)]
        self.reads += 1

    def close(self):
        pass


def npy_files(tmp_path, lengths, width=3, dtype=np.int64, stem="part"):
    """Files part-0.npy, ... of `lengths` rows; row i of the concatenation holds i*10, i*10+1, ..."""
    paths, arrays, first = [], [], 0
    for i, n in enumerate(lengths):
        array = ((first + np.arange(n))[:, None] * 10 + np.arange(width)).astype(dtype)
        path = tmp_path / f"{stem}-{i:03d}.npy"
        np.save(path, array)
        paths.append(path)
        arrays.append(array)
        first += n
    return paths, np.concatenate(arrays)


@pytest.mark.parametrize("lengths", [[5], [5, 7, 3], [4, 0, 9], [0, 0, 6], [1] * 9])
def test_many_npy_files_read_as_their_concatenation(tmp_path, lengths):
    paths, whole = npy_files(tmp_path, lengths)
    # A list, a pattern, and any other iterable: a generator, a tuple, Path.glob (sorted into name order).
    for given in (paths, [str(p) for p in paths], str(tmp_path / "part-*.npy"), (str(p) for p in paths),
                  tuple(paths), sorted(tmp_path.glob("part-*.npy"))):  # fmt: skip
        source = NpyFile(given)
        assert len(source) == len(whole) and source.paths == [str(p) for p in paths]
        np.testing.assert_array_equal(source.read(0, len(whole)), whole)
        for start in range(len(whole)):  # every range that starts here, across the boundaries
            np.testing.assert_array_equal(source.read(start, len(whole) - start), whole[start:])
    sampler = ZEPHYLShuffle(len(whole), 4, 3, window_blocks=2)
    got = list(BlockLoader(NpyFile(paths), sampler).batches(5))
    np.testing.assert_array_equal(np.concatenate(got), whole[sampler.indices().astype(np.int64)])


def test_a_block_across_files_is_one_read_per_piece(tmp_path):
    paths, whole = npy_files(tmp_path, [10, 10, 10])
    readers = [Counting(p) for p in paths]
    source = NpyFile(readers)
    for r in readers:
        r.reads.clear()
    np.testing.assert_array_equal(source.read(7, 16), whole[7:23])  # 3 + 10 + 3 records
    assert [len(r.reads) for r in readers] == [1, 1, 1]
    assert [r.reads[0] for r in readers] == [(128 + 7 * 24, 3 * 24), (128, 10 * 24), (128, 3 * 24)]


def test_raw_files_each_hold_their_own_records(tmp_path):
    # Windows of 3 tokens every 2: each file holds (size - record) // stride + 1 of them, none spanning two.
    tokens = [np.arange(s, s + n, dtype=np.uint16) for s, n in ((0, 9), (100, 4), (200, 2))]
    for i, t in enumerate(tokens):
        (tmp_path / f"train-{i:05d}.bin").write_bytes(t.tobytes())
    source = RecordFile(str(tmp_path / "train-*.bin"), 6, stride=4, dtype="u2")
    want = np.concatenate([np.lib.stride_tricks.sliding_window_view(t, 3)[::2] for t in tokens[:2]])
    assert len(source) == 4 + 1 + 0
    np.testing.assert_array_equal(source.read(0, len(source)), want)


def disagree(tmp_path):
    np.save(tmp_path / "a.npy", np.zeros((3, 2), np.int64))
    np.save(tmp_path / "b.npy", np.zeros((3, 2), np.float64))
    np.save(tmp_path / "c.npy", np.zeros((3, 4), np.int64))
    (tmp_path / "a.bin").write_bytes(bytes(8))
    (tmp_path / "b.bin").write_bytes(bytes(10))
    return tmp_path


REFUSED = [
    ("dtype", lambda p: NpyFile([p / "a.npy", p / "b.npy"]), ValueError, r"b.npy: dtype float64, but .*a.npy"),
    ("record shape", lambda p: NpyFile([p / "a.npy", p / "c.npy"]), ValueError, r"c.npy: record shape \(4,\)"),
    ("raw partial", lambda p: RecordFile([p / "a.bin", p / "b.bin"], 4), ValueError, r"b.bin: 10 bytes"),
    ("no match", lambda p: NpyFile(str(p / "none-*.npy")), FileNotFoundError, r"none-\*.npy"),
    ("no files", lambda p: NpyFile([]), ValueError, "empty list"),
    ("not a location", lambda p: NpyFile(3), TypeError, "path, a URL or a range reader"),
]


@pytest.mark.parametrize("opener, error, match", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_files_that_disagree_are_refused_naming_the_file(tmp_path, opener, error, match):
    with pytest.raises(error, match=match):
        opener(disagree(tmp_path))


# -- what is not a regular file -------------------------------------------------------------------

OPENERS = {
    "NpyFile": "NpyFile(path)",
    "RecordFile": "RecordFile(path, 4)",
    "ArrowFile": "ArrowFile(path)",
}


@pytest.mark.parametrize("kind", ["fifo", "directory", "/dev/zero", "/proc/self/status"])
@pytest.mark.parametrize("opener", OPENERS)
def test_what_is_not_a_regular_file_is_refused_promptly(tmp_path, kind, opener):
    if opener == "ArrowFile":
        pytest.importorskip("pyarrow")
    if kind == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
    elif kind == "directory":
        path = str(tmp_path)
    else:
        path = kind
        if not os.path.exists(path):
            pytest.skip(f"{path} does not exist here")
    # In a process of its own: a FIFO opened for reading would block it until a writer came.
    code = (
        "import sys\nfrom zephyl.storage import *\npath = sys.argv[1]\n"
        f"try:\n    {OPENERS[opener]}\nexcept (OSError, ValueError) as e:\n    print(type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, path], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    want = "IsADirectoryError" if kind == "directory" else "ValueError"
    assert out.stdout.startswith(want) and path in out.stdout, out.stdout
    if kind == "directory":  # the way on: a pattern of the files in it
        assert f"pass a glob pattern such as '{os.path.join(path, '*.npy')}'" in out.stdout, out.stdout


# -- .npy headers -----------------------------------------------------------------------------------


def npy_with_header(header: str, body=b"") -> bytes:
    text = header.encode("latin1")
    text += b" " * (-(10 + len(text) + 1) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + body


@pytest.mark.parametrize(
    "shape, match",
    [
        ("(-10, 2)", "not a tuple of lengths"),
        ("(True, 2)", "not a tuple of lengths"),
        ("{10: 2}", "cannot be read"),
        ("(2.5,)", "cannot be read"),
    ],
)
def test_npy_header_values_are_checked(tmp_path, shape, match):
    path = tmp_path / "bad.npy"
    path.write_bytes(npy_with_header(f"{{'descr': '<i8', 'fortran_order': False, 'shape': {shape}, }}", bytes(400)))
    with pytest.raises(ValueError, match=match):
        NpyFile(path)


def test_a_huge_npy_header_is_refused_without_parsing_it(tmp_path):
    path = tmp_path / "huge.npy"
    padding = " " * (8 << 20)
    text = f"{{'descr': '<i8', 'fortran_order': False, 'shape': (1,), {padding}}}\n".encode()
    path.write_bytes(b"\x93NUMPY\x02\x00" + struct.pack("<I", len(text)) + text + bytes(8))
    began = time.perf_counter()
    with pytest.raises(ValueError, match="header is 8388" r"\d+ bytes long"):
        NpyFile(path)
    assert time.perf_counter() - began < 2  # only the preamble was read


def test_npy_direct_reads_go_past_the_page_cache(tmp_path):
    data = np.random.default_rng(0).integers(0, 255, (1001, 512), dtype=np.uint8)
    np.save(tmp_path / "r.npy", data)  # its data starts at byte 128: no record is aligned
    source = NpyFile(tmp_path / "r.npy", direct=True)
    if not source.direct:
        pytest.skip("this file system does not take O_DIRECT")
    uncached(tmp_path / "r.npy")
    for block in (64, 1):  # blocks of 32 KiB, and of one record
        sampler = ZEPHYLShuffle(1001, block, 2, window_blocks=2)
        got = np.concatenate(list(BlockLoader(source, sampler).batches(100)))
        np.testing.assert_array_equal(got, data[sampler.indices().astype(np.int64)])
    # Not a page of the file came through the cache, the unaligned ends of blocks included.
    assert cached_pages(tmp_path / "r.npy") == 0


# -- range readers, pickling ------------------------------------------------------------------------


def test_sources_read_through_any_range_reader(tmp_path):
    pa = pytest.importorskip("pyarrow")
    array = np.arange(60, dtype=np.int32).reshape(20, 3)
    f = io.BytesIO()
    np.save(f, array)
    source = NpyFile([Memory("mem://a.npy", f.getvalue()), Memory("mem://b.npy", f.getvalue(), remote=True)])
    np.testing.assert_array_equal(source.read(15, 10), np.concatenate([array[15:], array[:5]]))
    assert source.concurrency == 16 and not source.direct  # an object store keeps many reads in flight
    raw = RecordFile(Memory("mem://r", array.tobytes()), 12, dtype="i4")
    np.testing.assert_array_equal(raw.read(2, 3), array[2:5])
    table = pa.table({"x": np.arange(50)})
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table, max_chunksize=7)
    arrow = ArrowFile(Memory("mem://t.arrow", sink.getvalue().to_pybytes()))
    assert arrow.read(5, 40).equals(table.slice(5, 40))


def test_sources_pickle_as_locations_and_reopen_in_another_process(tmp_path):
    paths, whole = npy_files(tmp_path, [6, 5])
    source = NpyFile(paths, direct=True)
    blob = pickle.dumps(source)
    state = pickle.loads(blob)._readers[0].__getstate__()
    assert set(state) == {"name", "direct", "size"}  # a location and options, never a descriptor
    (tmp_path / "source.pickle").write_bytes(blob)
    code = "import pickle, sys; s = pickle.load(open(sys.argv[1], 'rb')); print(s.read(4, 4).ravel().tolist())"
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "source.pickle")], cwd=ROOT,
                         capture_output=True, text=True, check=True)  # fmt: skip
    assert out.stdout.strip() == str(whole[4:8].ravel().tolist())
    # A file that changed since is an error in the process that reads it, not other records.
    np.save(paths[1], np.zeros((9, 3), np.int64))
    again = pickle.loads(blob)
    with pytest.raises(ValueError, match="changed since"):
        again.read(0, 11)


def test_no_noise_at_interpreter_exit(tmp_path):
    np.save(tmp_path / "a.npy", np.zeros((4, 2)))
    code = (
        "import sys\nfrom zephyl.storage import NpyFile, RecordFile\n"
        "kept = [NpyFile(sys.argv[1]), RecordFile(sys.argv[1], 8), NpyFile(sys.argv[1], direct=True)]\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "a.npy")], cwd=ROOT,
                         capture_output=True, text=True, check=True)  # fmt: skip
    assert out.stderr == ""


def test_urls_go_to_the_object_store_layer():
    assert locations.is_url("s3://bucket/key") and locations.is_url("https://host/a.npy")
    assert not locations.is_url("/data/a.npy") and not locations.is_url("file:///data/a.npy")
    assert not locations.is_url("relative/part-*.npy")


# -- Arrow ------------------------------------------------------------------------------------------


def write_arrow(pa, path, table, form="stream", chunk=10):
    with pa.OSFile(str(path), "wb") as sink:
        writer = pa.ipc.new_file if form == "file" else pa.ipc.new_stream
        with writer(sink, table.schema) as w:
            w.write_table(table, max_chunksize=chunk)
    return path


def test_arrow_files_as_one_source_and_a_saved_dataset_folder(tmp_path):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"i": np.arange(95), "s": [f"r{i}" for i in range(95)]})
    folder = tmp_path / "saved"
    folder.mkdir()
    parts = [table.slice(0, 40), table.slice(40, 30), table.slice(70, 25)]
    # Named so that sorting by name would give another order than the dataset's own.
    names = ["data-2.arrow", "data-0.arrow", "data-1.arrow"]
    for name, part in zip(names, parts, strict=True):
        write_arrow(pa, folder / name, part, chunk=9)
    (folder / "state.json").write_text(json.dumps({"_data_files": [{"filename": n} for n in names]}))
    (folder / "dataset_info.json").write_text("{}")
    for source in (ArrowFile(folder), ArrowFile([folder / n for n in names])):
        assert len(source) == 95
        assert source.read(0, 95).equals(table)
        assert source.read(35, 40).equals(table.slice(35, 40))
    sampler = ZEPHYLShuffle(95, 8, 1, window_blocks=3)
    got = pa.concat_tables(list(BlockLoader(ArrowFile(folder), sampler).batches(10)))
    assert got.equals(table.take(sampler.indices().astype(np.int64)))
    other = write_arrow(pa, tmp_path / "other.arrow", pa.table({"i": np.arange(3)}))
    with pytest.raises(ValueError, match="other.arrow: its schema differs"):
        ArrowFile([folder / names[0], other])


def test_opening_a_stream_of_many_batches_takes_few_reads(tmp_path):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"x": np.arange(10_000, dtype=np.int64)})
    path = write_arrow(pa, tmp_path / "many.arrow", table, chunk=1)  # 10,000 record batches
    reader = Counting(path)
    source = ArrowFile(reader)
    assert len(source) == 10_000 and len(source._files[0].rows) == 10_000
    assert len(reader.reads) <= 12, reader.reads
    assert source.read(9_990, 10).equals(table.slice(9_990, 10))


def arrow_messages(pa, tmp_path, form):
    """An Arrow file of 100 rows in 10 batches, and where its batch messages' fields lie."""
    from zephyl.storage.formats.arrow import _Flat

    path = write_arrow(pa, tmp_path / f"t.{form}", pa.table({"i": np.arange(100)}), form=form)
    data = bytearray(path.read_bytes())
    fields = []
    for start in ArrowFile(path)._files[0].starts.tolist():
        length = struct.unpack_from("<i", data, start + 4)[0]
        meta = start + 8
        flat = _Flat(bytes(data[meta : meta + length]), "")
        root = flat.root()
        header = flat.table(flat.field(root, 2))
        fields.append(dict(meta=meta, length=length, root=meta + root, kind=meta + flat.field(root, 1),
                           body=meta + flat.field(root, 3), rows=meta + flat.field(header, 0)))  # fmt: skip
    return path, data, fields


def corrupt(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


CORRUPTIONS = {
    # body length -(8 + metadata length): the next message would be this one again, for ever
    "body loops": lambda f: ("body", "<q", -(8 + f["length"])),
    "body negative": lambda f: ("body", "<q", -1000),
    "a tensor message": lambda f: ("kind", "<B", 4),
    "no header type": lambda f: ("kind", "<B", 0),
    "rows negative": lambda f: ("rows", "<q", -5),
    "root offset 0": lambda f: ("meta", "<I", 0),
    "vtable outside": lambda f: ("root", "<i", -(1 << 30)),
    "vtable before": lambda f: ("root", "<i", 1 << 30),
}


@pytest.mark.parametrize("form", ["stream", "file"])
@pytest.mark.parametrize("name", CORRUPTIONS)
def test_corrupt_arrow_messages_are_refused_at_open(tmp_path, form, name):
    pa = pytest.importorskip("pyarrow")
    path, data, fields = arrow_messages(pa, tmp_path, form)
    field, fmt, value = CORRUPTIONS[name](fields[3])
    path.write_bytes(corrupt(data, fields[3][field], fmt, value))
    began = time.perf_counter()
    with pytest.raises(ValueError, match=str(path.name)):
        ArrowFile(path)
    assert time.perf_counter() - began < 5


def test_a_batch_whose_rows_disagree_with_its_header_is_refused_when_read(tmp_path):
    pa = pytest.importorskip("pyarrow")
    path, data, fields = arrow_messages(pa, tmp_path, "stream")
    path.write_bytes(corrupt(data, fields[3]["rows"], "<q", 7))  # 10 rows, said to be 7
    source = ArrowFile(path)
    assert len(source) == 97
    with pytest.raises(ValueError, match="t.stream: record batch 3"):
        source.read(25, 10)


def test_urls_open_through_the_object_store_layer_with_the_options(monkeypatch, tmp_path):
    array = np.arange(40, dtype=np.int16).reshape(10, 4)
    f = io.BytesIO()
    np.save(f, array)
    calls = []

    class Layer:
        @staticmethod
        def is_remote(location):
            return location.startswith("s3://")

        @staticmethod
        def open_remote(locations, *, storage_options=None, filesystem=None):
            calls.append((list(locations), storage_options, filesystem))
            return [Memory(url, f.getvalue(), remote=True) for url in locations]

    monkeypatch.setattr(locations, "_objstore", lambda: Layer)
    np.save(tmp_path / "local.npy", array)
    options = {"region": "eu-west-1"}
    source = NpyFile(["s3://b/a.npy", "s3://b/c.npy", tmp_path / "local.npy"], storage_options=options)
    assert calls == [(["s3://b/a.npy", "s3://b/c.npy"], options, None)]  # opened together, with the options
    np.testing.assert_array_equal(source.read(8, 14), np.concatenate([array[8:], array, array[:2]]))
    assert source.concurrency == 16 and source.remote


def test_close_during_a_read_never_hands_out_another_files_bytes(tmp_path, monkeypatch):
    # A descriptor closed under a read may be reused at once by another open();
    # close() waits for the read, which so finishes on its own file.
    import threading

    mine, other = tmp_path / "mine.bin", tmp_path / "other.bin"
    mine.write_bytes(b"\x01" * 4096)
    other.write_bytes(b"\x02" * 4096)
    reader = LocalFile(mine)
    entered, go = threading.Event(), threading.Event()
    real = os.preadv

    def paused(fd, buffers, offset):
        if not entered.is_set():  # the first read stops here, its descriptor in hand
            entered.set()
            go.wait(10)
        return real(fd, buffers, offset)

    monkeypatch.setattr(os, "preadv", paused)
    out = np.zeros(4096, dtype=np.uint8)
    read = threading.Thread(target=reader.read_into, args=(0, out))
    read.start()
    assert entered.wait(10)
    closing = threading.Thread(target=reader.close)
    closing.start()
    closing.join(0.2)
    reused = [os.open(other, os.O_RDONLY) for _ in range(4)]  # would take a freed number
    go.set()
    read.join(10)
    closing.join(10)
    for fd in reused:
        os.close(fd)
    assert not read.is_alive() and not closing.is_alive()
    assert set(out.tolist()) == {1}
    with pytest.raises(ValueError, match="closed"):
        reader.read_into(0, out)


# -- the source contract: abilities and units -------------------------------------------------------


class Plain:
    """A user's source with only what every source needs."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def read(self, start, count):
        return np.arange(start, start + count, dtype=np.int64)


def test_a_plain_source_has_the_default_abilities_and_is_one_unit():
    assert abilities_of(Plain(5)) == Abilities() == Abilities(concurrency=2)
    assert unit_starts_of(Plain(5)).tolist() == [0]
    assert unit_starts_of(Plain(0)).tolist() == []
    sampler = ZEPHYLShuffle(50, 4, seed=3, window_blocks=2)
    assert list(BlockLoader(Plain(50), sampler)) == sampler.indices().tolist()


class Claims(Plain):
    def __init__(self, n, abilities=None, unit_starts=None):
        super().__init__(n)
        if abilities is not None:
            self.abilities = abilities
        if unit_starts is not None:
            self.unit_starts = unit_starts


@pytest.mark.parametrize(
    "source, error, match",
    [
        (Claims(5, abilities={"concurrency": 4}), TypeError, "must be a zephyl.storage.Abilities"),
        (Claims(5, unit_starts=[1, 3]), ValueError, "must rise strictly from 0"),
        (Claims(5, unit_starts=[0, 3, 3]), ValueError, "must rise strictly from 0"),
        (Claims(5, unit_starts=[0, 5]), ValueError, "stay below its 5 records"),
        (Claims(5, unit_starts=[0, -2]), ValueError, "negative"),
        (Claims(5, unit_starts=[[0]]), TypeError, "1-d array of integers"),
        (Claims(5, unit_starts=[0.0]), TypeError, "1-d array of integers"),
        (Claims(0, unit_starts=[0]), ValueError, "stay below its 0 records"),
    ],
)
def test_what_a_source_claims_is_checked(source, error, match):
    with pytest.raises(error, match=match):
        abilities_of(source)
        unit_starts_of(source)


@pytest.mark.parametrize(
    "fields, match",
    [({"concurrency": 0}, "at least 1"), ({"concurrency": 2.0}, "an int"), ({"will_need": 3}, "callable")],
)
def test_abilities_are_checked_when_made(fields, match):
    with pytest.raises((ValueError, TypeError), match=match):
        Abilities(**fields)


@hypothesis.given(
    sizes=st.lists(st.integers(0, 6), min_size=1, max_size=8),
    data=st.data(),
)
def test_spans_split_a_range_exactly_as_record_by_record_lookup_does(sizes, data):
    starts = np.cumsum([0, *sizes])
    n = int(starts[-1])
    start = data.draw(st.integers(0, n))
    count = data.draw(st.integers(0, n - start))
    # The model: each record's part and place, found one by one, runs of one part merged.
    model = []
    for at in range(start, start + count):
        part = max(p for p in range(len(sizes)) if starts[p] <= at and sizes[p])
        if model and model[-1][0] == part:
            model[-1][2] += 1
        else:
            model.append([part, at - int(starts[part]), 1, at - start])
    assert [list(s) for s in spans(starts, start, count)] == model


def test_sources_give_their_units_and_abilities(tmp_path):
    for name, n in [("a", 3), ("b", 0), ("c", 4)]:
        np.save(tmp_path / f"{name}.npy", np.arange(n * 2, dtype=np.int32).reshape(n, 2))
    npy = NpyFile(sorted(tmp_path.glob("*.npy")))
    assert npy.unit_starts.tolist() == [0, 3] and npy.unit_starts.dtype == np.uint64  # the empty file is no unit
    assert isinstance(npy, Source) and isinstance(npy, ArraySource) and not isinstance(Plain(5), Source)
    assert abilities_of(npy) == Abilities(
        concurrency=2, arrays=npy, will_need=npy.will_need, read_blocks=npy.read_blocks
    )
    raw = RecordFile(tmp_path / "a.npy", 8, offset=128, dtype=np.int32, direct=True)
    assert abilities_of(raw).arrays is raw and abilities_of(raw).direct is raw.direct
    # Many sources as one: each one's units, numbered across them.
    loader = BlockLoader([npy, Plain(5), npy], ZEPHYLShuffle(19, 4))
    assert unit_starts_of(loader.source).tolist() == [0, 3, 7, 12, 15]
    assert abilities_of(loader.source) == Abilities(concurrency=2)  # Plain reads no arrays: neither do they
    loader = BlockLoader([npy, raw], ZEPHYLShuffle(10, 4))
    assert abilities_of(loader.source).arrays is loader.source
    assert unit_starts_of(loader.source).tolist() == [0, 3, 7]


def test_arrow_units_are_its_record_batches(tmp_path):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"x": list(range(10))})
    with pa.ipc.new_file(str(tmp_path / "t.arrow"), table.schema) as writer:
        for batch in [table.slice(0, 4), table.slice(4, 0), table.slice(4, 6)]:
            writer.write_table(batch)
    source = ArrowFile(tmp_path / "t.arrow")
    assert source.unit_starts.tolist() == [0, 4]
    assert abilities_of(source) == Abilities(concurrency=2)


class Arrays(Plain):
    """A user's source that reads straight into the loader's arrays: `read` is never called."""

    def __init__(self, n):
        super().__init__(n)
        self.dtype, self.record_shape = np.dtype(np.int64), ()
        self.abilities = Abilities(arrays=self)

    def read(self, start, count):
        raise AssertionError("read() called although the source reads into the loader's arrays")

    def empty(self, count):
        return np.empty(count, dtype=np.int64)

    def read_into(self, start, out):
        out[...] = np.arange(start, start + len(out))


def test_a_users_array_source_reads_into_the_loaders_arrays():
    sampler = ZEPHYLShuffle(300, 8, seed=2, window_blocks=3)
    assert isinstance(Arrays(1), ArraySource)
    got = np.concatenate(list(BlockLoader(Arrays(300), sampler).batches(32)))
    assert got.tolist() == sampler.indices().tolist()
