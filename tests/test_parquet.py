"""ParquetFile: rows of Parquet files read by row group.

The oracle is pyarrow's own `read_table` of the same files, concatenated in
order; the loader's epochs are checked against the sampler's indices.
"""

import glob
import importlib.util
import inspect
import json
import pickle
import sysconfig
import threading
import time

import numpy as np
import pytest

from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, LocalFile
from zephyl.storage.objstore import ObjectChangedError

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from zephyl.storage import ParquetFile  # noqa: E402
from zephyl.storage.formats import parquet as parquet_module  # noqa: E402
from zephyl.storage.formats import parquet_footer  # noqa: E402

# The tests that read objects from the fault server go through obstore.
needs_obstore = pytest.mark.skipif(
    importlib.util.find_spec("obstore") is None,
    reason="obstore is not installed (pip install obstore, or the `remote` extra)",
)


class Counting(LocalFile):
    """A local file that counts its reads: each is one request to the storage."""

    def __init__(self, path, **kw):
        super().__init__(path, **kw)
        self.reads = []

    def read_into(self, offset, out):
        self.reads.append((offset, memoryview(out).nbytes))
        super().read_into(offset, out)


def rich_table(first, n):
    """Rows first..first+n of every kind of column the tests read, with nulls; column `i` is the row number."""
    i = np.arange(first, first + n)
    null = i % 7 == 3
    table = pa.table(
        {
            "i": pa.array(i, type=pa.int64()),
            "f": pa.array(i / 3, mask=null),
            "s": pa.array([None if k % 5 == 1 else f"row {k}" * (k % 4) for k in i.tolist()], pa.string()),
            "b": pa.array([bytes([k % 256]) * (k % 9) for k in i.tolist()], type=pa.binary()),
            "l": pa.array([None if k % 11 == 2 else list(range(k % 4)) for k in i.tolist()], type=pa.list_(pa.int32())),
            "t": pa.array(
                [{"x": k, "y": None if k % 3 else str(k)} for k in i.tolist()],
                pa.struct([("x", pa.int64()), ("y", pa.string())]),
            ),
            "d": pa.array([None if k % 13 == 0 else ["red", "green", "blue"][k % 3] for k in i.tolist()], pa.string()),
        }
    )
    return table.set_column(6, "d", table.column("d").dictionary_encode())


def write_file(path, sizes, groups, compression="snappy"):
    """A file of row groups of `groups` rows each (a list: one group per entry, empty ones too), rows from `sizes[0]`."""
    first, schema = sizes, rich_table(0, 1).schema
    with pq.ParquetWriter(path, schema, compression=compression) as writer:
        for g in groups:
            writer.write_table(rich_table(first, g), row_group_size=max(g, 1))
            first += g
    return first


def write_files(tmp_path, layout, compression):
    """Files per `layout` (a list of lists of row-group sizes; [] is a file of no rows), numbered in order."""
    paths, first = [], 0
    for k, groups in enumerate(layout):
        path = tmp_path / f"part-{k:02d}.parquet"
        first = write_file(path, first, groups, compression)
        paths.append(path)
    return paths


LAYOUTS = {
    "one row group": ([[300]], "none"),
    "many small row groups": ([[7] * 40], "snappy"),
    "uneven row groups and an empty one": ([[1, 50, 0, 3, 120, 9]], "zstd"),
    "files with an empty file among them": ([[40, 60], [], [33], [5, 5, 5]], "zstd"),
}


def expected(paths, columns=None):
    tables = [pq.read_table(p, columns=columns) for p in paths]
    return pa.concat_tables([t.replace_schema_metadata(None) for t in tables])


def plain(table):
    """The table with dictionary columns decoded: one of many chunks may hold another dictionary for the same values."""
    fields = [f.with_type(f.type.value_type) if pa.types.is_dictionary(f.type) else f for f in table.schema]
    return table.cast(pa.schema(fields))


def same(got, want):
    return got.schema.equals(want.schema, check_metadata=False) and plain(got).equals(plain(want))


def check_source(source, table, block_size, window_blocks=2):
    n = len(table)
    assert len(source) == n
    assert same(source.read(0, n), table)
    rng = np.random.default_rng(n)
    for _ in range(12):
        start = int(rng.integers(0, n))
        count = int(rng.integers(0, n - start + 1))
        assert same(source.read(start, count), table.slice(start, count)), (start, count)
    assert source.read(n, 0).schema.equals(table.schema)
    with pytest.raises(IndexError):
        source.read(n - 1, 2)
    for start, count in ((0, n), (n // 2, 3), (n, 5), (-1, 2)):
        source.will_need(start, count)  # a hint: nothing read, nothing raised
    sampler = ZEPHYLShuffle(n, block_size, 5, window_blocks=window_blocks)
    order = sampler.indices().astype(np.int64)
    got = pa.concat_tables(list(BlockLoader(source, sampler).batches(17)))
    assert same(got, table.take(order))


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_layouts_read_as_pyarrow_reads_them(tmp_path, name):
    layout, compression = LAYOUTS[name]
    paths = write_files(tmp_path, layout, compression)
    source = ParquetFile(str(tmp_path / "part-*.parquet"))
    table = expected(paths)
    sizes = [g for groups in layout for g in groups if g]
    np.testing.assert_array_equal(source.unit_starts, np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.uint64))
    assert source.unit_starts.dtype == np.uint64
    for block_size in (1, 16, 45):  # blocks inside row groups, and across them and across files
        check_source(source, table, block_size)
    again = pickle.loads(pickle.dumps(source))
    assert same(again.read(3, 50), table.slice(3, 50))


@pytest.mark.parametrize("columns", [["t", "i"], ["d"], ["l", "b", "s"]])
def test_a_subset_of_columns_fetches_only_their_chunks(tmp_path, columns):
    paths = write_files(tmp_path, [[100, 100], [80]], "snappy")
    readers = [Counting(p) for p in paths]
    source = ParquetFile(readers, columns=columns)
    assert source.columns == columns
    table = expected(paths, columns)
    check_source(source, table, 30)
    footer = pq.read_metadata(paths[0])
    leaves = [j for j in range(footer.num_columns) if footer.schema.column(j).path.split(".")[0] in columns]
    readers[0].reads.clear()
    source.read(0, 100)  # row group 0 of the first file, whole
    wanted = sum(footer.row_group(0).column(j).total_compressed_size for j in leaves)
    got = sum(size for _, size in readers[0].reads)
    # Adjacent chunks come with what lies between them; never more than a row group.
    assert wanted <= got <= footer.row_group(0).total_byte_size + 1024


def test_a_file_exported_as_dataset_splits_are(tmp_path):
    """pyarrow's default row-group size over many rows: large row groups, the last one short."""
    n = 1_200_000
    table = pa.table({"id": np.arange(n), "text": pa.array(np.char.mod("t%d", np.arange(n) % 1000))})
    path = tmp_path / "train-00000-of-00001.parquet"
    pq.write_table(table, path)
    source = ParquetFile(path)
    assert len(source.unit_starts) == pq.read_metadata(path).num_row_groups > 1
    assert same(source.read(1_048_570, 20), pq.read_table(path).slice(1_048_570, 20))
    sampler = ZEPHYLShuffle(n, 100_000, 9, window_blocks=2)
    ids = np.concatenate([b.column("id").to_numpy() for b in BlockLoader(source, sampler).batches(65536)])
    np.testing.assert_array_equal(ids, sampler.indices().astype(np.int64))


def test_requests_open_with_one_read_a_file_and_read_a_row_group_in_one(tmp_path):
    paths = write_files(tmp_path, [[50] * 4, [50] * 3], "zstd")
    readers = [Counting(p) for p in paths]
    source = ParquetFile(readers)
    assert [len(r.reads) for r in readers] == [1, 1]
    assert readers[0].reads[0][1] == min(readers[0].size, parquet_footer.TAIL_BYTES)
    for r in readers:
        r.reads.clear()
    sampler = ZEPHYLShuffle(len(source), 50, 1, window_blocks=3)  # blocks are the row groups
    got = pa.concat_tables(list(BlockLoader(source, sampler).batches(64)))
    assert same(got, expected(paths).take(sampler.indices().astype(np.int64)))
    assert [len(r.reads) for r in readers] == [4, 3]


def test_blocks_that_are_uneven_row_groups_read_each_once(tmp_path):
    if "blocks" not in inspect.signature(ZEPHYLShuffle).parameters:
        pytest.skip("ZEPHYLShuffle takes no blocks= here")
    paths = write_files(tmp_path, [[1, 50, 0, 3, 120], [], [9, 70]], "zstd")
    readers = [Counting(p) for p in paths]
    source = ParquetFile(readers)
    for r in readers:
        r.reads.clear()
    sampler = ZEPHYLShuffle(len(source), blocks=source.unit_starts, seed=4, window_blocks=2)
    got = pa.concat_tables(list(BlockLoader(source, sampler).batches(10)))
    assert same(got, expected(paths).take(sampler.indices().astype(np.int64)))
    assert sum(len(r.reads) for r in readers) == len(source.unit_starts) == 6


def test_a_footer_larger_than_the_tail_takes_a_second_read(tmp_path):
    table = pa.table({f"column_{k:04d}": np.arange(10) + k for k in range(1500)})
    path = tmp_path / "wide.parquet"
    pq.write_table(table, path, row_group_size=5)
    reader = Counting(path)
    source = ParquetFile(reader)
    assert len(reader.reads) == 2
    assert same(source.read(3, 4), table.slice(3, 4))


def test_a_row_group_read_in_parts_is_decoded_once(tmp_path, monkeypatch):
    paths = write_files(tmp_path, [[200, 200]], "snappy")
    source = ParquetFile(paths[0])
    decodes = []
    decode = ParquetFile._decode
    monkeypatch.setattr(ParquetFile, "_decode", lambda self, u, c: decodes.append((u, c)) or decode(self, u, c))
    table = expected(paths)
    results = {}
    threads = [threading.Thread(target=lambda k=k: results.update({k: source.read(k * 25, 25)})) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(same(results[k], table.slice(k * 25, 25)) for k in range(8))
    assert decodes == [(0, 1)]
    assert same(source.read(190, 20), table.slice(190, 20))  # the second row group's first part
    assert decodes == [(0, 1), (1, 1)]
    assert same(source.read(200, 200), table.slice(200, 200))  # whole: decoded again, not cached
    assert decodes[-1] == (1, 1) and len(decodes) == 3


def test_schemas_that_differ_and_missing_columns_are_refused(tmp_path):
    paths = write_files(tmp_path, [[10], [10]], "none")
    other = tmp_path / "other.parquet"
    pq.write_table(rich_table(0, 10).set_column(0, "i", pa.array(np.arange(10.0))), other)
    with pytest.raises(ValueError, match="other.parquet.*i: double"):
        ParquetFile([paths[0], other])
    assert len(ParquetFile([paths[0], other], columns=["s", "t"])) == 20  # the columns read agree
    renamed = tmp_path / "renamed.parquet"
    pq.write_table(rich_table(0, 10).rename_columns(["j", "f", "s", "b", "l", "t", "d"]), renamed)
    with pytest.raises(ValueError, match="renamed.parquet.*columns"):
        ParquetFile([paths[0], renamed])
    with pytest.raises(ValueError, match="part-00.parquet: no column 'nope'"):
        ParquetFile(paths, columns=["i", "nope"])
    with pytest.raises(TypeError):
        ParquetFile(paths, columns="i")
    for columns in ([], ["i", "i"]):
        with pytest.raises(ValueError, match="columns"):
            ParquetFile(paths, columns=columns)


def _garble_footer(data):
    length = int.from_bytes(data[-8:-4], "little")
    body = bytearray(data)
    body[-8 - length : -8] = bytes(range(256)) * (length // 256) + bytes(length % 256)
    return bytes(body)


BAD_FILES = {
    "zeros": (lambda data: bytes(len(data)), "not a Parquet file"),
    "tiny": (lambda data: data[:7], "too few"),
    "cut in half": (lambda data: data[: len(data) // 2], "cut short"),
    "cut by 3 bytes": (lambda data: data[:-3], "cut short"),
    "footer claims more than the file": (
        lambda data: data[:-8] + (len(data) * 2).to_bytes(4, "little") + b"PAR1",
        "footer claims",
    ),
    "corrupt footer": (_garble_footer, "footer"),
    "encrypted footer": (lambda data: data[:-4] + b"PARE", "encrypted"),
    "data cut out from under the footer": (
        lambda data: data[:4] + data[-8 - int.from_bytes(data[-8:-4], "little") :],
        "corrupt, or cut short",
    ),
}


@pytest.mark.parametrize("name", list(BAD_FILES))
def test_bad_files_are_refused_at_open_naming_the_file(tmp_path, name):
    spoil, match = BAD_FILES[name]
    good = write_files(tmp_path, [[30, 30]], "snappy")[0]
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(spoil(good.read_bytes()))
    with pytest.raises(ValueError, match=f"bad.parquet.*{match}"):
        ParquetFile([good, bad])


def test_corrupt_column_data_is_an_error_at_the_read_naming_file_and_row_group(tmp_path):
    path = write_files(tmp_path, [[30, 30]], "none")[0]
    want = expected([path])
    footer = pq.read_metadata(path)
    data = bytearray(path.read_bytes())
    chunk = footer.row_group(1).column(2)  # the strings of the second row group
    start = chunk.dictionary_page_offset if chunk.has_dictionary_page else chunk.data_page_offset
    data[start : start + 16] = b"\xff" * 16  # the page header
    path.write_bytes(bytes(data))
    source = ParquetFile(path)
    assert same(source.read(0, 30), want.slice(0, 30))
    with pytest.raises(ValueError, match="part-00.parquet: row group 1 cannot be decoded"):
        source.read(25, 10)


def test_a_file_cut_short_after_opening_raises_at_the_read(tmp_path):
    path = write_files(tmp_path, [[30, 30]], "none")[0]
    source = ParquetFile(path)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])
    with pytest.raises(OSError, match="part-00.parquet"):
        source.read(30, 30)


def test_chunks_larger_than_the_footer_says_are_fetched_when_decoded(tmp_path):
    """Some writers understate a column chunk's length: what pyarrow reads beyond the
    fetched bytes is read from the file then, so the rows are still exact; an error of
    that read is the file's, not a decode error."""
    path = write_files(tmp_path, [[60, 60]], "zstd")[0]
    reader = Counting(path)
    source = ParquetFile(reader)
    file = source._files[0]
    file.hi[:] = file.lo + 3  # the footer as such a writer would leave it
    want = expected([path])
    reader.reads.clear()
    assert same(source.read(0, 120), want)
    assert len(reader.reads) > 1  # the coalesced fetch, then the missing parts
    path.write_bytes(path.read_bytes()[: int(file.lo[1].min()) + 8])
    with pytest.raises(OSError, match="part-00.parquet") as caught:
        source.read(60, 60)
    assert not isinstance(caught.value, ValueError)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_a_decode_is_under_way_reads(tmp_path):
    import multiprocessing

    path = write_files(tmp_path, [[30, 30]], "snappy")[0]
    source = ParquetFile(path)
    source.read(0, 10)  # the cache holds row group 0 now: the child must not rely on it either
    local = source._local.get()
    for _ in range(parquet_module.DECODES):  # as if every decode slot were taken at the fork
        local.decoding.acquire()
    try:
        child = multiprocessing.get_context("fork").Process(target=_read_in_child, args=(source, expected([path])))
        child.start()
        child.join(15)
        assert child.exitcode == 0
    finally:
        child.kill()
        for _ in range(parquet_module.DECODES):
            local.decoding.release()


def _read_in_child(source, want):
    assert same(source.read(5, 50), want.slice(5, 50))


class Late(LocalFile):
    """A local file whose reads from byte `late_from` on fail (if they do) only after a
    while, so that the reads before them have finished by then."""

    late_from = 1 << 62

    def read_into(self, offset, out):
        if offset >= self.late_from:
            time.sleep(0.2)
        super().read_into(offset, out)


def test_a_failed_block_raises_and_the_rows_handed_out_before_it_are_exact(tmp_path):
    """The rows of a window handed out before a block that failed (the loader may also
    drop those its failure left unread) are the sampler's, in order; then the file's error."""
    path = write_files(tmp_path, [[50, 50]], "none")[0]
    want = expected([path])
    reader = Late(path)
    source = ParquetFile(reader)
    reader.late_from = int(source._files[0].lo[1].min())
    path.write_bytes(path.read_bytes()[: reader.late_from + 8])  # row group 1 is gone
    for seed in range(200):  # an order whose first rows of the lost row group come late
        sampler = ZEPHYLShuffle(100, 50, seed, window_blocks=2)  # one window of both row groups
        order = sampler.indices().astype(np.int64)
        lost = int(np.flatnonzero(order >= 50)[0])
        if lost >= 8:
            break
    got = []
    with pytest.raises(OSError, match="part-00.parquet"):
        for batch in BlockLoader(source, sampler).batches(3):
            got.append(batch)
    handed = sum(len(b) for b in got)
    assert lost - 3 < handed <= lost  # every whole batch before the lost rows
    assert same(pa.concat_tables(got), want.take(order[:handed]))
    records = []
    with pytest.raises(OSError, match="part-00.parquet"):
        for record in BlockLoader(source, sampler):
            records.append(record)
    assert records == want.take(order[:lost]).to_pylist()


def test_files_of_no_rows_only(tmp_path):
    paths = write_files(tmp_path, [[], [0]], "none")
    source = ParquetFile(paths)
    assert len(source) == 0 and len(source.unit_starts) == 0
    assert source.read(0, 0).num_rows == 0


@pytest.mark.xfail(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="free-threaded CPython: the child often aborts at exit, when a pyarrow worker thread frees a Python "
    "buffer during finalization (left to investigate)",
    strict=False,
)
def test_a_pickled_source_reads_in_a_fresh_process_without_reading_footers_again(tmp_path):
    import subprocess
    import sys

    paths = write_files(tmp_path, [[20, 20], [15]], "zstd")
    (tmp_path / "source.pickle").write_bytes(pickle.dumps(ParquetFile(paths, columns=["i", "t"])))
    for path in paths:  # a footer read again would fail now; the data stays where it was
        data = path.read_bytes()
        path.write_bytes(data[:-12] + bytes(12))
    code = (
        "import pickle, sys; s = pickle.loads(open(sys.argv[1], 'rb').read()); "
        "print(s.read(18, 20).column('i').to_pylist(), s.unit_starts.tolist())"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "source.pickle")], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{list(range(18, 38))} [0, 20, 40]\n"


def test_import_does_not_import_pyarrow():
    import subprocess
    import sys

    code = "import sys, zephyl.storage; print('pyarrow' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout == "False\n"


# -- objects -----------------------------------------------------------------------------------


def test_objects_on_an_s3_server(s3_bucket, tmp_path):
    paths = write_files(tmp_path, [[64] * 3, [], [40, 24]], "zstd")
    for path in paths:
        s3_bucket.put(f"pq/{path.name}", path.read_bytes())
    source = ParquetFile(s3_bucket.url("pq/part-*.parquet"), columns=["i", "t", "d"])
    assert source.remote
    table = expected(paths, ["i", "t", "d"])
    check_source(source, table, 64, window_blocks=3)
    again = pickle.loads(pickle.dumps(source))
    assert same(again.read(60, 70), table.slice(60, 70))


@needs_obstore
def test_requests_per_epoch_against_an_object_server(object_server, tmp_path):
    layout = [[100] * 5, [100] * 2, [100] * 4]
    paths = write_files(tmp_path, layout, "snappy")
    for path in paths:
        object_server.put(f"bkt/pq/{path.name}", path.read_bytes())
    object_server.reset_counts()
    source = ParquetFile("s3://bkt/pq/part-*.parquet")
    assert object_server.count("GET") == len(paths)
    sampler = ZEPHYLShuffle(len(source), 100, 3, window_blocks=4)
    got = pa.concat_tables(list(BlockLoader(source, sampler).batches(128)))
    assert same(got, expected(paths).take(sampler.indices().astype(np.int64)))
    groups = sum(len(g) for g in layout)
    assert object_server.count("GET") <= 2 * groups + 3 * len(paths)
    assert object_server.count("GET") == len(paths) + groups  # one per footer, one per row group


@needs_obstore
def test_a_replaced_object_is_an_error_of_its_own_not_a_decode_error(object_server, tmp_path):
    paths = write_files(tmp_path, [[40, 40]], "snappy")
    object_server.put("bkt/pq/a.parquet", paths[0].read_bytes())
    source = ParquetFile("s3://bkt/pq/a.parquet")
    object_server.put("bkt/pq/a.parquet", paths[0].read_bytes()[::-1])
    with pytest.raises(ObjectChangedError, match="s3://bkt/pq/a.parquet"):
        source.read(0, 40)


@needs_obstore
def test_many_objects_open_concurrently(object_server, tmp_path):
    """Each footer waits on the network: a glob of hundreds opens in a few seconds, not one wait after another."""

    data = write_files(tmp_path, [[5]], "none")[0].read_bytes()
    for k in range(300):
        object_server.put(f"bkt/many/part-{k:04d}.parquet", data)
    object_server.reset_counts()
    object_server.ttfb = 0.05  # one after another: 300 x 50 ms = 15 s
    started = time.perf_counter()
    source = ParquetFile("s3://bkt/many/part-*.parquet")
    assert time.perf_counter() - started < 8
    assert len(source) == 1500 and object_server.count("GET") == 300
    assert object_server.max_in_flight >= 8


# -- putting a table's rows in order ----------------------------------------------------------

from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from zephyl.storage.engine.plan import take_rows  # noqa: E402

LIST_TYPES = [
    pa.list_(pa.int32()),
    pa.large_list(pa.float64()),
    pa.list_(pa.field("e", pa.int8(), nullable=False)),
    pa.list_(pa.timestamp("ms")),
    pa.list_(pa.int64()),
]


@given(
    kind=st.sampled_from(LIST_TYPES),
    lists=st.lists(st.none() | st.lists(st.integers(-100, 100), max_size=5), min_size=1, max_size=40),
    null_value=st.booleans(),
    cut=st.tuples(st.integers(0, 10), st.integers(0, 10)),
    data=st.data(),
)
def test_take_rows_equals_the_rows_taken_one_by_one(kind, lists, null_value, cut, data):
    """A plain-Python model: row i of the result is row rows[i] of the table, whatever
    the column (lists of fixed-width values through their bytes, lists with null
    values, view types, sliced arrays)."""
    if null_value and any(lists):  # a null among the values: pyarrow's own take
        first = next(v for v in lists if v)
        first[0] = None
    array = pa.array(lists, type=kind)
    lo, hi = min(cut[0], len(array)), max(0, len(array) - cut[1])
    array = array.slice(lo, max(0, hi - lo))
    n = len(array)
    texts = [None if v is None else str(v) for v in array.to_pylist()]
    table = pa.table(
        {
            "l": array,
            "s": pa.array(texts, pa.string_view()),
            "b": pa.array([None if t is None else t.encode() for t in texts], pa.binary_view()),
            "ls": pa.array([None if t is None else [t, t] for t in texts], pa.list_(pa.string_view())),
        }
    )
    rows = np.array(data.draw(st.lists(st.integers(0, n - 1), max_size=60)) if n else [], dtype=np.int64)
    got = take_rows(table, rows)
    got.validate(full=True)
    assert got.schema == table.schema
    model = table.to_pylist()
    assert got.to_pylist() == [model[i] for i in rows]


# -- Parquet as writers make it ----------------------------------------------------------------


def _views(tmp_path):
    table = pa.table(
        {
            "id": np.arange(40),
            "s": pa.array([None if k % 6 == 1 else f"text {k}" * (k % 3) for k in range(40)], pa.string_view()),
            "b": pa.array([bytes([k]) * (k % 5) for k in range(40)], pa.binary_view()),
        }
    )
    pq.write_table(table, tmp_path / "views.parquet", row_group_size=16)
    return str(tmp_path / "views.parquet"), {}


def _json_uuid_without_arrow_schema(tmp_path):
    """As writers that store no Arrow schema leave them: only the Parquet logical types say JSON and UUID."""
    rows = 30
    table = pa.table(
        {
            "j": pa.array([None if k % 7 == 0 else f'{{"k": {k}}}' for k in range(rows)], pa.json_(pa.string())),
            "u": pa.array([bytes([k]) * 16 for k in range(rows)], pa.uuid()),
        }
    )
    pq.write_table(table, tmp_path / "ju.parquet", row_group_size=8, store_schema=False)
    return str(tmp_path / "ju.parquet"), {}


def _schema_metadata(tmp_path):
    """A pandas index stored as a column named in the pandas metadata, a dataset library's
    features, and a field's own metadata: all kept."""
    table = pa.table({"v": np.arange(25.0), "__index_level_0__": np.arange(100, 125)})
    table = table.set_column(0, pa.field("v", pa.float64(), metadata={b"unit": b"m"}), table.column(0))
    pandas = {"index_columns": ["__index_level_0__"], "columns": [], "pandas_version": "2.2.0"}
    features = {"info": {"features": {"v": {"dtype": "float64", "_type": "Value"}}}}
    table = table.replace_schema_metadata(
        {b"pandas": json.dumps(pandas).encode(), b"huggingface": json.dumps(features).encode()}
    )
    for k in range(2):
        pq.write_table(table, tmp_path / f"m-{k}.parquet", row_group_size=10)
    return str(tmp_path / "m-*.parquet"), {}


def _hive(tmp_path):
    layout = {"year=2024/month=01": 12, "year=2024/month=11": 5, "year=2025/month=03": 20}
    first = 0
    for folder, rows in layout.items():
        (tmp_path / folder).mkdir(parents=True)
        pq.write_table(pa.table({"x": np.arange(first, first + rows)}), tmp_path / folder / "part-0.parquet")
        first += rows
    return str(tmp_path / "**" / "*.parquet"), {"partitioning": "hive"}, {"source": str(tmp_path)}


def _hive_strings_and_nulls(tmp_path):
    for k, folder in enumerate(["k=-1/s=a%20b", "k=3000000000/s=x", "k=7/s=__HIVE_DEFAULT_PARTITION__"]):
        (tmp_path / "root" / folder).mkdir(parents=True)
        pq.write_table(pa.table({"x": [k, k]}), tmp_path / "root" / folder / "p.parquet")
    return (
        str(tmp_path / "root" / "k=*" / "*" / "*.parquet"),
        {"partitioning": "hive"},
        {"source": str(tmp_path / "root")},
    )


def _dotted_name_beside_a_struct(tmp_path):
    table = pa.table({"a.b": np.arange(20), "a": pa.array([{"b": -k} for k in range(20)])})
    pq.write_table(table, tmp_path / "dot.parquet", row_group_size=7)
    return str(tmp_path / "dot.parquet"), {"columns": ["a.b"]}


def _columns_out_of_file_order(tmp_path):
    table = pa.table({"a": pa.array([{"b": k} for k in range(20)]), "z": np.arange(20), "m": np.arange(20.0)})
    pq.write_table(table, tmp_path / "order.parquet", row_group_size=6)
    return str(tmp_path / "order.parquet"), {"columns": ["m", "a"]}


WRITERS = {
    "string_view and binary_view": _views,
    "JSON and UUID without a stored Arrow schema": _json_uuid_without_arrow_schema,
    "pandas index, features and field metadata": _schema_metadata,
    "Hive partitions (int32 keys)": _hive,
    "Hive partitions (strings, escapes, nulls)": _hive_strings_and_nulls,
    "a dotted column name beside a struct": _dotted_name_beside_a_struct,
    "columns out of the file's order": _columns_out_of_file_order,
}


@pytest.mark.parametrize("name", list(WRITERS))
def test_files_as_writers_make_them_read_as_read_table_reads_them(tmp_path, name):
    """Every row the loader hands out is pq.read_table's, in the sampler's order:
    same types, same schema metadata, same values."""
    made = WRITERS[name](tmp_path)
    location, options = made[0], made[1]
    oracle = made[2] if len(made) > 2 else {"source": sorted(glob.glob(location, recursive=True))}
    source = ParquetFile(location, **options)
    paths = oracle["source"]
    columns = options.get("columns")
    if isinstance(paths, list):
        want = pa.concat_tables([pq.read_table(p, columns=columns) for p in paths])
        want = want.replace_schema_metadata(pq.read_table(paths[0], columns=columns).schema.metadata)
    else:
        want = pq.read_table(paths, columns=columns)
    assert source.schema.equals(want.schema, check_metadata=True), (source.schema, want.schema)
    assert source.read(0, len(want)).schema.equals(want.schema, check_metadata=True)
    assert same(source.read(0, len(want)), want)
    rows = plain(want).to_pylist()
    for sampler in (
        ZEPHYLShuffle(len(source), 5, 3, window_blocks=2),  # parts of row groups, through the cache
        ZEPHYLShuffle(len(source), blocks=source.unit_starts, seed=3),  # whole row groups
    ):
        got = pa.concat_tables(list(BlockLoader(source, sampler).batches(4)))
        assert got.schema.equals(want.schema, check_metadata=True)
        # The oracle takes row by row in plain Python: pyarrow has no take of view types.
        assert plain(got).to_pylist() == [rows[i] for i in sampler.indices().tolist()]
    if name.startswith("pandas"):
        assert source.read(3, 4).schema.pandas_metadata["index_columns"] == ["__index_level_0__"]


def _nullability(tmp_path):
    pq.write_table(pa.table({"id": pa.array([1, 2], pa.int64())}), tmp_path / "a.parquet")
    schema = pa.schema([pa.field("id", pa.int64(), nullable=False)])
    pq.write_table(pa.table({"id": [3]}, schema=schema), tmp_path / "b.parquet")
    return [tmp_path / "a.parquet", tmp_path / "b.parquet"], {}


def _duplicated_name(tmp_path):
    table = pa.Table.from_arrays([pa.array([1]), pa.array([2]), pa.array([3])], names=["id", "v", "v"])
    pq.write_table(table, tmp_path / "dup.parquet")
    return tmp_path / "dup.parquet", {"columns": ["v"]}


def _duplicated_name_all_columns(tmp_path):
    return _duplicated_name(tmp_path)[0], {}


def _a_folder(tmp_path):
    pq.write_table(pa.table({"x": [1]}), tmp_path / "p.parquet")
    return tmp_path, {}


def _hive_key_is_a_column(tmp_path):
    (tmp_path / "x=1").mkdir()
    pq.write_table(pa.table({"x": [1]}), tmp_path / "x=1" / "p.parquet")
    return str(tmp_path / "*" / "*.parquet"), {"partitioning": "hive"}


REFUSED = {
    "files that differ in nullability only": (
        _nullability,
        ValueError,
        r"b.parquet.*id: int64 \(not null\) against int64 \(nullable\)",
    ),
    "a duplicated column name, asked for": (_duplicated_name, ValueError, r"dup.parquet: 2 columns are named 'v'"),
    "a duplicated column name, all columns": (_duplicated_name_all_columns, ValueError, r"2 columns are named 'v'"),
    "a folder": (_a_folder, IsADirectoryError, r"pattern such as '.*\*\.parquet'"),
    "a partition key that is also a column": (_hive_key_is_a_column, ValueError, r"column 'x'.*partition"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_messages_name_what_differs(tmp_path, name):
    make, kind, match = REFUSED[name]
    location, options = make(tmp_path)
    with pytest.raises(kind, match=match):
        ParquetFile(location, **options)
