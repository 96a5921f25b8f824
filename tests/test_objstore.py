"""Objects in object storage read by byte range, against real servers on 127.0.0.1.

An S3-API server (moto) checks exactness: listings and globs, ranged reads,
ETags, pickling into a fresh process. The tests' own object server injects
faults on a schedule and counts requests: retries recover exactly, a bounded
number of failures raises, a stalled answer times out, permanent errors raise
at once.
"""

from __future__ import annotations

import logging
import os
import pickle
import string
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

pytest.importorskip("obstore")

from zephyl.storage.objstore import (  # noqa: E402
    ObjectChangedError,
    RemoteObject,
    UnverifiedObjectWarning,
    is_remote,
    open_remote,
)

from objservers import TEST_SECRET, Fault  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
# Quick retries, so that tests of exhausted retries take milliseconds.
FAST = {"max_retries": "3", "init_backoff": "1ms", "max_backoff": "5ms"}


def payload(n: int, seed: int = 0) -> bytes:
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


@pytest.mark.parametrize(
    ("location", "remote"),
    [
        ("s3://bucket/key", True),
        ("gs://bucket/a/*.npy", True),
        ("az://container/x", True),
        ("abfss://c@account.dfs.core.windows.net/x", True),
        ("https://example.org/data.bin", True),
        ("memory://anything", True),
        ("file:///tmp/x.bin", False),
        ("FILE:///tmp/x.bin", False),
        ("/tmp/x.bin", False),
        ("relative/part-*.bin", False),
        (Path("/tmp/x.bin"), False),
    ],
)
def test_is_remote(location: object, remote: bool) -> None:
    assert is_remote(location) is remote


def test_import_does_not_import_obstore() -> None:
    code = (
        "import sys, zephyl, zephyl.storage, zephyl.storage.objstore\n"
        "from zephyl.storage import ObjectChangedError, RemoteObject, open_remote\n"
        "assert 'obstore' not in sys.modules and 'fsspec' not in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT)})


# -- exactness against the S3-API server ---------------------------------------------------------


def test_globs_resolve_to_sorted_objects_with_sizes_and_etags(s3_bucket) -> None:
    keys = [f"train/part-{i:02d}.bin" for i in (3, 0, 11, 7, 1)]
    for i, key in enumerate(keys):
        s3_bucket.put(key, payload(100 + i, i))
    s3_bucket.put("train/index.json", b"{}")
    s3_bucket.put("train/sub/part-99.bin", b"nested")
    s3_bucket.put("trainer/part-00.bin", b"not in the folder")

    found = open_remote(s3_bucket.url("train/part-*.bin"))
    assert [o.name for o in found] == [s3_bucket.url(k) for k in sorted(keys)]
    for obj in found:
        head = s3_bucket.client.head_object(Bucket=s3_bucket.name, Key=obj.name.split("/", 3)[3])
        assert (obj.size, obj.etag, obj.remote) == (head["ContentLength"], head["ETag"], True)

    deep = open_remote(s3_bucket.url("train/**/part-*.bin"))
    assert [o.name for o in deep][-1] == s3_bucket.url("train/sub/part-99.bin") and len(deep) == 6
    assert [o.name for o in open_remote(s3_bucket.url("train/part-0[01].bin"))] == [
        s3_bucket.url("train/part-00.bin"),
        s3_bucket.url("train/part-01.bin"),
    ]
    # A list keeps its order; globs expand in place.
    mixed = open_remote([s3_bucket.url("train/index.json"), s3_bucket.url("train/part-1*.bin")])
    assert [o.name for o in mixed] == [s3_bucket.url("train/index.json"), s3_bucket.url("train/part-11.bin")]


def test_ranged_reads_are_exact(s3_bucket) -> None:
    data = payload(300_001, 5)
    s3_bucket.put("x/data.bin", data)
    (obj,) = open_remote(s3_bucket.url("x/data.bin"))
    rng = np.random.default_rng(1)
    cases = [(0, 0), (0, 1), (0, len(data)), (len(data) - 1, 1), (len(data), 0), (4096, 4096)]
    cases += [(int(a), int(rng.integers(0, len(data) - a + 1))) for a in rng.integers(0, len(data), 20)]
    for offset, size in cases:
        out = np.full(size, 0xAB, dtype=np.uint8)
        obj.read_into(offset, out)
        assert out.tobytes() == data[offset : offset + size], (offset, size)
    # Any writable C-contiguous buffer: a memoryview, an array of records.
    buffer = bytearray(10)
    obj.read_into(7, memoryview(buffer))
    assert bytes(buffer) == data[7:17]
    records = np.empty((3, 4), dtype="<u4")
    obj.read_into(48, records)
    assert records.tobytes() == data[48:96]
    assert obj.read(100, 5) == data[100:105]


@pytest.mark.parametrize(
    ("offset", "out", "error"),
    [
        (299, np.empty(2, np.uint8), EOFError),
        (-1, np.empty(1, np.uint8), ValueError),
        (0, np.empty((4, 4), np.uint8)[:, ::2], ValueError),
        (0, b"read-only", (ValueError, TypeError)),
    ],
)
def test_bad_reads_raise_before_any_request(object_server, offset, out, error) -> None:
    object_server.put("bkt/a", payload(300))
    (obj,) = open_remote("s3://bkt/a")
    object_server.reset_counts()
    with pytest.raises(error):
        obj.read_into(offset, out)
    assert object_server.count() == 0


def test_missing_objects_and_patterns_are_named(s3_bucket) -> None:
    s3_bucket.put("a/one.bin", b"1")
    with pytest.raises(FileNotFoundError, match=r"s3://.*/a/two\.bin: no such object"):
        open_remote([s3_bucket.url("a/one.bin"), s3_bucket.url("a/two.bin")])
    with pytest.raises(FileNotFoundError, match=r"no object matches s3://.*/a/\*\.npy"):
        open_remote(s3_bucket.url("a/*.npy"))
    with pytest.raises(ValueError, match="names no object"):
        open_remote(s3_bucket.url("a/"))


def test_a_replaced_object_raises_never_mixes_versions(s3_bucket) -> None:
    old, new = payload(5000, 1), payload(5000, 2)
    s3_bucket.put("v/data.bin", old)
    (obj,) = open_remote(s3_bucket.url("v/data.bin"))
    assert obj.read(0, 100) == old[:100]
    s3_bucket.put("v/data.bin", new)
    with pytest.raises(ObjectChangedError, match=r"s3://.*/v/data\.bin: the object changed"):
        obj.read(100, 100)
    (again,) = open_remote(s3_bucket.url("v/data.bin"))  # opening again reads the new version
    assert again.etag != obj.etag and again.read(100, 100) == new[100:200]
    s3_bucket.delete("v/data.bin")
    with pytest.raises(FileNotFoundError, match="no longer exists"):
        again.read(0, 1)


def test_storage_options_override_the_environment(s3_bucket, monkeypatch) -> None:
    s3_bucket.put("o/data.bin", b"abcdef")
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")  # nothing listens there
    options = {"endpoint": s3_bucket.endpoint, "allow_http": "true", "max_retries": "0", "connect_timeout": "2s"}
    (obj,) = open_remote(s3_bucket.url("o/data.bin"), storage_options=options)
    assert obj.read(1, 3) == b"bcd"
    with pytest.raises(OSError, match=r"s3://.*/o/data\.bin"):
        open_remote(s3_bucket.url("o/data.bin"), storage_options={"max_retries": "0", "connect_timeout": "2s"})


@pytest.mark.parametrize(
    ("options", "error", "match"),
    [
        ({"timeout": "soon"}, ValueError, "soon"),
        ({"init_backoff": "soon"}, ValueError, "duration"),
        ({"allow_http": "maybe"}, ValueError, "'true' or 'false'"),
        ({"max_retries": "-1"}, ValueError, "max_retries"),
        # Bounds the client cannot draw a wait from: its first retry would panic.
        ({"backoff_base": "1"}, ValueError, "backoff_base > 1"),
        ({"init_backoff": "0s"}, ValueError, "0 < init_backoff"),
        ({"init_backoff": "2s", "max_backoff": "1s"}, ValueError, "init_backoff <= max_backoff"),
        ({"no_such_setting": "1"}, ValueError, "does not know"),
        ({"region": ["us"]}, TypeError, "must be a string"),
        ({3: "x"}, TypeError, "keys must be strings"),
    ],
)
def test_bad_storage_options_are_refused(s3_bucket, options, error, match) -> None:
    s3_bucket.put("k", b"1")
    with pytest.raises(error, match=match):
        open_remote(s3_bucket.url("k"), storage_options=options)


@pytest.mark.parametrize(
    ("location", "error", "match"),
    [
        ([], ValueError, "no location"),
        ("/data/part-0.bin", ValueError, "not an object URL"),
        ("s3://", ValueError, "names no bucket"),
        ([b"s3://b/k"], TypeError, "must be strings"),
        ("https://user:hunter2@example.org/x?sig=1", ValueError, "query"),
    ],
)
def test_bad_locations_are_refused(location, error, match) -> None:
    with pytest.raises(error, match=match) as caught:
        open_remote(location)
    assert "hunter2" not in str(caught.value)


def test_pickled_objects_read_in_a_fresh_process(s3_bucket, tmp_path) -> None:
    data = payload(10_000, 3)
    s3_bucket.put("p/a.bin", data)
    s3_bucket.put("p/b.bin", data[::-1])
    objs = open_remote(s3_bucket.url("p/*.bin"))
    objs[0].read(0, 10)  # a client exists, and must not travel
    blob = pickle.dumps(objs)
    (tmp_path / "objs.pickle").write_bytes(blob)
    code = textwrap.dedent(
        """
        import pickle, sys
        objs = pickle.loads(open(sys.argv[1], "rb").read())
        sys.stdout.write(repr([(o.name, o.size, o.etag) for o in objs]) + "\\n")
        sys.stdout.write(objs[0].read(1000, 50).hex() + " " + objs[1].read(0, 50).hex() + "\\n")
        """
    )
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    result = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "objs.pickle")], capture_output=True, text=True, env=env, timeout=60
    )
    assert result.returncode == 0, result.stderr
    names, reads = result.stdout.splitlines()
    assert names == repr([(o.name, o.size, o.etag) for o in objs])
    assert reads == f"{data[1000:1050].hex()} {data[::-1][:50].hex()}"


FORK_SCRIPT = """
import os, sys
from zephyl.storage.objstore import open_remote
(obj,) = open_remote(sys.argv[1])
first = obj.read(0, 4)
pid = os.fork()
if pid == 0:
    try:
        obj.read(0, 4)
    except RuntimeError as error:
        os._exit(7 if "forkserver" in str(error) else 1)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert obj.read(0, 4) == first  # the parent reads on
print(os.waitstatus_to_exitcode(status))
"""


def test_a_process_forked_after_reading_refuses_instead_of_hanging(s3_bucket) -> None:
    # obstore's I/O runtime does not survive fork(): a read in the child would wait for ever.
    s3_bucket.put("f/a.bin", b"fork")
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    result = subprocess.run(
        [sys.executable, "-W", "ignore", "-c", FORK_SCRIPT, s3_bucket.url("f/a.bin")],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "7"


# -- faults, against the tests' own server ---------------------------------------------------------


@pytest.mark.parametrize(
    "fault",
    [
        Fault("status", 503),
        Fault("status", 500),
        Fault("status", 429),
        Fault("reset"),
        Fault("cut"),
        Fault("short"),
        Fault("stall", seconds=3.0),
    ],
    ids=repr,
)
def test_a_transient_fault_is_retried_and_the_read_is_exact(object_server, fault) -> None:
    data = payload(1 << 20, 9)
    object_server.put("bkt/data.bin", data)
    (obj,) = open_remote("s3://bkt/data.bin", storage_options={**FAST, "read_timeout": "1s"})
    object_server.reset_counts()
    object_server.inject(fault)
    out = np.empty(600_000, dtype=np.uint8)
    obj.read_into(12_345, out)
    assert out.tobytes() == data[12_345:612_345]
    assert object_server.count("GET") == 2 and object_server.pending_faults() == 0


@pytest.mark.parametrize("fault", [Fault("status", 503), Fault("reset"), Fault("short")], ids=repr)
def test_failures_beyond_the_retries_raise_naming_object_and_range(object_server, fault) -> None:
    object_server.put("bkt/data.bin", payload(4096))
    (obj,) = open_remote("s3://bkt/data.bin", storage_options=FAST)
    object_server.reset_counts()
    object_server.inject(*[fault] * 4)
    with pytest.raises(OSError, match=r"s3://bkt/data\.bin: bytes \[100, 1100\)"):
        obj.read(100, 1000)
    assert object_server.count("GET") == 4  # one try and three retries, then no more
    assert obj.read(100, 1000) == payload(4096)[100:1100]  # the next read is a fresh start


def test_a_stalled_answer_times_out(object_server) -> None:
    object_server.put("bkt/data.bin", payload(4096))
    options = {"max_retries": "1", "init_backoff": "1ms", "timeout": "1s", "read_timeout": "1s"}
    (obj,) = open_remote("s3://bkt/data.bin", storage_options=options)
    object_server.inject(Fault("stall", seconds=30), Fault("stall", seconds=30))
    with pytest.raises(OSError, match=r"s3://bkt/data\.bin: bytes \[0, 10\)"):
        obj.read(0, 10)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda server: server.delete("bkt/data.bin"), FileNotFoundError, "no longer exists"),
        (lambda server: server.forbidden.add("bkt/data.bin"), PermissionError, "access denied"),
        (lambda server: server.put("bkt/data.bin", b"new"), ObjectChangedError, "changed after it was opened"),
    ],
    ids=["404", "403", "412"],
)
def test_permanent_errors_raise_at_once(object_server, make, error, match) -> None:
    object_server.put("bkt/data.bin", payload(4096))
    (obj,) = open_remote("s3://bkt/data.bin", storage_options={"aws_secret_access_key": TEST_SECRET})
    make(object_server)
    object_server.reset_counts()
    with pytest.raises(error, match=match) as caught:
        obj.read(0, 10)
    assert object_server.count("GET") == 1
    assert "s3://bkt/data.bin" in str(caught.value)
    assert TEST_SECRET not in str(caught.value) and TEST_SECRET not in repr(obj)
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


def test_one_listing_per_pattern_and_no_head_for_listed_objects(object_server) -> None:
    for i in range(5):
        object_server.put(f"bkt/a/part-{i}.bin", b"a" * (i + 1))
        object_server.put(f"bkt/b/part-{i}.bin", b"b" * (i + 1))
    objs = open_remote(["s3://bkt/a/part-*.bin", "s3://bkt/b/part-[0-2].bin"])
    assert [o.size for o in objs] == [1, 2, 3, 4, 5, 1, 2, 3]
    assert (object_server.count("LIST"), object_server.count("HEAD"), object_server.count("GET")) == (2, 0, 0)
    object_server.reset_counts()
    plain = open_remote([f"s3://bkt/a/part-{i}.bin" for i in range(5)])
    assert [o.name for o in plain] == [o.name for o in objs[:5]]
    assert (object_server.count("LIST"), object_server.count("HEAD")) == (0, 5)


def test_objects_open_and_read_concurrently_on_one_client(object_server) -> None:
    for i in range(16):
        object_server.put(f"bkt/c/{i:02d}", payload(1000, i))
    object_server.ttfb = 0.2
    objs = open_remote([f"s3://bkt/c/{i:02d}" for i in range(16)])
    assert object_server.max_in_flight >= 4  # the HEADs went out together
    object_server.max_in_flight = 0
    results: dict[int, bytes] = {}
    threads = [threading.Thread(target=lambda i=i: results.update({i: objs[i].read(10, 20)})) for i in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {i: payload(1000, i)[10:30] for i in range(16)}
    assert object_server.max_in_flight >= 4  # reads do not hold the GIL while they wait
    from zephyl.storage.io.stores import obstore as store

    assert len({id(store.client(o._root, o._options, o._retry)) for o in objs}) == 1


def test_plain_http_urls(object_server) -> None:
    data = payload(2000, 4)
    object_server.put("bkt/h/data.bin", data)
    (obj,) = open_remote(f"{object_server.url}/bkt/h/data.bin")
    assert (obj.name, obj.size) == (f"{object_server.url}/bkt/h/data.bin", 2000)
    object_server.inject(Fault("status", 503))
    assert obj.read(5, 100) == data[5:105]
    object_server.put("bkt/h/data.bin", data[::-1])
    with pytest.raises(ObjectChangedError):
        obj.read(5, 100)
    with pytest.raises(ValueError, match="not settings of an http"):
        open_remote(f"{object_server.url}/bkt/h/data.bin", storage_options={"region": "x"})
    with pytest.raises(ValueError, match="query"):
        open_remote(f"{object_server.url}/bkt/h/data.bin?X-Amz-Signature=abc")


INTERRUPT_SCRIPT = """
import os, signal, sys, threading, time
from objservers import Fault, ObjectServer
from zephyl.storage.objstore import open_remote
server = ObjectServer({"bkt/a": bytes(100)})
if sys.argv[1] == "fsspec":  # fsspec's HTTP file system, its default timeouts (minutes)
    import fsspec
    (obj,) = open_remote(server.url + "/bkt/a", filesystem=fsspec.filesystem("http"))
else:
    (obj,) = open_remote(server.url + "/bkt/a")
server.inject(Fault("stall", seconds=30))
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    obj.read(0, 10)
except KeyboardInterrupt:
    print(round(time.monotonic() - start))
"""


@pytest.mark.parametrize("store", ["obstore", "fsspec"])
def test_ctrl_c_interrupts_a_read_waiting_on_the_network(store) -> None:
    if store == "fsspec":
        pytest.importorskip("aiohttp", reason="aiohttp, which fsspec's HTTP file system needs, is not installed")
    env = {**os.environ, "PYTHONPATH": f"{ROOT}{os.pathsep}{ROOT / 'tests'}"}
    result = subprocess.run(
        [sys.executable, "-c", INTERRUPT_SCRIPT, store], capture_output=True, text=True, env=env, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("0", "1", "2")  # not the 30 s of the stalled answer


# -- fsspec file systems -----------------------------------------------------------------------


def test_fsspec_filesystem(tmp_path) -> None:
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    data = payload(5000, 8)
    for i in (2, 0, 1):
        fs.pipe_file(f"/zephyl-test/part-{i}.bin", data[i * 1000 : (i + 2) * 1000])
    try:
        objs = open_remote("memory://zephyl-test/part-*.bin", filesystem=fs)
        assert [o.name for o in objs] == [f"memory:///zephyl-test/part-{i}.bin" for i in range(3)]
        assert [o.size for o in objs] == [2000] * 3
        out = np.empty(500, np.uint8)
        objs[1].read_into(700, out)
        assert out.tobytes() == data[1700:2200]
        with pytest.raises(EOFError):
            objs[1].read(1900, 200)
        with pytest.raises(FileNotFoundError, match="no object matches"):
            open_remote("memory://zephyl-test/*.npy", filesystem=fs)
        with pytest.raises(FileNotFoundError, match="no such object"):
            open_remote("memory://zephyl-test/part-9.bin", filesystem=fs)
        again = pickle.loads(pickle.dumps(objs[2]))
        assert again.read(0, 10) == data[2000:2010]
        with pytest.raises(TypeError, match="fsspec"):
            open_remote("memory://zephyl-test/part-0.bin", filesystem=object())
    finally:
        fs.rm("/zephyl-test", recursive=True)


def test_remote_object_is_usable_without_a_client_until_read() -> None:
    obj = RemoteObject("s3://b/k", 10, '"e"', root="s3://b", key="k", options={"secret_access_key": TEST_SECRET})
    assert TEST_SECRET not in repr(obj) and obj.remote and obj._transport is None
    with pytest.raises(ValueError, match="made without a store"):  # only its store says how it is read
        obj.read(0, 1)
    obj.close()


def test_a_registration_says_which_store_it_replaces(monkeypatch) -> None:
    from zephyl.storage.io.stores import registry

    monkeypatch.setattr(registry, "_REGISTRY", dict(registry._REGISTRY))
    mine = registry.Store("my.store", "mylib", "pip install mylib")
    assert registry.register("MINE", mine) is None  # a new scheme (names are case-insensitive)
    assert registry.register("mine", registry.FSSPEC) is mine
    assert registry.register("s3", mine) is registry.OBSTORE
    assert "mine" in registry.schemes()
    with pytest.raises(TypeError, match="registry.Store"):
        registry.register("x", "my.store")


# -- the storage package's sources over objects ---------------------------------------------------


def _sources_read_urls() -> bool:
    import zephyl.storage

    return hasattr(zephyl.storage, "RangeReader")


needs_url_sources = pytest.mark.skipif(not _sources_read_urls(), reason="zephyl.storage does not read URLs here")


@needs_url_sources
def test_sources_over_objects_read_exactly_in_the_samplers_order(s3_bucket) -> None:
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, NpyFile, RecordFile

    # Shards of uneven sizes, so that blocks cross from one object into the next.
    records = np.arange(3200 * 4, dtype="<u4").reshape(3200, 4)
    for i, (a, b) in enumerate([(0, 1000), (1000, 2500), (2500, 3200)]):
        s3_bucket.put(f"ds/part-{i}.bin", records[a:b].tobytes())
        s3_bucket.put(f"npy/part-{i}.npy", _npy_bytes(records[a:b]))
    sources = [
        RecordFile(s3_bucket.url("ds/part-*.bin"), record_size=16, dtype="<u4"),
        NpyFile([s3_bucket.url(f"npy/part-{i}.npy") for i in range(3)]),
    ]
    for source in sources:
        assert len(source) == 3200
        sampler = ZEPHYLShuffle(3200, block_size=256, seed=3, window_blocks=4)
        order = np.concatenate([np.asarray(w.indices) for w in sampler.windows()]).astype(np.int64)
        with BlockLoader(source, sampler, concurrency=8).batches(100) as batches:
            got = np.concatenate(list(batches))
        np.testing.assert_array_equal(got.reshape(3200, 4), records[order])
        again = pickle.loads(pickle.dumps(source))
        np.testing.assert_array_equal(np.asarray(again.read(990, 20)).reshape(20, 4), records[990:1010])


def _npy_bytes(array: np.ndarray) -> bytes:
    import io

    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


@needs_url_sources
def test_loader_over_objects_retries_faults_and_stops_at_a_replaced_object(object_server) -> None:
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, RecordFile

    records = np.arange(4096, dtype="<u8")
    for i in range(4):
        object_server.put(f"bkt/t/part-{i}.bin", records[i * 1024 : (i + 1) * 1024].tobytes())
    source = RecordFile("s3://bkt/t/part-*.bin", record_size=8, dtype="<u8", storage_options=FAST)
    sampler = ZEPHYLShuffle(4096, block_size=128, seed=1)
    order = np.concatenate([np.asarray(w.indices) for w in sampler.windows()]).astype(np.int64)
    object_server.inject(Fault("status", 503), Fault("reset"), Fault("short"), Fault("status", 429))
    got = np.concatenate(list(BlockLoader(source, sampler, concurrency=4).batches(64))).ravel()
    np.testing.assert_array_equal(got, records[order])
    assert object_server.pending_faults() == 0

    object_server.put("bkt/t/part-2.bin", records[:1024].tobytes())  # same size, other bytes
    with pytest.raises(ObjectChangedError, match=r"s3://bkt/t/part-2\.bin"):
        for _ in BlockLoader(source, sampler, concurrency=4).batches(64):
            pass


# -- versions on every server: the validator of each response ------------------------------------


@pytest.mark.parametrize(
    ("validators", "honour_if_match"),
    [("strong", False), ("weak", True), ("weak", False), ("modified", False)],
)
def test_a_replaced_object_raises_whatever_the_server_does_with_if_match(
    object_server, validators, honour_if_match
) -> None:
    object_server.validators, object_server.honour_if_match = validators, honour_if_match
    old, new = payload(5000, 1), payload(5000, 2)  # the same size: only a validator tells them apart
    object_server.put("bkt/v.bin", old)
    for url in ("s3://bkt/v.bin", f"{object_server.url}/bkt/v.bin"):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            (obj,) = open_remote(url)
        weak = validators != "strong"  # said so at open and in the repr, never claimed strong
        assert [str(w.message) for w in caught if "weakly verified" in str(w.message)] != [] if weak else caught == []
        assert ("weakly verified" in repr(obj)) is weak
        assert obj.read(0, 100) == old[:100]  # a weak ETag reads (If-Match is not sent with it)
        object_server.put("bkt/v.bin", new)
        with pytest.raises(ObjectChangedError, match=r"bkt/v\.bin: the object changed"):
            obj.read(100, 100)
        object_server.put("bkt/v.bin", old)  # another version again, with another validator
        with pytest.raises(ObjectChangedError):
            obj.read(100, 100)


def test_a_server_without_validators_is_said_so_and_a_new_size_still_raises(object_server) -> None:
    from zephyl.storage import RecordFile

    object_server.validators = "none"
    object_server.put("bkt/n.bin", payload(3000, 1))
    with pytest.warns(UnverifiedObjectWarning, match="no validator"):
        (obj,) = open_remote(f"{object_server.url}/bkt/n.bin")
    assert "unverified" in repr(obj) and obj.read(10, 5) == payload(3000, 1)[10:15]
    with pytest.warns(UnverifiedObjectWarning):
        source = RecordFile(f"{object_server.url}/bkt/n.bin", record_size=100)
    assert "1 objects unverified" in repr(source)
    object_server.put("bkt/n.bin", payload(3001, 2))  # the size every answer states has changed
    with pytest.raises(ObjectChangedError):
        obj.read(10, 5)


def test_answers_without_a_validator_for_an_object_listed_with_one_are_refused_not_called_changed(
    object_server,
) -> None:
    object_server.put("bkt/l/n.bin", payload(3000, 1))
    object_server.validators = "none"  # its listing still gives LastModified, as S3 listings do
    with pytest.warns(UnverifiedObjectWarning, match="weakly verified"):
        (obj,) = open_remote("s3://bkt/l/*.bin", storage_options=FAST)
    with pytest.raises(OSError, match="without a validator") as caught:
        obj.read(10, 5)
    assert not isinstance(caught.value, ObjectChangedError)  # opening again would not help


def test_a_loader_never_mixes_versions_on_a_server_that_ignores_if_match(object_server) -> None:
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, RecordFile

    object_server.honour_if_match = False
    # 16 MiB of 1 KiB records, so that the loader reads it in several reads of 4 MiB.
    records = np.repeat(np.arange(16384, dtype="<u8"), 128).reshape(16384, 128)
    object_server.put("bkt/m/data.bin", records.tobytes())
    source = RecordFile(
        "s3://bkt/m/data.bin", record_size=1024, dtype="<u8", storage_options={**FAST, "max_retries": "6"}
    )
    sampler = ZEPHYLShuffle(16384, block_size=1024, seed=2)
    order = np.concatenate([np.asarray(w.indices) for w in sampler.windows()]).astype(np.int64)
    seen = []
    object_server.inject(*[Fault("status", s) for s in (503, 500, 502, 429)])  # a burst, retried
    with pytest.raises(ObjectChangedError), BlockLoader(source, sampler, concurrency=2, prefetch=1).batches(512) as it:
        for batch in it:
            seen.append(batch[:, 0].copy())
            if len(seen) == 1:
                object_server.put("bkt/m/data.bin", (records + 1).tobytes())
    got = np.concatenate(seen)
    np.testing.assert_array_equal(got, order[: len(got)])  # only the version it was opened on


def test_a_shifted_answer_is_refused_naming_the_ranges(object_server) -> None:
    object_server.put("bkt/s.bin", payload(4096))
    (obj,) = open_remote("s3://bkt/s.bin", storage_options=FAST)
    object_server.inject(Fault("shift", shift=64))
    with pytest.raises(OSError, match=r"bytes \[100, 200\): the server answered bytes \[164, 264\) instead"):
        obj.read(100, 100)


@pytest.mark.parametrize(
    ("fault", "stalls"),
    [
        (Fault("stall", seconds=10), 2),
        # The client asks again itself for the rest of a body that stalled: each of our attempts meets two.
        (Fault("stall-body", seconds=10), 4),
        # Never a second without a byte, yet 500 kB would take 100 s: the body's deadline ends it.
        (Fault("trickle", seconds=0.2), 2),
    ],
    ids=lambda value: getattr(value, "kind", str(value)),
)
def test_a_stall_or_a_trickle_is_retried_then_said_to_time_out(object_server, fault, stalls) -> None:
    data = payload(600_000, 3)
    object_server.put("bkt/t.bin", data)
    options = {"max_retries": "1", "init_backoff": "1ms", "read_timeout": "1s"}
    (obj,) = open_remote("s3://bkt/t.bin", storage_options=options)
    object_server.inject(fault)
    assert obj.read(1000, 500_000) == data[1000:501_000]  # the stalled answer is dropped and asked again
    object_server.inject(*[fault] * stalls)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"s3://bkt/t\.bin: bytes \[0, 500000\): timed out, 2 attempts in"):
        obj.read(0, 500_000)
    assert time.monotonic() - started < 8  # two attempts of about 1.5 s each (1 s per MiB, and 1 s more)


# -- no secret in any message ------------------------------------------------------------------------


def _leaks(error: BaseException, secret: str) -> bool:
    import traceback

    return secret in "".join(traceback.format_exception(error)) or secret in repr(error)


@pytest.mark.parametrize(
    ("method", "setup"),
    [
        ("GET", lambda s: s.inject(Fault("status", 500))),
        ("GET", lambda s: s.forbidden.add("bkt/p.bin")),
        ("HEAD", lambda s: s.inject(Fault("status", 500), on="HEAD")),
        ("HEAD", lambda s: s.forbidden.add("bkt/p.bin")),
        ("LIST", lambda s: None),
    ],
)
def test_url_userinfo_never_reaches_a_message(object_server, method, setup) -> None:
    object_server.put("bkt/p.bin", payload(1000))
    secret = "Pa55word-never-shown"
    url = f"http://user:{secret}@127.0.0.1:{object_server.port}/bkt/p.bin"
    options = {"max_retries": "0"}
    obj = None
    if method == "GET":
        (obj,) = open_remote(url, storage_options=options)
        assert secret not in repr(obj) and secret not in obj.name
    setup(object_server)
    with pytest.raises(OSError) as caught:
        if obj is not None:
            obj.read(0, 10)
        else:
            open_remote(url.replace("p.bin", "*.bin") if method == "LIST" else url, storage_options=options)
    assert "127.0.0.1" in str(caught.value) and not _leaks(caught.value, secret)


def test_url_userinfo_never_reaches_a_file_systems_own_log(object_server, http_fs, caplog) -> None:
    # fsspec's HTTP file system logs each URL it is given at DEBUG.
    object_server.put("bkt/p.bin", payload(1000))
    secret = "Pa55word-never-logged"
    url = f"http://user:{secret}@127.0.0.1:{object_server.port}/bkt/p.bin"
    caplog.set_level(logging.DEBUG)
    (obj,) = open_remote(url, filesystem=http_fs)
    assert obj.read(0, 10) == payload(1000)[:10]
    logged = [record.getMessage() for record in caplog.records if record.name.startswith("fsspec")]
    assert any(f"127.0.0.1:{object_server.port}/bkt/p.bin" in m for m in logged), logged
    assert not [m for m in logged if secret in m], logged


@pytest.mark.parametrize(
    ("location", "options"),
    [
        ("s3://AKIDEXAMPLE:zz-url-secret@bkt/k", {"no_such_setting": "1"}),
        ("s3://bkt/k", {"secret_access_key": "zz-option-secret", "no_such_setting": "zz-option-secret"}),
        ("https://u:zz-url-secret@example.invalid/k", {"region": "x"}),
        ("https://u:zz-url-secret@example.invalid/k?X-Amz-Signature=zz-signed-secret", None),
    ],
)
def test_configuration_errors_show_no_secret(object_server, location, options) -> None:
    with pytest.raises((ValueError, OSError)) as caught:
        open_remote(location, storage_options=options)
    for secret in ("zz-url-secret", "zz-option-secret", "zz-signed-secret", TEST_SECRET):
        assert not _leaks(caught.value, secret), str(caught.value)


# -- clients: bounded, a rotated credential replaces its client -----------------------------------


def _descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
def test_rotating_credentials_keep_descriptors_near_the_baseline(s3_bucket, monkeypatch) -> None:
    from zephyl.storage.io.stores import obstore as store

    for i in range(8):
        s3_bucket.put(f"r/part-{i}.bin", payload(20_000, i))
    urls = [s3_bucket.url(f"r/part-{i}.bin") for i in range(8)]

    def round_of_reads() -> None:
        objs = open_remote(urls)
        threads = [threading.Thread(target=o.read, args=(0, 20_000)) for o in objs]  # several connections
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    round_of_reads()
    baseline = _descriptors()
    for rotation in range(30):
        monkeypatch.setenv("AWS_SESSION_TOKEN", f"token-{rotation}")
        round_of_reads()
    assert store.clients() <= store.CACHE_SIZE
    assert _descriptors() <= baseline + 24, (baseline, _descriptors())


# -- globs: one rule, local and remote; a server that cannot list -----------------------------------

GLOB_TREE = ["a/x.npy", "a/.h.npy", "a/b/y.npy", "a/b/c/z.npy", "a/.d/w.npy", "a/b/.e/v.npy", "a/n.bin"]


@pytest.mark.parametrize(
    "pattern",
    ["a/*.npy", "a/**/*.npy", "a/**", "a/.*.npy", "a/.d/*.npy", "a/*/*.npy", "a/b/**/*.npy", "a/?.npy", "a/[xy].npy"],
)
def test_one_glob_rule_locally_and_remotely(s3_bucket, tmp_path, pattern) -> None:
    from zephyl.storage.io.locations import local_paths

    for key in GLOB_TREE:
        s3_bucket.put(f"g/{key}", b"x")
        (tmp_path / key).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / key).write_bytes(b"x")
    remote = [o.name.split("/g/", 1)[1] for o in open_remote(s3_bucket.url(f"g/{pattern}"))]
    local = [os.path.relpath(p, tmp_path) for p in local_paths(str(tmp_path / pattern))]
    assert remote == local and remote
    assert all(("/." in "/" + k) <= ("/." in "/" + pattern) for k in remote)  # hidden names only when spelled


def test_a_glob_over_a_server_that_cannot_list_says_so(object_server) -> None:
    object_server.put("bkt/l/a.bin", b"1")
    with pytest.raises(OSError, match=r"cannot list its objects.*list of URLs") as caught:
        open_remote(f"{object_server.url}/bkt/l/*.bin")
    assert "127.0.0.1" in str(caught.value)


# -- cancellation: a request is dropped, not waited for ---------------------------------------------

OPEN_INTERRUPT_SCRIPT = """
import os, signal, sys, threading, time
from objservers import Fault, ObjectServer
from zephyl.storage.objstore import open_remote
server = ObjectServer({f"bkt/o/{i:02d}": bytes(10) for i in range(40)})
server.inject(*[Fault("stall", seconds=30)] * 40, on="HEAD")
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    open_remote([f"{server.url}/bkt/o/{i:02d}" for i in range(40)])
except KeyboardInterrupt:
    print(round(time.monotonic() - start))
"""


def test_ctrl_c_interrupts_opening_many_objects_whose_heads_stall() -> None:
    env = {**os.environ, "PYTHONPATH": f"{ROOT}{os.pathsep}{ROOT / 'tests'}"}
    result = subprocess.run(
        [sys.executable, "-c", OPEN_INTERRUPT_SCRIPT], capture_output=True, text=True, env=env, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() in ("0", "1", "2", "3")  # not the 30 s of each stalled answer


def test_cancelling_the_executor_drops_a_stalled_read_at_once(object_server) -> None:
    from concurrent.futures import CancelledError

    from zephyl.storage.io.executor import Executor

    object_server.put("bkt/c.bin", payload(1000))
    (obj,) = open_remote("s3://bkt/c.bin")
    object_server.inject(*[Fault("stall", seconds=30)] * 4)
    executor = Executor(4, "test-reads")
    futures = [executor.submit(obj.read, 0, 100) for _ in range(4)]
    time.sleep(0.5)  # the requests are out, their answers stalled
    started = time.monotonic()
    executor.shutdown(timeout=5.0)
    assert time.monotonic() - started < 3.0 and executor.alive() == 0  # no thread waits out the stall
    for future in futures:
        with pytest.raises(CancelledError):
            future.result(timeout=0)


# -- fsspec's own HTTP file system: the same retry bounds, errors mapped ------------------------------


@pytest.fixture
def http_fs():
    """fsspec's HTTP file system (aiohttp underneath), a fresh instance whose client gives up on
    an answer that stalls for a second; its connections are closed after the test."""
    fsspec = pytest.importorskip("fsspec")
    aiohttp = pytest.importorskip("aiohttp", reason="aiohttp, which fsspec's HTTP file system needs, is not installed")
    fs = fsspec.filesystem(
        "http", skip_instance_cache=True, client_kwargs={"timeout": aiohttp.ClientTimeout(sock_read=1, sock_connect=2)}
    )
    yield fs
    _close_session(fs)


def _close_session(fs) -> None:
    from fsspec.asyn import sync

    session = getattr(fs, "_session", None)
    if session is not None and not session.closed:
        sync(fs.loop, session.close)


def _fs_url(server, key: str, secret: str | None = None) -> str:
    userinfo = f"user:{secret}@" if secret else ""
    return f"http://{userinfo}127.0.0.1:{server.port}/{key}"


@pytest.mark.parametrize(
    ("fault", "exhausted"),
    [
        (Fault("status", 503), "failed 4 times"),
        (Fault("status", 500), "failed 4 times"),
        (Fault("status", 429), "failed 4 times"),
        (Fault("cut"), "failed 4 times"),
        (Fault("short"), "failed 4 times"),
        (Fault("stall-body", seconds=10), "timed out, 4 attempts in"),  # past the client's read timeout of 1 s
        # A reset before the answer is retried by the client itself as well (on a fresh
        # connection), so how many resets end a read is the client's count, not ours.
        (Fault("reset"), None),
    ],
    ids=repr,
)
def test_fsspec_http_faults_are_retried_within_the_bounds(object_server, http_fs, fault, exhausted) -> None:
    data = payload(200_000, 6)
    object_server.put("bkt/f.bin", data)
    (obj,) = open_remote(_fs_url(object_server, "bkt/f.bin"), filesystem=http_fs, storage_options=FAST)
    object_server.reset_counts()
    object_server.inject(*[fault] * 3)  # a burst as long as the retries allow
    assert obj.read(1000, 150_000) == data[1000:151_000]
    assert object_server.pending_faults() == 0
    if exhausted is None:
        return
    assert object_server.count("GET") == 4
    object_server.inject(*[fault] * 4)  # one more than they allow
    with pytest.raises(OSError, match=rf"127\.0\.0\.1:\d+/bkt/f\.bin: bytes \[0, 100000\): {exhausted}"):
        obj.read(0, 100_000)
    assert object_server.pending_faults() == 0
    assert obj.read(0, 10) == data[:10]  # the next read is a fresh start


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda server: server.delete("bkt/f.bin"), FileNotFoundError, "no such object"),
        (lambda server: server.forbidden.add("bkt/f.bin"), PermissionError, "access denied"),
    ],
    ids=["404", "403"],
)
def test_fsspec_http_permanent_errors_are_mapped_at_once_and_show_no_password(
    object_server, http_fs, make, error, match
) -> None:
    secret = "Pa55word-never-shown"
    object_server.put("bkt/f.bin", payload(1000))
    url = _fs_url(object_server, "bkt/f.bin", secret)
    (obj,) = open_remote(url, filesystem=http_fs, storage_options=FAST)
    assert secret not in obj.name and secret not in repr(obj)
    make(object_server)
    object_server.reset_counts()
    with pytest.raises(error, match=rf"127\.0\.0\.1:\d+/bkt/f\.bin: bytes \[5, 15\): {match}") as caught:
        obj.read(5, 10)  # a GET
    assert object_server.count("GET") == 1 and not _leaks(caught.value, secret)
    with pytest.raises(error, match=rf"127\.0\.0\.1:\d+/bkt/f\.bin: {match}") as caught:
        open_remote(url, filesystem=http_fs, storage_options=FAST)  # a HEAD (and the file system's GET after it)
    assert not _leaks(caught.value, secret)


@pytest.mark.parametrize(
    ("setup", "location", "error", "match"),
    [
        # The file system asks by HEAD, then by GET: both failing is a server error, not a missing object.
        (
            lambda s: s.inject(Fault("status", 500), on="HEAD") or s.inject(Fault("status", 500)),
            "bkt/p.bin",
            OSError,
            "failed 1 times: HTTP 500",
        ),
        (lambda s: s.stop(), "bkt/p.bin", OSError, "failed 1 times: .*Connect"),  # nobody listens
        (lambda s: None, "bkt/*.bin", FileNotFoundError, "no object matches .*list of URLs"),  # cannot list
    ],
    ids=["HEAD-then-GET-500", "refused", "glob"],
)
def test_fsspec_http_opening_fails_clearly_and_shows_no_password(
    object_server, http_fs, setup, location, error, match
) -> None:
    secret = "Pa55word-never-shown"
    object_server.put("bkt/p.bin", payload(1000))
    setup(object_server)
    with pytest.raises(OSError, match=match) as caught:
        open_remote(_fs_url(object_server, location, secret), filesystem=http_fs, storage_options={"max_retries": "0"})
    assert type(caught.value) is error and "127.0.0.1" in str(caught.value) and not _leaks(caught.value, secret)


def test_fsspec_http_checks_lengths_not_ranges(object_server, http_fs) -> None:
    """Through filesystem= the response is hidden, so a 206 for other bytes of the right length
    cannot be told apart (the docs say so); what the length shows is caught."""
    data = payload(4096, 7)
    object_server.put("bkt/s.bin", data)
    (obj,) = open_remote(_fs_url(object_server, "bkt/s.bin"), filesystem=http_fs, storage_options=FAST)
    object_server.reset_counts()
    # Shifted past the object's end, the answer comes out short: retried, then exact.
    object_server.inject(Fault("shift", shift=64))
    assert obj.read(4000, 96) == data[4000:]
    assert object_server.count("GET") == 2
    # A server that ignores Range and sends the whole object is refused, not cut to size.
    object_server.inject(Fault("whole"))
    with pytest.raises(OSError, match=r"bytes \[100, 200\): the file system answered 4096 bytes for a range of 100"):
        obj.read(100, 100)


def test_fsspec_http_epoch_of_an_npy_file_is_the_samplers_order(object_server, http_fs) -> None:
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, NpyFile

    records = np.arange(3000 * 4, dtype="<u4").reshape(3000, 4)
    for i, (a, b) in enumerate([(0, 1100), (1100, 3000)]):
        object_server.put(f"bkt/npy/part-{i}.npy", _npy_bytes(records[a:b]))
    urls = [_fs_url(object_server, f"bkt/npy/part-{i}.npy") for i in range(2)]
    source = NpyFile(urls, filesystem=http_fs, storage_options=FAST)
    sampler = ZEPHYLShuffle(3000, block_size=128, seed=5, window_blocks=2)
    order = np.concatenate([np.asarray(w.indices) for w in sampler.windows()]).astype(np.int64)
    object_server.inject(Fault("status", 503), Fault("cut"), Fault("status", 429), Fault("short"))
    with BlockLoader(source, sampler, concurrency=4).batches(100) as batches:
        got = np.concatenate(list(batches))
    np.testing.assert_array_equal(got.reshape(3000, 4), records[order])
    assert object_server.pending_faults() == 0


def test_fsspec_http_close_returns_promptly_while_a_body_stalls(object_server) -> None:
    fsspec = pytest.importorskip("fsspec")
    pytest.importorskip("aiohttp", reason="aiohttp, which fsspec's HTTP file system needs, is not installed")
    from zephyl import ZEPHYLShuffle
    from zephyl.storage import BlockLoader, RecordFile

    fs = fsspec.filesystem("http", skip_instance_cache=True)  # its default timeouts: minutes
    object_server.put("bkt/stalls.bin", payload(256 * 1024, 8))
    source = RecordFile(_fs_url(object_server, "bkt/stalls.bin"), record_size=256, filesystem=fs)
    object_server.inject(Fault("stall-body", seconds=60))
    it = iter(BlockLoader(source, ZEPHYLShuffle(len(source), 16, seed=1), concurrency=4, prefetch=0))
    ended: list[BaseException | None] = []

    def consume() -> None:
        try:
            for _ in it:
                pass
        except BaseException as error:
            ended.append(error)
        else:
            ended.append(None)

    consumer = threading.Thread(target=consume)
    consumer.start()
    deadline = time.monotonic() + 5.0
    while object_server.pending_faults() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)  # the stalled body is being waited on
    began = time.monotonic()
    it.close()
    consumer.join(5.0)
    assert time.monotonic() - began < 5.0 and not consumer.is_alive() and ended == [None]
    # The stalled request is dropped, not waited out: no reader thread is left in it.
    readers = [t for t in threading.enumerate() if t.name.startswith("zephyl-reader")]
    for thread in readers:
        thread.join(max(0.0, began + 5.0 - time.monotonic()))
    assert not any(t.is_alive() for t in readers)
    _close_session(fs)


# -- the rules underneath: validators and scrubbing -------------------------------------------------


@pytest.mark.parametrize(
    ("opened", "answered", "same"),
    [
        (('"a"', None, 10), ('"a"', None, 10), True),
        (('"a"', None, 10), ('"b"', None, 10), False),
        (('W/"a"', None, 10), ('W/"a"', None, 10), True),  # weak tags compare weakly
        (('W/"a"', None, 10), ('"a"', None, 10), True),
        (('W/"a"', None, 10), ('W/"b"', None, 10), False),
        (('"a"', None, 10), ('"a"', None, 11), False),  # the size every answer states
        ((None, 1_700_000_000, 10), (None, 1_700_000_000, 10), True),  # no ETag: the time decides
        ((None, 1_700_000_000, 10), (None, 1_700_000_001, 10), False),
        (('"a"', 1_700_000_000, 10), (None, 1_700_000_000, 10), True),  # a tag on one side only
        (('"a"', None, 10), (None, None, 10), False),  # a validator at open, none now: not trusted
        ((None, None, 10), (None, None, 10), True),  # none at open (said so): the size only
        ((None, 0, 10), (None, 0, 10), True),  # the epoch is how a missing Last-Modified comes back
    ],
)
def test_validators_compare_as_the_rule_says(opened, answered, same) -> None:
    import datetime

    from zephyl.storage.io.stores.common import Validator

    def validator(etag, stamp, size):
        when = None if stamp is None else datetime.datetime.fromtimestamp(stamp, datetime.UTC)
        return Validator.of(etag, when, size)

    assert validator(*opened).same(validator(*answered)) is same


@given(
    secret=st.text(alphabet=string.ascii_letters + string.digits + "-._~!$&'()*+,;=%", min_size=4, max_size=40),
    where=st.sampled_from(["userinfo", "option", "query"]),
)
def test_scrubbed_messages_never_hold_the_secret(secret, where) -> None:
    from zephyl.storage.io.stores.common import scrub

    url = "https://host.example/bucket/key"
    options = {}
    if where == "userinfo":
        url = f"https://user:{secret}@host.example/bucket/key"
    elif where == "option":
        options = {"secret_access_key": secret}
    else:
        url = f"https://host.example/bucket/key?X-Amz-Signature={secret}&X-Amz-Date=1"
    message = f"Error performing GET {url} in 1.2s - Server returned 500 ({secret if where == 'option' else ''})"
    assert secret not in scrub(message, options, [url])
