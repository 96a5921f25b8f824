#!/usr/bin/env bash
# Builds the C++ tests of the core in build/cpp-tests (or CPP_TESTS_BUILD_DIR)
# and runs them with ctest.
# Uses the cmake and ninja of the virtual environment named by VENV_PYTHON
# (scripts/dev.sh sets it), else those on PATH.
#
#   scripts/cpp_tests.sh          configure, build, run the tests
#   scripts/cpp_tests.sh bench    also run the per-path benchmark (--quick)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build_dir=${CPP_TESTS_BUILD_DIR:-build/cpp-tests}

if [ -n "${VENV_PYTHON:-}" ]; then
    bin=$(dirname "$VENV_PYTHON")
    cmake="$bin/cmake"
    ctest="$bin/ctest"
    generator=()
    [ -x "$bin/ninja" ] && generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja")
else
    cmake=cmake
    ctest=ctest
    generator=()
    command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
fi

# A generator cannot change in an existing build folder; keep the first one.
[ -f "$build_dir/CMakeCache.txt" ] && generator=()
"$cmake" -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZEPHYL_BUILD_CPP_TESTS=ON >/dev/null
"$cmake" --build "$build_dir" --parallel
"$ctest" --test-dir "$build_dir" --output-on-failure

if [ "${1:-}" = bench ]; then
    "$build_dir/tests/cpp/bench_batch_paths" --quick
fi
