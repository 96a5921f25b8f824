"""The loader's reader threads side by side: one epoch on 2 reader threads against 1.

    .venv/bin/python benchmarks/threads.py [--size-mib 64] [--rounds 5]
    scripts/freethreaded.sh test && .venv-ft/bin/python benchmarks/threads.py    # free-threaded 3.13t

Run under CPython with the GIL and under free-threaded CPython (3.13t) to see
what the GIL costs the loader's threads. Two reads whose work is in the
processor rather than the disk:

- decode-heavy Parquet: --files files (snappy, pyarrow's writer) of --size-mib
  MiB in all with row groups of --group-rows rows (an int64 id, a float, a
  text and a list of int32 tokens a row, as benchmarks/parquet.py writes
  them), read as BlockLoader(ParquetFile(files), ZEPHYLShuffle(n, blocks=row
  groups)).batches(256): each reader thread decodes whole row groups;
- many small blocks: one raw file of --size-mib MiB read as records of 512 B
  in blocks of 16 records, BlockLoader(RecordFile(path, 512),
  ZEPHYLShuffle(n, 16)).batches(256): the reader threads spend their time on
  the plan and the hand-over of many small reads.

Each runs with concurrency=1 and concurrency=2 (the number of reader threads),
and, as the baseline a user could write without the package, pyarrow's
`ParquetFile.iter_batches(256)` front to back (Parquet) and 8 MiB preads front
to back (the raw file). Before every timed read the files' pages are evicted
with posix_fadvise(POSIX_FADV_DONTNEED) and mincore(2) confirms that none
stayed (the largest share left is printed). Rounds are interleaved (each round
reads every configuration once, so both sides of a ratio meet the same load
on a shared machine); the median of the rounds' ratios is reported, with the
load average and the processor. Reads no environment variables.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from parquet import check_epochs, pyarrow_local, sampler_of, write_files  # noqa: E402
from storage import evict, sequential, write_file  # noqa: E402

from zephyl import ZEPHYLShuffle  # noqa: E402
from zephyl.storage import BlockLoader, ParquetFile, RecordFile  # noqa: E402

RECORD = 512
BLOCK = 16
BATCH = 256


def parquet_loader(paths: list[Path], concurrency: int) -> int:
    """One epoch of the files through the loader, its ids checked against the sampler's order."""
    source = ParquetFile(paths)
    sampler = sampler_of(source)
    rows, ids = 0, []
    with BlockLoader(source, sampler, concurrency=concurrency).batches(BATCH) as batches:
        for batch in batches:
            rows += batch.num_rows
            ids.append(batch.column(0).to_numpy())
    assert np.array_equal(np.concatenate(ids), sampler.indices().astype(np.int64)), "not the sampler's epoch"
    return rows


def small_blocks(path: Path, concurrency: int) -> int:
    source = RecordFile(path, RECORD)
    count = 0
    with BlockLoader(source, ZEPHYLShuffle(len(source), BLOCK, 42), concurrency=concurrency).batches(BATCH) as it:
        for batch in it:
            count += len(batch)
    source.close()
    assert count == len(source)
    return count


def measure(name: str, paths: list[Path], jobs: dict[str, Callable[[], int]], rounds: int) -> None:
    """Records per second of each job, cold each time; ratios of the loader's 2 threads to its 1 and to the baseline."""
    rates: dict[str, list[float]] = {job: [] for job in jobs}
    left = 0.0
    for _ in range(rounds):
        for job, run in jobs.items():
            left = max([left] + [evict(p) for p in paths])
            begin = time.perf_counter()
            count = run()
            rates[job].append(count / (time.perf_counter() - begin))
            check_epochs()  # none here: the loaders above check their own epochs
    baseline, one, two = jobs
    print(f"\n## {name}: {len(paths)} file(s), {sum(p.stat().st_size for p in paths) / 1e6:.0f} MB\n")
    print("| read | records/s (median) | × baseline (median of rounds) |")
    print("|---|---:|---:|")
    for job in jobs:
        ratio = statistics.median(r / b for r, b in zip(rates[job], rates[baseline]))
        print(f"| {job} | {statistics.median(rates[job]):,.0f} | {ratio:.2f} |")
    scaling = [r2 / r1 for r1, r2 in zip(rates[one], rates[two])]
    print(
        f"\n2 reader threads / 1: median {statistics.median(scaling):.2f} (rounds: {', '.join(f'{s:.2f}' for s in scaling)})"
    )
    print(f"most of a file resident before a cold read: {left:.2%} (mincore)")


def processor() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return platform.processor() or platform.machine()
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    return f"{fields.get('Model name', '?').strip()}, {os.cpu_count()} processors"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size-mib", type=int, default=64)
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--group-rows", type=int, default=2048)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()))
    args = parser.parse_args()

    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print(
        f"CPython {platform.python_version()}{'t (free-threaded)' if free else ''}, GIL {'enabled' if gil else 'disabled'}"
    )
    print(f"processor: {processor()}")
    before = os.getloadavg()
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        # about 330 bytes a row as written (snappy): --size-mib in all
        rows = max(args.group_rows, (args.size_mib << 20) // 330 // args.files // args.group_rows * args.group_rows)
        paths = write_files(Path(folder), args.files, rows, args.group_rows)
        measure(
            "decode-heavy Parquet, blocks = row groups",
            paths,
            {
                "pyarrow iter_batches, front to back (baseline)": lambda: int(
                    pyarrow_local(paths, None, BATCH)["rows"]
                ),
                "BlockLoader, 1 reader thread": lambda: parquet_loader(paths, 1),
                "BlockLoader, 2 reader threads": lambda: parquet_loader(paths, 2),
            },
            args.rounds,
        )
        raw = Path(folder) / "records.bin"
        write_file(raw, args.size_mib << 20)
        measure(
            f"many small blocks: records of {RECORD} B, blocks of {BLOCK}",
            [raw],
            {
                "8 MiB preads, front to back (baseline)": lambda: sequential(raw, RECORD, False),
                "BlockLoader, 1 reader thread": lambda: small_blocks(raw, 1),
                "BlockLoader, 2 reader threads": lambda: small_blocks(raw, 2),
            },
            args.rounds,
        )
    after = os.getloadavg()
    print(f"\nload average (1 min) before and after: {before[0]:.2f}, {after[0]:.2f}")


if __name__ == "__main__":
    main()
