#!/usr/bin/env bash
# Builds the C++ tests of the core and runs them with ctest, or builds and runs
# the per-path benchmark that shares their build. Run it through scripts/dev.sh
# (test, bench), which provides cmake and ninja.
#
#   scripts/cpp_tests.sh                  configure, build, run the tests
#   scripts/cpp_tests.sh bench [--quick]  build and run the per-path benchmark
#
# The build folder is build/cpp-<environment>, one per virtual environment
# (the one active, from VIRTUAL_ENV), since a folder remembers the tools it
# was configured with.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh
build_dir="build/cpp-$(basename "${VIRTUAL_ENV:-system}")"

if [ "${1:-}" = bench ]; then
    shift
    cmake_build "$build_dir" --target bench_batch_paths -DZEPHYL_BUILD_CPP_TESTS=ON >/dev/null
    exec "$build_dir/tests/cpp/bench_batch_paths" "$@"
fi
cmake_build "$build_dir" -DZEPHYL_BUILD_CPP_TESTS=ON
ctest --test-dir "$build_dir" --output-on-failure
