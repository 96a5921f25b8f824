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
# Two edits to the generator's text, so that the stub says what a program can
# do at run time:
# - it adds an __all__ that the module does not define; that line goes;
# - the sequence classes iterate through __getitem__ and __len__ (iteration
#   stops at the IndexError raised at len()), which type checkers only see
#   through __iter__, so each class with __getitem__ gets one declared.
"${python[@]}" - "$work/out/_zephyl_native.pyi" "$work/__init__.pyi" <<'PY'
import re
import sys

text = open(sys.argv[1], encoding="utf-8").read()
text = re.sub(r"^__all__: .*\n", "", text, flags=re.M)
getitem = re.compile(r"^(    def __getitem__\(self, .*\) -> (\w+):\n        \.\.\.\n)", re.M)
text = getitem.sub(r"\1    def __iter__(self) -> typing.Iterator[\2]:\n        ...\n", text)
open(sys.argv[2], "w", encoding="utf-8").write(text)
PY
mkdir -p "$out"
mv "$work/__init__.pyi" "$out/__init__.pyi"
