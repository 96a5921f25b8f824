"""indices() with blocks of unequal sizes against fixed blocks of the same mean size, in one run.

    VENV=.venv-ragged scripts/dev.sh build && .venv-ragged/bin/python benchmarks/ragged.py [--n N] [--repeats R]

Two ragged layouts of N records per mean block size G:

- units: the row groups of shards, files of 25 G to 75 G records (seeded
  draw) each cut into groups of G with a short last one, as Parquet writers
  cut them; the layout that `blocks=source.unit_starts` gives;
- uniform: sizes drawn uniformly from [1, 2 G - 1], the worst case for the
  permutations' cycle walks.

The fixed sampler of each has block_size = round(N / blocks), the same mean.
Three calls are timed, each the best of R repeats, the samplers interleaved
so that the shared machine's load falls on them alike:

- epoch: `indices()` of a whole epoch whose set-up is done (for ragged
  blocks, its table of slots computed);
- set up + epoch: `set_epoch(e)` with a new e, then `indices()`;
- batches: `indices(start, start + 4096)` from 1,000 random starts.

A last table gives fixed blocks of G and G + 1 for comparison.

Times are the calling thread's processor time (every call runs in it), so
that other processes on a shared machine count less than in wall time.
The ratio is ragged / fixed (target: at most 1.5). Every block's order is a
keyed bijection of its size, walked in the least power of four that covers
it: a whole epoch makes exactly sum over blocks of that power passes of the
network, which "passes" gives per index for each sampler, since the cost
follows it.
"""

import argparse
import platform
import sys
import time

import numpy as np

import zephyl
from zephyl import ZEPHYLShuffle
from zephyl.sampler import ragged

MEANS = (16, 1000, 10_000, 100_000)


def processor():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def units(n, mean, rng):
    starts, at = [], 0
    while at < n:
        length = int(rng.integers(25 * mean, 75 * mean + 1))
        starts.extend(range(at, min(at + length, n), mean))
        at += length
    return np.array(starts, dtype=np.uint64)


def uniform(n, mean, rng):
    sizes = rng.integers(1, 2 * mean, size=2 * n // mean + 16)
    starts = np.concatenate([[0], np.cumsum(sizes)])
    return starts[starts < n].astype(np.uint64)


def passes(sizes):
    """Network passes per index of a whole epoch: each block's walks visit its whole domain once."""
    sizes = np.asarray(sizes, dtype=np.int64)
    bits = np.ceil(np.log2(np.maximum(sizes, 2))).astype(np.int64)
    domain = np.where(sizes < 2, 0, 4 ** ((bits + 1) // 2))  # blocks of one item need no network
    return float(domain.sum() / sizes.sum())


def best(call, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.thread_time()
        call()
        times.append(time.thread_time() - t0)
    return min(times)


def measure(n, starts, repeats, rng):
    mean = round(n / len(starts))
    samplers = {"fixed": ZEPHYLShuffle(n, mean, 7), "ragged": ZEPHYLShuffle(n, seed=7, blocks=starts)}
    sizes = {"fixed": [mean] * (n // mean) + ([n % mean] if n % mean else []),
             "ragged": np.diff(starts, append=np.uint64(n))}  # fmt: skip
    results = {name: {"passes": passes(sizes[name])} for name in samplers}
    epochs = iter(range(1, 10**9))
    starts_of_batches = rng.integers(0, n - 4096, size=1000).tolist()

    def batches(sampler):
        for start in starts_of_batches:
            sampler.indices(start, start + 4096)

    def fresh_epoch(sampler):
        sampler.set_epoch(next(epochs))
        sampler.indices()

    for _ in range(repeats):  # interleaved: each repeat times both samplers
        for name, sampler in samplers.items():
            sampler.set_epoch(0)
            sampler.indices(0, 1)
            for label, call in (("epoch", sampler.indices), ("batches", lambda s=sampler: batches(s))):
                t = best(call, 1)
                results[name][label] = min(results[name].get(label, t), t)
            t = best(lambda s=sampler: fresh_epoch(s), 1)
            results[name]["set up + epoch"] = min(results[name].get("set up + epoch", t), t)
    return mean, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    print(
        f"processor: {processor()}; backend {zephyl.BACKEND}; ragged fill: {ragged.FILL.__module__}.{ragged.FILL.__name__}"
    )
    print(f"N = {args.n:,}, best of {args.repeats}")
    print()
    print("| layout | G | blocks | mean | passes fixed, ragged | call | fixed (ns/index) | ragged (ns/index) | ratio |")
    print("|" + "|".join("---" for _ in range(9)) + "|")
    for mean in MEANS:
        for name, make in (("units", units), ("uniform", uniform)):
            starts = make(args.n, mean, rng)
            fixed_mean, results = measure(args.n, starts, args.repeats, rng)
            cost = f"{results['fixed']['passes']:.2f}, {results['ragged']['passes']:.2f}"
            for label, per in (("epoch", args.n), ("set up + epoch", args.n), ("batches", 1000 * 4096)):
                fixed, ragged_ = results["fixed"][label] / per * 1e9, results["ragged"][label] / per * 1e9
                print(f"| {name} | {mean:,} | {len(starts):,} | {fixed_mean:,} | {cost} | {label} | "
                      f"{fixed:.2f} | {ragged_:.2f} | {ragged_ / fixed:.2f} |")  # fmt: skip
            sys.stdout.flush()
    # The cost per index follows the block sizes, not their being unequal: a
    # size just above a power of four walks up to four times per index.
    print()
    print("| fixed block_size | passes | epoch (ns/index) |")
    print("|---|---|---|")
    for size in sorted({m + d for m in MEANS for d in (0, 1)}):
        sampler = ZEPHYLShuffle(args.n, size, 7)
        sampler.indices(0, 1)
        cost = passes([size] * (args.n // size) + ([args.n % size] if args.n % size else []))
        print(f"| {size:,} | {cost:.2f} | {best(sampler.indices, args.repeats) / args.n * 1e9:.2f} |")


if __name__ == "__main__":
    main()
