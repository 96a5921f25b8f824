"""The local-disk cache of a remote source: filling it, the first epoch through it, the epochs
after it from the disk, and an epoch when it holds half the dataset.

    scripts/dev.sh build && .venv/bin/python benchmarks/cache.py [--size-mib 256] [--ttfb-ms 20]
        [--record-sizes 512,4096] [--blocks 1,16,256,4096] [--rounds 3] [--folder DIR] [--part all|fill|epochs|half|shared]

Writes one object of --size-mib per record size (records whose first 8 bytes
hold their index) into a temporary folder (--folder; deleted at the end) and
serves it from a separate process: the tests' object server on 127.0.0.1,
waiting --ttfb-ms before every answer. The cache's folder is made beside it,
on the same device.

- fill: `Cached(...).fill()` into an empty folder against the baseline, plain
  obstore (`obstore.get_range` with a client of its own, none of zephyl's read
  path), the object front to back in ranges of 4 MiB, 32 in flight; and the
  first epoch of `BlockLoader(Cached(RecordFile(url)), ZEPHYLShuffle(n, 1024))`
  into an empty folder against the same epoch without the cache. Rounds
  interleaved; the median of each round's ratio. The device's rate of 4 MiB
  O_DIRECT writes (32 threads) is printed beside them: a fill cannot write faster.
- epochs: once the cache is full, an epoch of the loader over it at each
  block size against the device's limit for the same ranges: 32 threads of
  O_DIRECT preads of each block (widened to 4 KiB bounds) of the object's own
  bytes in a local file. Every timed read starts from a cold page cache
  (posix_fadvise DONTNEED on the cache's files and the local copy; the share
  left resident is printed). The loader over a local copy of the object with
  `direct=True` runs in the same rounds: what the cache adds to a local read.
- half: a cache of max_bytes = half the object, filled, then two epochs:
  bytes fetched and GETs per epoch (the server counts them) against the
  dataset's size and the loader's blocks.
- shared: 8 processes each read an epoch (orders of their own) through one
  empty folder at once: the bytes they fetched together against the dataset's
  size (1.0 when each extent is fetched once).

Also prints the checksum's rate against zlib's CRC-32 on 4 MiB, the cost of
verifying an extent kept in an earlier boot. Reads environment: none.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "benchmarks"))

from small_blocks import block_ranges, direct_preads, processor  # noqa: E402
from storage import evict  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, Cached, RecordFile  # noqa: E402
from zephyl.storage.io import cache  # noqa: E402

BATCH = 256
STEP = 4 << 20
IN_FLIGHT = 32


def serve(folder: str, ttfb: float, ports: multiprocessing.Queue) -> None:
    from objservers import ObjectServer

    server = ObjectServer(folder=folder, ttfb=ttfb)
    ports.put(server.port)
    threading.Event().wait()


def write_object(path: Path, record: int, size: int) -> None:
    n = size // record
    with open(path, "wb") as f:
        step = max(1, (8 << 20) // record)
        for first in range(0, n, step):
            count = min(step, n - first)
            rows = np.zeros((count, record), np.uint8)
            rows[:, :8] = np.arange(first, first + count, dtype="<u8").view(np.uint8).reshape(-1, 8)
            rows[:, 8:16] = 0x5A
            f.write(rows.tobytes())
        f.flush()
        os.fsync(f.fileno())


def plain(url: str, name: str, size: int, pool: concurrent.futures.Executor) -> None:
    """The baseline: plain obstore, the object front to back in 4 MiB ranges, 32 in flight."""
    import obstore
    import obstore.store

    store = obstore.store.from_url(url, client_options={"allow_http": True})
    pending: collections.deque = collections.deque()
    for start in range(0, size, STEP):
        if len(pending) >= IN_FLIGHT:
            pending.popleft().result()
        pending.append(pool.submit(obstore.get_range, store, name, start=start, end=min(start + STEP, size)))
    while pending:
        pending.popleft().result()


def disk_write(path: Path, size: int) -> None:
    """The device's limit for what a fill writes: 4 MiB O_DIRECT writes front to back, 32 threads."""
    raw = np.ones(STEP + 4096, np.uint8)
    pages = memoryview(raw[-raw.ctypes.data % 4096 :][:STEP])
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT, 0o644)
    starts = iter(range(0, size, STEP))

    def work() -> None:
        for start in starts:
            os.pwrite(fd, pages, start)

    threads = [threading.Thread(target=work) for _ in range(IN_FLIGHT)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        os.close(fd)
        os.unlink(path)


def epoch(source, block: int, seed: int = 0) -> int:
    loader = BlockLoader(source, ZEPHYLShuffle(len(source), block, seed))
    count = 0
    for batch in loader.batches(BATCH):
        count += len(batch)
    assert count == len(source)
    return count


def cold(*paths: Path) -> float:
    """Evict the files' pages; the largest share left resident."""
    return max((evict(p) for p in paths), default=0.0)


def timed(job) -> float:
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def fresh(folder: Path) -> Path:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    return folder


def checksum_rates() -> None:
    data = np.random.default_rng(0).integers(0, 256, 4 << 20, dtype=np.uint8)
    for name, fn in (("cache.checksum", cache.checksum), ("zlib.crc32", zlib.crc32)):
        t = min(timed(lambda fn=fn: [fn(data) for _ in range(20)]) for _ in range(3))
        print(f"| {name} | {20 * 4 / 1024 / t:.2f} GB/s |")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--ttfb-ms", type=float, default=20)
    parser.add_argument("--record-sizes", default="512,4096")
    parser.add_argument("--blocks", default="1,16,256,4096")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--part", default="all", choices=["all", "fill", "epochs", "half", "shared"])
    args = parser.parse_args()
    records = [int(r) for r in args.record_sizes.split(",")]
    blocks = [int(b) for b in args.blocks.split(",")]
    print(
        f"processor: {processor()}; load average {os.getloadavg()[0]:.1f}; {args.size_mib} MiB per object, "
        f"ttfb {args.ttfb_ms:g} ms, {args.rounds} rounds\n"
    )
    print("| checksum of 4 MiB | rate |\n|---|---:|")
    checksum_rates()
    top = Path(tempfile.mkdtemp(prefix="zephyl-cache-bench-", dir=args.folder))
    served = top / "objects"
    served.mkdir()
    size = args.size_mib << 20
    for record in records:
        write_object(served / f"r{record}.bin", record, size)
    spawn = multiprocessing.get_context("spawn")
    ports = spawn.Queue()
    server = spawn.Process(target=serve, args=(str(served), args.ttfb_ms / 1000, ports), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{ports.get(timeout=60)}"
    try:
        with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as pool:
            for record in records:
                name = f"r{record}.bin"
                target = f"{url}/{name}"
                folder = top / f"cache-{record}"
                if args.part in ("all", "fill"):
                    fill_part(args, target, url, name, size, record, folder, pool)
                if args.part in ("all", "epochs"):
                    epochs_part(args, target, served / name, record, folder, blocks)
                if args.part in ("all", "half"):
                    half_part(target, record, top / f"half-{record}", size)
                if args.part in ("all", "shared"):
                    shared_part(target, record, top / f"shared-{record}", size)
    finally:
        server.terminate()
        shutil.rmtree(top, ignore_errors=True)


def fill_part(args, target: str, url: str, name: str, size: int, record: int, folder: Path, pool) -> None:
    fills, firsts, writes = [], [], []
    source = RecordFile(target, record_size=record)
    for _ in range(args.rounds):
        # The folder emptied before the clock starts: deleting a full cache keeps the disk busy a while.
        fresh(folder)
        base = timed(lambda: plain(url, name, size, pool))
        filled = timed(lambda: Cached(source, folder).fill())
        fills.append(base / filled)
        written = timed(lambda: disk_write(folder.parent / "write-test.bin", size))
        writes.append(base / written)
        fresh(folder)
        without = timed(lambda: epoch(source, 1024))
        through = timed(lambda: epoch(Cached(source, folder), 1024))
        firsts.append(without / through)
        print(
            f"{record} B round: baseline {size / base / 1e6:.0f} MB/s, disk write {size / written / 1e6:.0f} MB/s, "
            f"fill {size / filled / 1e6:.0f} MB/s, "
            f"first epoch without {size / without / 1e6:.0f} MB/s, through the cache {size / through / 1e6:.0f} MB/s "
            f"(load {os.getloadavg()[0]:.1f})"
        )
    print(
        f"\n| {record} B | fill / plain obstore | first epoch through / without (block_size 1024) "
        "| O_DIRECT writes / plain obstore |\n|---|---:|---:|---:|"
    )
    print(
        f"| median (min-max) | {statistics.median(fills):.2f} ({min(fills):.2f}-{max(fills):.2f}) "
        f"| {statistics.median(firsts):.2f} ({min(firsts):.2f}-{max(firsts):.2f}) "
        f"| {statistics.median(writes):.2f} ({min(writes):.2f}-{max(writes):.2f}) |\n"
    )


def epochs_part(args, target: str, local: Path, record: int, folder: Path, blocks: list[int]) -> None:
    source = RecordFile(target, record_size=record)
    cached = Cached(source, folder)
    if cached.kept_bytes < cached.total_bytes:
        cached.fill()
    data_files = sorted(folder.glob("*.data"))
    n = len(cached)
    plain_local = RecordFile(local, record_size=record, direct=True)
    print(
        f"| {record} B, epochs >= 2 | loader from the cache | 32 O_DIRECT preads | ratio median (min-max) "
        "| loader over a local copy, direct=True: ratio | resident |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    for block in blocks:
        offsets, lengths = block_ranges(n, record, block)
        ratios, rates, bases, locals_, left = [], [], [], [], 0.0
        for _ in range(args.rounds):
            left = max(left, cold(local))
            base = timed(lambda: direct_preads(local, offsets, lengths))
            left = max(left, cold(local))
            locals_.append(base / timed(lambda: epoch(plain_local, block)))
            left = max(left, cold(*data_files))
            took = timed(lambda: epoch(cached, block))
            ratios.append(base / took)
            rates.append(n / took)
            bases.append(n / base)
        print(
            f"| block_size {block} | {statistics.median(rates):,.0f} rec/s | {statistics.median(bases):,.0f} rec/s "
            f"| {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) "
            f"| {statistics.median(locals_):.2f} ({min(locals_):.2f}-{max(locals_):.2f}) | {left:.2f} |"
        )
    print(f"(load {os.getloadavg()[0]:.1f})\n")


SHARED = """
import sys, time
sys.path.insert(0, sys.argv[3])
from cache import epoch
from zephyl.storage import Cached, RecordFile
source = Cached(RecordFile(sys.argv[1], record_size=int(sys.argv[2])), sys.argv[4])
start = time.perf_counter()
epoch(source, 16, seed=int(sys.argv[5]))
print(time.perf_counter() - start, source.stats()["fetched_bytes"], source.stats()["requests"])
"""


def shared_part(target: str, record: int, folder: Path, size: int, processes: int = 8) -> None:
    """`processes` processes each read an epoch (their own seeds) through one empty folder."""
    import subprocess

    fresh(folder)
    start = time.perf_counter()
    workers = [
        subprocess.Popen(
            [sys.executable, "-c", SHARED, target, str(record), str(ROOT / "benchmarks"), str(folder), str(k)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for k in range(processes)
    ]
    results = [tuple(float(x) for x in w.communicate()[0].split()) for w in workers]
    wall = time.perf_counter() - start
    fetched = sum(int(r[1]) for r in results)
    requests = sum(int(r[2]) for r in results)
    print(f"| {record} B, {processes} processes, one folder | wall s | bytes fetched / dataset | GETs | extents |")
    print("|---|---:|---:|---:|---:|")
    print(
        f"| block_size 16, each its own order | {wall:.1f} | {fetched / size:.3f} | {requests} | {-(-size // (4 << 20))} |"
    )
    print()


def half_part(target: str, record: int, folder: Path, size: int) -> None:
    source = RecordFile(target, record_size=record)
    fresh(folder)
    cached = Cached(source, folder, max_bytes=size // 2)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", cache.CacheWarning)
        cached.fill()
        kept = cached.kept_bytes
        print(f"| {record} B, max_bytes = half | epoch | fetched bytes | share of the dataset | requests | blocks |")
        print("|---|---|---:|---:|---:|---:|")
        for e in range(2):
            before = cached.stats()
            block = 16
            epoch(cached, block, seed=e)
            after = cached.stats()
            fetched = after["fetched_bytes"] - before["fetched_bytes"]
            print(
                f"| kept {kept / size:.2f} | {e + 1} | {fetched:,} | {fetched / size:.3f} "
                f"| {after['requests'] - before['requests']:,} | {-(-len(cached) // block):,} |"
            )
    print()


if __name__ == "__main__":
    main()
