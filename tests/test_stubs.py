"""The shipped type stubs: generated from the module, consistent with it, and useful to a type checker."""

import difflib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STUBS = ROOT / "_zephyl_native-stubs" / "__init__.pyi"

# stubtest findings that are true and intended:
# - pybind11 classes have pybind11's metaclass, which no stub can name;
# - the stub declares __iter__ on the sequence classes, which iterate through
#   __getitem__ at run time (scripts/stubs.sh explains why).
STUBTEST_ALLOWLIST = """\
_zephyl_native\\.(SplitMix64|FeistelPermutation|IOBlockShuffle|SimpleShuffle|Sampler)
_zephyl_native\\.(FeistelPermutation|IOBlockShuffle|SimpleShuffle|Sampler)\\.__iter__
"""

# Misuses the stubs must reject, one per line, each with the error code mypy gives.
MISUSES = {
    'zn.Sampler("100")': "arg-type",
    "zn.FeistelPermutation(1, 10).permute(None)": "arg-type",
    "zn.Sampler(10, block_sizes=4)": "call-arg",
    "y: list[int] = zn.get_all_shuffled_indices(1, 10, 4)": "assignment",
    "zn.IOBlockShuffle(10, 4, 1).epoch()": "attr-defined",
    "x: list[str] = zn.IOBlockShuffle(10, 4, 1).get_block_order()": "assignment",
}


def run(*args: str | Path, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(a) for a in args], cwd=cwd, env={**os.environ, **(env or {})}, capture_output=True, text=True
    )


@pytest.fixture
def stub_path(tmp_path: Path) -> dict[str, str]:
    """MYPYPATH pointing at the tree's stubs, so checks see them and not an installed copy."""
    folder = tmp_path / "stubpath"
    folder.mkdir()
    (folder / "_zephyl_native.pyi").write_bytes(STUBS.read_bytes())
    return {"MYPYPATH": str(folder)}


def test_tree_stubs_equal_a_fresh_generation(tmp_path: Path) -> None:
    result = run(ROOT / "scripts" / "stubs.sh", tmp_path / "fresh", cwd=tmp_path, env={"STUBS_PYTHON": sys.executable})
    assert result.returncode == 0, result.stderr
    fresh = (tmp_path / "fresh" / "__init__.pyi").read_text(encoding="utf-8")
    kept = STUBS.read_text(encoding="utf-8")
    diff = "".join(difflib.unified_diff(kept.splitlines(True), fresh.splitlines(True), "tree", "generated"))
    assert not diff, f"the stubs drifted from the module; run scripts/stubs.sh\n{diff}"


def test_stubtest_finds_no_difference_with_the_runtime(tmp_path: Path, stub_path: dict[str, str]) -> None:
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(STUBTEST_ALLOWLIST)
    result = run(
        sys.executable, "-m", "mypy.stubtest", "_zephyl_native", "--allowlist", allowlist, cwd=tmp_path, env=stub_path
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_accepts_the_typed_example_and_rejects_misuse(tmp_path: Path, stub_path: dict[str, str]) -> None:
    misuse = tmp_path / "misuse.py"
    misuse.write_text("import _zephyl_native as zn\n" + "".join(f"{line}\n" for line in MISUSES))
    result = run(
        sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", tmp_path / "cache",
        ROOT / "examples" / "typed_loop.py", misuse, cwd=tmp_path, env=stub_path,
    )  # fmt: skip
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert not [e for e in errors if "typed_loop.py" in e], result.stdout
    flagged = {int(m[1]): m[2] for e in errors if (m := re.match(r".*misuse\.py:(\d+): error: .*\[([\w-]+)\]$", e))}
    expected = {number: code for number, code in enumerate(MISUSES.values(), start=2)}
    assert flagged == expected, result.stdout
