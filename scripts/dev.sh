#!/usr/bin/env bash
# Developer entry point: finds a CPython 3.13, keeps a virtual environment with
# the tools a job needs, builds the extension into it, and runs the job.
#
# Usage: scripts/dev.sh JOB [ARGUMENTS...]
#
#   demo      build, then run examples/demo.py (ZEPHYLShuffle, then the
#             module's primitives); installs only what building
#             and running the module needs
#   test      build, then run the C++ tests of the core and pytest (arguments
#             go to pytest, e.g. -m "not slow")
#   build     build and install into the environment only
#   bench     build, then run benchmarks/run.py (arguments go to it: --quick)
#   sanitize  run the tests against an ASan/UBSan build (scripts/sanitize.sh)
#   fuzz      run the coverage-guided fuzzer (scripts/fuzz.sh)
#   docs      build the documentation site into site/ with mkdocs build
#             --strict (a warning fails it) and say where to open it;
#             installs only requirements-docs.txt
#   lint      check lint and formatting: ruff for Python, clang-format for
#             C++; changes nothing
#   format    rewrite the Python and C++ files in the project's format
#   python    run the environment's interpreter with the arguments
#
# Every job but demo, lint, sanitize, fuzz and docs installs the whole of
# requirements-dev.txt; those install only the tools they use.
# Inputs (environment): PYTHON, the CPython 3.13 to create the environment
# with (found on PATH or in pyenv otherwise); VENV, the environment's folder
# (default .venv). The fuzzer's own inputs are in scripts/fuzz.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

# The files each formatter owns.
cpp_files() { find core bindings tests/cpp fuzz benchmarks packaging \( -name '*.cpp' -o -name '*.hpp' \) | sort; }

lint() {
    use_venv "${VENV:-.venv}"
    install_tools ruff clang-format
    local status=0 file
    say "ruff check"
    ruff check --quiet . || status=1
    say "ruff format --check"
    ruff format --check --quiet --output-format concise . || status=1
    say "clang-format --dry-run (C++)"
    for file in $(cpp_files); do
        clang-format --dry-run -Werror "$file" 2>/dev/null || { echo "$file: would be reformatted"; status=1; }
    done
    [ "$status" -eq 0 ] || echo "lint: problems above; scripts/dev.sh format rewrites the formatting" >&2
    return "$status"
}

format() {
    use_venv "${VENV:-.venv}"
    install_tools ruff clang-format
    ruff check --quiet --fix --select I .  # import order counts as format
    ruff format .
    cpp_files | xargs clang-format -i
}

job=${1:-}
[ $# -gt 0 ] && shift
case "$job" in
    demo)
        use_venv "${VENV:-.venv}"
        # shellcheck disable=SC2046  # one word per package
        install_tools $(build_tools)
        build_module
        exec python examples/demo.py "$@" ;;
    test)
        use_venv "${VENV:-.venv}"; install_tools; build_module
        say "C++ tests of the core"
        scripts/cpp_tests.sh
        say "pytest"
        exec python -m pytest "$@" ;;
    build)  use_venv "${VENV:-.venv}"; install_tools; build_module ;;
    bench)  use_venv "${VENV:-.venv}"; install_tools; build_module; exec python benchmarks/run.py "$@" ;;
    sanitize) exec scripts/sanitize.sh "$@" ;;
    fuzz)   use_venv "${VENV:-.venv}"; install_tools cmake ninja; exec scripts/fuzz.sh "$@" ;;
    docs)
        use_venv "${VENV:-.venv}"; install_requirements requirements-docs.txt
        # The reference is read from the sources, so nothing is built first.
        NO_MKDOCS_2_WARNING=1 mkdocs build --strict --site-dir "$root/site" "$@"
        echo "the site is in $root/site: open $root/site/index.html (search needs it served:" \
             "'$venv/bin/python -m http.server -d $root/site', then http://127.0.0.1:8000/)" ;;
    lint)   lint ;;
    format) format ;;
    python) use_venv "${VENV:-.venv}"; install_tools; exec python "$@" ;;
    -h|--help|help) usage ;;
    "") usage ;;
    *) echo "error: unknown job '$job'" >&2; usage >&2; exit 2 ;;
esac
