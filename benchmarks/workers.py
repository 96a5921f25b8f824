"""Reading a .npy file through DataLoader workers against reading it in one process, from a cold page cache.

    scripts/torch_tests.sh   # once: builds this tree into build/torch-overlay, which has torch
    build/torch-overlay/bin/python benchmarks/workers.py [--folder DIR] [--size-gib 1] [--rounds 3]

Writes one .npy of --size-gib GiB (records of 4 KiB: 1024 float32) in
--folder (default: the system's temp folder) and deletes it at the end.
Before every timed read the file's pages are evicted with
posix_fadvise(POSIX_FADV_DONTNEED), and mincore(2) confirms that none stayed
resident. Each job reads the whole file once, in batches of 256 records
(1 MiB), back to back in one round, so the ratios compare reads under the
same load (the machine is shared); every figure is the best of the rounds:

- sequential, O_DIRECT: the file in 8 MiB positioned reads past the page
  cache, one thread: the disk's limit;
- BlockLoader: `BlockLoader(NpyFile, ZEPHYLShuffle(N, 1024)).batches(256)`
  in this process, with the loader's own reading threads;
- BlockDataset, 2 workers: `DataLoader(BlockDataset(...), num_workers=2)`,
  whose workers make each batch in shared memory;
- private batches, 2 workers: the same reads, each worker yielding its
  batches as ordinary tensors, which the DataLoader's queue copies into
  shared memory to send them (BlockDataset before it made them there);
- floor: 2 workers that read nothing and send fresh 1 MiB tensors, as many
  as the file has batches: what moving the volume between processes costs.

The consumer touches one value of each batch, as a training step would read it.
Environment: none read.
"""

from __future__ import annotations

import argparse
import os
import platform
import signal
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
from storage import evict, sequential  # benchmarks/storage.py: eviction checked by mincore
from torch.utils.data import DataLoader, IterableDataset, get_worker_info

from zephyl import ZEPHYLShuffle
from zephyl.storage import BlockLoader, NpyFile
from zephyl.torch import BlockDataset

RECORD = 4096
BATCH = 256
BLOCK = 1024
WORKERS = 2


class PrivateBatches(IterableDataset):  # type: ignore[type-arg]
    """Each worker's part of the share as ordinary tensors, the queue moving them to shared memory."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __iter__(self):  # type: ignore[no-untyped-def]
        source = NpyFile(self.path)
        sampler = ZEPHYLShuffle(len(source), BLOCK, 42)
        info = get_worker_info()
        units = -(-len(sampler) // BATCH)
        lo = BATCH * (units * info.id // info.num_workers)
        hi = min(len(sampler), BATCH * (units * (info.id + 1) // info.num_workers))
        with BlockLoader(source, sampler, start=lo, stop=hi).batches(BATCH) as batches:
            for batch in batches:
                yield torch.from_numpy(batch)


class Fresh(IterableDataset):  # type: ignore[type-arg]
    """Fresh 1 MiB tensors and no reads: the DataLoader's own cost of moving the volume."""

    def __init__(self, count: int) -> None:
        self.count = count

    def __iter__(self):  # type: ignore[no-untyped-def]
        info = get_worker_info()
        for _ in range(self.count * info.id // info.num_workers, self.count * (info.id + 1) // info.num_workers):
            yield torch.empty(BATCH, RECORD // 4)


def consume(batches) -> int:  # type: ignore[no-untyped-def]
    records = 0
    for batch in batches:
        batch[-1, -1].item()
        records += len(batch)
    return records


def one_process(path: Path) -> int:
    source = NpyFile(path)
    with BlockLoader(source, ZEPHYLShuffle(len(source), BLOCK, 42)).batches(BATCH) as batches:
        return consume(torch.from_numpy(b) for b in batches)


def workers(dataset: IterableDataset) -> int:  # type: ignore[type-arg]
    return consume(DataLoader(dataset, batch_size=None, num_workers=WORKERS))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()), help="where to write the file")
    parser.add_argument("--size-gib", type=float, default=1.0, help="file size in GiB")
    parser.add_argument("--rounds", type=int, default=3, help="reads of each job; the best is reported")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the file is deleted when stopped
    n = int(args.size_gib * (1 << 30)) // RECORD
    path = args.folder / f"zephyl-workers-bench-{os.getpid()}.npy"
    print(f"{platform.machine()}, {os.cpu_count()} CPUs, load average {os.getloadavg()}; torch {torch.__version__}")
    print(f"file {path}: {n:,} records of {RECORD} B; batches of {BATCH}; blocks of {BLOCK}; {args.rounds} rounds")
    jobs = {
        "sequential, O_DIRECT": lambda: sequential(path, RECORD, True),
        "BlockLoader, one process": lambda: one_process(path),
        f"BlockDataset, {WORKERS} workers": lambda: workers(
            BlockDataset(NpyFile(path), ZEPHYLShuffle(n, BLOCK, 42), batch_size=BATCH)
        ),
        f"private batches, {WORKERS} workers": lambda: workers(PrivateBatches(path)),
        f"floor: fresh 1 MiB tensors, {WORKERS} workers": lambda: workers(Fresh(-(-n // BATCH))),
    }
    best: dict[str, float] = {}
    most_left = 0.0
    try:
        array = np.lib.format.open_memmap(path, mode="w+", dtype=np.float32, shape=(n, RECORD // 4))
        for at in range(0, n, 1 << 14):
            array[at : at + (1 << 14)] = np.arange(at, min(n, at + (1 << 14)), dtype=np.float32)[:, None]
        array.flush()
        del array
        for r in range(args.rounds):
            for name, job in jobs.items():
                left = evict(path)
                most_left = max(most_left, left)
                begin = time.perf_counter()
                count = job()
                seconds = time.perf_counter() - begin
                assert count >= n, (name, count)
                rate = n * RECORD / seconds
                best[name] = max(best.get(name, 0.0), rate)
                print(f"  round {r + 1}  {name:<40} {rate / 1e6:>7,.0f} MB/s  ({seconds:.2f} s; {left:.2%} resident before)",
                      flush=True)  # fmt: skip
    finally:
        path.unlink(missing_ok=True)
    print(
        f"load average after: {os.getloadavg()}; most of the file resident before a read: {most_left:.2%} (mincore)\n"
    )
    one, direct = best["BlockLoader, one process"], best["sequential, O_DIRECT"]
    print(f"Best of {args.rounds} rounds.\n")
    print("| job | MB/s | x one process | x O_DIRECT sequential |")
    print("|---|---|---|---|")
    for name, rate in best.items():
        print(f"| {name} | {rate / 1e6:,.0f} | {rate / one:.2f} | {rate / direct:.2f} |")


if __name__ == "__main__":
    main()
