"""A regression guard: two commits built side by side, their speed against the same independent baselines.

    .venv/bin/python benchmarks/guard.py BASE [HEAD] [--rounds 2] [--envs DIR]
        [--only remote,parquet,small_records] [--bench 'NAME=SCRIPT ARGS...'] [--timeout 1800]

Builds each commit (any name git knows: a hash, a branch, HEAD) into an
environment of its own: the commit's files exported with `git archive` into
--envs/<hash> (default: .guard-envs beside this checkout; kept, so a second
run with the same commit builds nothing), then that commit's own
`scripts/dev.sh build` with VENV pointing inside it. Then runs every
benchmark once per commit per round, the two commits alternating (base,
head; then head, base; ...), each with its commit's interpreter but the
benchmark files of this checkout, so that both sides run the same
measurement and the same baselines: plain obstore for objects, the
two-thread `os.preadv` read for local records, pyarrow for Parquet.

A benchmark plugs in by taking `--quick` (a short run of at least three
interleaved rounds of its own) and printing as its last line one JSON object:
`{"benchmark": NAME, "ratios": {case: median ratio to its baseline},
"cpu_s_per_gb": {case: seconds}, "load": [...]}` (or, as benchmarks/parquet.py
prints, `{setting: {"orders": {order: {"ratio_median": r, "cpu_s_per_gb": s}}}}`). `--bench 'NAME=SCRIPT
ARGS'` adds one or replaces one of the defaults (SCRIPT relative to this
checkout); `--only` picks among them.

Prints, per case, the median over the rounds of each commit's ratio (and
their range) and processor seconds per GB, with the load average of the
runs and the processor (lscpu). Reads environment: none (the builds get
VENV; the benchmarks run with this process's environment).
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent

# The benchmarks a guard runs by default: name -> script and arguments (the script relative to ROOT).
DEFAULTS = {
    "remote": "benchmarks/remote.py --quick",
    "parquet": "benchmarks/parquet.py --quick",
    "small_records": "benchmarks/small_records.py --quick",
}


def git(*args: str) -> str:
    return subprocess.run(["git", *args], cwd=ROOT, check=True, capture_output=True, text=True).stdout.strip()


def build(commit: str, envs: Path) -> Path:
    """The interpreter of `commit`'s environment, built once (a folder per commit hash)."""
    folder = envs / commit
    python = folder / ".venv" / "bin" / "python"
    ready = folder / ".guard-built"
    if ready.exists():
        return python
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryFile() as archive:
        subprocess.run(["git", "archive", "--format=tar", commit], cwd=ROOT, check=True, stdout=archive)
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            tar.extractall(folder, filter="data")
    print(f"building {commit[:12]} in {folder} ...", flush=True)
    started = time.monotonic()
    log = folder / ".guard-build.log"
    with open(log, "w") as out:
        status = subprocess.run(
            ["nice", "scripts/dev.sh", "build"],
            cwd=folder,
            env={**os.environ, "VENV": str(folder / ".venv")},
            stdout=out,
            stderr=subprocess.STDOUT,
        ).returncode
    if status != 0:
        raise SystemExit(f"building {commit[:12]} failed (exit {status}); its log: {log}")
    print(f"built {commit[:12]} in {time.monotonic() - started:.0f} s", flush=True)
    ready.touch()
    return python


def installed(python: Path, folder: Path) -> str:
    """Where the environment's zephyl comes from (run outside any checkout, so that no source tree shadows it)."""
    code = "import zephyl, _zephyl_native; print(zephyl.__file__)"
    where = subprocess.run([python, "-c", code], cwd=folder, check=True, capture_output=True, text=True)
    return where.stdout.strip()


def run(python: Path, command: str, timeout: float) -> dict[str, Any]:
    """One run of a benchmark: its last line of output, a JSON object."""
    script, *args = shlex.split(command)
    with tempfile.TemporaryDirectory(prefix="zephyl-guard-") as cwd:
        done = subprocess.run(
            [python, str(ROOT / script), *args], cwd=cwd, capture_output=True, text=True, timeout=timeout
        )
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        tail = (done.stderr or done.stdout).strip().splitlines()[-5:]
        raise RuntimeError(f"{command} failed (exit {done.returncode}): " + " | ".join(tail))
    try:
        summary = json.loads(lines[-1])
    except json.JSONDecodeError:
        raise RuntimeError(f"{command}: its last line is not the JSON summary: {lines[-1][:200]!r}") from None
    if not isinstance(summary.get("ratios"), dict):
        summary = _flattened(summary)
    if not summary["ratios"]:
        raise RuntimeError(f"{command}: its summary has no 'ratios'")
    return summary


def _flattened(summary: dict[str, Any]) -> dict[str, Any]:
    """The guard's shape from a summary that gives each setting's orders as
    {setting: {"orders": {order: {"ratio_median": r, "cpu_s_per_gb": s}}}} (benchmarks/parquet.py's)."""
    ratios, cpu = {}, {}
    for setting, orders in summary.items():
        if isinstance(orders, dict) and isinstance(orders.get("orders"), dict):
            orders = orders["orders"]
        if not isinstance(orders, dict):
            continue
        for order, got in orders.items():
            if isinstance(got, dict) and "cpu_s_per_gb" in got:
                case = f"{setting}: {order}"
                if "ratio_median" in got:
                    ratios[case] = got["ratio_median"]
                cpu[case] = got["cpu_s_per_gb"]
    return {**summary, "ratios": ratios, "cpu_s_per_gb": cpu}


def spread(values: list[float]) -> str:
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.2f}"
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def processor() -> str:
    text = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    return next((line.split(":", 1)[1].strip() for line in text.splitlines() if line.startswith("Model name")), "?")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("base", help="the commit to compare against (b63c3a5, main, ...)")
    parser.add_argument("head", nargs="?", default="HEAD", help="the commit under test (default HEAD)")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each benchmark per commit, alternating")
    parser.add_argument("--envs", type=Path, default=ROOT / ".guard-envs", help="where the environments are built")
    parser.add_argument("--only", default=None, help="comma-separated benchmark names to run")
    parser.add_argument("--bench", action="append", default=[], help="NAME='SCRIPT ARGS': add or replace a benchmark")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds one benchmark run may take")
    args = parser.parse_args()
    benches = dict(DEFAULTS)
    for item in args.bench:
        name, sep, command = item.partition("=")
        if not sep or not command.strip():
            parser.error(f"--bench takes NAME='SCRIPT ARGS', not {item!r}")
        benches[name.strip()] = command.strip()
    if args.only:
        wanted = [n.strip() for n in args.only.split(",")]
        unknown = [n for n in wanted if n not in benches]
        if unknown:
            parser.error(f"--only names unknown benchmarks {unknown}; known: {sorted(benches)}")
        benches = {n: benches[n] for n in wanted}
    missing = [c for c in benches.values() if not (ROOT / shlex.split(c)[0]).is_file()]
    for command in missing:
        print(f"skipped (no such script in this checkout): {command}", flush=True)
    benches = {n: c for n, c in benches.items() if c not in missing}

    commits = {"base": git("rev-parse", "--verify", f"{args.base}^{{commit}}")}
    commits["head"] = git("rev-parse", "--verify", f"{args.head}^{{commit}}")
    pythons = {side: build(commit, args.envs.resolve()) for side, commit in commits.items()}
    for side, python in pythons.items():
        print(f"{side}: {commits[side][:12]} {git('log', '-1', '--format=%s', commits[side])[:70]!r}")
        print(f"      zephyl from {installed(python, python.parent.parent)}", flush=True)

    # results[name][side] = the summaries of that side's runs
    results: dict[str, dict[str, list[dict[str, Any]]]] = {n: {"base": [], "head": []} for n in benches}
    for r in range(args.rounds):
        for name, command in benches.items():
            for side in ("base", "head") if r % 2 == 0 else ("head", "base"):
                started = time.monotonic()
                try:
                    summary = run(pythons[side], command, args.timeout)
                except (RuntimeError, subprocess.TimeoutExpired) as error:
                    print(f"round {r + 1}, {name}, {side}: {error}", flush=True)
                    continue
                results[name][side].append(summary)
                print(
                    f"round {r + 1}, {name}, {side}: {time.monotonic() - started:.0f} s, load {os.getloadavg()[0]:.1f}",
                    flush=True,
                )

    print(f"\n# benchmarks/guard.py {' '.join(sys.argv[1:])}")
    print(f"# {processor()}, {os.cpu_count()} processors; base {commits['base'][:12]}, head {commits['head'][:12]}")
    print("# ratio: the benchmark's median per-round ratio to its independent baseline; median (min-max) of the runs\n")
    print("| benchmark | case | base ratio | head ratio | base CPU s/GB | head CPU s/GB | load |")
    print("|---|---|---:|---:|---:|---:|---|")
    for name, sides in results.items():
        cases = list(dict.fromkeys(c for s in sides.values() for run_ in s for c in run_["ratios"]))
        cpu_only = list(
            dict.fromkeys(
                c for s in sides.values() for run_ in s for c in run_.get("cpu_s_per_gb", {}) if c not in cases
            )
        )
        loads = [x for s in sides.values() for run_ in s for x in run_.get("load", [])]
        load = f"{min(loads):.1f}-{max(loads):.1f}" if loads else "-"
        for case in cases + cpu_only:
            row = [name, case]
            for key in ("ratios", "cpu_s_per_gb"):
                for side in ("base", "head"):
                    values = [run_[key][case] for run_ in sides[side] if case in run_.get(key, {})]
                    row.append(spread([float(v) for v in values if v is not None]))
            print("| " + " | ".join(row[:2] + [row[2], row[3], row[4], row[5]]) + f" | {load} |")


if __name__ == "__main__":
    main()
