"""Every program in examples/ and every Python snippet of README.md and of the pages in docs/ runs, so none rots.

A page's blocks run top to bottom in one namespace of the page's own, as a reader would paste them into
one session: blocks written as `>>>` sessions are checked with doctest (outputs must match), other blocks
are executed, and a ```text block that directly follows one of those (nothing but blank lines between) is
the output it must print. Examples and blocks that import an optional package (torch, matplotlib, and moto or
obstore for object storage) run as tests of their own, skipped with the package named when it is not installed.
"""

import ast
import contextlib
import doctest
import importlib
import importlib.util
import io
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
OPTIONAL = ("torch", "matplotlib", "moto", "obstore", "pyarrow")
# Arguments that keep an example from writing into the tree.
ARGS = {
    "plot_orders.py": lambda tmp: [str(tmp / "orders.png")],
    "plot_mixture.py": lambda tmp: [str(tmp / "mixture.png")],
}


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
    if example.name in ARGS:  # the pictures
        assert Path(args[0]).read_bytes().startswith(b"\x89PNG")


def test_plot_orders_help_prints_usage_and_writes_nothing(tmp_path: Path) -> None:
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "plot_orders.py"), "--help"],
        cwd=tmp_path, capture_output=True, text=True, timeout=60,
    )  # fmt: skip
    assert result.returncode == 0 and result.stdout.startswith("usage:"), result.stderr
    assert not list(tmp_path.iterdir())


PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
FENCE = re.compile(r"^```python\n(.*?)^```\n(?:[ \t]*\n)*(?:```text\n(.*?)^```$)?", flags=re.S | re.M)


def page_name(page: Path) -> str:
    return page.relative_to(ROOT).as_posix()


def page_blocks(page: Path) -> list[tuple[int, str, str | None]]:
    """(line number, code, the output it prints or None) of every ```python block of a page."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start()) + 2, match.group(1), match.group(2)) for match in FENCE.finditer(text)]


OPTIONAL_BLOCKS = [
    (page_name(page), line, code, output)
    for page in PAGES
    for line, code, output in page_blocks(page)
    if optional_imports(code)
]


def run_block(name: str, line: int, code: str, output: str | None, namespace: dict[str, object]) -> str | None:
    """Execute one block in `namespace`; a failure message, or None."""
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            exec(compile(code, f"{name}:{line}", "exec"), namespace)
    except Exception as error:
        return f"{name}:{line}: {type(error).__name__}: {error}"
    if output is not None and printed.getvalue().strip() != output.strip():
        return f"{name}:{line}: printed\n{printed.getvalue()}instead of\n{output}"
    return None


@pytest.mark.parametrize(
    ("name", "line", "code", "output"), OPTIONAL_BLOCKS, ids=[f"{name}:{line}" for name, line, _, _ in OPTIONAL_BLOCKS]
)
def test_blocks_with_optional_packages_run(
    name: str, line: int, code: str, output: str | None, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    if missing := missing_optional(code):
        pytest.skip(f"{name}:{line} needs {', '.join(missing)}")
    monkeypatch.chdir(tmp_path)
    assert (failure := run_block(name, line, code, output, {"__name__": "__docs__"})) is None, failure


def test_readme_and_every_page_have_snippets() -> None:
    assert [block for block in page_blocks(ROOT / "README.md") if not optional_imports(block[1])]
    assert len(PAGES) > 1, "docs/ has no pages"


RUNNABLE = [page for page in PAGES if any(not optional_imports(code) for _, code, _ in page_blocks(page))]


@pytest.mark.parametrize("page", RUNNABLE, ids=page_name)
def test_page_snippets_run(page: Path, monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    name = page_name(page)
    blocks = [block for block in page_blocks(page) if not optional_imports(block[1])]
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__docs__"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failures = []
    for line, code, output in blocks:
        if ">>>" in code:
            test = parser.get_doctest(code, namespace, f"{name}:{line}", name, line - 1)
            report: list[str] = []
            result = runner.run(test, out=report.append, clear_globs=False)
            namespace.update(test.globs)  # a DocTest works on a copy; keep its names for later blocks
            if result.failed:
                failures.append("".join(report))
        elif failure := run_block(name, line, code, output, namespace):
            failures.append(failure)  # report every broken block, not only the first
    assert not failures, "\n".join(failures)


def message_texts() -> list[str]:
    """The text of every string literal of the package, an f-string's fields cut out (each piece apart)."""
    import zephyl

    texts = []
    # The package as imported: the tree's in a developer build, the wheel's in its check (no sources beside the tests).
    for module in Path(zephyl.__file__).parent.rglob("*.py"):
        for node in ast.walk(ast.parse(module.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                texts.append(node.value)
            elif isinstance(node, ast.JoinedStr):
                texts += [part.value for part in node.values if isinstance(part, ast.Constant)]
    return texts


def test_the_troubleshooting_page_quotes_messages_the_package_gives():
    """Each heading of docs/troubleshooting.md quotes a message: the words between its <...> parts must
    still be in the package's sources, so that a reworded message cannot leave the page behind."""
    texts = message_texts()
    page = (ROOT / "docs" / "troubleshooting.md").read_text(encoding="utf-8")
    quoted = re.findall(r'^#+ "(.+)"$', page, flags=re.MULTILINE)
    assert len(quoted) >= 10
    missing = [
        (message, piece)
        for message in quoted
        for piece in (piece.strip() for piece in re.split(r"<[^>]*>", message))
        if len(piece) > 2 and not any(piece in text for text in texts)
    ]
    assert not missing, "\n".join(
        f"{message!r}: {piece!r} is in no message of the package" for message, piece in missing
    )


@pytest.mark.parametrize("module, page", [("zephyl", "zephyl.md"), ("zephyl.storage", "storage.md")])
def test_the_reference_shows_every_public_name(module, page):
    """The reference pages list their names one by one (in the order users come for them): a name
    added to a package's __all__ must be added there too, or it would be missing from the site."""
    text = (ROOT / "docs" / "reference" / page).read_text(encoding="utf-8")
    shown = set(re.findall(rf"^::: {re.escape(module)}\.(\w+)$", text, flags=re.MULTILINE))
    names = set(importlib.import_module(module).__all__) - {"__version__"}
    assert names <= shown, f"missing from docs/reference/{page}: {sorted(names - shown)}"
