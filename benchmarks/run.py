"""Benchmark suite of the batch functions and the single lookups.

    scripts/dev.sh bench            # the full run: N = 10^7 and 10^8, several minutes
    scripts/dev.sh bench --quick    # N = 10^6 and 10^7 with fewer repeats, about a minute
    scripts/dev.sh bench --no-cpp   # skip the C++ per-path table

Every speed is quoted next to baselines measured in the same run, since the
machines this runs on are shared and their absolute speed varies. Each figure
is the best of several repeats of the calling thread's CPU time
(time.thread_time): every call measured runs on that one thread, and CPU time
leaves out the waits for a processor that other jobs on a shared machine
cause. The processor's model and vector flags head the output.
"""

import argparse
import gc
import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np

import _zephyl_native as zn

ROOT = Path(__file__).resolve().parent.parent
BLOCK_SIZES = (1, 16, 64, 1000, 1024, 3000, 65536, 2**20)
SEED = 42
clock = time.thread_time

# The instruction sets the batch paths dispatch on, as /proc/cpuinfo names them.
VECTOR_FLAGS = ("avx2", "avx512f", "avx512dq", "avx512bw", "avx512vl", "avx512ifma", "avx512vbmi", "avx512_vbmi2")


def processor():
    """The processor's model and which of VECTOR_FLAGS it has, from /proc/cpuinfo where there is one."""
    try:
        text = Path("/proc/cpuinfo").read_text()
    except OSError:
        return "unknown processor", "flags unknown"
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    fields = {k.strip(): v.strip() for k, v in fields.items()}
    flags = set(fields.get("flags", "").split())
    model = fields.get("model name", "unknown processor")
    return model, " ".join(f if f in flags else f"no-{f}" for f in VECTOR_FLAGS)


def best_seconds(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        t0 = clock()
        result = fn()
        elapsed = clock() - t0
        del result
        best = min(best, elapsed)
    return best


def table(header, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    line = "  ".join(f"{h:>{w}}" for h, w in zip(header, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(f"{x:>{w}}" for x, w in zip(row, widths)))
    print()


def whole_epochs(sizes, repeats, permutation_max):
    print("## Whole epochs: get_all_shuffled_indices(seed, N, B), ns per element")
    print("ratios: our time / numpy's time for the same N, measured in this run\n")
    rows = []
    per_element = {}
    for n in sizes:
        reps = repeats
        if n <= permutation_max:
            perm = best_seconds(lambda: np.random.default_rng(SEED).permutation(n), 2 if n <= 10**7 else 1) / n * 1e9
        else:
            perm = None
        # The load of a shared machine drifts, so every repeat times arange and
        # each block size back to back, and each keeps its best.
        arange = float("inf")
        ours_by_block = dict.fromkeys(BLOCK_SIZES, float("inf"))
        for _ in range(reps):
            arange = min(arange, best_seconds(lambda: np.arange(n, dtype=np.uint64), 1) / n * 1e9)
            for b in BLOCK_SIZES:
                t = best_seconds(lambda: zn.get_all_shuffled_indices(SEED, n, b), 1) / n * 1e9
                ours_by_block[b] = min(ours_by_block[b], t)
        for b in BLOCK_SIZES:
            ours = ours_by_block[b]
            per_element[(n, b)] = ours
            rows.append(
                (
                    f"10^{len(str(n)) - 1}",
                    b,
                    f"{ours:.2f}",
                    f"{arange:.2f}",
                    "-" if perm is None else f"{perm:.1f}",
                    f"{ours / arange:.2f}x",
                    "-" if perm is None else f"{ours / perm:.3f}x",
                )
            )
    table(("N", "B", "ours", "arange", "permutation", "ours/arange", "ours/permutation"), rows)
    return per_element


def batches(n, whole, calls):
    print(f"## Batches of 256: get_shuffled_indices(seed, {n:.0e}, B, start, 256) from random starts")
    print("per position beyond the call's fixed cost, (batch - empty call) / 256 in ns, against the")
    print("whole-epoch figure of the same N and B above; the empty call takes count 0 at the same starts\n")
    count = 256
    starts = [int(s) for s in np.random.default_rng(SEED).integers(0, n - count, size=calls)]
    get = zn.get_shuffled_indices
    rows = []
    for b in BLOCK_SIZES:

        def run(c):
            def calls_of():
                for s in starts:
                    get(SEED, n, b, s, c)

            return calls_of

        best = {0: float("inf"), count: float("inf")}
        for _ in range(5):
            for c in best:
                best[c] = min(best[c], best_seconds(run(c), 1) / calls * 1e9)
        per = (best[count] - best[0]) / count
        rows.append(
            (
                b,
                f"{best[count]:.0f}",
                f"{best[0]:.0f}",
                f"{per:.2f}",
                f"{whole[(n, b)]:.2f}",
                f"{per / whole[(n, b)]:.2f}x",
            )
        )
    table(("B", "batch ns/call", "empty call ns", "per position", "whole epoch", "per position/whole"), rows)


def batch_call_costs(n, calls):
    print(f"## Fixed cost of a batch call: get_shuffled_indices(seed, {n:.0e}, 1024, start, count), ns per call\n")
    print("against numpy.empty(0, dtype=numpy.uint64), the cost of making an empty array at all\n")
    starts = [int(s) for s in np.random.default_rng(SEED).integers(0, n - 4096, size=calls)]
    get = zn.get_shuffled_indices
    empty = np.empty
    u64 = np.uint64

    def ours(count):
        def run():
            for s in starts:
                get(SEED, n, 1024, s, count)

        return run

    def numpy_empty(count):
        def run():
            for _ in starts:
                empty(count, dtype=u64)

        return run

    rows = []
    # Back to back per repeat, like the whole epochs, since the load drifts.
    best = {}
    for _ in range(9):
        for key, fn in (
            ("call0", ours(0)),
            ("call256", ours(256)),
            ("empty0", numpy_empty(0)),
            ("empty256", numpy_empty(256)),
        ):
            best[key] = min(best.get(key, float("inf")), best_seconds(fn, 1) / calls * 1e9)
    for key, label in (
        ("call0", "get_shuffled_indices, count 0"),
        ("call256", "get_shuffled_indices, count 256"),
        ("empty0", "numpy.empty(0, uint64)"),
        ("empty256", "numpy.empty(256, uint64)"),
    ):
        rows.append((label, f"{best[key]:.0f}", f"{best[key] / best['empty0']:.2f}x"))
    table(("call", "ns/call", "x numpy.empty(0)"), rows)


def single_lookups(calls):
    print("## Single lookups: ns per call, against len() of the same object (the binding floor)\n")
    n = 10**9
    objects = [
        ("Sampler[i]", zn.Sampler(n, 1024, SEED), "__getitem__"),
        ("IOBlockShuffle.permute", zn.IOBlockShuffle(n, 1024, SEED), "permute"),
        ("FeistelPermutation.permute", zn.FeistelPermutation(SEED, n), "permute"),
        ("SimpleShuffle.permute", zn.SimpleShuffle(n, SEED), "permute"),
    ]
    positions = [int(p) for p in np.random.default_rng(SEED).integers(0, n, size=calls)]
    rows = []
    for name, obj, method in objects:
        fn = getattr(obj, method)
        length = obj.__len__

        def lookups():
            for p in positions:
                fn(p)

        def lengths():
            for _ in positions:
                length()

        t_fn = best_seconds(lookups, 5) / calls * 1e9
        t_len = best_seconds(lengths, 5) / calls * 1e9
        rows.append((name, f"{t_fn:.0f}", f"{t_len:.0f}", f"{t_fn / t_len:.1f}x"))
    table(("call", "ns/call", "len() ns/call", "ratio"), rows)


PEAK_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _zephyl_native as zn

    def peak():
        # VmHWM belongs to this process image alone; ru_maxrss would carry
        # over the peak of the parent that forked it.
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
        import resource

        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    kind, n = sys.argv[1], int(sys.argv[2])
    zn.get_shuffled_indices(1, 10, 4, 0, 1)  # numpy's own import, outside the measurement
    np.random.default_rng(1).permutation(10)
    before = peak()
    if kind == "epoch":
        result = zn.get_all_shuffled_indices(42, n, 1024)
        size = result.nbytes
    elif kind == "permutation":
        result = np.random.default_rng(42).permutation(n)
        size = result.nbytes
    else:
        sampler = zn.Sampler(n, 1024, 42)
        for epoch in range(3):
            sampler.set_epoch(epoch)
            for i in range(min(n, 10000)):
                sampler[i]
        size = 0
    print(peak() - before, size)
    """
)


def peak_memory(n_epoch):
    print("## Peak memory: rise of peak RSS during the call, in a fresh process\n")
    rows = []
    for kind, n, label in (
        ("epoch", n_epoch, f"get_all_shuffled_indices(42, {n_epoch:.0e}, 1024)"),
        ("permutation", n_epoch, f"numpy default_rng(42).permutation({n_epoch:.0e})"),
        ("sampler", 2**40, "Sampler(2**40): 3 epochs x 10^4 lookups"),
        ("sampler", 10, "Sampler(10): 3 epochs x 10 lookups"),
    ):
        out = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, kind, str(n)], check=True, capture_output=True, text=True
        ).stdout.split()
        rise, size = int(out[0]), int(out[1])
        rows.append(
            (
                label,
                f"{rise / 2**20:.2f} MiB",
                f"{size / 2**20:.1f} MiB" if size else "-",
                f"{rise / size:.3f}x" if size else "-",
            )
        )
    table(("call", "peak RSS rise", "result array", "rise/array"), rows)


def cpp_paths(quick):
    print("## Per-path speed from C++ (each dispatch path this processor supports)\n")
    # scripts/cpp_tests.sh builds it beside the C++ tests, with the cmake and
    # ninja of this interpreter's environment (as scripts/dev.sh bench sets up).
    env = dict(os.environ)
    if sys.prefix != sys.base_prefix:
        env["VIRTUAL_ENV"] = sys.prefix
        env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    if shutil.which("cmake", path=env.get("PATH")) is None:
        print("cmake not found; skipped\n")
        return
    sys.stdout.flush()
    script = ROOT / "scripts" / "cpp_tests.sh"
    subprocess.run(["bash", str(script), "bench"] + (["--quick"] if quick else []), check=True, env=env)
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="N up to 10^7, fewer repeats")
    parser.add_argument("--no-cpp", action="store_true", help="skip the C++ per-path benchmark")
    args = parser.parse_args()

    sizes = (10**6, 10**7) if args.quick else (10**7, 10**8)
    repeats = 3 if args.quick else 5
    print(f"# zephyl-native benchmarks ({'quick' if args.quick else 'full'} run)")
    model, flags = processor()
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, {os.cpu_count()} CPUs")
    print(f"processor: {model}")
    print(f"vector flags: {flags}\n")
    whole = whole_epochs(sizes, repeats, permutation_max=10**7 if args.quick else 10**8)
    batches(10**7, whole, calls=200 if args.quick else 1000)
    batch_call_costs(10**7, calls=2000 if args.quick else 10000)
    single_lookups(20000 if args.quick else 100000)
    peak_memory(10**7 if args.quick else 10**8)
    if not args.no_cpp:
        cpp_paths(args.quick)


if __name__ == "__main__":
    main()
