# Shared by the scripts in this folder (sourced, not run): the virtual
# environment and the tools in it, the one CMake configure-and-build step
# behind the C++ tests, the C++ benchmark and the fuzzer, and the one way to
# install missing Debian packages. Expects the working folder to be the root.
#
# Inputs (environment):
#   PYTHON  the CPython 3.13 that creates an environment (default: python3.13
#           on PATH, else the newest of pyenv's versions/3.13*)
#   VENV    the environment's folder (default .venv)
#   ZEPHYL_FREE_THREADED=1  asks for a free-threaded CPython 3.13 (3.13t),
#           which is refused otherwise (scripts/freethreaded.sh sets it)

# say TEXT: a progress line on stderr, so that it never mixes with a result.
say() { echo "==> $*" >&2; }

# is_313 PYTHON: it runs and is a CPython 3.13 of the kind asked for: with the
# GIL, or free-threaded when ZEPHYL_FREE_THREADED=1. So a free-threaded build
# never becomes the default interpreter (pyenv would sort 3.13.5t first), and
# an environment made with the other kind is made again.
is_313() {
    "$1" -c 'import sys, sysconfig
free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
sys.exit(sys.version_info[:2] != (3, 13) or free != (sys.argv[1] == "1"))' "${ZEPHYL_FREE_THREADED:-0}" >/dev/null 2>&1
}

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        if ! is_313 "$PYTHON"; then
            if [ "${ZEPHYL_FREE_THREADED:-0}" = 1 ]; then
                echo "error: PYTHON=$PYTHON is not a working free-threaded CPython 3.13 (3.13t)" >&2
            else
                echo "error: PYTHON=$PYTHON is not a working CPython 3.13 with the GIL (a free-threaded one needs ZEPHYL_FREE_THREADED=1)" >&2
            fi
            return 1
        fi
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

# use_venv FOLDER: makes FOLDER (relative to the root, or absolute) the
# environment of the following steps, creating it when it is missing, and
# puts its bin folder first on PATH, as activating it would.
use_venv() {
    venv=$1
    case "$venv" in /*) ;; *) venv="$PWD/$venv" ;; esac
    if [ ! -x "$venv/bin/python" ] || ! is_313 "$venv/bin/python"; then
        local python
        python=$(find_python)
        say "creating the environment $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    export VIRTUAL_ENV="$venv" PATH="$venv/bin:$PATH"
}

# requirement NAME...: the lines of requirements-dev.txt (or of
# requirements-wheel.txt, the wheel's toolchain) for those packages, so that a
# version is written in one place even when a job needs only a few.
requirement() {
    local name line
    for name in "$@"; do
        line=$(grep -hE "^$name([<>=!~ ;[]|\$)" requirements-dev.txt requirements-wheel.txt) \
            || { echo "error: $name is not in requirements-dev.txt or requirements-wheel.txt" >&2; return 1; }
        echo "$line"
    done
}

# install_tools [NAME...]: installs the named packages of requirements-dev.txt,
# or all of it, into the environment. The environment remembers the lines it
# has installed, so this costs nothing until requirements-dev.txt changes.
install_tools() {
    local installed="$venv/.zephyl-installed" wanted
    if [ $# -gt 0 ]; then wanted=$(requirement "$@"); else wanted=$(grep -vE '^\s*(#|$)' requirements-dev.txt); fi
    touch "$installed"
    if grep -qvxF -f "$installed" <<<"$wanted"; then
        local pip=("$venv/bin/python" -m pip install --quiet --disable-pip-version-check)
        if [ $# -gt 0 ]; then
            say "installing $(tr '\n' ' ' <<<"$wanted")into $venv"
            mapfile -t lines <<<"$wanted"
            "${pip[@]}" "${lines[@]}"
        else
            say "installing the developer tools of requirements-dev.txt into $venv"
            "${pip[@]}" --upgrade pip
            "${pip[@]}" -r requirements-dev.txt
        fi
        sort -u -o "$installed" "$installed" - <<<"$wanted"
    fi
}

# install_requirements FILE: installs a requirements file of its own (the
# documentation's tools) into the environment, remembered like install_tools.
install_requirements() {
    local installed="$venv/.zephyl-installed" wanted
    wanted=$(grep -vE '^\s*(#|$)' "$1")
    touch "$installed"
    if grep -qvxF -f "$installed" <<<"$wanted"; then
        say "installing $1 into $venv"
        "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$1"
        sort -u -o "$installed" "$installed" - <<<"$wanted"
    fi
}

# build_tools: the packages that building the module needs besides those in
# the environment's path already: cmake and ninja only when missing.
build_tools() {
    local tools=(scikit-build-core pybind11 numpy) minimum found
    minimum=$(requirement cmake | sed -n 's/.*>=\([0-9.]*\).*/\1/p')
    found=$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p') || true
    if [ -z "$found" ] || [ "$(printf '%s\n' "$minimum" "$found" | sort -V | head -n1)" != "$minimum" ]; then
        tools+=(cmake)
    fi
    command -v ninja >/dev/null 2>&1 || tools+=(ninja)
    echo "${tools[@]}"
}

# The tests that type-check the tree with mypy (and regenerate its stubs with
# pybind11-stubgen): pytest arguments that leave them out, for runs that check
# the module's behaviour without those tools (sanitize.sh) or without the
# tree's sources (wheel.sh check). make test runs them.
type_check_tests=(--ignore=tests/test_stubs.py
                  --deselect tests/test_zephyl.py::test_types_pass_mypy_strict_and_catch_misuse)

# build_module [pip -C options]: builds the extension and installs it into the
# environment. A build folder per environment keeps rebuilds incremental and
# lets several environments build side by side.
build_module() {
    say "building the extension into $venv (build/$(basename "$venv"))"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
        -C build-dir="build/$(basename "$venv")" "$@" .
}

# cmake_build DIR [--target NAME]... [-DVAR=VALUE]...
# Configures the project into DIR (Release unless a -DCMAKE_BUILD_TYPE says
# otherwise) and builds the named targets, or everything. Ninja is used when
# found; an existing folder keeps the generator it was made with, since CMake
# cannot change it there.
cmake_build() {
    local dir=$1
    shift
    local targets=() defines=()
    while [ $# -gt 0 ]; do
        case "$1" in
            --target) targets+=(--target "$2"); shift 2 ;;
            *) defines+=("$1"); shift ;;
        esac
    done
    local generator=()
    if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
        generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja)")
    fi
    cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "${defines[@]}" >/dev/null
    cmake --build "$dir" --parallel "${targets[@]}"
}

# need_debian_packages REASON PACKAGE...
# Installs those of the packages that are missing, with one line saying what
# and why; nothing happens (and nothing is printed) when all are there, so
# that reruns start at once.
need_debian_packages() {
    local reason=$1
    shift
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    say "installing ${missing[*]} from Debian for $reason (apt-get; a few minutes on a new machine)"
    if [ -z "${apt_updated:-}" ]; then apt_get update -qq; apt_updated=1; fi
    DEBIAN_FRONTEND=noninteractive apt_get install -y -qq "${missing[@]}" >/dev/null
}

# apt_get ARGS...: apt-get as root, through sudo when not root already.
apt_get() {
    if [ "$(id -u)" -eq 0 ]; then apt-get "$@"; else sudo apt-get "$@"; fi
}
