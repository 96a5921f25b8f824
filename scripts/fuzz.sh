#!/usr/bin/env bash
# Builds the libFuzzer target of the core (fuzz/fuzz_core.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it. Run it through
# scripts/dev.sh fuzz, which provides cmake and ninja.
#
#   scripts/fuzz.sh                      about a minute
#   FUZZ_SECONDS=3600 scripts/fuzz.sh    a long run
#   scripts/fuzz.sh crash-<sha1>         replay one input
#
# Inputs (environment):
#   FUZZ_SECONDS  total run time in seconds (default 60)
#   FUZZ_JOBS     parallel workers (default 1)
#   FUZZ_TIMEOUT  seconds one input may take before it counts as an endless
#                 loop (default 10)
# The corpus in fuzz/corpus is only read; inputs found in a run collect in
# build/fuzz/corpus and survive between runs, and a failing input is written to
# build/fuzz/ as crash-*/timeout-*. On a terminal the fuzzer's progress lines
# show as they come; otherwise (CI, a pipe) they go to build/fuzz/run.log and
# only the final statistics and any finding are printed. With FUZZ_JOBS > 1 each
# worker's lines go to build/fuzz/fuzz-N.log (the fuzzer runs in build/fuzz).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh
out=build/fuzz

# clang and its compiler-rt (libFuzzer, the sanitizer runtimes).
need_debian_packages "the fuzzer" clang
clang_major=$(clang++ -dumpversion)
need_debian_packages "the fuzzer" "libclang-rt-${clang_major%%.*}-dev"
clangxx=$(command -v clang++)
command -v cmake >/dev/null || { echo "error: cmake not found; run through scripts/dev.sh fuzz" >&2; exit 1; }

# The core library comes from the project's own CMake target, so that every
# core source is instrumented, whatever files the core consists of.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"
say "building the fuzzer in $out"
cmake_build "$out/cmake" --target zephyl_core -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $flags" >/dev/null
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
      -artifact_prefix="$root/$out/" -print_final_stats=1)
if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
fi
# New inputs go to the first folder only; fuzz/corpus stays as committed.
run=("$root/$out/fuzz_core" "${args[@]}" "$root/$out/corpus" "$root/fuzz/corpus")
# The fuzzer runs in the build folder: with several jobs, libFuzzer writes each
# worker's log (fuzz-N.log) to the working folder, which must not be the tree.
cd "$out"
if [ -t 2 ]; then
    exec "${run[@]}"
fi
logs=(run.log)
if [ "$jobs" -gt 1 ]; then
    rm -f fuzz-*.log
    for ((job = 0; job < jobs; job++)); do logs+=("fuzz-$job.log"); done
fi
say "fuzzing for ${seconds} s ($jobs worker(s)); progress lines go to $out/: ${logs[*]}"
status=0
"${run[@]}" >run.log 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
    # The closing lines: runs made, coverage reached, speed, peak memory.
    grep -E '^(stat::|Done [0-9]+ runs|#[0-9]+\s+(INITED|DONE) |INFO: .*(seed corpus|files found))' "${logs[@]}" 2>/dev/null || true
else
    # A finding: libFuzzer's report from its first line on (the sanitizer's
    # message, the stack, the input written to build/fuzz/).
    echo "the fuzzer stopped with status $status:" >&2
    # With several jobs the report is in the log of the worker that found it.
    for log in "${logs[@]}"; do
        first=$(grep -n -m1 -E '^(==[0-9]+==|ALARM:)|runtime error:' "$log" 2>/dev/null | cut -d: -f1 || true)
        if [ -n "$first" ]; then
            echo "($out/$log)" >&2
            tail -n +"$first" "$log" | head -n 200 >&2
            exit "$status"
        fi
    done
    tail -n 100 run.log >&2
    exit "$status"
fi
