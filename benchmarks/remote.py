"""Reading objects over HTTP in shuffled orders, with a fixed time to first byte per request.

    scripts/dev.sh build && .venv/bin/python benchmarks/remote.py [--size-mib 512 | --size-mib 1024]
        [--ttfb-ms 20,100] [--record-sizes 4096,512] [--in-flight 32] [--random-sample 4000] [--rounds 3] [--own-loop] [--folder DIR]
        [--plot docs/remote.png]
    .venv/bin/python benchmarks/remote.py --replot --plot docs/remote.png

Writes 8 objects per record size (--size-mib in all, default 512 MiB) into a
temporary folder (--folder, default the system's temp folder; deleted at the
end) and serves them from a separate process: an object server on 127.0.0.1
that answers ranged GETs from many connections at once (a thread per
connection, sendfile for the body) and waits --ttfb-ms before every answer,
as object storage does. Reads go through zephyl's object layer (obstore, one
client, connection pooling), --in-flight requests at once. Orders:

- sequential: every object front to back in ranged reads of one block (1024
  records): the limit at this many requests in flight;
- sequential, each chunk gathered once in a random order: the same read, each
  chunk then handed out in a random order of its records in batches of 256
  (one numpy take each): the one copy a shuffle needs, so the limit a
  loader's orders are held to (the loader's targets are printed last: each
  round's rate over this order's rate in the same round);
- ZEPHYLShuffle(N, 1024): one ranged GET per block (per object piece), blocks
  of the coming windows in flight together, records handed out in the
  sampler's order, through `BlockLoader(RecordFile(urls, record_size=...),
  sampler, concurrency=--in-flight).batches(256)` (its default prefetch
  keeps --in-flight reads going for a remote source); with --own-loop, also through a loop of this file over the
  object layer (the blocks of the coming windows in flight, each window handed
  out in batches of 256), which shows what the loader itself costs;
- the same with window_blocks=16;
- one GET per record in a random order, timed on a sample of --random-sample
  records (its GETs per epoch are N).

Every record carries its index in its first 8 bytes, and every order checks
that it handed out the records it was asked for. GETs per epoch are counted by
the server; processor time per GB is that of this process (the reader) and
of the server's process. Each order runs --rounds times, interleaved with the others, and
keeps its best round (the machine may be shared). With --plot, draws the run's
records/s per order, latency and record size (needs matplotlib). With --replot,
runs nothing and draws --plot from the tables of the run recorded in
benchmarks/RESULTS.md (its section "Object storage: the run drawn in
docs/remote.png"). Reads environment: none.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import json
import multiprocessing
import os
import platform
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, RecordFile  # noqa: E402
from zephyl.storage.objstore import RemoteObject, open_remote  # noqa: E402

OBJECTS = 8
BLOCK = 1024
BATCH = 256


def serve(folder: str, ttfb: float, ports: multiprocessing.Queue) -> None:
    from objservers import ObjectServer

    server = ObjectServer(folder=folder, ttfb=ttfb)
    ports.put(server.port)
    threading.Event().wait()  # until the parent terminates this process


def write_objects(folder: Path, record_size: int, total: int) -> list[str]:
    """8 objects of records whose first 8 bytes hold their index."""
    per_object = total // OBJECTS // record_size
    names = []
    for j in range(OBJECTS):
        records = np.zeros((per_object, record_size), dtype=np.uint8)
        records[:, :8] = np.arange(j * per_object, (j + 1) * per_object, dtype="<u8").view(np.uint8).reshape(-1, 8)
        name = f"r{record_size}-part-{j:02d}.bin"
        records.tofile(folder / name)
        names.append(name)
    return names


class Dataset:
    """Records numbered across equal objects; a range of records is one read per object piece."""

    def __init__(self, url: str, names: list[str], record_size: int, baseline_bytes: int) -> None:
        import obstore.store

        self.objects, self.record_size = open_remote([f"{url}/{name}" for name in names]), record_size
        self.per_object = self.objects[0].size // record_size
        self.n = self.per_object * len(self.objects)
        # The baseline's own client: plain obstore, as a user without zephyl would make it.
        self.store, self.names = obstore.store.from_url(url, client_options={"allow_http": True}), names
        self.baseline_bytes = baseline_bytes
        full = max(1, baseline_bytes // record_size)
        self.orders = {full: np.random.default_rng(5).permutation(full)}  # drawn before the clock

    def pieces(self, start: int, stop: int) -> list[tuple[RemoteObject, int, int, int]]:
        """(object, byte offset, first record, records) for records [start, stop)."""
        out = []
        while start < stop:
            j, first = divmod(start, self.per_object)
            count = min(stop - start, self.per_object - first)
            out.append((self.objects[j], first * self.record_size, start, count))
            start += count
        return out


def cpu_seconds(pid: int) -> float:
    """Processor time (user + system) that process `pid` has used."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def gets(url: str) -> int:
    with urllib.request.urlopen(f"{url}/_stats") as answer:
        return int(json.loads(answer.read()).get("GET", 0))


def plain(data: Dataset, pool: concurrent.futures.Executor, in_flight: int, gather: bool) -> int:
    """The independent baseline: plain obstore (`obstore.get_range`, a client of its own, none of
    zephyl's read path), every object front to back in ranges of --baseline-mib, `in_flight` at
    once on a thread pool. With `gather`, each chunk, once in, is handed out in a random order of
    its records in batches of 256 (one numpy take each): the one copy a shuffle needs, so the
    limit a loader's orders are held to. Returns the records handed out."""
    import obstore

    rs, size = data.record_size, data.objects[0].size
    step = max(rs, data.baseline_bytes // rs * rs)
    pending: collections.deque = collections.deque()
    handed = 0

    def consume() -> None:
        nonlocal handed
        chunk = np.frombuffer(pending.popleft().result(), np.uint8).reshape(-1, rs)
        if not gather:
            handed += len(chunk)
            return
        rows = data.orders.get(len(chunk))
        if rows is None:
            rows = np.random.default_rng(len(chunk)).permutation(len(chunk))
        for at in range(0, len(chunk), BATCH):
            handed += len(chunk.take(rows[at : at + BATCH], axis=0))

    for name in data.names:
        for start in range(0, size, step):
            if len(pending) >= in_flight:
                consume()
            pending.append(pool.submit(obstore.get_range, data.store, name, start=start, end=min(start + step, size)))
    while pending:
        consume()
    return handed


def shuffled(data: Dataset, pool: concurrent.futures.Executor, in_flight: int, window_blocks: int) -> int:
    """The sampler's windows: each block one read per object piece, the blocks of the coming windows
    in flight together (at most `in_flight` reads; blocks held: those in flight and two windows),
    then the window's records handed out in the sampler's order in batches of 256, and checked."""
    sampler = ZEPHYLShuffle(data.n, BLOCK, seed=7, window_blocks=window_blocks)
    rs = data.record_size
    reads = threading.BoundedSemaphore(in_flight)
    # Blocks held: the reads in flight and the window being handed out, so the
    # consumer's work on one window never takes reads out of flight.
    memory = threading.Semaphore(in_flight + 2 * window_blocks)
    ready: collections.deque = collections.deque()
    produced = threading.Condition()
    done = [False]

    def read(obj: RemoteObject, offset: int, out: np.ndarray) -> None:
        try:
            obj.read_into(offset, out)
        finally:
            reads.release()

    # Window arrays are reused, as a loader reuses them: fresh ones would cost a page fault per 4 KiB.
    free: dict[int, list[np.ndarray]] = collections.defaultdict(list)
    free_lock = threading.Lock()

    def take_array(records: int) -> np.ndarray:
        with free_lock:
            if free[records]:
                return free[records].pop()
        return np.empty((records, rs), np.uint8)

    def produce() -> None:
        for window in sampler.windows():
            blocks = np.asarray(window.blocks)
            starts, stops = sampler.block_bounds(blocks)
            for _ in range(len(blocks)):
                memory.acquire()
            sizes = (stops - starts).astype(np.int64)
            array = take_array(int(sizes.sum()))
            offsets = np.concatenate(([0], np.cumsum(sizes)))
            futures = []
            for b in range(len(blocks)):
                for obj, offset, first, count in data.pieces(int(starts[b]), int(stops[b])):
                    at = int(offsets[b]) + first - int(starts[b])
                    reads.acquire()
                    futures.append(pool.submit(read, obj, offset, array[at : at + count].reshape(-1)))
            with produced:
                ready.append((window, starts, offsets, array, futures, len(blocks)))
                produced.notify()
        with produced:
            done[0] = True
            produced.notify()

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    handed = 0
    while True:
        with produced:
            while not ready and not done[0]:
                produced.wait()
            if not ready:
                break
            window, starts, offsets, array, futures, held = ready.popleft()
        for future in futures:
            future.result()
        indices = np.asarray(window.indices).astype(np.int64)
        order = np.argsort(starts)
        slot = order[np.searchsorted(starts[order], indices, side="right") - 1]
        rows = offsets[slot] + indices - starts[slot].astype(np.int64)
        for at in range(0, len(rows), BATCH):  # batches of 256, each one numpy take, as a loader hands them out
            batch = array.take(rows[at : at + BATCH], axis=0)
            if not np.array_equal(batch[:, :8].copy().view("<u8").ravel(), indices[at : at + BATCH]):
                raise AssertionError("a window handed out other records than its indices")
        handed += len(indices)
        with free_lock:
            free[len(array)].append(array)
        for _ in range(held):
            memory.release()
    producer.join()
    return handed


def loader(data: Dataset, source: RecordFile, concurrency: int | None, window_blocks: int) -> int:
    """BlockLoader(RecordFile(urls), ZEPHYLShuffle(N, 1024), concurrency=concurrency).batches(256)
    (the loader's default concurrency when None), its records checked against the sampler's
    order once the clock has stopped."""
    sampler = ZEPHYLShuffle(data.n, BLOCK, seed=7, window_blocks=window_blocks)
    seen = np.empty(data.n, dtype="<u8")
    at = 0
    # The default prefetch keeps `concurrency` reads in flight for a remote source.
    with BlockLoader(source, sampler, concurrency=concurrency).batches(BATCH) as batches:
        for batch in batches:
            seen[at : at + len(batch)] = batch[:, :8].copy().view("<u8").ravel()
            at += len(batch)
    LOADER_CHECKS.append((sampler, seen[:at]))
    return at


LOADER_CHECKS: list[tuple[ZEPHYLShuffle, np.ndarray]] = []


def check_loader_orders() -> None:
    for sampler, seen in LOADER_CHECKS:
        if not np.array_equal(seen, np.concatenate([np.asarray(w.indices) for w in sampler.windows()])):
            raise AssertionError("the loader handed out other records than the sampler's order")
    LOADER_CHECKS.clear()


def per_record(data: Dataset, pool: concurrent.futures.Executor, in_flight: int, sample: int) -> int:
    """One GET per record, in a random order, `in_flight` at once; returns records read."""
    rng = np.random.default_rng(3)
    chosen = rng.choice(data.n, size=min(sample, data.n), replace=False)
    limit = threading.BoundedSemaphore(in_flight)

    def read(index: int) -> None:
        try:
            ((obj, offset, _, _),) = data.pieces(index, index + 1)
            record = obj.read(offset, data.record_size)
            if int.from_bytes(record[:8], "little") != index:
                raise AssertionError(f"record {index} read wrong")
        finally:
            limit.release()

    futures = []
    for index in chosen:
        limit.acquire()
        futures.append(pool.submit(read, int(index)))
    for future in futures:
        future.result()
    return len(chosen)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=512, help="data per record size (512; 1024 for 1 GiB)")
    parser.add_argument("--ttfb-ms", default="20,100", help="times to first byte to run, in ms")
    parser.add_argument("--record-sizes", default="4096,512")
    parser.add_argument("--in-flight", type=int, default=32)
    parser.add_argument("--baseline-mib", type=int, default=4, help="the baseline's ranged GETs, in MiB")
    parser.add_argument("--random-sample", type=int, default=4000, help="records of the per-record order (0: none)")
    parser.add_argument(
        "--loader-concurrency", type=int, default=None, help="the loader's concurrency (default: the loader's own)"
    )
    parser.add_argument(
        "--quick", action="store_true", help="128 MiB per record size, no per-record order (for benchmarks/guard.py)"
    )
    parser.add_argument(
        "--own-loop", action="store_true", help="also read the block orders with this file's loop over the object layer"
    )
    parser.add_argument("--rounds", type=int, default=3, help="each order is run this many times; best kept")
    parser.add_argument("--folder", default=None)
    parser.add_argument("--plot", default=None, help="draw the run's records/s here, a PNG (needs matplotlib)")
    parser.add_argument(
        "--replot", action="store_true", help=f"run nothing: draw --plot from the run recorded in {RECORDED.name}"
    )
    args = parser.parse_args()
    if args.quick:
        args.size_mib, args.random_sample = 128, 0
    if args.replot:
        if not args.plot:
            parser.error("--replot draws the picture that --plot names: give --plot too")
        plot(recorded(args), args.plot, args)
        return
    record_sizes = [int(x) for x in args.record_sizes.split(",")]
    cpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in cpu.splitlines() if line.startswith("Model name")), "?")
    print(f"# benchmarks/remote.py {' '.join(sys.argv[1:])}")
    print(f"# {model}, {os.cpu_count()} processors, Python {platform.python_version()}")
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="zephyl-remote-") as tmp:
        folder = Path(tmp)
        names = {rs: write_objects(folder, rs, args.size_mib << 20) for rs in record_sizes}
        for ttfb_ms in (float(x) for x in args.ttfb_ms.split(",")):
            ports: multiprocessing.Queue = multiprocessing.get_context("spawn").Queue()
            server = multiprocessing.get_context("spawn").Process(
                target=serve, args=(str(folder), ttfb_ms / 1000, ports), daemon=True
            )
            server.start()
            try:
                url = f"http://127.0.0.1:{ports.get(timeout=60)}"
                run(url, server.pid, names, ttfb_ms, args)
            finally:
                server.terminate()
                server.join()
    targets()
    if args.plot:
        plot(RESULTS, args.plot, args)


def run(url: str, server_pid: int, names: dict[int, list[str]], ttfb_ms: float, args: argparse.Namespace) -> None:
    print(f"\n## time to first byte {ttfb_ms:g} ms, {args.in_flight} requests in flight, {args.size_mib} MiB\n")
    print("| records | order | records/s | MB/s | GETs per epoch | × sequential | CPU s/GB: reader, server |")
    print("|---|---|---:|---:|---:|---:|---:|")
    with concurrent.futures.ThreadPoolExecutor(args.in_flight) as pool:
        for rs, object_names in names.items():
            urls = [f"{url}/{name}" for name in object_names]
            data = Dataset(url, object_names, rs, args.baseline_mib << 20)
            # Opened once, as the other orders' objects are: a training run opens
            # its source once and reads it every epoch (opening is a HEAD per object).
            source = RecordFile(urls, record_size=rs)
            windows = (("block_size=1024", 1), ("block_size=1024, window_blocks=16", 16))
            blocks = [
                (f"BlockLoader, {label}", lambda w=w: loader(data, source, args.loader_concurrency, w), 1.0)
                for label, w in windows
            ]
            if args.own_loop:
                blocks += [
                    (f"own loop, {label}", lambda w=w: shuffled(data, pool, args.in_flight, w), 1.0)
                    for label, w in windows
                ]
            orders = [
                ("sequential", lambda: plain(data, pool, args.in_flight, gather=False), 1.0),
                (GATHERED, lambda: plain(data, pool, args.in_flight, gather=True), 1.0),
                *blocks,
            ]
            if args.random_sample:
                orders.append(
                    (
                        "one GET per record, random",
                        lambda: per_record(data, pool, args.in_flight, args.random_sample),
                        data.n / min(args.random_sample, data.n),
                    )
                )
            # Rounds interleave the orders, so that a change of the machine's load
            # (it is shared) falls on all of them; each order keeps its best round.
            best = [0.0] * len(orders)
            each: list[list[float]] = [[] for _ in orders]  # every round's records/s
            each_cpu: list[list[float]] = [[] for _ in orders]  # every round's reader CPU s/GB
            per_epoch = [0] * len(orders)
            cpu = [(0.0, 0.0)] * len(orders)
            for _ in range(args.rounds):
                for i, (_, order, scale) in enumerate(orders):
                    before = gets(url)
                    reader, server = time.process_time(), cpu_seconds(server_pid)
                    start = time.perf_counter()
                    records = order()
                    seconds = time.perf_counter() - start
                    gigabytes = records * rs / 1e9
                    used = (time.process_time() - reader, cpu_seconds(server_pid) - server)
                    per_epoch[i] = round((gets(url) - before) * scale)
                    each[i].append(records / seconds)
                    each_cpu[i].append(used[0] / gigabytes)
                    if records / seconds > best[i]:
                        best[i] = records / seconds
                        cpu[i] = (used[0] / gigabytes, used[1] / gigabytes)
            check_loader_orders()
            TARGET_ROUNDS.append((ttfb_ms, rs, [label for label, _, _ in orders], each, each_cpu, os.getloadavg()[0]))
            base = best[0]
            for (label, _, _), rate, requests, (reader_cpu, server_cpu) in zip(orders, best, per_epoch, cpu):
                RESULTS.append((ttfb_ms, rs, data.n, label, rate, requests, rate / base))
                print(
                    f"| {rs} B × {data.n:,} | {label} | {rate:,.0f} | {rate * rs / 1e6:,.0f} | "
                    f"{requests:,} | {rate / base:.3g} | {reader_cpu:.2f}, {server_cpu:.2f} |",
                    flush=True,
                )


GATHERED = "sequential, each chunk gathered once in a random order"
# The loader's targets, as a share of the gathered front-to-back read with the same requests in flight.
TARGETS = {"BlockLoader, block_size=1024": 0.9, "BlockLoader, block_size=1024, window_blocks=16": 0.8}
# (ttfb in ms, record size, the orders' labels, every round's records/s and reader CPU s/GB of
# each order, the load average at the end)
TARGET_ROUNDS: list[tuple[float, int, list[str], list[list[float]], list[list[float]], float]] = []


def targets() -> None:
    """Each round's loader rate over that round's gathered front-to-back read (run just before it),
    so that a change of the machine's load between rounds does not enter the ratio."""
    print("\n## Against the gathered front-to-back read of plain obstore: median (min-max) of the per-round ratios\n")
    print("| time to first byte | records | order | target | × gathered | met | reader CPU s/GB | load |")
    print("|---|---|---|---:|---:|---|---:|---:|")
    summary: dict[str, Any] = {"benchmark": "remote", "ratios": {}, "cpu_s_per_gb": {}, "load": []}
    for ttfb_ms, rs, labels, each, each_cpu, load in TARGET_ROUNDS:
        base = each[labels.index(GATHERED)]
        summary["load"].append(round(load, 2))
        summary["cpu_s_per_gb"][f"{ttfb_ms:g} ms, {rs} B, baseline"] = float(
            np.median(each_cpu[labels.index(GATHERED)])
        )
        for name, target in TARGETS.items():
            ratios = [rate / b for rate, b in zip(each[labels.index(name)], base, strict=True)]
            median, cpu = float(np.median(ratios)), float(np.median(each_cpu[labels.index(name)]))
            case = f"{ttfb_ms:g} ms, {rs} B, {name.removeprefix('BlockLoader, ')}"
            summary["ratios"][case], summary["cpu_s_per_gb"][case] = median, cpu
            print(f"| {ttfb_ms:g} ms | {rs} B | {name} | {target} | {median:.2f} ({min(ratios):.2f}-{max(ratios):.2f}) "
                  f"| {'met' if median >= target else 'not met'} | {cpu:.2f} | {load:.1f} |")  # fmt: skip
    # The last line: one JSON object for benchmarks/guard.py.
    print(json.dumps(summary))


# Every printed row as (ttfb in ms, record size, records, order, records/s, GETs per epoch, x sequential).
RESULTS: list[tuple[float, int, int, str, float, int, float]] = []

RECORDED = Path(__file__).with_name("RESULTS.md")
RECORDED_SECTION = "## Object storage: the run drawn in docs/remote.png"


def recorded(args: argparse.Namespace) -> list[tuple[float, int, int, str, float, int, float]]:
    """The rows of the run that docs/remote.png shows, read back from its tables in RESULTS.md (as this
    file prints them); sets args.rounds, args.in_flight and args.size_mib to the run's, for the titles."""
    text = RECORDED.read_text(encoding="utf-8")
    if RECORDED_SECTION not in text:
        raise SystemExit(f"{RECORDED} has no section {RECORDED_SECTION!r}")
    section = text.split(RECORDED_SECTION, 1)[1].split("\n## ", 1)[0]
    heading = re.compile(r"^#+ [Tt]ime to first byte ([\d.]+) ms, (\d+) requests in flight, (\d+) MiB$")
    row = re.compile(r"^\| (\d+) B × ([\d,]+) \| ([^|]+?) \| ([\d,]+) \| [\d,]+ \| ([\d,]+) \| ([\d.e-]+) \|")
    rows, ttfb = [], None
    for line in section.splitlines():
        if match := heading.match(line):
            ttfb, args.in_flight, args.size_mib = float(match[1]), int(match[2]), int(match[3])
        elif (match := row.match(line)) and ttfb is not None:
            rs, n, order, rate, gets, _ = match.groups()
            rows.append((ttfb, int(rs), int(n.replace(",", "")), order, float(rate.replace(",", "")),
                         int(gets.replace(",", "")), 0.0))  # fmt: skip
    if rounds := re.search(r"Best of (\d+) rounds", section):
        args.rounds = int(rounds[1])
    if not rows:
        raise SystemExit(f"no tables of this benchmark's rows under {RECORDED_SECTION!r} in {RECORDED}")
    # x sequential from the records/s, as the run computed it (the table's column is rounded).
    base = {(r[0], r[1]): r[4] for r in rows if r[3] == "sequential"}
    return [(*r[:6], r[4] / base[r[0], r[1]]) for r in rows]


def plot(results: list[tuple[float, int, int, str, float, int, float]], path: str, args: argparse.Namespace) -> None:
    """One panel per record size, stacked, one row per order, the records/s of each time to first byte on a
    log axis (one GET per record is 2 to 3 decades below the rest), each point labelled x sequential.

    The picture is drawn at about the width a documentation page shows it (8 inches at 110 dpi, 880
    pixels), with type of 10 to 12 points, so that the labels stay legible in the page."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    sizes = list(dict.fromkeys(r[1] for r in results))
    ttfbs = list(dict.fromkeys(r[0] for r in results))
    orders = list(dict.fromkeys(r[3] for r in results))
    style = {t: (f"C{i}", "os^Dv"[i % 5]) for i, t in enumerate(ttfbs)}
    # The latencies of one order side by side on its row, so their labels never overlap.
    shift = {t: (i - (len(ttfbs) - 1) / 2) * 0.3 for i, t in enumerate(ttfbs)}
    rates = [r[4] for r in results]
    fig, axes = plt.subplots(
        len(sizes), 1, figsize=(8, (0.62 * len(orders) + 0.9) * len(sizes) + 1.0), sharex=True, constrained_layout=True
    )
    axes = np.atleast_1d(axes)
    labels = [o.replace(", window", ",\nwindow") for o in orders]
    for ax, rs in zip(axes, sizes, strict=True):
        for ttfb, size, _, label, rate, _, ratio in results:
            if size != rs:
                continue
            colour, marker = style[ttfb]
            y = orders.index(label) + shift[ttfb]
            ax.scatter(rate, y, color=colour, marker=marker, s=45, zorder=3)
            ax.annotate(f"{ratio:.2g}x" if ratio < 0.1 else f"{ratio:.2f}x", (rate, y), xytext=(7, 0),
                        textcoords="offset points", va="center", fontsize=10, color=colour)  # fmt: skip
            if label == "sequential":
                ax.axvline(rate, color=colour, linestyle=":", linewidth=1.2)
        ax.set_xscale("log")
        ax.set_xlim(min(rates) / 2, max(rates) * 5)  # room for the labels right of the fastest points
        name = f"{rs // 1024} KiB" if rs % 1024 == 0 else f"{rs} B"
        n = next(r[2] for r in results if r[1] == rs)
        ax.set_title(f"{name} records ({n:,} in {OBJECTS} objects)", fontsize=12)
        ax.set_yticks(range(len(orders)), labels, fontsize=10)
        ax.set_ylim(len(orders) - 0.5, -0.5)  # the first order on top
        ax.tick_params(axis="x", labelsize=10)
        ax.grid(alpha=0.3, axis="x", which="major")
        ax.grid(alpha=0.12, axis="x", which="minor")
    axes[-1].set_xlabel(f"records/s, best of {args.rounds} round{'s' * (args.rounds > 1)} (log scale)", fontsize=11)
    key = [
        Line2D([], [], marker=style[t][1], linestyle="", color=style[t][0], label=f"{t:g} ms to first byte")
        for t in ttfbs
    ]
    key.append(Line2D([], [], color="gray", linestyle=":", linewidth=1.2, label="sequential (same colour)"))
    axes[-1].legend(handles=key, fontsize=10, loc="center left")  # where no point of its panel lies
    fig.suptitle(
        f"Objects on 127.0.0.1, {args.in_flight} requests in flight, {args.size_mib} MiB per record size;\n"
        "labels: × the sequential read at the same latency",
        fontsize=12,
    )
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


if __name__ == "__main__":
    main()
