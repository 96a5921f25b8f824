"""Memory and time of the sampler's calls that used to grow with the window or copy their result.

    scripts/dev.sh python benchmarks/faults.py [--zephyl DIR] [--repeats R]

Each case runs in a fresh interpreter: it imports zephyl from DIR (this tree
by default; point it at an unpacked older `zephyl` package to measure that
one), builds the sampler, then times one call and reports the rise of the
process's peak RSS during the call (`ru_maxrss`, which counts every
allocation, numpy's and the extension's included) and the size of what the
call returned. The best of R runs of each case is shown. A case that raises
shows the exception's name.

To measure the version before these changes:

    git archive 74a2b97 zephyl | tar -x -C /tmp/before
    scripts/dev.sh python benchmarks/faults.py --zephyl /tmp/before
"""

import argparse
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CASES = {
    "ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4).indices(0, 1)": (
        "s = ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4)",
        "s.indices(0, 1)",
    ),
    "ZEPHYLShuffle(2**64 - 1, block_size=2**32, window_blocks=2).indices(0, 1)": (
        "s = ZEPHYLShuffle(2**64 - 1, block_size=2**32, window_blocks=2)",
        "s.indices(0, 1)",
    ),
    "next(ZEPHYLShuffle(3 * 10**7, block_size=1, window_blocks=3 * 10**7).windows(0, 1))": (
        "s = ZEPHYLShuffle(3 * 10**7, block_size=1, window_blocks=3 * 10**7)",
        "next(s.windows(0, 1)).indices",
    ),
    "next(ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4).batches(64))": (
        "s = ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4)",
        "next(s.batches(64))",
    ),
    "ZEPHYLShuffle(10**8).indices()": ("s = ZEPHYLShuffle(10**8)", "s.indices()"),
    "ZEPHYLShuffle(10**8, num_replicas=3, rank=2).indices() (wraps around)": (
        "s = ZEPHYLShuffle(10**8, num_replicas=3, rank=2)",
        "s.indices()",
    ),
    "next(ZEPHYLShuffle(10**8).batches(5 * 10**7))": ("s = ZEPHYLShuffle(10**8)", "next(s.batches(5 * 10**7))"),
    "first 10**6 of iter(ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4))": (
        "s = ZEPHYLShuffle(10**8, block_size=10**4, window_blocks=10**4); import itertools",
        "list(itertools.islice(s, 10**6))",
    ),
    "first 10**6 of iter(ZEPHYLShuffle(10**8, block_size=1024, window_blocks=64))": (
        "s = ZEPHYLShuffle(10**8, block_size=1024, window_blocks=64); import itertools",
        "list(itertools.islice(s, 10**6))",
    ),
}

RUNNER = """
import json, resource, sys, time
from zephyl import ZEPHYLShuffle
{setup}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
try:
    result = {call}
    outcome = {{"returned": getattr(result, "nbytes", None) or 8 * len(result)}}
except BaseException as error:
    outcome = {{"error": type(error).__name__}}
seconds = time.perf_counter() - t0
rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
import zephyl
print(json.dumps({{**outcome, "seconds": seconds, "rise_kib": rise, "module": zephyl.__file__}}))
"""


def run(setup, call, zephyl):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [zephyl, os.environ.get("PYTHONPATH")]))}
    code = RUNNER.format(setup=setup, call=call)
    # From the folder itself: `python -c` puts the working directory first on the path.
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=zephyl, env=env, capture_output=True, text=True, timeout=600
    )
    if done.returncode:
        return {
            "error": f"exit {done.returncode}: {done.stderr.strip().splitlines()[-1:]}",
            "seconds": 0,
            "rise_kib": 0,
        }
    result = json.loads(done.stdout)
    if not Path(result["module"]).is_relative_to(Path(zephyl).resolve()):
        raise SystemExit(f"measured {result['module']}, not the zephyl in {zephyl}")
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zephyl", default=str(ROOT), help="the folder holding the zephyl package to measure")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print(f"zephyl from {args.zephyl}; Python {platform.python_version()}; best of {args.repeats}\n")
    print("| call | seconds | peak RSS rise, MiB | returned, MiB |")
    print("|---|---|---|---|")
    for name, (setup, call) in CASES.items():
        runs = [run(setup, call, args.zephyl) for _ in range(args.repeats)]
        best = min(runs, key=lambda r: (r["rise_kib"], r["seconds"]))
        fastest = min(r["seconds"] for r in runs)
        returned = best["error"] if "error" in best else f"{best['returned'] / 2**20:,.3f}"
        print(f"| `{name}` | {fastest:.3f} | {best['rise_kib'] / 1024:,.1f} | {returned} |")


if __name__ == "__main__":
    main()
