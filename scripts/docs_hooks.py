"""MkDocs hooks (mkdocs.yml `hooks:`): pages that the site builds from files outside docs/.

- benchmarks/RESULTS.md is shown as results.md, and CHANGELOG.md as
  changelog.md. The pages in docs/ link to ../benchmarks/RESULTS.md and
  ../CHANGELOG.md, which is right when they are read in the repository; in the
  site those links point at the copies, and their own links into docs/ at the
  site's files.
- zephyl.torch imports BlockDataset's module when the name is first looked up
  (it subclasses a torch class), so mkdocstrings, which reads zephyl.torch
  without importing it, does not see it. Its reference is read from zephyl/torch/dataset.py's syntax tree instead,
  in place of the marker in docs/reference/torch.md, so that it follows the
  code's docstrings without torch installed.

Reads no environment variables.
"""

from __future__ import annotations

import ast
import inspect
import re
from pathlib import Path

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "RESULTS.md"
CHANGELOG = ROOT / "CHANGELOG.md"
TORCH = ROOT / "zephyl" / "torch"
MARKER = "<!-- BlockDataset: read from zephyl/torch/dataset.py by scripts/docs_hooks.py -->"


def on_files(files: Files, config) -> Files:
    text = RESULTS.read_text(encoding="utf-8")
    text = re.sub(r"\]\(\.\./docs/", "](", text)  # its pictures live in docs/, beside results.md
    files.append(File.generated(config, "results.md", content=text))
    text = re.sub(r"\]\(docs/", "](", CHANGELOG.read_text(encoding="utf-8"))
    files.append(File.generated(config, "changelog.md", content=text))
    return files


def on_page_markdown(markdown: str, page, config, files: Files) -> str:
    markdown = re.sub(r"\]\((?:\.\./)+benchmarks/RESULTS\.md", "](results.md", markdown)
    markdown = re.sub(r"\]\((?:\.\./)+CHANGELOG\.md", "](changelog.md", markdown)
    if MARKER in markdown:
        markdown = markdown.replace(MARKER, block_dataset_reference())
    return markdown


def signature(function: ast.FunctionDef, name: str) -> str:
    """`name(arguments) -> result` as the source writes them, without `self` (and without the result of
    a constructor)."""
    arguments = function.args
    arguments.args = arguments.args[1:]
    returns = f" -> {ast.unparse(function.returns)}" if function.returns and function.name != "__init__" else ""
    return f"{name}({ast.unparse(arguments)}){returns}"


def block_dataset_reference() -> str:
    """The class's signature and docstring, then each public method's; an error if the class is gone."""
    modules = [TORCH.with_suffix(".py")] if TORCH.with_suffix(".py").exists() else sorted(TORCH.glob("*.py"))
    found = [
        node
        for module in modules
        for node in ast.walk(ast.parse(module.read_text(encoding="utf-8")))
        if isinstance(node, ast.ClassDef) and node.name == "BlockDataset"
    ]
    if len(found) != 1 or not ast.get_docstring(found[0]):
        raise RuntimeError(f"zephyl.torch no longer defines one documented BlockDataset class: update {MARKER}")
    methods = {node.name: node for node in found[0].body if isinstance(node, ast.FunctionDef)}
    parts = [
        "### `BlockDataset` { #zephyl.torch.BlockDataset }",  # anchors named as mkdocstrings names the rest
        f"```python\n{signature(methods['__init__'], 'zephyl.torch.BlockDataset')}\n```",
        inspect.cleandoc(ast.get_docstring(found[0], clean=False) or ""),
        "Its module is imported when the class is first looked up (`from zephyl.torch import BlockDataset`), "
        "which imports torch; importing `zephyl.torch` alone does not.",
    ]
    for name, method in methods.items():
        doc = ast.get_docstring(method)
        if not name.startswith("_") and doc:
            parts += [f"#### `{signature(method, name)}` {{ #zephyl.torch.BlockDataset.{name} }}", doc]
    return "\n\n".join(parts)
