"""One epoch of Parquet shards through BlockLoader against pyarrow reading them front to back.

    .venv/bin/python benchmarks/parquet.py [--size-mib 256] [--files 8] [--group-rows 16384] [--rounds 3]
        [--columns id,text] [--remote --ttfb-ms 20 --in-flight 32] [--folder DIR]

Writes --files Parquet files (snappy, pyarrow's writer) of about --size-mib
MiB in all into a temporary folder (--folder, default the system's temp
folder; deleted at the end): an int64 id, a float, a text of 20-200
characters and a list of 0-64 int32 tokens a row, row groups of --group-rows
rows, every file a whole number of row groups. Orders, all handing out
batches of 256 rows as pyarrow Tables:

- pyarrow front to back: `pyarrow.parquet.ParquetFile(path).iter_batches(256)`
  over the files in order, the limit a shuffled read is held to;
- BlockLoader(ParquetFile(files), ZEPHYLShuffle(n, blocks=row groups)):
  each block a row group (`blocks=source.unit_starts` where the sampler takes
  it, else `block_size=--group-rows`, which is the same blocks here);
- the same with blocks of a quarter row group: every row group decoded for
  each window that takes a part of it (the cache keeps it between them).

Before every timed read the files' pages are evicted with
posix_fadvise(POSIX_FADV_DONTNEED) and mincore(2) confirms that none stayed
(benchmarks/storage.py's `evict`). Each order runs once per round, the
rounds back to back; the table gives the best of the rounds and each
round's ratio to that round's front-to-back read (the machine is shared),
and the least processor time (all of this process's threads) an epoch took,
which the other jobs on a shared machine change less than the rates.

With --remote the files are served by an object server in a process of its
own on 127.0.0.1 that waits --ttfb-ms before every answer; the baseline is
then every file fetched front to back in ranged GETs of 4 MiB, --in-flight
at once, each decoded by pyarrow's iter_batches once its bytes are in (and,
to show the network's limit, the bytes alone, not decoded); the loader runs
with concurrency=--in-flight. GETs per epoch are counted by the server.
Reads no environment variables.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "benchmarks"))

from storage import evict  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, ParquetFile  # noqa: E402

BATCH = 256
FETCH = 4 << 20


def write_files(folder: Path, files: int, size: int, group_rows: int) -> list[Path]:
    rng = np.random.default_rng(7)
    words = np.array([f"w{k}" for k in range(5000)])
    sample = 20_000
    lengths = rng.integers(3, 30, sample)
    texts = pa.array([" ".join(rng.choice(words, k)) for k in lengths])
    tokens = pa.array([rng.integers(0, 50_000, k, dtype=np.int32) for k in rng.integers(0, 64, sample)])
    row_bytes = (texts.nbytes + tokens.nbytes) / sample + 12
    groups = max(1, round(size / files / row_bytes / group_rows))
    rows = groups * group_rows
    paths = []
    for f in range(files):
        pick = rng.integers(0, sample, rows)
        table = pa.table(
            {
                "id": np.arange(f * rows, (f + 1) * rows, dtype=np.int64),
                "score": rng.random(rows, dtype=np.float32),
                "text": texts.take(pick),
                "tokens": tokens.take(pick),
            }
        )
        path = folder / f"train-{f:05d}-of-{files:05d}.parquet"
        pq.write_table(table, path, row_group_size=group_rows, compression="snappy")
        paths.append(path)
    return paths


def front_to_back(paths: list[Path], columns: list[str] | None) -> int:
    rows = 0
    for path in paths:
        for batch in pq.ParquetFile(path).iter_batches(BATCH, columns=columns):
            rows += batch.num_rows
    return rows


def sampler_of(source: ParquetFile, block: int) -> ZEPHYLShuffle:
    if block == 0:
        try:
            return ZEPHYLShuffle(len(source), blocks=source.unit_starts, seed=42)  # type: ignore[call-arg]
        except TypeError:
            block = int(source.unit_starts[1]) if len(source.unit_starts) > 1 else len(source)
    return ZEPHYLShuffle(len(source), block, 42)


# The loader's epochs are checked against the sampler's order after the clock
# stops: the check is the benchmark's work, not the loader's.
_checks: list[tuple[list[Any], ZEPHYLShuffle]] = []


def loader(source: ParquetFile, block: int, concurrency: int | None = None) -> int:
    sampler = sampler_of(source, block)
    rows = 0
    ids: list[Any] = []
    keep = source.schema.names[:1] == ["id"]
    with BlockLoader(source, sampler, concurrency=concurrency).batches(BATCH) as batches:
        for batch in batches:
            rows += batch.num_rows
            if keep:
                ids.append(batch.column(0))
    if keep:
        _checks.append((ids, sampler))
    return rows


def check_epochs() -> None:
    """Every epoch read holds every row once, in the sampler's order."""
    while _checks:
        ids, sampler = _checks.pop()
        got = np.concatenate([column.to_numpy() for column in ids])
        assert np.array_equal(got, sampler.indices().astype(np.int64))


def local(args: argparse.Namespace, paths: list[Path], columns: list[str] | None) -> None:
    group = args.group_rows
    orders = {
        "pyarrow ParquetFile.iter_batches, front to back": lambda: front_to_back(paths, columns),
        "BlockLoader, blocks = row groups": lambda: loader(ParquetFile(paths, columns=columns), 0),
        f"BlockLoader, block_size = {group // 4} (a quarter row group)": lambda: loader(
            ParquetFile(paths, columns=columns), group // 4
        ),
    }
    best: dict[str, float] = {}
    cpu: dict[str, float] = {}
    ratios: dict[str, list[float]] = {name: [] for name in orders}
    left = 0.0
    for _ in range(args.rounds):
        rates = {}
        for name, job in orders.items():
            left = max([left] + [evict(p) for p in paths])
            c, t = time.process_time(), time.perf_counter()
            rows = job()
            rates[name] = rows / (time.perf_counter() - t)
            cpu[name] = min(cpu.get(name, float("inf")), time.process_time() - c)
            best[name] = max(best.get(name, 0.0), rates[name])
            check_epochs()
        base = rates[next(iter(orders))]
        for name in orders:
            ratios[name].append(rates[name] / base)
    megabytes = sum(p.stat().st_size for p in paths) / 1e6
    print(f"\n## local files, cold page cache: {len(paths)} files, {megabytes:.0f} MB, columns {columns or 'all'}\n")
    print("| order | rows/s (best) | × front to back, each round | processor s per epoch (least) |")
    print("|---|---:|---|---:|")
    for name in orders:
        print(f"| {name} | {best[name]:,.0f} | {', '.join(f'{r:.2f}' for r in ratios[name])} | {cpu[name]:.2f} |")
    print(f"\nmost of a file resident before any cold read: {left:.2%} (mincore)")


def serve(folder: str, ttfb: float, ports: multiprocessing.Queue) -> None:  # type: ignore[type-arg]
    from objservers import ObjectServer

    server = ObjectServer(folder=folder, ttfb=ttfb)
    ports.put(server.port)
    threading.Event().wait()  # until the parent terminates this process


def gets(url: str) -> int:
    with urllib.request.urlopen(f"{url}/_stats") as answer:
        return int(json.loads(answer.read()).get("GET", 0))


def fetch_all(objects: list, in_flight: int) -> int:  # type: ignore[type-arg]
    """Every object's bytes front to back in ranged GETs of FETCH bytes, `in_flight` at once."""
    buffers = threading.local()

    def read(obj: object, offset: int, size: int) -> int:
        buf = getattr(buffers, "buf", None)
        if buf is None:
            buf = buffers.buf = np.empty(FETCH, np.uint8)
        obj.read_into(offset, buf[:size])  # type: ignore[attr-defined]
        return size

    with concurrent.futures.ThreadPoolExecutor(in_flight) as pool:
        jobs = [
            pool.submit(read, obj, offset, min(FETCH, obj.size - offset))
            for obj in objects
            for offset in range(0, obj.size, FETCH)
        ]
        return sum(job.result() for job in jobs)


def fetch_and_decode(objects: list, in_flight: int) -> int:  # type: ignore[type-arg]
    """Every object front to back: its bytes in ranged GETs of FETCH bytes, `in_flight` at once
    (later objects' while earlier ones decode), then pyarrow's iter_batches over them; returns rows."""
    rows = 0
    with concurrent.futures.ThreadPoolExecutor(in_flight) as pool:
        pending = []
        for obj in objects:
            buf = np.empty(obj.size, np.uint8)
            jobs = [
                pool.submit(obj.read_into, offset, buf[offset : offset + FETCH]) for offset in range(0, obj.size, FETCH)
            ]
            pending.append((buf, jobs))
        for buf, jobs in pending:
            for job in jobs:
                job.result()
            for batch in pq.ParquetFile(pa.py_buffer(buf)).iter_batches(BATCH):
                rows += batch.num_rows
    return rows


def remote(args: argparse.Namespace, folder: Path, paths: list[Path], columns: list[str] | None) -> None:
    from zephyl.storage.objstore import open_remote

    context = multiprocessing.get_context("spawn")
    ports: multiprocessing.Queue = context.Queue()  # type: ignore[type-arg]
    server = context.Process(target=serve, args=(str(folder), args.ttfb_ms / 1000, ports), daemon=True)
    server.start()
    try:
        url = f"http://127.0.0.1:{ports.get(timeout=60)}"
        urls = [f"{url}/{p.name}" for p in paths]
        objects = open_remote(urls)
        source = ParquetFile(urls, columns=columns)
        total = sum(p.stat().st_size for p in paths)
        groups = len(source.unit_starts)
        print(
            f"\n## objects, {args.ttfb_ms:g} ms to first byte, {args.in_flight} requests in flight, {total / 1e6:.0f} MB\n"
        )
        print("| order | rows/s (best) | MB/s of the files | GETs per epoch | × front to back, each round |")
        print("|---|---:|---:|---:|---|")
        orders = {
            f"front to back: GETs of {FETCH >> 20} MiB, then pyarrow's iter_batches": lambda: fetch_and_decode(
                objects, args.in_flight
            ),
            f"every file's bytes only, GETs of {FETCH >> 20} MiB (no decoding)": lambda: (
                fetch_all(objects, args.in_flight) and len(source)
            ),
            "BlockLoader, blocks = row groups": lambda: loader(source, 0, args.in_flight),
        }
        best: dict[str, float] = {}
        requests: dict[str, int] = {}
        ratios: dict[str, list[float]] = {name: [] for name in orders}
        for _ in range(args.rounds):
            rates = {}
            for name, job in orders.items():
                before = gets(url)
                t = time.perf_counter()
                rows = job()
                rates[name] = rows / (time.perf_counter() - t)
                requests[name] = gets(url) - before
                best[name] = max(best.get(name, 0.0), rates[name])
                check_epochs()
            base = rates[next(iter(orders))]
            for name in orders:
                ratios[name].append(rates[name] / base)
        for name in orders:
            mb = best[name] / len(source) * total / 1e6
            print(
                f"| {name} | {best[name]:,.0f} | {mb:,.0f} | {requests[name]} | "
                f"{', '.join(f'{r:.2f}' for r in ratios[name])} |"
            )
        print(
            f"\nrow groups {groups}, files {len(paths)}: bound 2 x row groups + 3 x files = {2 * groups + 3 * len(paths)}"
        )
    finally:
        server.terminate()
        server.join()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--group-rows", type=int, default=16384)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--columns", default=None, help="comma-separated columns to read (default: all)")
    parser.add_argument("--remote", action="store_true", help="also read the files from an object server")
    parser.add_argument("--ttfb-ms", type=float, default=20.0)
    parser.add_argument("--in-flight", type=int, default=32)
    parser.add_argument("--folder", default=None)
    args = parser.parse_args()
    columns = args.columns.split(",") if args.columns else None
    cpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in cpu.splitlines() if line.startswith("Model name")), "?")
    print(f"# benchmarks/parquet.py {' '.join(sys.argv[1:])}")
    print(f"# {model}, {os.cpu_count()} processors, Python {platform.python_version()}, pyarrow {pa.__version__}")
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="zephyl-parquet-") as tmp:
        folder = Path(tmp)
        paths = write_files(folder, args.files, args.size_mib << 20, args.group_rows)
        local(args, paths, columns)
        if args.remote:
            remote(args, folder, paths, columns)


if __name__ == "__main__":
    main()
