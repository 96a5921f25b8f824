#!/usr/bin/env bash
# Regenerates the type stubs of _zephyl_native from the built module.
#
#   scripts/stubs.sh            build into the dev environment, rewrite _zephyl_native-stubs/
#   scripts/stubs.sh OUT_DIR    write OUT_DIR/__init__.pyi instead (the tests compare it
#                               with the tree copy)
#
# Settings: STUBS_PYTHON (an interpreter that already imports the module and
# has pybind11-stubgen; skips the build), VENV (as for scripts/dev.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/_zephyl_native-stubs}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac

if [ -n "${STUBS_PYTHON:-}" ]; then
    python=("$STUBS_PYTHON")
else
    "$root/scripts/dev.sh" build
    python=("$root/scripts/dev.sh" python)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run from an empty folder so that only the installed module can be imported.
(cd "$work" && "${python[@]}" -m pybind11_stubgen --exit-code -o "$work/out" _zephyl_native)
# The generator adds an __all__ that the module does not define; the stub
# describes what exists at run time, so it goes.
grep -v '^__all__: ' "$work/out/_zephyl_native.pyi" >"$work/__init__.pyi"
mkdir -p "$out"
mv "$work/__init__.pyi" "$out/__init__.pyi"
