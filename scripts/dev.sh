#!/usr/bin/env bash
# Developer entry point: finds a CPython 3.13, keeps a virtual environment with
# the build and test tools, builds the extension into it, and runs a job.
#
#   scripts/dev.sh demo      build, then run examples/demo.py
#   scripts/dev.sh test      build, then run the C++ tests of the core and the pytest suite
#   scripts/dev.sh build     build and install into the environment only
#   scripts/dev.sh bench     build, then run the benchmark suite
#   scripts/dev.sh sanitize  run the test suite against an ASan/UBSan build
#   scripts/dev.sh fuzz      run the coverage-guided fuzzer (FUZZ_SECONDS)
#   scripts/dev.sh python …  run the environment's interpreter
#
# Settings: PYTHON (interpreter to use), VENV (environment folder, default .venv).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv=${VENV:-.venv}
case "$venv" in /*) ;; *) venv="$root/$venv" ;; esac

is_313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        is_313 "$PYTHON" || { echo "error: PYTHON=$PYTHON is not a working CPython 3.13 interpreter" >&2; return 1; }
        echo "$PYTHON"; return
    fi
    if command -v python3.13 >/dev/null 2>&1 && is_313 python3.13; then
        command -v python3.13; return
    fi
    local pyenv_root=${PYENV_ROOT:-}
    if [ -z "$pyenv_root" ] && command -v pyenv >/dev/null 2>&1; then pyenv_root=$(pyenv root); fi
    [ -n "$pyenv_root" ] || pyenv_root="$HOME/.pyenv"
    local candidate
    for candidate in $(ls -d "$pyenv_root"/versions/3.13* 2>/dev/null | sort -V -r); do
        if is_313 "$candidate/bin/python3.13"; then echo "$candidate/bin/python3.13"; return; fi
    done
    echo "error: no CPython 3.13 found (tried \$PYTHON, python3.13 on PATH, pyenv's versions/3.13*)." >&2
    echo "       Install CPython 3.13 or set PYTHON=/path/to/python3.13." >&2
    return 1
}


ensure_venv() {
    if [ ! -x "$venv/bin/python" ] || ! is_313 "$venv/bin/python"; then
        local python
        python=$(find_python)
        echo "creating $venv with $python" >&2
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    # Reinstall the tools only when requirements-dev.txt changes.
    local stamp="$venv/.zephyl-requirements"
    if ! cmp -s requirements-dev.txt "$stamp"; then
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
        cp requirements-dev.txt "$stamp"
    fi
}

build() {
    ensure_venv
    # A build folder per environment keeps rebuilds incremental and lets
    # several environments build side by side.
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
        -C build-dir="build/$(basename "$venv")" ${BUILD_ARGS:-} .
}

job=${1:-}
[ $# -gt 0 ] && shift
case "$job" in
    demo)   build; exec "$venv/bin/python" examples/demo.py "$@" ;;
    test)   build; VENV_PYTHON="$venv/bin/python" CPP_TESTS_BUILD_DIR="build/cpp-tests-$(basename "$venv")" scripts/cpp_tests.sh; exec "$venv/bin/python" -m pytest "$@" ;;
    build)  build ;;
    bench)  build; exec "$venv/bin/python" benchmarks/run.py "$@" ;;
    sanitize) ensure_venv; VENV_PYTHON="$venv/bin/python" exec scripts/sanitize.sh "$@" ;;
    fuzz)   ensure_venv; VENV_PYTHON="$venv/bin/python" exec scripts/fuzz.sh "$@" ;;
    python) ensure_venv; exec "$venv/bin/python" "$@" ;;
    *) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
