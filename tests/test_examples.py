"""Every program in examples/ and every Python snippet in README.md runs, so none of them rots.

README blocks are run top to bottom in one namespace, as a reader would paste them into one
session: blocks written as `>>>` sessions are checked with doctest (outputs must match), other
blocks are executed. Examples and blocks that import an optional package (torch, matplotlib, and moto or obstore for object storage)
run as tests of their own, skipped with the package named when it is not installed.
"""

import ast
import doctest
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
OPTIONAL = ("torch", "matplotlib", "moto", "obstore")
# Arguments that keep an example from writing into the tree.
ARGS = {"plot_orders.py": lambda tmp: [str(tmp / "orders.png")]}


def optional_imports(source: str) -> list[str]:
    """The optional packages that the code imports (`>>>` prompts allowed)."""
    source = re.sub(r"^(>>>|\.\.\.) ?", "", source, flags=re.M)
    imported = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            imported |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module:
            imported.add(node.module.split(".")[0])
    return [name for name in OPTIONAL if name in imported]


def missing_optional(source: str) -> list[str]:
    """The optional packages that the code imports and that are not installed."""
    return [name for name in optional_imports(source) if importlib.util.find_spec(name) is None]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(example: Path, tmp_path: Path) -> None:
    if missing := missing_optional(example.read_text(encoding="utf-8")):
        pytest.skip(f"needs {', '.join(missing)}")
    args = ARGS.get(example.name, lambda _: [])(tmp_path)
    result = subprocess.run(
        [sys.executable, str(example), *args], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr
    if example.name == "plot_orders.py":
        assert (tmp_path / "orders.png").read_bytes().startswith(b"\x89PNG")


def readme_blocks() -> list[tuple[int, str]]:
    """(line number, code) of every ```python block of README.md."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.S | re.M):
        blocks.append((text.count("\n", 0, match.start()) + 2, match.group(1)))
    return blocks


OPTIONAL_BLOCKS = [block for block in readme_blocks() if optional_imports(block[1])]


@pytest.mark.parametrize(("line", "code"), OPTIONAL_BLOCKS, ids=[f"README.md:{line}" for line, _ in OPTIONAL_BLOCKS])
def test_readme_blocks_with_optional_packages_run(line: int, code: str) -> None:
    if missing := missing_optional(code):
        pytest.skip(f"README.md:{line} needs {', '.join(missing)}")
    exec(compile(code, f"README.md:{line}", "exec"), {"__name__": "__readme__"})


def test_readme_snippets_run(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    blocks = [block for block in readme_blocks() if not optional_imports(block[1])]
    assert blocks, "README.md has no python blocks"
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__readme__"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failures = []
    for line, code in blocks:
        if ">>>" in code:
            test = parser.get_doctest(code, namespace, f"README.md:{line}", "README.md", line - 1)
            output: list[str] = []
            result = runner.run(test, out=output.append, clear_globs=False)
            namespace.update(test.globs)  # a DocTest works on a copy; keep its names for later blocks
            if result.failed:
                failures.append("".join(output))
        else:
            try:
                exec(compile(code, f"README.md:{line}", "exec"), namespace)
            except Exception as error:  # report every broken block, not only the first
                failures.append(f"README.md:{line}: {type(error).__name__}: {error}")
    assert not failures, "\n".join(failures)
