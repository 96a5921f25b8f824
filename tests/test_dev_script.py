"""The dev script finds CPython 3.13 by itself or says what to set."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "dev.sh"


def run(tmp_path, **env):
    base = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "no-pyenv")}
    return subprocess.run(
        ["bash", str(SCRIPT), "python", "-c", "pass"],
        env={**base, "VENV": str(tmp_path / "venv"), **env},
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.parametrize(
    ("env", "message"),
    [
        ({"PYTHON": "/bin/false"}, "PYTHON=/bin/false is not a working CPython 3.13"),
        ({}, "set PYTHON=/path/to/python3.13"),
    ],
)
def test_missing_interpreter_is_reported(tmp_path, env, message):
    if not env and any(os.access(os.path.join(d, "python3.13"), os.X_OK) for d in ("/usr/bin", "/bin")):
        pytest.skip("a system python3.13 is on the restricted PATH")
    result = run(tmp_path, **env)
    assert result.returncode != 0
    assert message in result.stderr
    assert not (tmp_path / "venv").exists()


@pytest.mark.parametrize(
    ("args", "code", "stream", "first"),
    [([], 0, "stdout", "Developer entry point"), (["help"], 0, "stdout", "Developer entry point"),
     (["nonsense"], 2, "stderr", "error: unknown job 'nonsense'")],
)  # fmt: skip
def test_usage_lists_the_jobs(args, code, stream, first):
    result = subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True, timeout=60)
    text = getattr(result, stream)
    assert result.returncode == code
    assert text.startswith(first)
    assert all(f"  {job} " in text for job in ("demo", "test", "lint", "format", "sanitize", "fuzz", "docs"))


def test_the_documented_one_test_command_selects_a_test():
    """The development page's command for one test must find one (a renamed test would leave it
    collecting nothing, which pytest reports as a pass of zero tests)."""
    root = SCRIPT.parents[1]
    page = (root / "docs" / "development.md").read_text(encoding="utf-8")
    line = next(line for line in page.splitlines() if line.rstrip().endswith("# one test, in seconds"))
    command = line.split("#")[0].split()
    assert command[:3] == [".venv/bin/python", "-m", "pytest"], line
    collected = subprocess.run(
        [sys.executable, "-m", "pytest", "--collect-only", "-p", "no:cacheprovider", *command[3:]],
        cwd=root, capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert collected.returncode == 0, collected.stdout + collected.stderr
    tests = [line for line in collected.stdout.splitlines() if "::" in line]
    assert 1 <= len(tests) <= 10, collected.stdout
