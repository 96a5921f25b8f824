"""Iterating one epoch of ZEPHYLShuffle and ZEPHYLMixture, against numpy and the module's Sampler.

    scripts/dev.sh build && scripts/dev.sh python benchmarks/iterate.py [--n N ...] [--repeats R]

At each N (default 10^6 and 10^7, in one run), every figure is the best of
R repeats, and each repeat times all contestants back to back, so the ratios
compare runs taken under the same load of a shared machine. Each loop is a
plain `for _ in ...: pass`, construction of the order included:

- numpy: `numpy.random.default_rng(42).permutation(N).tolist()`, the usual
  way to get a shuffled epoch as Python ints;
- Sampler: `_zephyl_native.Sampler(N, 1024, 42)`, one `__getitem__` per index;
- ZEPHYLShuffle(N, 1024, 42) with windows of 1, 16 and 64 blocks, and as one
  rank of four, through the iterator it returns (zephyl._iterate's when
  built); and once through the plain-Python iterator of the fallback;
- ZEPHYLMixture of 8 datasets holding N items in all (weights
  30:20:15:10:10:7:5:3, block_size 1024), without and with windows of 16.

The targets, for ZEPHYLShuffle and ZEPHYLMixture alike: `for i in sampler`
at most 0.4x the numpy loop's time per index, and at least 8x faster than
Sampler.

Then the peak memory traced while iterating (tracemalloc, numpy's buffers
included) for several N: it stays at one chunk whatever N is.
"""

import argparse
import gc
import platform
import time
import tracemalloc

import numpy as np

import _zephyl_native as zn
import zephyl.sampler.iteration
import zephyl.sampler.share
from zephyl import ZEPHYLMixture, ZEPHYLShuffle
from zephyl.shuffle import BACKEND

SEED, BLOCK = 42, 1024
WEIGHTS = [30, 20, 15, 10, 10, 7, 5, 3]


def drain(iterable):
    for _ in iterable:
        pass


def plain(n):
    """One epoch through the plain-Python iterator of the fallback."""
    share = zephyl.sampler.share
    native, share.ITERATION = share.ITERATION, zephyl.sampler.iteration.IndexIteration
    try:
        drain(ZEPHYLShuffle(n, BLOCK, SEED))
    finally:
        share.ITERATION = native


def sizes(n):
    """Eight datasets of unequal sizes, n items in all."""
    parts = [3, 1, 4, 1, 5, 9, 2, 6]
    cut = [n * p // sum(parts) for p in parts]
    cut[-1] += n - sum(cut)
    return cut


def contestants(n):
    return {
        "numpy permutation(N).tolist()": lambda: drain(np.random.default_rng(SEED).permutation(n).tolist()),
        "ZEPHYLShuffle": lambda: drain(ZEPHYLShuffle(n, BLOCK, SEED)),
        "ZEPHYLShuffle, window_blocks=16": lambda: drain(ZEPHYLShuffle(n, BLOCK, SEED, window_blocks=16)),
        "ZEPHYLShuffle, window_blocks=64": lambda: drain(ZEPHYLShuffle(n, BLOCK, SEED, window_blocks=64)),
        "ZEPHYLShuffle, rank 1 of 4 (x4)": lambda: [drain(ZEPHYLShuffle(n, BLOCK, SEED, num_replicas=4, rank=1)) for _ in range(4)],
        "ZEPHYLShuffle, plain-Python iterator": lambda: plain(n),
        "ZEPHYLMixture, 8 datasets": lambda: drain(ZEPHYLMixture(sizes(n), WEIGHTS, block_size=BLOCK)),
        "ZEPHYLMixture, 8 datasets, window_blocks=16": lambda: drain(ZEPHYLMixture(sizes(n), WEIGHTS, block_size=BLOCK, window_blocks=16)),
        "_zephyl_native.Sampler": lambda: drain(zn.Sampler(n, BLOCK, SEED)),
    }  # fmt: skip


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def speed(n, repeats):
    runs = contestants(n)
    best = dict.fromkeys(runs, float("inf"))
    for r in range(repeats):
        for name, fn in runs.items():
            if name == "_zephyl_native.Sampler" and r >= 2:
                continue  # a few seconds each; two repeats are enough at that distance
            best[name] = min(best[name], timed(fn))
    base, sampler = best["numpy permutation(N).tolist()"], best["_zephyl_native.Sampler"]
    print(f"## Iterating one epoch, N = {n:,}, block_size = {BLOCK}, best of {repeats}\n")
    print("| order | ns per index | x numpy | Sampler / this |")
    print("|---|---|---|---|")
    for name, seconds in best.items():
        print(f"| {name} | {seconds / n * 1e9:.1f} | {seconds / base:.2f}x | {sampler / seconds:.1f}x |")
    print()
    for name in ("ZEPHYLShuffle", "ZEPHYLMixture, 8 datasets"):
        mine = best[name]
        print(
            f"for i in {name}: {mine / base:.2f}x the numpy loop (target at most 0.4x), "
            f"{sampler / mine:.1f}x faster than Sampler (target at least 8x)"
        )
    print(f"iterator: {type(iter(ZEPHYLShuffle(1))).__module__}\n")


def memory(sizes):
    print("## Peak memory traced while iterating (tracemalloc), KiB\n")
    print("| N | window_blocks=1 | window_blocks=64 |")
    print("|---|---|---|")
    for n in sizes:
        peaks = []
        for k in (1, 64):
            sampler = ZEPHYLShuffle(n, BLOCK, SEED, window_blocks=k)
            gc.collect()
            tracemalloc.start()
            drain(sampler)
            peaks.append(tracemalloc.get_traced_memory()[1] / 1024)
            tracemalloc.stop()
        print(f"| {n:,} | {peaks[0]:,.0f} | {peaks[1]:,.0f} |")
    print()


def processor():
    """The processor's model name, where Linux reports it."""
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, nargs="+", default=[10**6, 10**7])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    print(f"backend: {BACKEND}; Python {platform.python_version()}; numpy {np.__version__}; {processor()}\n")
    for n in args.n:
        speed(n, args.repeats)
    memory([10**5, 10**6, 10**7])


if __name__ == "__main__":
    main()
