"""The local-disk cache of a remote source (zephyl.storage.Cached), on object servers on 127.0.0.1.

The oracle is the objects' own bytes: whatever the cache holds, evicts, loses to
a kill or cannot write, every read must equal them; the servers' request counts
say what went over the network.
"""

from __future__ import annotations

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("obstore")

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, Cached, CacheWarning, ObjectChangedError, RecordFile  # noqa: E402
from zephyl.storage.io import cache  # noqa: E402

from objservers import ObjectServer, s3_environment  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
RECORD = 512
EXTENT = 16 << 10  # small extents, so that small objects have many


def records(first: int, count: int, salt: int = 0) -> bytes:
    """Records whose first 8 bytes hold their index and the rest a pattern of it (and `salt`)."""
    rng = np.random.default_rng(first * 7919 + salt)
    data = rng.integers(0, 256, (count, RECORD), dtype=np.uint8)
    data[:, :8] = np.arange(first, first + count, dtype="<u8").view(np.uint8).reshape(-1, 8)
    return data.tobytes()


def expected(shards: list[bytes]) -> np.ndarray:
    return np.frombuffer(b"".join(shards), dtype=np.uint8).reshape(-1, RECORD)


@pytest.fixture
def dataset(object_server):
    """4 objects of 200 records (100 KiB each, 7 extents of 16 KiB, the last one short)."""
    shards = [records(j * 200, 200) for j in range(4)]
    for j, data in enumerate(shards):
        object_server.put(f"bkt/c/part-{j}.bin", data)
    return object_server, shards


def epoch(loader: BlockLoader, n: int) -> np.ndarray:
    """One epoch's records put back in index order, each checked to be seen once."""
    seen = np.zeros((n, RECORD), dtype=np.uint8)
    count = np.zeros(n, dtype=np.int64)
    for batch in loader.batches(64):
        index = batch[:, :8].copy().view("<u8").reshape(-1).astype(np.int64)
        seen[index] = batch
        np.add.at(count, index, 1)
    assert (count == 1).all()
    return seen


def open_cached(folder: Path, **options) -> Cached:
    options.setdefault("extent_bytes", EXTENT)
    return Cached(RecordFile("s3://bkt/c/part-*.bin", record_size=RECORD), folder, **options)


@pytest.mark.parametrize("block_size", [1, 16, 64])
def test_epochs_are_exact_and_the_second_is_local(dataset, tmp_path, block_size):
    server, shards = dataset
    want = expected(shards)
    source = open_cached(tmp_path)
    sampler = ZEPHYLShuffle(len(want), block_size=block_size, window_blocks=4, seed=3)
    loader = BlockLoader(source, sampler)
    server.reset_counts()
    assert (epoch(loader, len(want)) == want).all()
    blocks = -(-len(want) // block_size)
    assert server.count("GET") <= blocks + 4 + 64
    # Every extent was fetched once: the bytes fetched are the dataset's.
    assert source.stats()["fetched_bytes"] == want.nbytes == source.kept_bytes
    server.reset_counts()
    sampler.set_epoch(1)
    assert (epoch(loader, len(want)) == want).all()
    assert server.count("GET") == 0


@pytest.mark.filterwarnings("ignore::zephyl.storage.CacheWarning")
@settings(max_examples=25)
@given(
    reads=st.lists(st.tuples(st.integers(0, 102_399), st.integers(0, 40_000)), min_size=1, max_size=12),
    limit=st.sampled_from([None, 0, 3 * EXTENT, 20 * EXTENT]),
    batched=st.booleans(),
)
def test_any_reads_equal_the_objects_bytes(tmp_path_factory, reads, limit, batched):
    """Ranges read one by one or in batches, whatever `max_bytes` lets the cache keep:
    the bytes are the object's, and a range is fetched at most once while it is kept."""
    data = np.frombuffer(records(0, 200, salt=len(reads)), np.uint8)
    with ObjectServer({"bkt/one.bin": data.tobytes()}) as server:
        env = s3_environment(server.url)
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            folder = tmp_path_factory.mktemp("cache")
            source = RecordFile("s3://bkt/one.bin", record_size=RECORD)
            cached = Cached(source, folder, max_bytes=limit, extent_bytes=EXTENT)
            obj = cached.objects[0]
            ranges = [(o, min(n, data.size - o)) for o, n in reads]
            if batched:
                offsets = np.array([o for o, _ in ranges], np.uint64)
                lengths = np.array([n for _, n in ranges], np.uint64)
                positions = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.uint64)
                out = np.zeros(int(lengths.sum()), np.uint8)
                obj.read_many(offsets, lengths, out, positions)
                got = [out[int(p) : int(p + n)] for p, n in zip(positions, lengths, strict=True)]
            else:
                got = []
                for o, n in ranges:
                    buf = np.zeros(n, np.uint8)
                    obj.read_into(o, buf)
                    got.append(buf)
            for (o, n), g in zip(ranges, got, strict=True):
                assert (g == data[o : o + n]).all()
            if limit is None:
                assert obj.fetched_bytes <= data.size
            # What the folder holds stays within the bound (data files' blocks).
            if limit is not None:
                assert cache._held(str(folder)) <= limit + 4096  # and a block of the file's extent tree
            cached.close()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


def test_half_the_dataset_kept_fetches_only_the_rest(dataset, tmp_path, monkeypatch):
    server, shards = dataset
    # A full cache tries to keep more at every read: it must still fetch no whole extent for a block.
    monkeypatch.setattr(cache, "FULL_PAUSE_SECONDS", 0.0)
    want = expected(shards)
    half = want.nbytes // 2
    source = open_cached(tmp_path, max_bytes=half)
    with pytest.warns(CacheWarning, match="max_bytes"):
        filling = source.fill()
    # The data files' blocks, and at most a block of the file system's own per file (its extent tree).
    assert filling.done and cache._held(str(tmp_path)) <= half + 4 * 4096
    kept = source.kept_bytes
    assert 0 < kept <= half
    sampler = ZEPHYLShuffle(len(want), block_size=8, window_blocks=4, seed=1)
    loader = BlockLoader(source, sampler)
    for e in range(2):
        sampler.set_epoch(e)
        before = source.stats()["fetched_bytes"]
        assert (epoch(loader, len(want)) == want).all()
        # Each epoch fetches what the cache does not hold, and nothing it holds.
        assert source.stats()["fetched_bytes"] - before == want.nbytes - kept


def test_fill_reports_progress_and_runs_beside_reads(dataset, tmp_path):
    server, shards = dataset
    want = expected(shards)
    server.ttfb = 0.01
    source = open_cached(tmp_path)
    seen: list[tuple[int, int]] = []
    filling = source.fill(progress=lambda done, total: seen.append((done, total)), background=True, concurrency=4)
    loader = BlockLoader(source, ZEPHYLShuffle(len(want), block_size=4, window_blocks=2, seed=0))
    assert (epoch(loader, len(want)) == want).all()
    assert filling.wait(30)
    assert seen[-1] == (want.nbytes, want.nbytes)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    # The fill and the epoch shared the extents: none was fetched twice.
    assert source.stats()["fetched_bytes"] == want.nbytes
    server.reset_counts()
    assert (open_cached(tmp_path).read(0, len(want)) == want).all()
    assert server.count("GET") == 0


def test_a_replaced_object_is_never_mixed_and_its_entry_dropped(dataset, tmp_path):
    server, shards = dataset
    want = expected(shards)
    source = open_cached(tmp_path)
    source.read(0, 100)  # part-0's first extents are kept, the rest not
    new = records(0, 200, salt=1)
    server.put("bkt/c/part-0.bin", new)
    # The version opened is read from the cache where kept; a fetch meets the new version and refuses it.
    assert (source.read(0, 100) == want[:100]).all()
    with pytest.raises(ObjectChangedError):
        source.read(150, 50)
    # Opened again: the new version, and the old entry is gone from the folder.
    reopened = open_cached(tmp_path)
    assert (reopened.read(0, 200) == np.frombuffer(new, np.uint8).reshape(-1, RECORD)).all()
    source.close()
    open_cached(tmp_path)
    entries = {p.name.split("-")[0] for p in tmp_path.glob("*.log")}
    assert len(entries) == len(list(tmp_path.glob("*.log"))) == 4


def test_a_kept_extent_from_an_earlier_boot_is_verified(dataset, tmp_path, monkeypatch):
    server, shards = dataset
    want = expected(shards)
    open_cached(tmp_path).fill().wait()
    data = sorted(tmp_path.glob("*.data"))
    # A power cut lost the bytes of one extent its log kept (the bytes of another survived).
    entry = next(p for p in data if os.path.getsize(p) >= 2 * EXTENT)
    with open(entry, "r+b") as f:
        f.seek(EXTENT)
        f.write(bytes(EXTENT))
    monkeypatch.setattr(cache, "_BOOT", cache._BOOT + 1)
    source = open_cached(tmp_path)
    server.reset_counts()
    assert (source.read(0, len(want)) == want).all()
    assert source.stats()["fetched_bytes"] == EXTENT  # the lost extent only
    server.reset_counts()
    assert (open_cached(tmp_path).read(0, len(want)) == want).all()
    assert server.count("GET") == 0


@pytest.mark.parametrize("validators", ["none", "modified", "weak"])
def test_objects_without_a_strong_validator_are_read_from_the_network(dataset, tmp_path, validators):
    server, shards = dataset
    server.validators = validators
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the store's own warning of unverified objects
        source = RecordFile([f"s3://bkt/c/part-{j}.bin" for j in range(4)], record_size=RECORD)  # HEADs
    with pytest.warns(CacheWarning, match="no strong validator"):
        cached = Cached(source, tmp_path, extent_bytes=EXTENT)
    assert (cached.read(0, len(cached)) == expected(shards)).all()
    assert cached.kept_bytes == 0 and not list(tmp_path.glob("*.data"))


def test_pickled_cached_source_reads_in_another_process(dataset, tmp_path):
    server, shards = dataset
    source = open_cached(tmp_path)
    source.fill()
    server.reset_counts()
    code = "import pickle, sys; s = pickle.load(open(sys.argv[1], 'rb')); sys.stdout.buffer.write(s.read(0, len(s)).tobytes())"
    (tmp_path / "s.pickle").write_bytes(pickle.dumps(source))
    out = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "s.pickle")], capture_output=True, check=True, timeout=60
    ).stdout
    assert out == b"".join(shards)
    assert server.count("GET") == 0


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"max_bytes": -1}, ValueError),
        ({"extent_bytes": 1000}, ValueError),
        ({"extent_bytes": 0}, ValueError),
    ],
)
def test_bad_settings_are_refused(dataset, tmp_path, bad, error):
    with pytest.raises(error):
        open_cached(tmp_path, **bad)


def test_only_sources_of_fixed_size_records(tmp_path):
    with pytest.raises(TypeError, match="RecordFile or NpyFile"):
        Cached([1, 2, 3], tmp_path)


# -- processes: kills, a full disk, eight sharing a folder -----------------------------------------

WORKER = textwrap.dedent(
    """
    import os, resource, sys, warnings
    import numpy as np
    from zephyl.storage import Cached, RecordFile
    mode, folder = sys.argv[1], sys.argv[2]
    source = RecordFile("s3://bkt/c/part-*.bin", record_size=512)
    if mode == "fsize":
        resource.setrlimit(resource.RLIMIT_FSIZE, (40_000, 40_000))
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else None
    cached = Cached(source, folder, extent_bytes=16 << 10, max_bytes=limit)
    if mode == "fill":
        print("ready", flush=True)
        cached.fill(concurrency=2)
    elif mode == "evict":
        # Two sources' worth of reads through a folder that holds one: eviction all the time.
        other = Cached(RecordFile("s3://bkt/d/*.bin", record_size=512), folder, extent_bytes=16 << 10, max_bytes=limit)
        print("ready", flush=True)
        rng = np.random.default_rng(os.getpid())
        while True:
            for s in (cached, other):
                s.read(int(rng.integers(0, len(s) - 50)), 50)
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = cached.read(0, len(cached))
        sys.stdout.buffer.write(got.tobytes())
        sys.stderr.write(" ".join(sorted({type(w.message).__name__ for w in caught})) + "\\n")
        sys.stderr.write(str(cached.stats()["fetched_bytes"]) + "\\n")
    """
)


def run_worker(server, *args: str, **popen) -> subprocess.Popen:
    env = {**os.environ, **s3_environment(server.url), "PYTHONPATH": str(ROOT / "tests")}
    return subprocess.Popen([sys.executable, "-c", WORKER, *args], env=env, **popen)


@pytest.mark.parametrize("mode", ["fill", "evict"])
def test_a_process_killed_at_any_point_leaves_a_cache_that_reads_exactly(dataset, tmp_path, mode):
    server, shards = dataset
    want = expected(shards)
    server.put("bkt/d/x.bin", records(9000, 400))
    server.ttfb = 0.02  # a fill of 2 GETs in flight takes about 0.3 s: the kills land in it
    limit = str(want.nbytes) if mode == "evict" else None
    for round_ in range(3):
        args = [mode, str(tmp_path)] + ([limit] if limit else [])
        worker = run_worker(server, *args, stdout=subprocess.PIPE)
        assert worker.stdout is not None and worker.stdout.readline().strip() == b"ready"
        time.sleep(0.05 + 0.15 * round_)
        worker.send_signal(signal.SIGKILL)
        worker.wait(30)
        worker.stdout.close()
        source = open_cached(tmp_path, max_bytes=int(limit) if limit else None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", CacheWarning)
            assert (source.read(0, len(want)) == want).all()
        source.close()


def test_a_full_disk_reads_from_the_network_with_a_warning(dataset, tmp_path):
    server, shards = dataset
    worker = run_worker(server, "fsize", str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = worker.communicate(timeout=120)
    assert worker.returncode == 0, err.decode()[-2000:]
    assert out == b"".join(shards)
    assert "CacheWarning" in err.decode()


def test_eight_processes_share_one_folder_and_fetch_each_extent_once(dataset, tmp_path):
    server, shards = dataset
    server.ttfb = 0.005
    workers = [
        run_worker(server, "read", str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(8)
    ]
    fetched = 0
    for worker in workers:
        out, err = worker.communicate(timeout=180)
        assert worker.returncode == 0, err.decode()[-2000:]
        assert out == b"".join(shards)
        fetched += int(err.decode().split()[-1])
    assert fetched == expected(shards).nbytes
