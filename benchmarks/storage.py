"""Reading a file in shuffled orders from a cold page cache: throughput against randomness.

    scripts/dev.sh build && .venv/bin/python benchmarks/storage.py [--folder DIR] [--size-gib 2] [--plot docs/storage.png]
    .venv/bin/python benchmarks/storage.py --cpu --size-gib 0.5 --rounds 5     # processor time, cached file

Writes one raw file of --size-gib GiB in --folder (default: the system's temp
folder), read as records of 512 B and of 4 KiB, and deletes it at the end.
Before every timed read the file's pages are evicted with
posix_fadvise(POSIX_FADV_DONTNEED), and mincore(2) confirms that none stayed
resident. Each order is read once, back to back in one run, so the ratios
compare reads under the same load (the machine is shared):

- sequential: the file in 8 MiB positioned reads, one thread: the disk's limit;
- BlockLoader(RecordFile, ZEPHYLShuffle(N, B)).batches(256), B = 64 and 1024;
- the same with window_blocks = 16 and 64 (B = 1024);
- random: one pread per record in a full random order, capped at --random-seconds;
- shuffle buffer: the sequential read through a buffer of S = 16384 records
  (the memory of a window of 16 blocks of 1024), each incoming chunk's records
  swapped with random slots of the buffer, as streaming loaders do;
- and, to show where the time goes: B = 1024 with the file in the page cache,
  and the consumer's gathers alone (batches of 256 taken from 4 MiB in memory).

The loader rows run once through the page cache and once with direct=True
(O_DIRECT); so does the sequential read. Every figure of the first table is
the best of the rounds: on a shared machine the single-threaded sequential
read through the page cache varies up to twofold within a run, with the other
jobs' CPU load. The second table holds the loader's targets: each round's
rate over that round's limit, the faster of its two sequential reads.

With --cpu, it measures instead what the loader costs the processor: with the
file in the page cache (no disk), records/s and processor seconds per GB read
(all threads, time.process_time) of the sequential read, the gathers alone and
the loader, best of the rounds; on a machine whose processors are shared, the
processor time per GB bounds what a cold read can reach.

With --plot, each order's read throughput in MB/s (records/s times the record
size, both sizes on one axis) is drawn against the test accuracy of one epoch of SGD on label-sorted data in that order
(benchmarks/windows.py's task: 200,000 items, so a block of 1024 holds one or
two classes).
"""

from __future__ import annotations

import argparse
import ctypes
import mmap
import os
import platform
import signal
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, RecordFile

CHUNK = 8 << 20
BATCH = 256
SHUFFLE_BUFFER = 16384
RECORD_SIZES = (512, 4096)
LOADER = {
    "B=64": (64, 1),
    "B=1024": (1024, 1),
    "B=1024, windows of 16": (1024, 16),
    "B=1024, windows of 64": (1024, 64),
}
SHUFFLE = f"shuffle buffer S={SHUFFLE_BUFFER}"
HOT = "B=1024, file in the page cache"
GATHER = "batches(256) gathers alone, in memory"
ORDERS = [
    "sequential",
    "sequential, O_DIRECT",
    *LOADER,
    *(f"{name}, O_DIRECT" for name in LOADER),
    "random",
    SHUFFLE,
    HOT,
    GATHER,
]


_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_ubyte)]


def resident_pages(path: Path) -> tuple[int, int]:
    """(pages of the file in the page cache, pages of the file), by mincore(2) over a
    mapping of the file made only to ask: nothing is read through it."""
    size = path.stat().st_size
    pages = -(-size // mmap.PAGESIZE)
    vec = (ctypes.c_ubyte * pages)()
    fd = os.open(path, os.O_RDONLY)
    try:
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed")
        try:
            if _libc.mincore(address, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore failed")
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)
    return int(np.count_nonzero(np.frombuffer(vec, dtype=np.uint8) & 1)), pages


def evict(path: Path) -> float:
    """Drop the file's pages from the page cache; return the share still resident (should be 0)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    resident, pages = resident_pages(path)
    return resident / pages


def write_file(path: Path, size: int) -> None:
    block = np.arange(CHUNK // 8, dtype=np.uint64).view(np.uint8)
    with open(path, "wb") as f:
        for _ in range(size // CHUNK):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())


def sequential(path: Path, record: int, direct: bool) -> int:
    raw = np.empty(CHUNK + 4096, dtype=np.uint8)
    buf = raw[-raw.ctypes.data % 4096 :][:CHUNK]  # O_DIRECT wants an aligned buffer
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECT if direct else 0))
    total = 0
    try:
        while got := os.preadv(fd, [view], total):
            total += got
    finally:
        os.close(fd)
    return total // record


def loader(path: Path, record: int, block: int, k: int, direct: bool) -> int:
    source = RecordFile(path, record, direct=direct)
    sampler = ZEPHYLShuffle(len(source), block, 42, window_blocks=k)
    count = 0
    for batch in BlockLoader(source, sampler, prefetch=2).batches(BATCH):
        count += len(batch)
    source.close()
    assert count == len(source)
    return count


def gathers(path: Path, record: int) -> int:
    """The consumer's share of the loader's work alone: batches of 256 taken from 4 MiB of
    records in memory in a shuffled order, as many records as the file holds."""
    n = path.stat().st_size // record
    data = np.ones(((4 << 20) // record, record), dtype=np.uint8)
    rows = np.random.default_rng(0).permutation(len(data))
    count = 0
    while count < n:
        for a in range(0, len(rows), BATCH):
            count += len(np.take(data, rows[a : a + BATCH], axis=0))
    return count


def random_order(path: Path, record: int, seconds: float) -> tuple[int, float]:
    n = path.stat().st_size // record
    order = np.random.default_rng(1).permutation(n)
    buf = np.empty(record, dtype=np.uint8)
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY)
    count, begin = 0, time.perf_counter()
    try:
        for start in range(0, n, 256):
            for i in order[start : start + 256].tolist():
                os.preadv(fd, [view], i * record)
            count += min(256, n - start)
            if time.perf_counter() - begin > seconds:
                break
    finally:
        os.close(fd)
    return count, time.perf_counter() - begin


def shuffle_buffer_order(n: int, size: int, chunk: int, seed: int) -> np.ndarray:
    """The order in which `shuffle_buffer` hands out records 0, 1, ..., n-1 read `chunk` at a time."""
    rng = np.random.default_rng(seed)
    pool = np.arange(min(size, n))
    out = []
    for first in range(len(pool), n, chunk):
        incoming = np.arange(first, min(first + chunk, n))
        slots = rng.permutation(len(pool))[: len(incoming)]
        out.append(pool[slots])
        pool[slots] = incoming
    out.append(rng.permutation(pool))
    return np.concatenate(out)


def shuffle_buffer(path: Path, record: int) -> int:
    """The sequential read (8 MiB reads) through a buffer of SHUFFLE_BUFFER records: each chunk's
    records replace random slots of the buffer, whose records are handed out in batches of 256
    (one gather per chunk, as `shuffle_buffer_order`)."""
    rng = np.random.default_rng(3)
    per = CHUNK // record
    chunk = np.empty((per, record), dtype=np.uint8)
    pool = np.empty((SHUFFLE_BUFFER, record), dtype=np.uint8)
    fd = os.open(path, os.O_RDONLY)
    filled = offset = count = 0
    try:
        while got := os.preadv(fd, [memoryview(chunk).cast("B")], offset):
            offset += got
            rows = chunk[: got // record]
            if filled < SHUFFLE_BUFFER:
                take = min(SHUFFLE_BUFFER - filled, len(rows))
                pool[filled : filled + take] = rows[:take]
                filled += take
                rows = rows[take:]
            if len(rows):
                slots = rng.permutation(SHUFFLE_BUFFER)[: len(rows)]
                out = pool[slots]
                pool[slots] = rows
                for a in range(0, len(out), BATCH):
                    count += len(out[a : a + BATCH])
        out = pool[rng.permutation(filled)]
        for a in range(0, filled, BATCH):
            count += len(out[a : a + BATCH])
    finally:
        os.close(fd)
    return count


def run(path: Path, record: int, random_seconds: float) -> dict[str, tuple[float, float]]:
    """One read of the file in each order: {order: (records/s, share of the file resident before)}."""
    size = path.stat().st_size
    jobs = {
        "sequential": lambda: sequential(path, record, False),
        "sequential, O_DIRECT": lambda: sequential(path, record, True),
        **{name: (lambda b=b, k=k: loader(path, record, b, k, False)) for name, (b, k) in LOADER.items()},
        **{f"{name}, O_DIRECT": (lambda b=b, k=k: loader(path, record, b, k, True)) for name, (b, k) in LOADER.items()},
        "random": None,
        SHUFFLE: lambda: shuffle_buffer(path, record),
        HOT: lambda: loader(path, record, 1024, 1, False),
        GATHER: lambda: gathers(path, record),
    }

    def timed(job, cold: bool = True) -> tuple[int, float, float]:
        if cold:
            left = evict(path)
        else:  # read the file once to bring it into the page cache
            sequential(path, record, False)
            left = resident_pages(path)[0] / resident_pages(path)[1]
        if job is None:
            count, seconds = random_order(path, record, random_seconds)
        else:
            begin = time.perf_counter()
            count = job()
            seconds = time.perf_counter() - begin
            assert count >= size // record, count
        return count, seconds, left

    results = {}
    for name, job in jobs.items():
        count, seconds, left = timed(job, cold=name != HOT)
        rate = count / seconds
        results[name] = (rate, left)
        print(f"  {record:>4} B  {name:<38} {rate:>12,.0f} records/s {rate * record / 1e6:>7,.0f} MB/s"
              f"  ({count:,} records in {seconds:.2f} s; {left:.2%} resident before)", flush=True)  # fmt: skip
    return results


def cpu_costs(path: Path, rounds: int) -> None:
    """Print records/s and processor s/GB of each job over the file in the page cache, best of `rounds`."""
    size = path.stat().st_size
    print("file in the page cache; records/s (x the sequential read) and processor time per GB, all threads\n")
    print("| job | records | records/s | x sequential | CPU s/GB |")
    print("|---|---|---|---|---|")
    for record in RECORD_SIZES:
        jobs = {
            "sequential read, 8 MiB reads": lambda: sequential(path, record, False),
            GATHER: lambda: gathers(path, record),
            **{name: (lambda b=b, k=k: loader(path, record, b, k, False)) for name, (b, k) in LOADER.items()},
        }
        sequential(path, record, False)
        resident, pages = resident_pages(path)
        assert resident == pages, f"{pages - resident} pages of the file are not in the page cache"
        best = {}
        for name, job in jobs.items():
            walls, cpus = [], []
            for _ in range(rounds):
                wall, cpu = time.perf_counter(), time.process_time()
                count = job()
                walls.append(time.perf_counter() - wall)
                cpus.append(time.process_time() - cpu)
            best[name] = (count / min(walls), min(cpus) / (size / 1e9))
        for name, (rate, cpu) in best.items():
            ratio = rate / best["sequential read, 8 MiB reads"][0]
            print(f"| {name} | {record} B | {rate:,.0f} | {ratio:.2f} | {cpu:.3f} |", flush=True)


def accuracies() -> dict[str, float]:
    """Test accuracy after one epoch of SGD on label-sorted data in each order (benchmarks/windows.py's task)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import windows

    train, test = windows.dataset()
    n = windows.N

    def orders(seed):
        yield "sequential", np.arange(n)
        for name, (b, k) in LOADER.items():
            yield name, ZEPHYLShuffle(n, b, seed, window_blocks=k).indices()
        yield "random", np.random.default_rng(seed).permutation(n)
        # Chunks of 8 MiB of 4 KiB records, as the read above.
        yield SHUFFLE, shuffle_buffer_order(n, SHUFFLE_BUFFER, CHUNK // 4096, seed)

    scores: dict[str, list[float]] = {}
    for seed in windows.SEEDS:
        for name, order in orders(seed):
            scores.setdefault(name, []).append(windows.sgd_accuracy(np.asarray(order, dtype=np.int64), train, test))
    return {name: float(np.mean(s)) for name, s in scores.items()}


def plot(best, accuracy, path: Path) -> None:
    """Each order's throughput in MB/s (records/s x record size, so both record sizes share the axis)
    against its accuracy: colour is the order, the marker the record size, hollow the O_DIRECT read."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    fig, ax = plt.subplots(figsize=(8, 4.8), constrained_layout=True)
    names = ["sequential", *LOADER, "random", SHUFFLE]  # the orders (not the in-memory rows)
    markers = dict(zip(RECORD_SIZES, ("o", "s"), strict=True))
    styles = dict(zip(RECORD_SIZES, (":", "--"), strict=True))
    for record in RECORD_SIZES:
        mbs = {name: rate * record / 1e6 for name, rate in best[record].items()}
        for i, name in enumerate(names):
            ax.scatter(mbs[name], accuracy[name], marker=markers[record], color=f"C{i}")
            if name in LOADER:  # the same order read past the page cache: hollow
                ax.scatter(mbs[f"{name}, O_DIRECT"], accuracy[name], marker=markers[record],
                           facecolors="none", edgecolors=f"C{i}")  # fmt: skip
        ax.axvline(mbs["sequential, O_DIRECT"], color="gray", linestyle=styles[record], linewidth=1)
    ax.set_xscale("log")
    ax.set_xlabel("read throughput from a cold page cache, MB/s (records/s x record size), best of 3")
    ax.set_ylabel("test accuracy after one epoch in that order")
    ax.set_title("Reading a 2 GiB file in each order vs SGD on 200,000 label-sorted items", fontsize=10)
    orders = [Line2D([], [], marker="s", linestyle="", color=f"C{i}", label=name) for i, name in enumerate(names)]
    key = [
        Line2D([], [], marker="o", linestyle="", color="0.4", label="512 B records"),
        Line2D([], [], marker="s", linestyle="", color="0.4", label="4 KiB records"),
        Line2D([], [], marker="o", linestyle="", color="0.4", label="filled: through the page cache"),
        Line2D([], [], marker="o", linestyle="", markerfacecolor="none", color="0.4", label="hollow: direct=True"),
        *(Line2D([], [], color="gray", linestyle=styles[r], linewidth=1, label=f"sequential, O_DIRECT ({label})")
          for r, label in zip(RECORD_SIZES, ("512 B", "4 KiB"), strict=True)),
    ]  # fmt: skip
    ax.add_artist(ax.legend(handles=orders, title="order (colour)", fontsize=8, title_fontsize=8, loc="lower left"))
    ax.legend(handles=key, fontsize=8, loc="upper left", bbox_to_anchor=(0.0, 0.9))
    ax.grid(alpha=0.3)
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()), help="where to write the file")
    parser.add_argument("--size-gib", type=float, default=2.0, help="file size in GiB (at least 2 for the targets)")
    parser.add_argument("--rounds", type=int, default=3, help="reads of each order; the best is reported")
    parser.add_argument("--random-seconds", type=float, default=5.0, help="time cap of each random-order read")
    parser.add_argument("--plot", type=Path, help="write the throughput/accuracy picture here (needs matplotlib)")
    parser.add_argument("--cpu", action="store_true", help="measure the processor time of each job over a cached file")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the file is deleted when stopped
    size = int(args.size_gib * (1 << 30)) // CHUNK * CHUNK
    path = args.folder / f"zephyl-storage-bench-{os.getpid()}.bin"
    print(f"{platform.machine()}, {os.cpu_count()} CPUs, load average {os.getloadavg()}")
    print(f"file {path}: {size / (1 << 30):.2f} GiB; batches of {BATCH}; prefetch 2; {args.rounds} rounds")
    rounds: dict[int, list[dict[str, tuple[float, float]]]] = {record: [] for record in RECORD_SIZES}
    try:
        write_file(path, size)
        if args.cpu:
            cpu_costs(path, args.rounds)
            return
        for r in range(args.rounds):
            print(f"round {r + 1}")
            for record in RECORD_SIZES:
                rounds[record].append(run(path, record, args.random_seconds))
    finally:
        path.unlink(missing_ok=True)
    print(f"load average after: {os.getloadavg()}")
    cold = [left for runs in rounds.values() for one in runs for name, (_, left) in one.items() if name != HOT]
    print(f"most of the file resident before any cold read: {max(cold):.2%} (mincore)\n")
    best = {record: {name: max(one[name][0] for one in runs) for name in ORDERS} for record, runs in rounds.items()}
    accuracy = accuracies() if args.plot else {}
    print(f"Best of {args.rounds} rounds. x seq: against the sequential read through the page cache (8 MiB")
    print("reads); x direct: against the sequential read with O_DIRECT; x random: against the random order.\n")
    head = " | ".join(f"{r} B: records/s | MB/s | x seq | x direct | x random" for r in RECORD_SIZES)
    print(f"| order | {head} |" + (" test accuracy |" if accuracy else ""))
    print("|---" * (1 + 5 * len(RECORD_SIZES) + bool(accuracy)) + "|")
    for name in ORDERS:
        cells = []
        for record in RECORD_SIZES:
            rate, b = best[record][name], best[record]
            cells.append(
                f"{rate:,.0f} | {rate * record / 1e6:,.0f} | {rate / b['sequential']:.2f} | "
                f"{rate / b['sequential, O_DIRECT']:.2f} | {rate / b['random']:.0f}"
            )
        name_accuracy = accuracy.get(name.removesuffix(", O_DIRECT"))
        shown = f" {name_accuracy:.3f} |" if name_accuracy is not None else " |"
        print(f"| {name} | " + " | ".join(cells) + " |" + (shown if accuracy else ""))
    targets(rounds)
    if args.plot:
        plot(best, accuracy, args.plot)


# The loader's targets, as a share of the disk's limit: the faster of the two sequential reads.
TARGETS = {"B=1024": 0.9, "B=1024, windows of 16": 0.85}


def targets(rounds: dict[int, list[dict[str, tuple[float, float]]]]) -> None:
    """Each round's loader rate over that round's limit (the faster sequential read, measured
    just before it), so that a change of the machine's load between rounds does not enter the ratio."""
    print("\nx limit: each round's rate over the faster of its two sequential reads; median (min-max) of the rounds\n")
    print("| order | target | " + " | ".join(f"{r} B: page cache | {r} B: direct=True" for r in RECORD_SIZES) + " |")
    print("|---|---|" + "---|---|" * len(RECORD_SIZES))
    for name, target in TARGETS.items():
        cells = []
        for record in RECORD_SIZES:
            for mode in (name, f"{name}, O_DIRECT"):
                ratios = [one[mode][0] / max(one["sequential"][0], one["sequential, O_DIRECT"][0])
                          for one in rounds[record]]  # fmt: skip
                met = "met" if np.median(ratios) >= target else "not met"
                cells.append(f"{np.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) {met}")
        print(f"| {name} | {target} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
