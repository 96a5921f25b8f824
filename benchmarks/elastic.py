"""Reading a share after many changes of world size in one epoch.

    scripts/dev.sh build && scripts/dev.sh python benchmarks/elastic.py [--changes J ...] [--n N] [--repeats R]

A state is built with J changes (default 10, 100, 1,000 and 10,000): the
world size moves between 1 and 5 ranks at every change, and at one change in
five each rank had consumed one index, so what remains shrinks a little and
the last share is broken into many stretches of the epoch's order. For each
J, the best of R repeats of:

- load_state_dict: checking the state and building the chain of cuts;
- one position: `indices(p, p + 1)` at 20 places of the share, per call;
- the share: `list(sampler)` over the whole last share, per index, against
  the same loop over a share of the same length with no change (the
  baseline, timed in the same repeat);
- runs: how many stretches of the epoch's order the share maps to.

Reads no environment variables.
"""

import argparse
import platform
import time

import numpy as np

from zephyl import ZEPHYLShuffle
from zephyl.sampler.layout import Layout

CONFIG = dict(block_size=64, seed=3)


def state_with(n, changes, rng):
    replicas = rng.integers(1, 5, size=changes + 1)
    replicas[1:][replicas[1:] == replicas[:-1]] += 1  # every step a change
    consumed = (rng.random(changes) < 0.2).astype(int)
    state = {**ZEPHYLShuffle(n, **CONFIG).state_dict(), "epoch": 1, "yielded": 0}
    state["resharded"] = [[int(w), int(c)] for w, c in zip(replicas[:-1], consumed, strict=True)]
    state["num_replicas"] = int(replicas[-1])
    return state


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--changes", type=int, nargs="+", default=[10, 100, 1000, 10_000])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"Python {platform.python_version()}; numpy {np.__version__}; N = {args.n:,}, best of {args.repeats}\n")
    print(
        "| changes | load_state_dict, ms | one position, ms | share length | runs | share, ns per index | x no change |"
    )
    print("|---|---|---|---|---|---|---|")
    for changes in args.changes:
        state = state_with(args.n, changes, np.random.default_rng(changes))
        ranks = state["num_replicas"]
        sampler = ZEPHYLShuffle(args.n, **CONFIG, num_replicas=ranks, rank=ranks - 1)
        load = best(lambda: sampler.load_state_dict(state), args.repeats)
        length = len(sampler)
        places = range(0, length, max(1, length // 20))
        one = best(lambda: [sampler.indices(p, p + 1) for p in places], args.repeats) / len(places)
        share = best(lambda: list(sampler), args.repeats)
        plain = ZEPHYLShuffle(length, **CONFIG)
        baseline = best(lambda: list(plain), args.repeats)
        pairs = state["resharded"]
        layout = Layout(args.n, False, (*(w for w, _ in pairs), ranks), tuple(c for _, c in pairs))
        runs = sum(1 for _ in layout.runs(ranks - 1, 0, length))
        print(
            f"| {changes:,} | {load * 1e3:.1f} | {one * 1e3:.2f} | {length:,} | {runs:,} | "
            f"{share / length * 1e9:.0f} | {share / baseline:.1f}x |"
        )


if __name__ == "__main__":
    main()
