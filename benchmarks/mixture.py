"""The cost per index of ZEPHYLMixture.indices() against ZEPHYLShuffle.indices().

    scripts/dev.sh build && scripts/dev.sh python benchmarks/mixture.py [--n N] [--repeats R]

Reads no environment variables. Every figure is the best of R repeats, and
each repeat times all contestants back to back, so the ratios compare runs
taken under the same load of a shared machine:

- ZEPHYLShuffle(N, 1024, 42).indices(): one epoch of one dataset of N items;
- ZEPHYLMixture of 8 datasets holding N items in all, indices() of its N
  positions, for weights that are small integers (a period of 100
  positions), floats with a period of 2**18 after rounding (the longest
  period), and equal weights; and the same mixture with windows of 16 blocks,
  beside ZEPHYLShuffle with windows of 16 blocks;
- for scale, numpy's `default_rng(42).permutation(N)`;
- and two floors of what the mixture adds: a numpy copy of N uint64 into a
  fresh array (writing the output), and a numpy take of N uint64 through a
  table of 2**16 positions that interleaves 8 runs (the gather that
  interleaves the datasets, alone).

Each call builds the whole epoch's array (N uint64), so all contestants pay
the same page faults for their output.
"""

import argparse
import gc
import platform
import subprocess
import time

import numpy as np

from zephyl import BACKEND, ZEPHYLMixture, ZEPHYLShuffle

SEED, BLOCK = 42, 1024
SKEWED = [30, 20, 15, 10, 10, 7, 5, 3]
IRRATIONAL = [2**0.5, 3**0.5, 5**0.5, 7**0.5, 11**0.5, 13**0.5, 17**0.5, 19**0.5]


def sizes(n):
    """Eight datasets of unequal sizes, n items in all."""
    parts = [3, 1, 4, 1, 5, 9, 2, 6]
    cut = [n * p // sum(parts) for p in parts]
    cut[-1] += n - sum(cut)
    return cut


def contestants(n):
    mixtures = {
        "ZEPHYLMixture, 8 datasets, weights 30:20:15:10:10:7:5:3": ZEPHYLMixture(sizes(n), SKEWED),
        "ZEPHYLMixture, 8 datasets, weights sqrt(primes) (period 2**18)": ZEPHYLMixture(sizes(n), IRRATIONAL),
        "ZEPHYLMixture, 8 datasets, equal weights": ZEPHYLMixture(sizes(n), [1] * 8),
        "ZEPHYLMixture, 8 datasets, 30:20:...:3, window_blocks=16": ZEPHYLMixture(sizes(n), SKEWED, window_blocks=16),
    }
    runs = {"ZEPHYLShuffle": ZEPHYLShuffle(n, BLOCK, SEED).indices}
    runs |= {name: mixture.indices for name, mixture in mixtures.items()}
    runs["ZEPHYLShuffle, window_blocks=16"] = ZEPHYLShuffle(n, BLOCK, SEED, window_blocks=16).indices
    runs["numpy default_rng(42).permutation(N)"] = lambda: np.random.default_rng(SEED).permutation(n)
    # The floors of the mixture's own passes: writing N uint64 into a fresh array, and gathering them.
    source = np.arange(n, dtype=np.uint64)
    # The mixture's gather interleaves 8 runs of consecutive entries, one per dataset.
    datasets = np.random.default_rng(SEED).integers(0, 8, 1 << 16)
    gather = np.empty(1 << 16, dtype=np.intp)
    gather[np.argsort(datasets, kind="stable")] = np.arange(1 << 16)
    runs["floor: numpy copy of N uint64 into a fresh array"] = lambda: source.copy()
    runs["floor: numpy take of N uint64, 2**16 at a time, into a fresh array"] = lambda: _taken(source, gather)
    return runs


def _taken(source, gather):
    out = np.empty(len(source), dtype=np.uint64)
    cell = len(gather)
    for at in range(0, len(source) - cell + 1, cell):
        np.take(source[at : at + cell], gather, out=out[at : at + cell], mode="clip")
    return out


def timed(fn):
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e7)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    n = int(args.n)
    cpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in cpu.splitlines() if line.startswith("Model name")), "?")
    print(f"processor: {model} ({platform.machine()}), backend: {BACKEND}, N = {n:.0e}, best of {args.repeats}")
    runs = contestants(n)
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(args.repeats):
        for name, fn in runs.items():
            best[name] = min(best[name], timed(fn))
    base = best["ZEPHYLShuffle"]
    print(f"{'contestant':70s} {'ns/index':>9s} {'x ZEPHYLShuffle':>16s}")
    for name, seconds in best.items():
        print(f"{name:70s} {seconds / n * 1e9:9.2f} {seconds / base:16.2f}")


if __name__ == "__main__":
    main()
