#!/usr/bin/env bash
# Free-threaded CPython 3.13 (3.13t, built with --disable-gil): the interpreter,
# the test suite on it, and its wheel.
#
#   scripts/freethreaded.sh python   build the interpreter once into
#                                    ~/.cache/zephyl/python3.13t and print its path
#   scripts/freethreaded.sh test     the module built into .venv-ft (VENV with -ft
#                                    appended) and the test suite run there
#   scripts/freethreaded.sh wheel    the cp313t manylinux wheel (scripts/wheel.sh
#                                    with this interpreter) into dist/
#   scripts/freethreaded.sh check    that wheel checked and its tests run installed
#   scripts/freethreaded.sh ci       python, wheel and check in turn (.ci/run)
#
# No binary 3.13t interpreter comes from Debian or PyPI, so it is built from the
# release tarball, which Debian ships unchanged as the orig tarball of its
# python3.13 source package (trixie). apt fetches it with a configuration of its
# own (sources list, state and cache under the cache folder): the machine's apt
# sources and lists are never touched, and apt checks the tarball against the
# signed archive as for any download. The interpreter is installed under
# ~/.cache/zephyl, never among pyenv's versions, and scripts/lib.sh's
# find_python refuses a free-threaded interpreter unless ZEPHYL_FREE_THREADED=1
# asks for one, so it never becomes anybody's default CPython 3.13.
#
# Inputs (environment): ZEPHYL_CACHE (default ~/.cache/zephyl), VENV as for
# scripts/dev.sh, PYTEST_ARGS (test: arguments for pytest instead of the
# default selection).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh

cache=${ZEPHYL_CACHE:-$HOME/.cache/zephyl}
prefix=$cache/python3.13t
ft_python=$prefix/bin/python3.13t

is_free_threaded() {
    "$1" -c 'import sys, sysconfig; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))' >/dev/null 2>&1
}

# The orig tarball of Debian trixie's python3.13 source package, fetched by an
# apt of its own: a sources list with one deb-src line, and its own lists and
# cache, so that nothing of the machine's apt configuration changes.
fetch_source() {
    local apt_root=$cache/apt
    mkdir -p "$apt_root/lists/partial" "$apt_root/archives/partial" "$apt_root/etc/sources.list.d" \
        "$apt_root/etc/preferences.d" "$apt_root/source"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
        >"$apt_root/etc/sources.list"
    local apt=(apt-get -q
        -o Dir::Etc::SourceList="$apt_root/etc/sources.list"
        -o Dir::Etc::SourceParts="$apt_root/etc/sources.list.d"
        -o Dir::Etc::Preferences="$apt_root/etc/preferences"
        -o Dir::Etc::PreferencesParts="$apt_root/etc/preferences.d"
        -o Dir::State::Lists="$apt_root/lists"
        -o Dir::Cache="$apt_root/cache"
        -o Dir::Cache::Archives="$apt_root/archives"
        -o APT::Sandbox::User=root)
    say "fetching CPython 3.13's release tarball from Debian trixie's python3.13 source package (apt with its own configuration in ${apt_root})"
    "${apt[@]}" update >/dev/null
    (cd "$apt_root/source" && "${apt[@]}" source --download-only python3.13 >/dev/null)
    local tarballs=("$apt_root"/source/python3.13_3.13.*.orig.tar.xz)
    [ -f "${tarballs[-1]}" ] || { echo "error: no python3.13_*.orig.tar.xz came with the source package" >&2; exit 1; }
    echo "${tarballs[-1]}"
}

python_job() {
    if [ -x "$ft_python" ] && is_free_threaded "$ft_python"; then
        echo "$ft_python"; return
    fi
    local tarball src
    tarball=$(fetch_source)
    src=$cache/build/$(basename "$tarball" .orig.tar.xz)
    rm -rf "$src" "$prefix"
    mkdir -p "$src"
    tar -xJf "$tarball" -C "$src" --strip-components=1
    say "building free-threaded CPython $(basename "$src" | sed 's/.*_//') into $prefix (configure --disable-gil, no PGO; 8 to 15 minutes on 2 cores)"
    local started=$SECONDS
    (
        cd "$src"
        ./configure --disable-gil --prefix="$prefix" --with-ensurepip=install >configure.log 2>&1 \
            || { tail -n 30 configure.log >&2; exit 1; }
        nice make -j"$(nproc)" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
        make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
    )
    is_free_threaded "$ft_python" || { echo "error: $ft_python is not a free-threaded build" >&2; exit 1; }
    say "built $("$ft_python" -VV | head -n1) in $((SECONDS - started)) s"
    rm -rf "$src"
    echo "$ft_python"
}

# The packages of requirements-dev.txt that the tests use and that install on
# 3.13t from wheels. Left out, so that their tests skip: moto (the tests'
# S3-API server) needs cryptography, which has no cp313t wheel; obstore's
# newest cp313t wheel (0.10.1) lacks client options the package sets
# (read_timeout), so every store it opens is refused.
test_packages=(pytest hypothesis pyarrow fsspec)

# Every later step uses the free-threaded interpreter: scripts/lib.sh takes it
# only when asked (ZEPHYL_FREE_THREADED=1). pip takes wheels only: the newest
# releases of some packages have no cp313t wheel yet, and pip would otherwise
# build them from source (numpy's build alone takes longer than the tests).
use_free_threaded() {
    PYTHON=$(python_job)
    export PYTHON ZEPHYL_FREE_THREADED=1 PIP_ONLY_BINARY=:all:
    VENV=${VENV:-.venv}-ft
    export VENV
}

say_skips() {
    say "on 3.13t the tests of object storage skip (obstore's newest cp313t wheel, 0.10.1, lacks options the package sets; moto needs cryptography, which has no cp313t wheel), as do torch's (scripts/torch_tests.sh runs them with the GIL)"
}

test_job() {
    use_free_threaded
    use_venv "$VENV"
    # shellcheck disable=SC2046  # one word per package
    install_tools $(build_tools) "${test_packages[@]}"
    build_module
    python -c 'import sys, zephyl, zephyl.storage, _zephyl_native, zephyl._iterate, zephyl._kernels, zephyl._reads
assert not sys._is_gil_enabled(), "importing zephyl enabled the GIL"'
    say_skips
    # Left out as in scripts/wheel.sh check: the type checks, the sdist and
    # wheel builds (test_dist.py) and the run of scripts/dev.sh.
    local args=(-m "not slow" --ignore=tests/test_dist.py --ignore=tests/test_dev_script.py "${type_check_tests[@]}" tests)
    if [ -n "${PYTEST_ARGS:-}" ]; then read -r -a args <<<"$PYTEST_ARGS"; fi
    python -m pytest "${args[@]}"
}

# The cp313t wheel's check, its tests run with Arrow and Parquet installed
# beside it (from cp313t wheels), so that the loader's threads are tested
# without the GIL on those sources too.
check_job() {
    say_skips
    ZEPHYL_WHEEL_TESTS_WITH="pyarrow fsspec" scripts/wheel.sh check
}

case "${1:-}" in
    python) python_job ;;
    test) test_job ;;
    wheel) use_free_threaded; scripts/wheel.sh build ;;
    check) use_free_threaded; check_job ;;
    ci)
        use_free_threaded
        scripts/wheel.sh build
        check_job
        ;;
    *) echo "usage: scripts/freethreaded.sh python|test|wheel|check|ci" >&2; exit 2 ;;
esac
