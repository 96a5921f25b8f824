"""Small blocks from a cold page cache: the loader's direct reads against the device's limit.

    VENV=.venv scripts/dev.sh build && .venv/bin/python benchmarks/small_blocks.py [--size-mib 256] [--rounds 3]
    .venv/bin/python benchmarks/small_blocks.py --part large --size-mib 2048    # comparison 2 alone, larger file

Writes one raw file of --size-mib MiB in --folder (default: the system's temp
folder), read as records of 4 KiB and of 512 B, and deletes it at the end.
Before every timed read the file's pages are evicted with
posix_fadvise(POSIX_FADV_DONTNEED), and mincore(2) shows how much stayed
resident (the largest share is printed; it should be 0).

Two comparisons, each a ratio of records/s, rounds interleaved (each round
reads every configuration once, so both sides of a ratio meet the same load on
a shared machine), the median of the rounds' ratios reported:

1. BlockLoader(RecordFile(direct=True), ZEPHYLShuffle(N, B)).batches(256) for
   B = 1, 16, 256, 4096, against the same byte ranges in the same order (the
   epoch's blocks, each one range) read by 32 threads of O_DIRECT preadv into
   aligned buffers, each range widened to 4 KiB bounds as O_DIRECT needs: the
   rate the device gives those reads.
2. B = 1024, and windows of 16 blocks of 1024, read with and without
   direct=True, against the faster of a sequential read of the whole file in
   8 MiB preads through the page cache and one with O_DIRECT.

Every timed read also reports the share of the file resident afterwards for
the direct loader (0 when every read went past the page cache). Each
configuration has one loader whose epoch is read once a round, as a training
loop reads its epochs: the first round's read includes making the loader's
arrays, later ones reuse them.
"""

from __future__ import annotations

import argparse
import os
import platform
import signal
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from storage import CHUNK, evict, resident_pages, sequential, write_file  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, RecordFile  # noqa: E402

ALIGN = 4096
THREADS = 32
BATCH = 256
RECORD_SIZES = (4096, 512)
BLOCKS = (1, 16, 256, 4096)
SEED = 42


def processor() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def block_ranges(n: int, record: int, block: int, windows: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """(byte offsets, byte lengths) of the epoch's blocks in the order the loader reads them."""
    sampler = ZEPHYLShuffle(n, block, SEED, window_blocks=windows)
    blocks = sampler.indices().astype(np.int64) // block
    starts = np.flatnonzero(np.r_[True, blocks[1:] != blocks[:-1]])
    order = blocks[starts]
    _, first = np.unique(order, return_index=True)
    order = order[np.sort(first)]  # each block once, where it first comes
    firsts = order * block
    sizes = np.minimum(firsts + block, n) - firsts
    return firsts * record, sizes * record


def direct_preads(path: Path, offsets: np.ndarray, lengths: np.ndarray) -> None:
    """The ranges in order, THREADS preads of them in flight, O_DIRECT into aligned buffers."""
    lows = offsets // ALIGN * ALIGN
    highs = -(-(offsets + lengths) // ALIGN) * ALIGN
    jobs = iter(zip(lows.tolist(), (highs - lows).tolist(), strict=True))  # shared: next() holds the GIL
    longest = int((highs - lows).max())
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    errors: list[BaseException] = []

    def work() -> None:
        raw = np.empty(longest + ALIGN, dtype=np.uint8)
        view = memoryview(raw[-raw.ctypes.data % ALIGN :][:longest])
        try:
            for offset, length in jobs:
                done = 0
                while done < length:
                    got = os.preadv(fd, [view[done:length]], offset + done)
                    if got <= 0:
                        break
                    done += got
        except BaseException as error:
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        os.close(fd)
    if errors:
        raise errors[0]


# One loader per configuration, its epochs read round after round, as a training
# loop reads its epochs (a loader keeps its read arrays from one to the next).
_loaders: dict[tuple[Path, int, int, int, bool], BlockLoader] = {}


def load(path: Path, record: int, block: int, windows: int, direct: bool) -> int:
    key = (path, record, block, windows, direct)
    if key not in _loaders:
        source = RecordFile(path, record, direct=direct)
        _loaders[key] = BlockLoader(source, ZEPHYLShuffle(len(source), block, SEED, window_blocks=windows))
    loader = _loaders[key]
    count = 0
    for batch in loader.batches(BATCH):
        count += len(batch)
    assert count == len(loader.source)
    return count


def close_loaders() -> None:
    for loader in _loaders.values():
        loader.source.close()
    _loaders.clear()


# Processor seconds (this process's threads, user and system) per GB of each
# timed read, by configuration: steadier than rates on a shared machine.
CPU: dict[str, list[float]] = {}


def timed(path: Path, job, name: str = "", gb: float = 1.0) -> tuple[float, float]:
    """(seconds of `job` from a cold cache, share of the file resident before it); with
    `name`, its processor seconds per GB are kept in CPU[name]."""
    left = evict(path)
    start, cpu = time.perf_counter(), time.process_time()
    job()
    seconds = time.perf_counter() - start
    if name:
        CPU.setdefault(name, []).append((time.process_time() - cpu) / gb)
    return seconds, left


def one_round(
    path: Path, record: int, ranges: dict[int, tuple[np.ndarray, np.ndarray]], parts: str
) -> dict[str, float]:
    """Records/s of every configuration of `parts` ("small", "large" or "both") for one record size."""
    n = path.stat().st_size // record
    gb = path.stat().st_size / 1e9
    out: dict[str, float] = {}
    worst_left = 0.0
    cached_after = 0.0
    for block in BLOCKS if parts != "large" else ():
        offsets, lengths = ranges[block]
        seconds, left = timed(path, lambda: load(path, record, block, 1, True))
        resident, pages = resident_pages(path)
        cached_after = max(cached_after, resident / pages)
        base, left2 = timed(path, lambda: direct_preads(path, offsets, lengths))
        worst_left = max(worst_left, left, left2)
        out[f"B={block}"] = n / seconds
        out[f"B={block} preads"] = n / base
    for direct in (False, True) if parts != "small" else ():
        for name, block, windows in (("B=1024", 1024, 1), ("B=1024 windows of 16", 1024, 16)):
            key = f"{name}{', direct' if direct else ''}"
            seconds, left = timed(
                path, lambda b=block, w=windows, d=direct: load(path, record, b, w, d), f"{record} {key}", gb
            )
            worst_left = max(worst_left, left)
            out[key] = n / seconds
    for direct in (False, True) if parts != "small" else ():
        key = f"sequential{', O_DIRECT' if direct else ''}"
        seconds, left = timed(path, lambda d=direct: sequential(path, record, d), f"{record} {key}", gb)
        worst_left = max(worst_left, left)
        out[key] = n / seconds
    out["resident before"] = worst_left
    out["resident after direct loader"] = cached_after
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()), help="where to write the file")
    parser.add_argument("--size-mib", type=int, default=256, help="file size in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the median ratio is reported")
    parser.add_argument(
        "--part", choices=("small", "large", "both"), default="both", help="comparison 1 (small), 2 (large) or both"
    )
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the file is deleted when stopped
    size = max(1, args.size_mib * (1 << 20) // CHUNK) * CHUNK
    path = args.folder / f"zephyl-small-blocks-{os.getpid()}.bin"
    print(f"command: {' '.join([Path(sys.executable).name, *sys.argv])}")
    print(f"{processor()}, {os.cpu_count()} CPUs, load average before {os.getloadavg()}")
    print(f"file {path}: {size >> 20} MiB; batches of {BATCH}; baseline {THREADS} threads of O_DIRECT preadv")
    results: dict[int, list[dict[str, float]]] = {record: [] for record in RECORD_SIZES}
    try:
        write_file(path, size)
        blocks = BLOCKS if args.part != "large" else ()
        ranges = {
            record: {block: block_ranges(size // record, record, block) for block in blocks} for record in RECORD_SIZES
        }
        for r in range(args.rounds):
            for record in RECORD_SIZES:
                results[record].append(one_round(path, record, ranges[record], args.part))
                print(f"round {r + 1}, {record} B records: done (load average {os.getloadavg()[0]:.2f})", flush=True)
    finally:
        close_loaders()
        path.unlink(missing_ok=True)
    print(f"load average after {os.getloadavg()}")
    for record, rounds in results.items():
        worst = max(one["resident before"] for one in rounds)
        after = max(one["resident after direct loader"] for one in rounds)
        print(f"\n{record} B records: resident before a read at most {worst:.2%}; after a direct loader {after:.2%}")
        print("| configuration | records/s (median) | ratio per round | median ratio |")
        print("|---|---:|---|---:|")
        for block in BLOCKS if args.part != "large" else ():
            ratios = [one[f"B={block}"] / one[f"B={block} preads"] for one in rounds]
            rate = statistics.median(one[f"B={block}"] for one in rounds)
            base = statistics.median(one[f"B={block} preads"] for one in rounds)
            print(
                f"| B={block}, direct vs {THREADS} O_DIRECT preads ({base:,.0f}/s) | {rate:,.0f} | "
                f"{', '.join(f'{x:.2f}' for x in ratios)} | {statistics.median(ratios):.2f} |"
            )
        large = ("B=1024", "B=1024 windows of 16", "B=1024, direct", "B=1024 windows of 16, direct")
        for name in large if args.part != "small" else ():
            ratios = [one[name] / max(one["sequential"], one["sequential, O_DIRECT"]) for one in rounds]
            rate = statistics.median(one[name] for one in rounds)
            print(
                f"| {name} vs the faster sequential read | {rate:,.0f} | "
                f"{', '.join(f'{x:.2f}' for x in ratios)} | {statistics.median(ratios):.2f} |"
            )
        for name in ("sequential", "sequential, O_DIRECT") if args.part != "small" else ():
            print(f"| {name} | {statistics.median(one[name] for one in rounds):,.0f} | | |")
        if args.part != "small":
            print("\n| configuration | processor s per GB, each round | least |")
            print("|---|---|---:|")
            for name in (*large, "sequential", "sequential, O_DIRECT"):
                cpu = CPU[f"{record} {name}"]
                print(f"| {name} | {', '.join(f'{x:.2f}' for x in cpu)} | {min(cpu):.2f} |")


if __name__ == "__main__":
    main()
