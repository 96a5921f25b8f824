#!/usr/bin/env bash
# Builds the libFuzzer target of the core (fuzz/fuzz_core.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it.
#
#   scripts/fuzz.sh                      about a minute (FUZZ_SECONDS=60)
#   FUZZ_SECONDS=3600 scripts/fuzz.sh    a long run
#   scripts/fuzz.sh crash-<sha1>         replay one input
#
# Settings: FUZZ_SECONDS (total run time), FUZZ_JOBS (parallel workers,
# default 1), FUZZ_TIMEOUT (seconds one input may take before it counts as an
# endless loop, default 10). The corpus in fuzz/corpus is only read; inputs
# found in a run collect in build/fuzz/corpus and survive between runs, and a
# failing input is written to build/fuzz/ as crash-*/timeout-*.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=build/fuzz

# clang and its compiler-rt (libFuzzer, the sanitizer runtimes), installed
# from Debian only when missing, so that reruns start at once.
clangxx=$(command -v clang++ || true)
if [ -z "$clangxx" ] || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
    sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    version=$(apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9]\+\)$/\1/p' | head -n1)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang "libclang-rt-${version:?}-dev"
    clangxx=$(command -v clang++)
fi

# cmake from the dev environment when called through scripts/dev.sh.
cmake=cmake
if [ -n "${VENV_PYTHON:-}" ] && [ -x "$(dirname "$VENV_PYTHON")/cmake" ]; then
    cmake="$(dirname "$VENV_PYTHON")/cmake"
    export PATH="$(dirname "$VENV_PYTHON"):$PATH"
fi
command -v "$cmake" >/dev/null || { echo "error: cmake not found; run through scripts/dev.sh fuzz" >&2; exit 1; }

# The core library comes from the project's own CMake target, so that every
# core source is instrumented, whatever files the core consists of.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
generator=(); command -v ninja >/dev/null && generator=(-G Ninja)
"$cmake" -S . -B "$out/cmake" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $flags" >/dev/null
"$cmake" --build "$out/cmake" --target zephyl_core >/dev/null
lib=$(find "$out/cmake" -name 'libzephyl_core.a' -print -quit)
if [ ! "$out/fuzz_core" -nt fuzz/fuzz_core.cpp ] || [ ! "$out/fuzz_core" -nt "$lib" ]; then
    "$clangxx" -std=c++20 -Wall -Wextra -fsanitize=fuzzer $flags -Icore fuzz/fuzz_core.cpp "$lib" -o "$out/fuzz_core"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

if [ $# -gt 0 ]; then
    exec "$out/fuzz_core" "$@"
fi

mkdir -p "$out/corpus"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -max_len=256
      -artifact_prefix="$out/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
fi
# New inputs go to the first folder only; fuzz/corpus stays as committed.
exec "$out/fuzz_core" "${args[@]}" "$out/corpus" fuzz/corpus
