"""Reading a file in shuffled orders from a cold page cache: throughput against randomness.

    scripts/dev.sh build && .venv/bin/python benchmarks/storage.py [--folder DIR] [--size-gib 2] [--plot docs/storage.png]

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
  swapped with random slots of the buffer, as streaming loaders do.

With --plot, each order's read throughput (4 KiB records) is drawn against the
test accuracy of one epoch of SGD on label-sorted data in that order
(benchmarks/windows.py's task: 200,000 items, so a block of 1024 holds one or
two classes).
"""

from __future__ import annotations

import argparse
import ctypes
import mmap
import os
import platform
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
ORDERS = ["sequential", "B=64", "B=1024", "B=1024, windows of 16", "B=1024, windows of 64", "random",
          f"shuffle buffer S={SHUFFLE_BUFFER}"]  # fmt: skip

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


def sequential(path: Path, record: int) -> int:
    buf = np.empty(CHUNK, dtype=np.uint8)
    view = memoryview(buf)
    fd = os.open(path, os.O_RDONLY)
    total = 0
    try:
        while got := os.preadv(fd, [view], total):
            total += got
    finally:
        os.close(fd)
    return total // record


def loader(path: Path, record: int, block: int, k: int) -> int:
    source = RecordFile(path, record)
    sampler = ZEPHYLShuffle(len(source), block, 42, window_blocks=k)
    count = 0
    for batch in BlockLoader(source, sampler, prefetch=2).batches(BATCH):
        count += len(batch)
    source.close()
    assert count == len(source)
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
    """The order a shuffle buffer of `size` records hands out a stream 0, 1, ..., n-1 read `chunk` at a time."""
    rng = np.random.default_rng(seed)
    buffer = np.arange(min(size, n))
    out = []
    for first in range(len(buffer), n, chunk):
        incoming = np.arange(first, min(first + chunk, n))
        slots = rng.choice(len(buffer), len(incoming), replace=False)
        out.append(buffer[slots])
        buffer[slots] = incoming
    out.append(rng.permutation(buffer))
    return np.concatenate(out)


def shuffle_buffer(path: Path, record: int) -> int:
    """The sequential read of 8 MiB chunks through a shuffle buffer, handing out batches of 256."""
    rng = np.random.default_rng(3)
    per = CHUNK // record
    buf = np.empty((per, record), dtype=np.uint8)
    pool = np.empty((SHUFFLE_BUFFER, record), dtype=np.uint8)
    fd = os.open(path, os.O_RDONLY)
    filled = offset = count = 0
    try:
        while got := os.preadv(fd, [memoryview(buf).cast("B")], offset):
            offset += got
            rows = buf[: got // record]
            if filled < SHUFFLE_BUFFER:
                take = min(SHUFFLE_BUFFER - filled, len(rows))
                pool[filled : filled + take] = rows[:take]
                filled += take
                rows = rows[take:]
            for a in range(0, len(rows), BATCH):
                incoming = rows[a : a + BATCH]
                slots = rng.choice(SHUFFLE_BUFFER, len(incoming), replace=False)
                batch = pool[slots]  # the batch handed out
                pool[slots] = incoming
                count += len(batch)
        for a in range(0, filled, BATCH):
            count += len(pool[rng.permutation(filled)[a : a + BATCH]])
    finally:
        os.close(fd)
    return count


def run(path: Path, record: int, random_seconds: float) -> dict[str, tuple[float, float, float]]:
    """{order: (records/s, MB/s, share resident before the read)}"""
    size = path.stat().st_size
    results = {}
    jobs = {
        "sequential": lambda: sequential(path, record),
        "B=64": lambda: loader(path, record, 64, 1),
        "B=1024": lambda: loader(path, record, 1024, 1),
        "B=1024, windows of 16": lambda: loader(path, record, 1024, 16),
        "B=1024, windows of 64": lambda: loader(path, record, 1024, 64),
        "random": None,
        f"shuffle buffer S={SHUFFLE_BUFFER}": lambda: shuffle_buffer(path, record),
    }
    for name, job in jobs.items():
        left = evict(path)
        if job is None:
            count, seconds = random_order(path, record, random_seconds)
        else:
            begin = time.perf_counter()
            count = job()
            seconds = time.perf_counter() - begin
        rate = count / seconds
        results[name] = (rate, rate * record / 1e6, left)
        print(f"  {record} B  {name:<28} {rate:>12,.0f} records/s {rate * record / 1e6:>8,.0f} MB/s"
              f"  ({count:,} records in {seconds:.2f} s; {left:.2%} resident before)", flush=True)  # fmt: skip
        assert count == size // record or name == "random"
    return results


def accuracies() -> dict[str, float]:
    """Test accuracy after one epoch of SGD on label-sorted data in each order (benchmarks/windows.py's task)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import windows

    train, test = windows.dataset()
    n = windows.N

    def orders(seed):
        yield "sequential", np.arange(n)
        yield "B=64", ZEPHYLShuffle(n, 64, seed).indices()
        yield "B=1024", ZEPHYLShuffle(n, 1024, seed).indices()
        yield "B=1024, windows of 16", ZEPHYLShuffle(n, 1024, seed, window_blocks=16).indices()
        yield "B=1024, windows of 64", ZEPHYLShuffle(n, 1024, seed, window_blocks=64).indices()
        yield "random", np.random.default_rng(seed).permutation(n)
        yield f"shuffle buffer S={SHUFFLE_BUFFER}", shuffle_buffer_order(n, SHUFFLE_BUFFER, BATCH, seed)

    scores: dict[str, list[float]] = {}
    for seed in windows.SEEDS:
        for name, order in orders(seed):
            scores.setdefault(name, []).append(windows.sgd_accuracy(np.asarray(order, dtype=np.int64), train, test))
    return {name: float(np.mean(s)) for name, s in scores.items()}


def plot(results, accuracy, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.2), constrained_layout=True)
    for record, marker in zip(RECORD_SIZES, ("o", "s"), strict=True):
        seq = results[record]["sequential"][0]
        for name in ORDERS:
            x = results[record][name][0] / seq
            ax.scatter(x, accuracy[name], marker=marker, color=f"C{ORDERS.index(name)}",
                       label=name if record == RECORD_SIZES[-1] else None)  # fmt: skip
    ax.set_xscale("log")
    ax.set_xlabel("read throughput / sequential read (cold page cache; circles 512 B records, squares 4 KiB)")
    ax.set_ylabel("test accuracy after one epoch")
    ax.set_title("Reading a 2 GiB file in each order vs SGD on label-sorted data in that order", fontsize=10)
    ax.legend(fontsize=8, loc="center left")
    ax.grid(alpha=0.3)
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()), help="where to write the file")
    parser.add_argument("--size-gib", type=float, default=2.0, help="file size in GiB (at least 2 for the targets)")
    parser.add_argument("--random-seconds", type=float, default=15.0, help="time cap of the random-order read")
    parser.add_argument("--plot", type=Path, help="write the throughput/accuracy picture here (needs matplotlib)")
    args = parser.parse_args()
    size = int(args.size_gib * (1 << 30)) // CHUNK * CHUNK
    path = args.folder / f"zephyl-storage-bench-{os.getpid()}.bin"
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, load average {os.getloadavg()}")
    print(f"file {path}: {size / (1 << 30):.2f} GiB; batches of {BATCH}; prefetch 2 windows")
    try:
        write_file(path, size)
        results = {record: run(path, record, args.random_seconds) for record in RECORD_SIZES}
    finally:
        path.unlink(missing_ok=True)
    print(f"load average after: {os.getloadavg()}\n")
    accuracy = accuracies() if args.plot else {}
    head = "| order | " + " | ".join(f"{r} B records/s | MB/s | x seq | x random" for r in RECORD_SIZES)
    print(head + (" | test accuracy |" if accuracy else " |"))
    print("|---" * (1 + 4 * len(RECORD_SIZES) + bool(accuracy)) + "|")
    for name in ORDERS:
        cells = []
        for record in RECORD_SIZES:
            rate, mbs, _ = results[record][name]
            seq, rnd = results[record]["sequential"][0], results[record]["random"][0]
            cells.append(f"{rate:,.0f} | {mbs:,.0f} | {rate / seq:.2f} | {rate / rnd:.1f}")
        print(f"| {name} | " + " | ".join(cells) + (f" | {accuracy[name]:.3f} |" if accuracy else " |"))
    if args.plot:
        plot(results, accuracy, args.plot)


if __name__ == "__main__":
    main()
