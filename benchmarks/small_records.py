"""Small records from a cold page cache: the default loader against a two-thread read and gather.

    scripts/dev.sh build && .venv/bin/python benchmarks/small_records.py [--size-mib 512] [--rounds 3]
    .venv/bin/python benchmarks/small_records.py --quick      # 128 MiB, 3 rounds: for the regression guard

Writes one raw file of --size-mib MiB in --folder (default: the system's temp
folder), read as records of 512 B and of 4 KiB, and deletes it at the end.

The loader is the default one a user writes:
BlockLoader(RecordFile(path, record), ZEPHYLShuffle(n, 1024[, window_blocks=16])).batches(256),
a new loader for every read (its first epoch, arrays included). Its source
chooses how to read at open (`direct=None`): the file is cold, so past the
page cache. The same loader with RecordFile(..., direct=True) (past the page
cache whatever it holds) and with direct=False (through it, the default
before the choice) is measured beside it, without a target: the first is what
the default should match, the second what it saves.

The baseline is what a user writes without the package, in some forty lines
(`baseline` below): one thread preadv's the file front to back in 8 MiB
reads into three buffers passed round two queues; the consumer takes each
chunk as it comes and gathers its records into batches of 256 in a random
order (one numpy take each: the one copy a shuffle needs). It runs through
the page cache and with O_DIRECT, and the faster of the two in the round is
the baseline.

Every read starts from a cold page cache: the file's pages are dropped with
posix_fadvise(POSIX_FADV_DONTNEED) and mincore(2) checks that none stayed
(the largest share resident before a read is printed: it must be 0). Rounds
are interleaved (every round reads each configuration once, baselines first,
so both sides of a ratio meet the same load on a shared machine); each
round's ratio is the loader's records/s over that round's baseline, and the
median (min-max) over the rounds is reported, with the load average of each
round and the processor seconds (user + system, all threads of the process)
per GB read, and those of the consuming thread alone.

Per-batch cost from memory: with the file in the page cache, records of
512 B, B=1024, the processor microseconds per batch of 256 of the loader and
of the baseline (buffered), all threads, each the median of --rounds reads;
the loader's overhead per batch is the difference. And the loader's own work
per batch on the consumer's thread: a `next()` less a take of the same rows
(`consumer_steps`), and a batch that begins a new read, per batch of the read.

The last line printed is one JSON object (for benchmarks' regression guard):
{"benchmark": "small_records", "ratios": {...}, "cpu_s_per_gb": {...},
 "per_batch_us": {...}, "load": [...], ...}.
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import signal
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from small_blocks import processor  # noqa: E402
from storage import evict, resident_pages, write_file  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, RecordFile  # noqa: E402

CHUNK = 8 << 20
BATCH = 256
RECORD_SIZES = (512, 4096)
# name: (block size, window_blocks, direct); the default loader's rows (direct=None: chosen per
# file at open) have targets; direct=True is what the default should reach on a cold file,
# direct=False (through the page cache) what it would cost to read through the cache.
LOADERS: dict[str, tuple[int, int, bool | None]] = {
    "B=1024": (1024, 1, None),
    "windows 16": (1024, 16, None),
    "B=1024, direct=True": (1024, 1, True),
    "windows 16, direct=True": (1024, 16, True),
    "B=1024, direct=False": (1024, 1, False),
    "windows 16, direct=False": (1024, 16, False),
}
TARGETS = {"B=1024": 0.9, "windows 16": 0.85}
SEED = 42


def baseline(path: Path, record: int, direct: bool) -> int:
    """A user's own shuffled read: a thread reads 8 MiB chunks front to back, the
    consumer gathers each chunk's records into batches of 256 in a random order."""
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECT if direct else 0))
    free: queue.Queue[np.ndarray] = queue.Queue()
    full: queue.Queue[tuple[np.ndarray, int] | BaseException] = queue.Queue()
    for _ in range(3):
        raw = np.empty(CHUNK + 4096, dtype=np.uint8)
        free.put(raw[-raw.ctypes.data % 4096 :][:CHUNK])  # O_DIRECT wants aligned memory

    def read() -> None:
        offset = 0
        try:
            while True:
                buf = free.get()
                got = 0
                while got < CHUNK and (n := os.preadv(fd, [memoryview(buf)[got:]], offset + got)):
                    got += n
                full.put((buf, got))
                if got == 0:
                    return
                offset += got
        except BaseException as error:
            full.put(error)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    rng = np.random.default_rng(SEED)
    count = 0
    try:
        while True:
            item = full.get()
            if isinstance(item, BaseException):
                raise item
            buf, got = item
            if got == 0:
                break
            rows = buf[:got].reshape(-1, record)
            order = rng.permutation(len(rows))
            for a in range(0, len(order), BATCH):
                count += len(rows.take(order[a : a + BATCH], axis=0))
            free.put(buf)
    finally:
        thread.join()
        os.close(fd)
    return count


def loader(
    path: Path, record: int, block: int, windows: int, direct: bool | None = None, chose: list[bool] | None = None
) -> int:
    """One epoch of the default loader (`direct` given unless None), batches of 256; what a
    default source chose (whether it reads past the page cache) is appended to `chose`."""
    source = RecordFile(path, record) if direct is None else RecordFile(path, record, direct=direct)
    if direct is None and chose is not None:
        chose.append(source.direct)
    try:
        sampler = ZEPHYLShuffle(len(source), block, SEED, window_blocks=windows)
        count = 0
        for batch in BlockLoader(source, sampler).batches(BATCH):
            count += len(batch)
    finally:
        source.close()
    assert count == len(source), count
    return count


def timed(job, path: Path, cold: bool) -> tuple[float, float, float, float]:
    """(records/s, processor seconds, share of the file resident before, processor
    seconds of the calling thread: the consumer's)."""
    left = evict(path) if cold else 0.0
    wall, cpu, mine = time.perf_counter(), time.process_time(), time.thread_time()
    count = job()
    wall, cpu, mine = time.perf_counter() - wall, time.process_time() - cpu, time.thread_time() - mine
    return count / wall, cpu, left, mine


def one_round(path: Path, record: int, chose: list[bool]) -> dict[str, tuple[float, float, float, float]]:
    jobs = {
        "baseline": lambda: baseline(path, record, False),
        "baseline O_DIRECT": lambda: baseline(path, record, True),
        **{name: (lambda b=b, k=k, d=d: loader(path, record, b, k, d, chose)) for name, (b, k, d) in LOADERS.items()},
    }
    return {name: timed(job, path, cold=True) for name, job in jobs.items()}


def per_batch(path: Path, rounds: int) -> dict[str, float]:
    """Processor µs per batch of 256 records of 512 B, the file in the page cache."""
    record = 512
    batches = path.stat().st_size // record / BATCH
    for _ in range(3):  # brings the file into the page cache (other jobs' memory may push a few pages out)
        baseline(path, record, False)
        resident, pages = resident_pages(path)
        if resident == pages:
            break
    assert resident == pages, f"{pages - resident} pages of the file are not in the page cache"
    cpu: dict[str, list[float]] = {"loader": [], "baseline": []}
    for _ in range(rounds):
        cpu["baseline"].append(timed(lambda: baseline(path, record, False), path, cold=False)[1])
        cpu["loader"].append(timed(lambda: loader(path, record, 1024, 1), path, cold=False)[1])
    out = {name: statistics.median(seconds) / batches * 1e6 for name, seconds in cpu.items()}
    out["overhead"] = out["loader"] - out["baseline"]
    out.update(consumer_steps(path, rounds))
    return out


def consumer_steps(path: Path, rounds: int) -> dict[str, float]:
    """What the loader's `next()` costs beyond its gather, on the consumer's thread (µs,
    medians over every batch of `rounds` epochs, file in the page cache, 512 B, B=1024).

    Before each batch that lies in the window at hand, the same rows are taken from
    the window once to warm the caches and once timed; `next()` is timed right after,
    so the difference is the loader's own work per batch. A batch that begins a new
    read is timed whole (it waits for that read and hands the previous one back) and
    reported per batch of the read (32 batches of 256 in a read of 4 MiB). Reads the
    iteration's current window and position (`_window`, `_at`): nothing if it has none."""
    source = RecordFile(path, 512)
    clock = time.perf_counter_ns
    steps: list[int] = []
    firsts: list[int] = []
    try:
        loader_ = BlockLoader(source, ZEPHYLShuffle(len(source), 1024, SEED))
        for _ in range(rounds):
            it = loader_.batches(BATCH)
            next(it)
            while True:
                window, at = getattr(it, "_window", None), getattr(it, "_at", None)
                if window is not None and at is not None and at + BATCH <= len(window.rows):
                    rows = window.rows[at : at + BATCH]
                    window.data.take(rows, axis=0, mode="clip")
                    begin = clock()
                    window.data.take(rows, axis=0, mode="clip")
                    take = clock() - begin
                    begin = clock()
                    next(it)
                    steps.append(clock() - begin - take)
                    continue
                begin = clock()
                try:
                    next(it)
                except StopIteration:
                    break
                firsts.append(clock() - begin)
    finally:
        source.close()
    if not steps:
        return {}
    return {
        "next_beyond_take": statistics.median(steps) / 1e3,
        "new_read_per_batch": statistics.median(firsts) / 1e3 / ((4 << 20) // 512 // BATCH) if firsts else 0.0,
    }


def planning() -> dict[str, float]:
    """µs to plan one read (the loader's layout of a read's rows) and for the sampler to give
    its windows, best of 7 repeats: windows of one block of 1024 (eight to a read of 4 MiB
    of 512 B records) and of 16 blocks of 1024. Uses the loader's plan module, where it is."""
    import importlib
    import timeit

    for name, kind in (
        ("zephyl.storage.engine.plan", "Fetch"),
        ("zephyl.storage.engine.plan", "Unit"),
        ("zephyl.storage.plan", "Unit"),
    ):
        try:
            unit = getattr(importlib.import_module(name), kind)
            break
        except (ImportError, AttributeError):
            continue
    else:
        return {}
    out: dict[str, float] = {}
    for k, per_read in ((1, 8), (16, 1)):
        sampler = ZEPHYLShuffle(1 << 18, 1024, SEED, window_blocks=k)
        windows = list(sampler.windows(0, len(sampler)))
        read = windows[per_read : 2 * per_read]
        best = min(timeit.repeat(lambda: unit(read, sampler.block_bounds), number=50, repeat=7)) / 50
        out[f"plan a read of {per_read} window(s) of {k} block(s)"] = best * 1e6
        best = min(timeit.repeat(lambda: list(sampler.windows(0, len(sampler))), number=3, repeat=7)) / 3
        out[f"sampler, a window of {k} block(s)"] = best / len(windows) * 1e6
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()), help="where to write the file")
    parser.add_argument("--size-mib", type=int, default=512, help="file size in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the median ratio is reported")
    parser.add_argument("--quick", action="store_true", help="a 128 MiB file, 3 rounds")
    parser.add_argument("--planning", action="store_true", help="only time the planning of reads (no file)")
    args = parser.parse_args()
    if args.planning:
        for name, micros in planning().items():
            print(f"{name}: {micros:.1f} µs")
        return
    if args.quick:
        args.size_mib, args.rounds = 128, 3
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the file is deleted when stopped
    size = args.size_mib * (1 << 20) // CHUNK * CHUNK
    gb = size / 1e9
    path = args.folder / f"zephyl-small-records-{os.getpid()}.bin"
    print(f"{processor()}, {os.cpu_count()} CPUs; file of {size >> 20} MiB; batches of {BATCH}; {args.rounds} rounds")
    results: dict[int, list[dict[str, tuple[float, float, float, float]]]] = {record: [] for record in RECORD_SIZES}
    loads: list[float] = []
    chose: list[bool] = []  # whether each cold default source read past the page cache
    try:
        write_file(path, size)
        for r in range(args.rounds):
            loads.append(os.getloadavg()[0])
            for record in RECORD_SIZES:
                one = one_round(path, record, chose)
                results[record].append(one)
                cells = "  ".join(f"{name} {rate * record / 1e6:,.0f} MB/s" for name, (rate, *_) in one.items())
                print(f"round {r + 1}, load {loads[-1]:.2f}, {record:>4} B: {cells}", flush=True)
        batch_costs = per_batch(path, args.rounds)
    finally:
        path.unlink(missing_ok=True)
    loads.append(os.getloadavg()[0])
    left = max(one[name][2] for runs in results.values() for one in runs for name in one)
    print(f"\nmost of the file resident before a cold read: {left:.2%} (mincore); load average {loads}")
    print(f"the default (direct=None) read past the page cache in {sum(chose)} of its {len(chose)} cold reads\n")
    print("x baseline: each round's records/s over the faster of its two baseline reads; median (min-max)\n")
    print(
        "| records | configuration | target | x baseline | x buffered baseline | MB/s (median) "
        "| CPU s/GB (median) | consumer's thread CPU s/GB |"
    )
    print("|---|---|---|---|---|---|---|---|")
    ratios: dict[str, float] = {}
    cpu_per_gb: dict[str, float] = {}
    consumer_per_gb: dict[str, float] = {}
    for record, runs in results.items():
        for name in ("baseline", "baseline O_DIRECT", *LOADERS):
            rate = statistics.median(one[name][0] for one in runs) * record / 1e6
            cpu = statistics.median(one[name][1] for one in runs) / gb
            consumer = statistics.median(one[name][3] for one in runs) / gb
            cpu_per_gb[f"{record} B, {name}"] = round(cpu, 3)
            consumer_per_gb[f"{record} B, {name}"] = round(consumer, 3)
            shown, buffered, target = "", "", ""
            if name in LOADERS:
                each = [one[name][0] / max(one["baseline"][0], one["baseline O_DIRECT"][0]) for one in runs]
                same = [one[name][0] / one["baseline"][0] for one in runs]
                ratios[f"{record} B, {name}"] = round(statistics.median(each), 3)
                shown = f"{statistics.median(each):.2f} ({min(each):.2f}-{max(each):.2f})"
                buffered = f"{statistics.median(same):.2f} ({min(same):.2f}-{max(same):.2f})"
                target = f"{TARGETS.get(name, '')}"
            print(
                f"| {record} B | {name} | {target} | {shown} | {buffered} | {rate:,.0f} | {cpu:.2f} | {consumer:.2f} |"
            )
    print(
        f"\nper batch of {BATCH} records of 512 B, file in the page cache, processor µs (all threads, median of "
        f"{args.rounds}): loader {batch_costs['loader']:.1f}, baseline {batch_costs['baseline']:.1f}, "
        f"loader's overhead {batch_costs['overhead']:.1f}"
    )
    if "next_beyond_take" in batch_costs:
        print(
            f"the loader's next() beyond its gather, consumer's thread: {batch_costs['next_beyond_take']:.2f} µs "
            f"(median); a batch that begins a new read, per batch of that read: "
            f"{batch_costs['new_read_per_batch']:.2f} µs (median, waits included)"
        )
    summary = {
        "benchmark": "small_records",
        "size_mib": size >> 20,
        "rounds": args.rounds,
        "ratios": ratios,
        "targets": {f"{r} B, {name}": t for r in RECORD_SIZES for name, t in TARGETS.items()},
        "cpu_s_per_gb": cpu_per_gb,
        "consumer_cpu_s_per_gb": consumer_per_gb,
        "per_batch_us": {name: round(value, 2) for name, value in batch_costs.items()},
        "load": loads,
        "resident_before": left,
        "default_past_cache": [sum(chose), len(chose)],
    }
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
