#!/usr/bin/env bash
# Runs the tests that need PyTorch (pytest -m torch), and the examples and README
# snippets that import torch, in an environment of their own outside the tree.
#
# The environment is made once with CPython 3.13 and `pip install torch` (about
# 5 GB with its CUDA libraries; no GPU is needed) and reused by later runs. Each
# run builds the project with the dev environment's tools (scripts/dev.sh) and
# installs that wheel into it. If torch cannot be installed, the script says so
# and exits 0, so that it never fails CI for that alone.
#
# Settings: ZEPHYL_TORCH_VENV (the environment, default
# $HOME/.cache/zephyl/torch-venv), PYTHON (the interpreter that creates it, as
# for scripts/dev.sh), VENV (the dev environment, as for scripts/dev.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
torch_venv=${ZEPHYL_TORCH_VENV:-$HOME/.cache/zephyl/torch-venv}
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
"$torch_venv/bin/python" -m pip install "${pip_quiet[@]}" numpy "pytest>=8" "hypothesis>=6.100" \
    || skip "pip could not install the test tools into $torch_venv"

# Build with the dev environment's tools (no isolated build, so it stays incremental).
scripts/dev.sh build
wheels=$(mktemp -d)
trap 'rm -rf "$wheels"' EXIT
venv=${VENV:-.venv}
"$venv/bin/python" -m pip wheel "${pip_quiet[@]}" --no-build-isolation --no-deps \
    -C build-dir="build/$(basename "$venv")" --wheel-dir "$wheels" .
"$torch_venv/bin/python" -m pip install "${pip_quiet[@]}" --no-deps --force-reinstall "$wheels"/*.whl

python=("$torch_venv/bin/python")
echo "torch tests: $("${python[@]}" -c 'import torch; print("torch", torch.__version__)') in $torch_venv" >&2
"${python[@]}" -m pytest -p no:cacheprovider -m torch tests
"${python[@]}" -m pytest -p no:cacheprovider tests/test_examples.py
