#!/usr/bin/env bash
# Runs the tests that need PyTorch (pytest -m torch), and the examples and README
# snippets that import torch, against this tree's build.
#
# Torch lives in an environment shared by every tree (made once with CPython
# 3.13 and `pip install torch`, about 5 GB with its CUDA libraries; no GPU is
# needed), together with the other packages those tests use: torchdata (its
# StatefulDataLoader), pyarrow, numpy, pytest and hypothesis, and for the
# object-storage tests obstore, fsspec with aiohttp (for fsspec's HTTP file
# system) and an S3-API server (moto[server]). This tree's wheel
# never goes there, since two trees would overwrite each other's: it goes into
# an environment of the tree's own (build/torch-overlay) that sees the shared
# one's packages behind its own, so that the tests, and every process they
# start, import this tree's module. If torch cannot be installed, the script
# says so and exits 0, so that it never fails CI for that alone; with torch
# there, failing to install the other test packages is an error.
#
# Settings: ZEPHYL_TORCH_VENV (the shared environment, default
# $HOME/.cache/zephyl/torch-venv), PYTHON (the interpreter that creates it, as
# for scripts/dev.sh), VENV (the dev environment that builds the wheel, as for
# scripts/dev.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
torch_venv=${ZEPHYL_TORCH_VENV:-$HOME/.cache/zephyl/torch-venv}
overlay=$root/build/torch-overlay
pip_quiet=(--quiet --disable-pip-version-check)

skip() {
    echo "torch tests: NOT RUN: $1" >&2
    echo "torch tests: the rest of CI decides; the torch-marked tests skip without torch." >&2
    exit 0
}

if ! "$torch_venv/bin/python" -c 'import torch' >/dev/null 2>&1; then
    echo "torch tests: installing torch into $torch_venv (once; about 5 GB)" >&2
    if [ ! -x "$torch_venv/bin/python" ]; then
        python=$(scripts/dev.sh python -c 'import sys; print(sys._base_executable)') || skip "no CPython 3.13 to create $torch_venv"
        "$python" -m venv "$torch_venv" || skip "could not create $torch_venv"
    fi
    "$torch_venv/bin/python" -m pip install "${pip_quiet[@]}" torch || skip "pip could not install torch into $torch_venv"
fi
# A no-op (and no write) when all are there already. torchdata is pinned to the
# release that goes with the torch 2.x the tests were written against, so that
# pip never swaps torch itself for the one a newer torchdata asks for.
"$torch_venv/bin/python" -m pip install "${pip_quiet[@]}" numpy "pytest>=8" "hypothesis>=6.100" \
    "torchdata==0.11.0" pyarrow obstore "moto[server]" fsspec aiohttp || { echo "torch tests: error: pip could not install the test packages into $torch_venv" >&2; exit 1; }

# The tree's own environment: its interpreter is the shared one's, and a .pth
# file adds the shared site-packages after its own (site.addsitedir, so that the
# .pth files there take effect as well). Made again if the shared one moved.
base=$("$torch_venv/bin/python" -c 'import sys; print(sys._base_executable)')
shared_site=$("$torch_venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
if ! [ -x "$overlay/bin/python" ] || [ "$(cat "$overlay/.zephyl-base" 2>/dev/null)" != "$torch_venv" ]; then
    rm -rf "$overlay"
    "$base" -m venv "$overlay"
    echo "$torch_venv" >"$overlay/.zephyl-base"
fi
overlay_site=$("$overlay/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
"$overlay/bin/python" -c 'import sys; print(f"import site; site.addsitedir({sys.argv[1]!r})")' "$shared_site" \
    >"$overlay_site/zephyl-torch-venv.pth"

# Build with the dev environment's tools (no isolated build, so it stays incremental).
scripts/dev.sh build
wheels=$(mktemp -d)
trap 'rm -rf "$wheels"' EXIT
venv=${VENV:-.venv}
"$venv/bin/python" -m pip wheel "${pip_quiet[@]}" --no-build-isolation --no-deps \
    -C build-dir="build/$(basename "$venv")" --wheel-dir "$wheels" .
"$overlay/bin/python" -m pip install "${pip_quiet[@]}" --no-deps --force-reinstall "$wheels"/*.whl

python=("$overlay/bin/python")
# The module must be this tree's, not one an older run left in the shared environment.
"${python[@]}" - "$overlay_site" <<'PY'
import sys
import _zephyl_native
import torch

if not _zephyl_native.__file__.startswith(sys.argv[1]):
    sys.exit(f"torch tests: _zephyl_native comes from {_zephyl_native.__file__}, not from {sys.argv[1]}")
print(f"torch tests: torch {torch.__version__} from {torch.__file__.rsplit('/', 2)[0]}, "
      f"_zephyl_native from {sys.argv[1]}", file=sys.stderr)
PY
"${python[@]}" -m pytest -p no:cacheprovider -m torch tests
"${python[@]}" -m pytest -p no:cacheprovider tests/test_examples.py
