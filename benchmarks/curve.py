"""The quality–speed trade-off of block orders: how fast each configuration reads, and how well it mixes.

    /work/main/.venv/bin/python benchmarks/curve.py [--quick] [--plot docs/curve.png]
        [--record-sizes 4096] [--blocks 1,4,16,64,256,1024,4096,16384,65536] [--windows 4,16,64]
        [--window-block 1024] [--size-mib 1024] [--remote-mib 256] [--ttfb-ms 20] [--in-flight 32]
        [--max-reads 8192] [--rounds 3] [--seeds 5] [--no-local] [--no-remote] [--folder DIR] [--save RUN.json]
    /work/main/.venv/bin/python benchmarks/curve.py --replot RUN.json --plot docs/curve.png

One point per configuration of ZEPHYLShuffle: every block size of --blocks
with window_blocks=1, and windows of --windows blocks of --window-block
records. For each it measures:

- speed, local: records/s of `BlockLoader(RecordFile(path, direct=True),
  sampler).batches(256)` over a file of --size-mib MiB from a cold page cache
  (before every read the file's pages are dropped with
  posix_fadvise(POSIX_FADV_DONTNEED), and mincore(2) must find none
  resident), divided by the device's limit measured in the same round: the
  faster of a buffered (8 MiB reads) and an O_DIRECT sequential read of the
  file, each from a cold cache too;
- speed, remote: records/s of `BlockLoader(RecordFile(urls),
  sampler, concurrency=--in-flight).batches(256)` over 8 objects of
  --remote-mib MiB in all, served from 127.0.0.1 by benchmarks/remote.py's
  object server, which waits --ttfb-ms before every answer; divided by a
  front-to-back read of the same objects in block-sized ranged GETs with the
  same requests in flight (benchmarks/remote.py's `sequential`);
- peak memory: the rise of the process's peak resident set during the read
  (each loader read runs in a fresh process, so one read's memory never
  hides another's);
- how well the order mixes, on benchmarks/windows.py's task (200,000 items
  of 10 classes stored sorted by label, the order's block size and windows):
  mean |i[t+1] - i[t]| / N between consecutive records (a full shuffle gives
  1/3); distinct blocks per batch of 64 (the configuration's own blocks);
  the share of the dataset's 100 equal slices that the first 1 % of the
  epoch visits; and the test accuracy after one epoch of SGD in that order
  (windows.py's softmax regression), means over --seeds order seeds.

A configuration whose reads are small reads only the first `--max-reads`
blocks of its epoch (BlockLoader's `stop`), so that one GET per record at 20
ms stays a few seconds; records/s is of the records read. Rounds interleave
the limits and every configuration (the machine may be shared); the tables
give each configuration's best records/s and the median (min-max) of its
per-round ratios to that round's limit. --quick: one round, 256 MiB local,
64 MiB remote, two seeds, --max-reads 2048; about 30 seconds on a loaded
2-vCPU machine.

With --plot PATH, draws test accuracy against records/s ÷ the limit, one
point per configuration, local and remote side by side, coloured by the share
of slices visited early (needs matplotlib). --save keeps the run's figures as
JSON; --replot prints and draws a saved run again without measuring. Reads
environment: none.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import platform
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import remote  # noqa: E402  (benchmarks/remote.py: its object server, objects and front-to-back read)
import storage  # noqa: E402  (benchmarks/storage.py: the cold cache, checked, and the sequential reads)
import windows  # noqa: E402  (benchmarks/windows.py: the label-sorted SGD task)

from zephyl import ZEPHYLShuffle  # noqa: E402

BATCH = 256  # the loader's batches
MIX_BATCH = windows.BATCH  # distinct blocks are counted per batch of the SGD task (64)
SLICES = 100


# -- how well an order mixes ----------------------------------------------------------------------


def mean_jump(order: np.ndarray) -> float:
    """Mean |i[t+1] - i[t]| / N between consecutive records: 1/N for the sequential order, 1/3 shuffled."""
    n = len(order)
    return float(np.abs(np.diff(order.astype(np.int64))).mean() / n) if n > 1 else 0.0


def blocks_per_batch(order: np.ndarray, block_size: int, batch: int = MIX_BATCH) -> float:
    """Mean number of distinct blocks of `block_size` among the records of each batch of `batch`."""
    blocks = order.astype(np.int64) // block_size
    return float(np.mean([len(np.unique(blocks[s : s + batch])) for s in range(0, len(order), batch)]))


def early_slices(order: np.ndarray, share: float = 0.01, slices: int = SLICES) -> float:
    """Share of the dataset's `slices` equal slices that the first `share` of the epoch visits."""
    n = len(order)
    first = order[: max(1, int(n * share))].astype(np.int64)
    return len(np.unique(first * slices // n)) / slices


def mixing(configs: list[tuple[int, int]], seeds: int) -> dict[tuple[int, int], dict[str, float]]:
    """Each configuration's mixing figures and test accuracy on windows.py's task, means over the seeds;
    (0, 0) is the sequential order, for reference."""
    train, test = windows.dataset()
    n = windows.N
    out = {}
    for config in [(0, 0), *configs]:
        block, k = config
        rows = []
        for seed in range(seeds):
            if config == (0, 0):
                order = np.arange(n, dtype=np.int64)
            else:
                order = ZEPHYLShuffle(n, block, seed, window_blocks=k).indices().astype(np.int64)
            rows.append(
                (
                    mean_jump(order),
                    blocks_per_batch(order, block or n),
                    early_slices(order),
                    windows.sgd_accuracy(order, train, test),
                )
            )
        jump, blocks, slices, accuracy = np.mean(rows, axis=0)
        out[config] = {"jump": jump, "blocks": blocks, "slices": slices, "accuracy": accuracy}
    return out


# -- one loader read in a fresh process -----------------------------------------------------------


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} is not in /proc/self/status")


def child(job: dict) -> dict:
    """Run one loader read as `job` says; return records, seconds and the rise of peak RSS in MiB."""
    from zephyl.storage import BlockLoader, RecordFile

    rs, block, k = job["record_size"], job["block"], job["windows"]
    if job["kind"] == "local":
        source = RecordFile(job["path"], rs, direct=True)
        concurrency = None
    else:
        source = RecordFile(job["urls"], record_size=rs)
        concurrency = job["in_flight"]
    sampler = ZEPHYLShuffle(len(source), block, 7, window_blocks=k)
    stop = min(len(sampler), job["max_reads"] * block)
    loader = BlockLoader(source, sampler, stop=stop, concurrency=concurrency)
    try:  # the peak from here on (Linux >= 4.0 resets VmHWM to the current RSS on "5")
        Path("/proc/self/clear_refs").write_text("5")
    except OSError:
        pass
    base = _status_kib("VmRSS")
    records, begin = 0, time.perf_counter()
    with loader.batches(BATCH) as batches:
        for batch in batches:
            records += len(batch)
    seconds = time.perf_counter() - begin
    if records != stop:
        raise AssertionError(f"the loader handed out {records} records of {stop}")
    source.close()
    return {"records": records, "seconds": seconds, "peak_mib": (_status_kib("VmHWM") - base) / 1024}


def in_child(job: dict) -> dict:
    answer = subprocess.run(
        [sys.executable, __file__, "--child", json.dumps(job)], capture_output=True, text=True, check=False
    )
    if answer.returncode != 0:
        raise RuntimeError(f"the loader's process failed ({job}):\n{answer.stderr[-2000:]}")
    return json.loads(answer.stdout.strip().splitlines()[-1])


# -- rounds ---------------------------------------------------------------------------------------

# {(kind, record size): {"limit": [records/s per round], config: [(records/s, ratio, peak MiB) per round]}}
Runs = dict[tuple[str, int], dict]


def local_round(path: Path, rs: int, configs: list[tuple[int, int]], max_reads: int, runs: Runs) -> None:
    limits = []
    for direct in (False, True):
        if (left := storage.evict(path)) > 0:
            raise RuntimeError(f"{left:.2%} of the file stayed in the page cache")
        begin = time.perf_counter()
        records = storage.sequential(path, rs, direct)
        limits.append(records / (time.perf_counter() - begin))
    limit = max(limits)
    table = runs.setdefault(("local", rs), {"limit": []})
    table["limit"].append(limit)
    for block, k in configs:
        if (left := storage.evict(path)) > 0:
            raise RuntimeError(f"{left:.2%} of the file stayed in the page cache")
        job = {"kind": "local", "path": str(path), "record_size": rs, "block": block, "windows": k}
        got = in_child({**job, "max_reads": max_reads})
        rate = got["records"] / got["seconds"]
        table.setdefault((block, k), []).append((rate, rate / limit, got["peak_mib"]))
        print(f"  local {rs:>4} B  B={block:<6} k={k:<3} {rate:>12,.0f} records/s  {rate / limit:5.2f}x limit  "
              f"peak +{got['peak_mib']:.0f} MiB", flush=True)  # fmt: skip
    print(f"  local {rs:>4} B  limit {limit:,.0f} records/s (buffered {limits[0]:,.0f}, O_DIRECT {limits[1]:,.0f})")


def remote_round(
    url: str, names: list[str], rs: int, configs: list[tuple[int, int]], args: argparse.Namespace, runs: Runs
) -> None:
    urls = [f"{url}/{name}" for name in names]
    data = remote.Dataset(remote.open_remote(urls), rs)
    with concurrent.futures.ThreadPoolExecutor(args.in_flight) as pool:
        begin = time.perf_counter()
        records = remote.sequential(data, pool, args.in_flight)
        limit = records / (time.perf_counter() - begin)
    table = runs.setdefault(("remote", rs), {"limit": []})
    table["limit"].append(limit)
    for block, k in configs:
        job = {"kind": "remote", "urls": urls, "record_size": rs, "block": block, "windows": k}
        got = in_child({**job, "in_flight": args.in_flight, "max_reads": args.max_reads})
        rate = got["records"] / got["seconds"]
        table.setdefault((block, k), []).append((rate, rate / limit, got["peak_mib"]))
        print(f"  remote {rs:>4} B  B={block:<6} k={k:<3} {rate:>12,.0f} records/s  {rate / limit:5.2f}x limit  "
              f"peak +{got['peak_mib']:.0f} MiB", flush=True)  # fmt: skip
    print(f"  remote {rs:>4} B  limit {limit:,.0f} records/s (front to back, {args.in_flight} in flight)")


# -- a run kept, to draw again ----------------------------------------------------------------------

SAVED_ARGS = ("rounds", "seeds", "ttfb_ms", "in_flight", "size_mib", "remote_mib", "max_reads")


def save(path: Path, runs: Runs, mix: dict, configs: list[tuple[int, int]], args: argparse.Namespace) -> None:
    """The run's figures as JSON: configurations as [block, k], each run's rounds under "kind/record size"."""
    data = {
        "args": {name: getattr(args, name) for name in SAVED_ARGS},
        "configs": configs,
        "mix": [[list(config), m] for config, m in mix.items()],
        "runs": {
            f"{kind}/{rs}": {"limit": table["limit"], "rounds": [[list(c), table[c]] for c in configs]}
            for (kind, rs), table in runs.items()
        },
    }
    path.write_text(json.dumps(data, indent=1))
    print(f"wrote {path}")


def load(path: Path) -> tuple[Runs, dict, list[tuple[int, int]], dict]:
    data = json.loads(path.read_text())
    configs = [(int(b), int(k)) for b, k in data["configs"]]
    mix = {(int(c[0]), int(c[1])): m for c, m in data["mix"]}
    runs: Runs = {}
    for key, table in data["runs"].items():
        kind, rs = key.split("/")
        runs[(kind, int(rs))] = {"limit": table["limit"], **{(int(c[0]), int(c[1])): [tuple(r) for r in rows]
                                                             for c, rows in table["rounds"]}}  # fmt: skip
    return runs, mix, configs, data["args"]


# -- report ---------------------------------------------------------------------------------------


def label(config: tuple[int, int]) -> str:
    block, k = config
    if config == (0, 0):
        return "sequential"
    return f"B={block:,}" + (f", k={k}" if k > 1 else "")


def summary(runs: Runs, key: tuple[str, int], config: tuple[int, int]) -> tuple[float, float, float, float, float]:
    """(best records/s, median, min and max of the per-round ratios, largest peak MiB)."""
    rows = runs[key][config]
    ratios = [r[1] for r in rows]
    return max(r[0] for r in rows), float(np.median(ratios)), min(ratios), max(ratios), max(r[2] for r in rows)


def report(runs: Runs, mix: dict, configs: list[tuple[int, int]], args: argparse.Namespace) -> None:
    print(f"\nMixing on windows.py's task (N = {windows.N:,}, sorted by label), means over {args.seeds} seeds:\n")
    print(
        "| order | mean \\|Δi\\|/N | distinct blocks per batch of 64 | slices visited in the first 1 % | test accuracy |"
    )
    print("|---|---:|---:|---:|---:|")
    for config, m in mix.items():
        print(f"| {label(config)} | {m['jump']:.4f} | {m['blocks']:.1f} | {m['slices']:.2f} | {m['accuracy']:.3f} |")
    for key in runs:
        kind, rs = key
        limits = runs[key]["limit"]
        where = "cold cache, direct=True" if kind == "local" else f"{args.ttfb_ms:g} ms to first byte"
        print(f"\n{kind}, {rs} B records ({where}); limit: best {max(limits):,.0f} records/s, "
              f"rounds {', '.join(f'{x:,.0f}' for x in limits)}\n")  # fmt: skip
        print("| order | records/s (best) | × limit: median (min-max) | peak RSS rise, MiB |")
        print("|---|---:|---:|---:|")
        for config in configs:
            best, median, low, high, peak = summary(runs, key, config)
            print(f"| {label(config)} | {best:,.0f} | {median:.2f} ({low:.2f}-{high:.2f}) | {peak:.0f} |")


# Where a label may go around its point: offset in points, and its alignment; the first free one is taken.
SPOTS = [(7, 0, "left", "center"), (-7, 0, "right", "center"), (5, 6, "left", "bottom"), (5, -6, "left", "top"),
         (-5, 6, "right", "bottom"), (-5, -6, "right", "top"), (0, 9, "center", "bottom"), (0, -9, "center", "top")]  # fmt: skip


def place_labels(ax, points: list[tuple[float, float, str]], renderer, size: float = 8) -> None:
    """Label each point where its text overlaps no other point, no label placed before and stays inside
    the axes, or else where it overlaps least: configurations of one block size sit close together, and
    a fixed side would print their labels over each other. Call once the figure's layout is drawn."""
    frame = ax.get_window_extent(renderer)
    marker = 6.0  # half a marker's width in pixels, about
    at = [tuple(ax.transData.transform((x, y))) for x, y, _ in points]
    taken = [(px - marker, py - marker, px + marker, py + marker) for px, py in at]

    def overlap(a: tuple[float, ...], b: tuple[float, ...]) -> float:
        return max(0.0, min(a[2], b[2]) - max(a[0], b[0])) * max(0.0, min(a[3], b[3]) - max(a[1], b[1]))

    for i, (x, y, text) in enumerate(points):
        best = None
        for dx, dy, ha, va in SPOTS:
            note = ax.annotate(text, (x, y), xytext=(dx, dy), textcoords="offset points", ha=ha, va=va, fontsize=size)
            extent = note.get_window_extent(renderer)
            box = (extent.x0, extent.y0, extent.x1, extent.y1)
            outside = (max(0.0, frame.x0 - box[0]) + max(0.0, box[2] - frame.x1)
                       + max(0.0, frame.y0 - box[1]) + max(0.0, box[3] - frame.y1))  # fmt: skip
            cost = sum(overlap(box, t) for j, t in enumerate(taken) if j != i) + outside * extent.height * 4
            if best is None or cost < best[0]:
                if best is not None:
                    best[1].remove()
                best = (cost, note, box)
            else:
                note.remove()
            if cost == 0:
                break
        taken.append(best[2])  # type: ignore[index]


def plot(runs: Runs, mix: dict, configs: list[tuple[int, int]], path: str, args: argparse.Namespace) -> None:
    """Test accuracy against records/s ÷ the limit, a panel per (local or remote, record size), one
    labelled point per configuration, coloured by the share of slices the first 1 % visits."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    kinds = list(dict.fromkeys(kind for kind, _ in runs))
    sizes = list(dict.fromkeys(rs for _, rs in runs))
    # Columns local and remote, a row per record size, so that the picture stays legible at page width.
    fig, grid = plt.subplots(
        len(sizes), len(kinds), figsize=(5.6 * len(kinds), 4.8 * len(sizes) + 0.6), sharey=True,
        constrained_layout=True, squeeze=False,
    )  # fmt: skip
    keys = [(kind, rs) for rs in sizes for kind in kinds]
    axes = grid.ravel()
    colours = plt.get_cmap("viridis")
    sequential = mix[(0, 0)]["accuracy"]
    # The sequential order's accuracy is far below every shuffled one: it goes in the axis label, not
    # on the axis, whose range would otherwise squeeze the configurations together.
    accuracies = [mix[config]["accuracy"] for config in configs]
    ylim = (min(accuracies) - 0.02, max(accuracies) + 0.015)
    labels = []
    for ax, key in zip(axes, keys, strict=True):
        kind, rs = key
        xs: list[float] = []
        points: list[tuple[float, float, str]] = []
        for config in configs:
            block, k = config
            _, median, low, high, _ = summary(runs, key, config)
            y, share = mix[config]["accuracy"], mix[config]["slices"]
            ax.errorbar(median, y, xerr=[[median - low], [high - median]], fmt="none", ecolor="0.7", zorder=1)
            point = ax.scatter(median, y, c=[share], cmap=colours, vmin=0, vmax=1, s=46,
                               marker="o" if config[1] == 1 else "D", edgecolors="0.2", zorder=3)  # fmt: skip
            xs.append(median)
            points.append((median, y, f"B={block}" if k == 1 else f"k={k}"))
        ax.axvline(1.0, color="gray", linestyle="--", linewidth=1)
        ax.set_xscale("log")
        ax.set_xlim(min(xs) / 2.2, max(max(xs), 1.0) * 2.2)
        ax.set_ylim(*ylim)
        labels.append((ax, points))
        name = f"{rs // 1024} KiB" if rs % 1024 == 0 else f"{rs} B"
        if kind == "local":
            title = f"local file, {name} records, cold cache, direct=True"
            xlabel = "records/s ÷ the faster sequential read (buffered or O_DIRECT)"
        else:
            title = f"objects on 127.0.0.1, {name} records, {args.ttfb_ms:g} ms to first byte"
            xlabel = f"records/s ÷ a front-to-back read, {args.in_flight} GETs in flight"
        ax.set_title(title, fontsize=9.5)
        ax.set_xlabel(xlabel + " (log)", fontsize=9)
        ax.grid(alpha=0.3, which="both")
    for ax in grid[:, 0]:
        ax.set_ylabel(
            f"test accuracy after one epoch, label-sorted data\n(sequential order: {sequential:.3f})", fontsize=9
        )
    bar = fig.colorbar(point, ax=list(axes), shrink=0.85, pad=0.01)
    bar.set_label("share of the 100 slices visited in the first 1 % of the epoch", fontsize=8.5)
    rounds = f"median of {args.rounds} rounds, bars: min to max" if args.rounds > 1 else "one round"
    windowed = sorted({block for block, k in configs if k > 1})
    at = f"B={windowed[0]}" if len(windowed) == 1 else "their B"
    fig.suptitle(f"ZEPHYLShuffle: quality against speed, one point per configuration ({rounds})\n"
                 f"circles: block_size=B, window_blocks=1; diamonds: window_blocks=k at {at}", fontsize=10)  # fmt: skip
    fig.canvas.draw()  # the layout first, so that labels are placed where they will be drawn
    for ax, points in labels:
        place_labels(ax, points, fig.canvas.get_renderer())
    fig.savefig(path, dpi=110)
    print(f"\nwrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round, less data, two seeds: about 30 s")
    parser.add_argument("--record-sizes", default="4096")
    parser.add_argument("--blocks", default="1,4,16,64,256,1024,4096,16384,65536", help="block sizes, window 1")
    parser.add_argument("--windows", default="4,16,64", help="window_blocks measured at --window-block")
    parser.add_argument("--window-block", type=int, default=1024)
    parser.add_argument("--size-mib", type=int, default=None, help="local file (1024; --quick 256)")
    parser.add_argument("--remote-mib", type=int, default=None, help="objects in all (256; --quick 64)")
    parser.add_argument("--ttfb-ms", type=float, default=20.0)
    parser.add_argument("--in-flight", type=int, default=32)
    parser.add_argument(
        "--max-reads", type=int, default=None, help="blocks read per configuration (8192; --quick 2048)"
    )
    parser.add_argument("--rounds", type=int, default=None, help="(3; --quick 1)")
    parser.add_argument("--seeds", type=int, default=None, help="order seeds of the mixing task (5; --quick 2)")
    parser.add_argument("--no-local", action="store_true")
    parser.add_argument("--no-remote", action="store_true")
    parser.add_argument("--folder", type=Path, default=Path(tempfile.gettempdir()))
    parser.add_argument("--plot", default=None, help="write the picture here, a PNG (needs matplotlib)")
    parser.add_argument("--save", default=None, help="write the run's figures here, JSON, for --replot")
    parser.add_argument("--replot", default=None, help="draw --plot from a run saved with --save; measure nothing")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(child(json.loads(args.child))))
        return
    if args.replot is not None:
        runs, mix, configs, saved = load(Path(args.replot))
        vars(args).update(saved)
        report(runs, mix, configs, args)
        if args.plot:
            plot(runs, mix, configs, args.plot, args)
        return
    quick = args.quick
    args.size_mib = args.size_mib or (256 if quick else 1024)
    args.remote_mib = args.remote_mib or (64 if quick else 256)
    args.max_reads = args.max_reads or (2048 if quick else 8192)
    args.rounds = args.rounds or (1 if quick else 3)
    args.seeds = args.seeds or (2 if quick else 5)
    record_sizes = [int(x) for x in args.record_sizes.split(",")]
    configs = [(int(b), 1) for b in args.blocks.split(",")]
    configs += [
        (args.window_block, int(k)) for k in args.windows.split(",") if (args.window_block, int(k)) not in configs
    ]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # so that the files are deleted when stopped
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model = next((line.split(":", 1)[1].strip() for line in lscpu.splitlines() if line.startswith("Model name")), "?")
    print(f"# benchmarks/curve.py {' '.join(sys.argv[1:])}")
    print(f"# {model}, {os.cpu_count()} processors, Python {platform.python_version()}, "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")  # fmt: skip
    started = time.perf_counter()
    mix = mixing(configs, args.seeds)
    print(f"mixing measured in {time.perf_counter() - started:.0f} s", flush=True)
    runs: Runs = {}
    with tempfile.TemporaryDirectory(dir=args.folder, prefix="zephyl-curve-") as tmp:
        folder = Path(tmp)
        path = folder / "records.bin"
        server = None
        try:
            if not args.no_local:
                storage.write_file(path, (args.size_mib << 20) // storage.CHUNK * storage.CHUNK)
            if not args.no_remote:
                objects = {rs: remote.write_objects(folder, rs, args.remote_mib << 20) for rs in record_sizes}
                ports: multiprocessing.Queue = multiprocessing.get_context("spawn").Queue()
                server = multiprocessing.get_context("spawn").Process(
                    target=remote.serve, args=(str(folder), args.ttfb_ms / 1000, ports), daemon=True
                )
                server.start()
                url = f"http://127.0.0.1:{ports.get(timeout=60)}"
            for r in range(args.rounds):
                print(f"round {r + 1}, load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
                for rs in record_sizes:
                    if not args.no_local:
                        local_round(path, rs, configs, args.max_reads, runs)
                    if not args.no_remote:
                        remote_round(url, objects[rs], rs, configs, args, runs)
        finally:
            if server is not None:
                server.terminate()
                server.join()
    print(f"# load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}; "
          f"{time.perf_counter() - started:.0f} s in all")  # fmt: skip
    report(runs, mix, configs, args)
    if args.save:
        save(Path(args.save), runs, mix, configs, args)
    if args.plot and runs:
        plot(runs, mix, configs, args.plot, args)


if __name__ == "__main__":
    main()
