#!/usr/bin/env bash
# Runs the test suite against a build of the extension instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer (gcc's runtimes from Debian).
#
#   scripts/sanitize.sh [pytest arguments]     (or scripts/dev.sh sanitize)
#
# Without arguments it runs every test but those marked slow, which build
# distributions in fresh environments (compilers under the preloaded runtime,
# and no further use of the module); about a minute of tests plus the build.
# The type checks (mypy over the tree, the stubs) are always left out: they run
# none of the module's code, and the environment has only the build tools,
# numpy, pytest and hypothesis.
# The build lives in its own environment, named after the ordinary one with
# -asan appended (.venv-asan by default), and its own build folder, so it never
# replaces the ordinary build. Unsigned wrap-around is intended throughout the
# core and is not a sanitizer check in gcc, so every report is a real fault;
# the first one stops the run with a stack trace.
#
# Inputs (environment): PYTHON and VENV as for scripts/dev.sh. The tests see
# ZEPHYL_SANITIZED=1 and leave out what the sanitizer cannot run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh

need_debian_packages "the sanitizer build" g++ libasan8 libubsan1
libasan=$(g++ -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so)
[ -f "$libasan" ] && [ -f "$libstdcxx" ] || { echo "error: g++ does not find libasan.so and libstdc++.so" >&2; exit 1; }

use_venv "${VENV:-.venv}-asan"
# Only what building the module and running its tests needs: the type checks
# (mypy, the stubs) run no code of the module, so they are left out below and
# their tools are not installed.
# shellcheck disable=SC2046  # one word per package
install_tools $(build_tools) pytest hypothesis
build_module -C cmake.define.ZEPHYL_SANITIZE=ON

# Refuse to report a clean run of an uninstrumented module: the extension and
# the package's compiled iterator, sampler kernels and batch reader, found in the environment without importing
# any of them (an instrumented one cannot load before the runtime is preloaded).
modules=$(python -c 'import glob, sysconfig
site = sysconfig.get_path("platlib")
print(*glob.glob(site + "/_zephyl_native.*.so") + glob.glob(site + "/zephyl/_iterate.*.so") + glob.glob(site + "/zephyl/_kernels.*.so") + glob.glob(site + "/zephyl/_reads.*.so"))')
[ "$(wc -w <<<"$modules")" -eq 4 ] || { echo "error: expected four built modules in the environment, found: $modules" >&2; exit 1; }
for module in $modules; do
    symbols=$(nm -D "$module")
    if ! grep -q __asan_ <<<"$symbols" || ! grep -q __ubsan_ <<<"$symbols"; then
        echo "error: $module is not built with ASan and UBSan" >&2
        exit 1
    fi
done

# The interpreter itself is not instrumented, so the runtime must be loaded
# first. libstdc++ comes with it: ASan hooks __cxa_throw when it starts, and
# would find nothing to hook if the C++ runtime arrived only with the
# extension, aborting at the first C++ exception. Leak checking is off because
# CPython keeps its objects at exit.
export LD_PRELOAD="$libasan $libstdcxx${LD_PRELOAD:+ $LD_PRELOAD}"
# Failed allocations return null, so that a size the array library cannot
# allocate raises MemoryError as it does without the sanitizer.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ZEPHYL_SANITIZED=1
[ $# -gt 0 ] || set -- -m "not slow"
say "pytest under ASan/UBSan"
# Capturing at the Python level only lets a sanitizer report reach the terminal
# even though it ends the process.
exec python -m pytest -p no:cacheprovider --capture=sys "${type_check_tests[@]}" "$@"
