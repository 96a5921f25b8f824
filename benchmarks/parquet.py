"""Parquet shards through BlockLoader, shuffled by row group, against pyarrow reading them front to back.

    .venv/bin/python benchmarks/parquet.py [--quick] [--files 8] [--rows 400000] [--group-rows 50000]
        [--batch 1024] [--rounds 3] [--columns id,score,text,tokens] [--ttfb-ms 20] [--in-flight 32]
        [--no-local] [--no-remote] [--no-rss] [--folder DIR]

Writes --files Parquet files of --rows rows each (snappy, pyarrow's writer,
row groups of --group-rows rows) into a temporary folder (--folder, default
the system's temp folder; deleted at the end): an int64 id, a float64, a
string of 3-30 words and a list of 0-64 int32 tokens a row. --quick writes 4
files of 200,000 rows and runs 3 rounds (about a minute on 2 processors).

Orders, each handing out batches of --batch rows to a consumer that only
counts them (so what a reader itself costs shows):

- baseline, local: `pyarrow.parquet.ParquetFile(path).iter_batches(batch,
  columns=...)` over the files in order, front to back;
- baseline, objects: the files fetched front to back by plain obstore (an
  HTTPStore of its own, ranged GETs of 4 MiB, --in-flight at once, later
  files fetched while earlier ones decode), each decoded by `pq.read_table`
  once its bytes are in;
- pyarrow by row group, local: `read_row_group(g, columns=...)` of every
  row group in order, sliced into batches: no shuffle and no copy, but the
  decode of a whole row group at once that a shuffle by row group needs
  (its rows are handed out in any order), so the bound such a reader meets;
- loader: `BlockLoader(ParquetFile(files, columns=...), ZEPHYLShuffle(n,
  blocks=source.unit_starts)).batches(batch)` with default settings: every
  block a row group, handed out in a shuffled order.

Local runs are timed with the files in the page cache (hot) and evicted
before each run with posix_fadvise(POSIX_FADV_DONTNEED), mincore(2) checking
that none stayed (cold; benchmarks/storage.py's `evict`). Objects are served
by the tests' object server (tests/objservers.py) in a process of its own on
127.0.0.1 that waits --ttfb-ms before every answer. Rounds are interleaved
(baseline, loader, baseline, loader...); each round's ratio is the baseline's
time over the loader's, and the table gives their median and range, the load
average over the rounds, the processor seconds per GB of Parquet file (this
process's threads; the server's not counted) and the time to the first batch
(from opening the files). Peak RSS is measured once per order in a fresh
process of its own (hot cache; --no-rss skips it).

The loader's epochs are checked (every row once, in the sampler's order) after
the clock stops. The last line printed is one JSON object with every figure,
and `ratios`, `cpu_s_per_gb` and `load` as benchmarks/guard.py reads them. Reads no environment variables.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from concurrent.futures import Future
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

FETCH = 4 << 20
LOADER = "BlockLoader(ParquetFile), blocks = row groups"
GROUPS = "pyarrow read_row_group, whole row groups front to back"
COLUMNS = ["id", "score", "text", "tokens"]


def write_files(folder: Path, files: int, rows: int, group_rows: int) -> list[Path]:
    rng = np.random.default_rng(7)
    words = np.array([f"w{k}" for k in range(5000)])
    sample = 20_000
    texts = pa.array([" ".join(rng.choice(words, k)) for k in rng.integers(3, 31, sample)])
    tokens = pa.array(
        [rng.integers(0, 50_000, k, dtype=np.int32) for k in rng.integers(0, 65, sample)], type=pa.list_(pa.int32())
    )
    paths = []
    for f in range(files):
        pick = rng.integers(0, sample, rows)
        table = pa.table(
            {
                "id": np.arange(f * rows, (f + 1) * rows, dtype=np.int64),
                "score": rng.random(rows),
                "text": texts.take(pick),
                "tokens": tokens.take(pick),
            }
        )
        path = folder / f"train-{f:05d}-of-{files:05d}.parquet"
        pq.write_table(table, path, row_group_size=group_rows, compression="snappy")
        paths.append(path)
    return paths


class Run:
    """What one timed run gives: rows, seconds, processor seconds, seconds to the first batch."""

    def __init__(self) -> None:
        self.started = time.perf_counter()
        self.cpu = time.process_time()
        self.first: float | None = None
        self.rows = 0

    def batch(self, rows: int) -> None:
        if self.first is None:
            self.first = time.perf_counter() - self.started
        self.rows += rows

    def end(self) -> dict[str, float]:
        return {
            "rows": self.rows,
            "seconds": time.perf_counter() - self.started,
            "cpu": time.process_time() - self.cpu,
            "first": self.first if self.first is not None else float("nan"),
        }


def pyarrow_local(paths: list[Path], columns: list[str] | None, batch: int) -> dict[str, float]:
    run = Run()
    for path in paths:
        for got in pq.ParquetFile(path).iter_batches(batch, columns=columns):
            run.batch(got.num_rows)
    return run.end()


def pyarrow_groups(paths: list[Path], columns: list[str] | None, batch: int) -> dict[str, float]:
    """pyarrow decoding whole row groups front to back (no shuffle, no copy), sliced into batches:
    the decode every reader that shuffles a row group's rows must make."""
    run = Run()
    for path in paths:
        file = pq.ParquetFile(path)
        for g in range(file.num_row_groups):
            table = file.read_row_group(g, columns=columns)
            for at in range(0, table.num_rows, batch):
                run.batch(table.slice(at, batch).num_rows)
    return run.end()


def sampler_of(source: ParquetFile) -> ZEPHYLShuffle:
    try:
        return ZEPHYLShuffle(len(source), blocks=source.unit_starts, seed=42)  # type: ignore[call-arg]
    except TypeError:  # a build whose sampler takes no blocks=: the row groups are of one size here
        starts = source.unit_starts
        return ZEPHYLShuffle(len(source), int(starts[1]) if len(starts) > 1 else len(source), 42)


# Each loader epoch's ids and sampler, checked after the clock stops.
_checks: list[tuple[list[Any], ZEPHYLShuffle]] = []


def loader(locations: list[Any], columns: list[str] | None, batch: int) -> dict[str, float]:
    run = Run()
    source = ParquetFile(locations, columns=columns)
    sampler = sampler_of(source)
    ids: list[Any] = []
    keep = source.columns[:1] == ["id"]
    with BlockLoader(source, sampler).batches(batch) as batches:
        for got in batches:
            run.batch(got.num_rows)
            if keep:
                ids.append(got.column(0))
    result = run.end()
    if keep:
        _checks.append((ids, sampler))
    return result


def check_epochs() -> None:
    while _checks:
        ids, sampler = _checks.pop()
        got = np.concatenate([column.to_numpy() for column in ids])
        assert np.array_equal(got, sampler.indices().astype(np.int64)), "the loader's epoch is not the sampler's"


# -- objects --------------------------------------------------------------------------------------


def serve(folder: str, ttfb: float, ports: Any) -> None:
    from objservers import ObjectServer

    server = ObjectServer(folder=folder, ttfb=ttfb)
    ports.put(server.port)
    threading.Event().wait()  # until the parent terminates this process


class Fetcher:
    """Plain obstore, as a user would write it: an event loop in a thread of its own,
    ranged GETs of FETCH bytes, `in_flight` at once, each copied into its file's buffer."""

    def __init__(self, url: str, in_flight: int) -> None:
        from obstore.store import HTTPStore

        self.store = HTTPStore.from_url(url, client_options={"allow_http": True})
        self.in_flight = in_flight
        self.tasks: set[asyncio.Future[None]] = set()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def fetch(self, names: list[str], sizes: list[int]) -> list[Future[np.ndarray]]:
        """Every file's bytes front to back; one future per file, done when its bytes are in."""
        return asyncio.run_coroutine_threadsafe(self._all(names, sizes), self.loop).result()

    async def _all(self, names: list[str], sizes: list[int]) -> list[Future[np.ndarray]]:
        import obstore

        gate = asyncio.Semaphore(self.in_flight)
        futures: list[Future[np.ndarray]] = [Future() for _ in names]

        async def piece(name: str, buf: np.ndarray, start: int) -> None:
            async with gate:
                data = await obstore.get_range_async(self.store, name, start=start, end=min(len(buf), start + FETCH))
                buf[start : start + len(data)] = np.frombuffer(data, np.uint8)

        async def one(name: str, size: int, future: Future[np.ndarray]) -> None:
            buf = np.empty(size, np.uint8)
            try:
                await asyncio.gather(*(piece(name, buf, start) for start in range(0, size, FETCH)))
                future.set_result(buf)
            except BaseException as error:
                future.set_exception(error)

        # Created in file order: the semaphore lets the earlier files' GETs go first.
        for name, size, future in zip(names, sizes, futures, strict=True):
            task = asyncio.ensure_future(one(name, size, future))
            self.tasks.add(task)  # the loop keeps only a weak reference to a task
            task.add_done_callback(self.tasks.discard)
        return futures

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()


def pyarrow_remote(
    fetcher: Fetcher, names: list[str], sizes: list[int], columns: list[str] | None, batch: int
) -> dict[str, float]:
    run = Run()
    for future in fetcher.fetch(names, sizes):
        table = pq.read_table(pa.py_buffer(future.result()), columns=columns)
        for got in table.to_batches(batch):
            run.batch(got.num_rows)
    return run.end()


# -- measuring ------------------------------------------------------------------------------------


def interleaved(
    orders: dict[str, Callable[[], dict[str, float]]], rounds: int, before: Callable[[], None] | None, size: int
) -> dict[str, Any]:
    """Each order once a round, in turn; each round's ratio of the first order's time over each other's."""
    runs: dict[str, list[dict[str, float]]] = {name: [] for name in orders}
    loads = [os.getloadavg()[0]]
    for _ in range(rounds):
        for name, job in orders.items():
            if before is not None:
                before()
            runs[name].append(job())
            check_epochs()
        loads.append(os.getloadavg()[0])
    base = next(iter(orders))
    rows = {run["rows"] for each in runs.values() for run in each}
    assert len(rows) == 1, f"the orders handed out different numbers of rows: {rows}"
    out: dict[str, Any] = {"load": [round(x, 2) for x in (min(loads), max(loads))], "orders": {}}
    for name, each in runs.items():
        ratios = [b["seconds"] / r["seconds"] for b, r in zip(runs[base], each, strict=True)]
        out["orders"][name] = {
            "ratio_median": round(statistics.median(ratios), 3),
            "ratios": [round(r, 3) for r in ratios],
            "rows_per_s_median": round(statistics.median(r["rows"] / r["seconds"] for r in each)),
            "cpu_s_per_gb": round(statistics.median(r["cpu"] for r in each) / (size / 1e9), 3),
            "first_batch_s": round(statistics.median(r["first"] for r in each), 4),
        }
    return out


def table(title: str, result: dict[str, Any]) -> None:
    low, high = result["load"]
    print(f"\n## {title} (load average {low:g}-{high:g})\n")
    print("| order | × baseline, median (range) | rows/s, median | processor s per GB | first batch, s |")
    print("|---|---|---:|---:|---:|")
    for name, got in result["orders"].items():
        ratios = got["ratios"]
        print(
            f"| {name} | {got['ratio_median']:.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
            f"{got['rows_per_s_median']:,} | {got['cpu_s_per_gb']:.2f} | {got['first_batch_s']:.3f} |"
        )


def child(argv: list[str]) -> None:
    """One order in this fresh process, for its peak RSS: prints {"rows", "peak_rss_mib"}."""
    kind, columns, batch, *rest = argv
    cols = columns.split(",") if columns else None
    if kind == "pyarrow-local":
        got = pyarrow_local([Path(p) for p in rest], cols, int(batch))
    elif kind == "loader":
        got = loader(rest, cols, int(batch))
    else:  # pyarrow-remote URL in-flight name:size...
        url, in_flight, *objects = rest
        fetcher = Fetcher(url, int(in_flight))
        names, sizes = zip(*(o.rsplit(":", 1) for o in objects), strict=True)
        got = pyarrow_remote(fetcher, list(names), [int(s) for s in sizes], cols, int(batch))
        fetcher.close()
    # VmHWM, not getrusage's ru_maxrss: that keeps the high-water mark of the process
    # before exec (the parent's, here).
    status = Path("/proc/self/status").read_text()
    peak = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmHWM:")) / 1024
    print(json.dumps({"rows": got["rows"], "peak_rss_mib": round(peak, 1)}))


def peak_rss(kind: str, columns: list[str] | None, batch: int, rest: list[str]) -> float:
    done = subprocess.run(
        [sys.executable, __file__, "--child", kind, ",".join(columns or []), str(batch), *rest],
        capture_output=True,
        text=True,
        check=True,
    )
    return float(json.loads(done.stdout.strip().splitlines()[-1])["peak_rss_mib"])


def main() -> None:
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="4 files of 200,000 rows, 3 rounds")
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--rows", type=int, default=400_000, help="rows per file")
    parser.add_argument("--group-rows", type=int, default=50_000)
    parser.add_argument("--batch", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--columns", default=",".join(COLUMNS), help="comma-separated columns to read")
    parser.add_argument("--ttfb-ms", type=float, default=20.0)
    parser.add_argument("--in-flight", type=int, default=32, help="the obstore baseline's GETs in flight")
    parser.add_argument("--no-local", action="store_true")
    parser.add_argument("--no-remote", action="store_true")
    parser.add_argument("--no-rss", action="store_true")
    parser.add_argument("--folder", default=None)
    args = parser.parse_args()
    if args.quick:
        args.files, args.rows, args.rounds = 4, 200_000, 3
    columns = args.columns.split(",") if args.columns else None
    cpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in cpu.splitlines() if line.startswith("Model name")), "?")
    print(f"# benchmarks/parquet.py {' '.join(sys.argv[1:])}")
    print(f"# {model}, {os.cpu_count()} processors, Python {platform.python_version()}, pyarrow {pa.__version__}")
    summary: dict[str, Any] = {
        "benchmark": "parquet",
        "argv": sys.argv[1:],
        "processor": model,
        "files": args.files,
        "rows": args.files * args.rows,
        "group_rows": args.group_rows,
        "batch": args.batch,
        "columns": columns,
    }
    batch = args.batch
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="zephyl-parquet-") as tmp:
        folder = Path(tmp)
        paths = write_files(folder, args.files, args.rows, args.group_rows)
        size = sum(p.stat().st_size for p in paths)
        summary["bytes"] = size
        print(f"# {args.files} files x {args.rows:,} rows, row groups of {args.group_rows:,}, {size / 1e6:.0f} MB")
        local = {
            "pyarrow iter_batches, front to back": lambda: pyarrow_local(paths, columns, batch),
            GROUPS: lambda: pyarrow_groups(paths, columns, batch),
            LOADER: lambda: loader(paths, columns, batch),
        }
        if not args.no_local:
            for p in paths:  # in the page cache
                p.read_bytes()
            summary["local_hot"] = interleaved(local, args.rounds, None, size)
            table("local files, hot page cache", summary["local_hot"])
            left = [0.0]

            def cold() -> None:
                left[0] = max([left[0]] + [evict(p) for p in paths])

            summary["local_cold"] = interleaved(local, args.rounds, cold, size)
            summary["local_cold"]["resident_after_evict"] = left[0]
            table("local files, cold page cache", summary["local_cold"])
            print(f"\nmost of a file resident after an eviction: {left[0]:.2%} (mincore)")
        if not args.no_rss:
            rss = {
                "pyarrow iter_batches": peak_rss("pyarrow-local", columns, batch, [str(p) for p in paths]),
                "loader": peak_rss("loader", columns, batch, [str(p) for p in paths]),
            }
            summary["peak_rss_mib_local"] = rss
            print(
                f"\npeak RSS, local, hot: pyarrow {rss['pyarrow iter_batches']:.0f} MiB, loader {rss['loader']:.0f} MiB"
            )
        if not args.no_remote:
            context = multiprocessing.get_context("spawn")
            ports = context.Queue()
            server = context.Process(target=serve, args=(str(folder), args.ttfb_ms / 1000, ports), daemon=True)
            server.start()
            try:
                url = f"http://127.0.0.1:{ports.get(timeout=60)}"
                urls = [f"{url}/{p.name}" for p in paths]
                names, sizes = [p.name for p in paths], [p.stat().st_size for p in paths]
                fetcher = Fetcher(url, args.in_flight)
                try:
                    remote = {
                        f"obstore {args.in_flight} in flight + pq.read_table": lambda: pyarrow_remote(
                            fetcher, names, sizes, columns, batch
                        ),
                        LOADER: lambda: loader(urls, columns, batch),
                    }
                    key = f"remote_{args.ttfb_ms:g}ms"
                    summary[key] = interleaved(remote, args.rounds, None, size)
                    table(f"objects, {args.ttfb_ms:g} ms to first byte", summary[key])
                finally:
                    fetcher.close()
                if not args.no_rss:
                    objects = [f"{n}:{s}" for n, s in zip(names, sizes, strict=True)]
                    rss = {
                        "obstore + read_table": peak_rss(
                            "pyarrow-remote", columns, batch, [url, str(args.in_flight), *objects]
                        ),
                        "loader": peak_rss("loader", columns, batch, urls),
                    }
                    summary["peak_rss_mib_remote"] = rss
                    print(
                        f"\npeak RSS, objects: obstore + read_table {rss['obstore + read_table']:.0f} MiB, "
                        f"loader {rss['loader']:.0f} MiB"
                    )
            finally:
                server.terminate()
                server.join()
    # What benchmarks/guard.py compares: each case's median ratio of the loader to its
    # baseline, processor seconds per GB of both, and the load over the runs.
    cases = {
        "local hot": "local_hot",
        "local cold": "local_cold",
        f"objects {args.ttfb_ms:g} ms": f"remote_{args.ttfb_ms:g}ms",
    }
    summary["ratios"], summary["cpu_s_per_gb"], loads = {}, {}, []
    for case, key in cases.items():
        if key in summary:
            orders = summary[key]["orders"]
            base, mine = next(iter(orders.values())), orders[LOADER]
            summary["ratios"][case] = mine["ratio_median"]
            summary["cpu_s_per_gb"][case] = mine["cpu_s_per_gb"]
            summary["cpu_s_per_gb"][f"{case}, baseline"] = base["cpu_s_per_gb"]
            groups = orders.get(GROUPS)
            if groups is not None:  # the loader over the whole-row-group decode, round by round
                each = [a / b for a, b in zip(mine["ratios"], groups["ratios"], strict=True)]
                summary["ratios"][f"{case}, of pyarrow's row-group decode"] = round(statistics.median(each), 3)
            loads += summary[key]["load"]
    summary["load"] = [min(loads), max(loads)] if loads else []
    print()
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
