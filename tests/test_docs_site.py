"""The documentation site works opened from disk: built as `make docs` builds it, every link and
picture of every page points at a file of the site (a link to a folder opens a listing from disk),
a page asks no other host for what it shows (the theme's search shim aside: search needs the site
served, as docs/development.md says), and the search index is there as a script.

Skipped, naming them, when the documentation tools (requirements-docs.txt) are not installed."""

import importlib.util
import os
import re
import subprocess
import sys
import urllib.parse
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    missing = [name for name in ("mkdocs", "material", "mkdocstrings") if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"needs the documentation tools ({', '.join(missing)}; requirements-docs.txt)")
    out = tmp_path_factory.mktemp("site")
    result = subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "--quiet", "--site-dir", str(out)],
        cwd=ROOT, capture_output=True, text=True, timeout=300, env={**os.environ, "NO_MKDOCS_2_WARNING": "1"},
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr
    return out


def test_every_link_of_every_page_opens_a_file_from_disk(site: Path) -> None:
    broken = []
    for page in site.rglob("*.html"):
        if page.name == "404.html":  # served at any depth, so its links are absolute by design
            continue
        for target in re.findall(r'(?:href|src)="([^"#?]+)', page.read_text(encoding="utf-8")):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:, data:
                continue
            path = (page.parent / urllib.parse.unquote(target)).resolve()
            if target.startswith("/") or not path.is_file():
                broken.append(f"{page.relative_to(site)}: {target}")
    assert not broken, "\n".join(broken)
    assert (site / "index.html").is_file() and (site / "search" / "search_index.js").is_file()


def test_a_page_loads_nothing_from_another_host(site: Path) -> None:
    """Fonts, styles and scripts come from the site; the only remote script is the search shim
    the theme loads for pages opened from disk (documented on the development page)."""
    remote = set()
    for page in site.rglob("*.html"):
        text = page.read_text(encoding="utf-8")
        remote |= set(re.findall(r'<script[^>]*\ssrc="(https?://[^"]+)"', text))
        remote |= set(re.findall(r'<link[^>]*\shref="(https?://[^"]+)"[^>]*rel="(?:stylesheet|preconnect)"', text))
        remote |= set(re.findall(r'<link[^>]*rel="(?:stylesheet|preconnect)"[^>]*\shref="(https?://[^"]+)"', text))
    assert remote <= {"https://unpkg.com/iframe-worker/shim"}, sorted(remote)
