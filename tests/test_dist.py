"""The distributions: `python -m build` makes an sdist and a wheel built from it; the wheel installs
into a fresh environment and carries the module, its stubs, the zephyl package and its metadata,
nothing more.

One build cycle for the session (about a minute and a half: two isolated build environments and
one compile), then a fresh virtual environment; marked slow.
"""

import email.parser
import fnmatch
import subprocess
import sys
import tarfile
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

import _zephyl_native as zn

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parent.parent
NAME = f"zephyl_native-{zn.__version__}"


@dataclass
class Dists:
    sdist: Path
    wheel: Path
    log: str


def run(*args: str | Path, cwd: Path) -> str:
    result = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, f"{args} failed:\n{result.stdout}\n{result.stderr}"
    return result.stdout + result.stderr


@pytest.fixture(scope="session")
def dists(tmp_path_factory: pytest.TempPathFactory) -> Dists:
    out = tmp_path_factory.mktemp("dist")
    log = run(sys.executable, "-m", "build", "--outdir", out, ROOT, cwd=out)
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return Dists(sdist, wheel, log)


@pytest.fixture(scope="session")
def fresh_python(dists: Dists, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A new 3.13 environment with only the wheel and what it requires (numpy) installed."""
    venv = tmp_path_factory.mktemp("venv")
    run(sys.executable, "-m", "venv", venv, cwd=venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", dists.wheel, cwd=venv)
    return python


def test_wheel_is_built_from_the_sdist(dists: Dists) -> None:
    # build unpacks the sdist and builds the wheel from it in an isolated environment, so this proves
    # that the sdist alone is enough to build the module.
    assert "Building wheel from sdist" in dists.log
    assert dists.wheel.name.startswith(f"{NAME}-cp313-cp313-")


def test_wheel_holds_the_module_stubs_package_and_metadata_only(dists: Dists) -> None:
    with zipfile.ZipFile(dists.wheel) as whl:
        names = sorted(whl.namelist())
        stubs = whl.read("_zephyl_native-stubs/__init__.pyi")
        metadata = email.parser.Parser().parsestr(whl.read(f"{NAME}.dist-info/METADATA").decode())
    expected = [
        "_zephyl_native-stubs/__init__.pyi",
        "_zephyl_native.cpython-313-*.so",
        f"{NAME}.dist-info/METADATA",
        f"{NAME}.dist-info/RECORD",
        f"{NAME}.dist-info/WHEEL",
        f"{NAME}.dist-info/licenses/LICENSE",
        # the package's compiled iterator, sampler kernels and batch reader, built beside its sources
        "zephyl/_iterate.cpython-313-*.so",
        "zephyl/_kernels.cpython-313-*.so",
        "zephyl/_reads.cpython-313-*.so",
        # the package as the tree has it, no more, no less
        *(
            path.relative_to(ROOT).as_posix()
            for path in sorted((ROOT / "zephyl").rglob("*"))
            if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyd")
        ),
    ]
    assert len(names) == len(expected) and all(map(fnmatch.fnmatchcase, sorted(names), sorted(expected))), names
    assert stubs == (ROOT / "_zephyl_native-stubs" / "__init__.pyi").read_bytes()

    assert metadata["Version"] == zn.__version__
    assert metadata["License-Expression"] == "MIT"
    assert metadata["Requires-Python"] == "<3.14,>=3.13"
    assert metadata.get_all("Requires-Dist")[0].startswith("numpy")
    assert 'matplotlib; extra == "plot"' in metadata.get_all("Requires-Dist")
    assert 'pyarrow; extra == "arrow"' in metadata.get_all("Requires-Dist")
    assert any(url.startswith("Source, https://") for url in metadata.get_all("Project-URL"))
    assert "constant" in metadata["Summary"].lower()


def test_sdist_holds_the_sources_and_nothing_built(dists: Dists) -> None:
    with tarfile.open(dists.sdist) as tar:
        names = {name.removeprefix(f"{NAME}/") for name in tar.getnames()}
    for needed in ("pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "_zephyl_native-stubs/__init__.pyi"):
        assert needed in names
    assert {"core", "bindings", "zephyl"} <= {name.split("/")[0] for name in names if "/" in name}
    built = [n for n in names if n.startswith(("build/", ".venv", "dist/")) or n.endswith((".so", ".o", ".pyc"))]
    assert not built


def test_wheel_installs_and_works_in_a_fresh_environment(fresh_python: Path, tmp_path: Path) -> None:
    check = (
        "import sys, _zephyl_native as zn\n"
        "assert zn.__file__.startswith(sys.prefix), zn.__file__\n"
        "order = zn.get_all_shuffled_indices(42, 10, 4)\n"
        "assert order.tolist() == [8, 9, 2, 3, 0, 1, 4, 5, 6, 7], order\n"
        "s = zn.Sampler(1000)\n"
        "assert sorted(s) == list(range(1000))\n"
        "from zephyl import ZEPHYLShuffle\n"
        "import zephyl.shuffle\n"
        "assert zephyl.shuffle.BACKEND == 'native' and zephyl.__file__.startswith(sys.prefix)\n"
        "assert list(ZEPHYLShuffle(12, 4)) == list(zn.Sampler(12, 4))\n"
        "import zephyl._iterate\n"
        "assert type(iter(ZEPHYLShuffle(12, 4))) is zephyl._iterate.IndexIteration\n"
        "print(zn.__version__)\n"
    )
    # -I: no user site, no current folder on sys.path, so only the installed module can be found.
    assert run(fresh_python, "-I", "-c", check, cwd=tmp_path).split() == [zn.__version__]


def test_type_checkers_find_the_installed_stubs(fresh_python: Path, tmp_path: Path) -> None:
    # mypy looks for PEP 561 packages in the site-packages of the given interpreter; the stub-only
    # package needs no py.typed to be found, the zephyl package is found by its py.typed.
    run(
        sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", tmp_path / "cache",
        "--python-executable", fresh_python, ROOT / "examples" / "typed_loop.py", ROOT / "examples" / "resume.py",
        cwd=tmp_path,
    )  # fmt: skip
