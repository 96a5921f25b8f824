"""MkDocs hooks (mkdocs.yml `hooks:`): show benchmarks/RESULTS.md in the site as results.md.

The pages in docs/ link to ../benchmarks/RESULTS.md, which is right when they are read in the
repository; the site has no such path, so those links are pointed at the copy the site shows, and
RESULTS.md's own links into docs/ at the site's files. Reads no environment variables.
"""

from __future__ import annotations

import re
from pathlib import Path

from mkdocs.structure.files import File, Files

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "benchmarks" / "RESULTS.md"


def on_files(files: Files, config) -> Files:
    text = RESULTS.read_text(encoding="utf-8")
    text = re.sub(r"\]\(\.\./docs/", "](", text)  # its pictures live in docs/, beside results.md
    files.append(File.generated(config, "results.md", content=text))
    return files


def on_page_markdown(markdown: str, page, config, files: Files) -> str:
    return re.sub(r"\]\((?:\.\./)+benchmarks/RESULTS\.md", "](results.md", markdown)
