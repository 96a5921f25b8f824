# Thin wrappers around scripts/dev.sh, which finds CPython 3.13 (set PYTHON to
# choose one) and keeps the virtual environment in .venv (set VENV to move it).
# `scripts/dev.sh` alone lists its jobs. PYTEST_ARGS go to pytest, ARGS to the
# benchmark suite:
#   make test PYTEST_ARGS='-m "not slow"'
#   make bench ARGS=--quick
.PHONY: demo test build wheel wheel-check wheel-aarch64 wheel-aarch64-check bench sanitize fuzz docs lint format clean

demo:
	scripts/dev.sh demo

test:
	scripts/dev.sh test $(PYTEST_ARGS)

build:
	scripts/dev.sh build

# A manylinux wheel in dist/ that installs without a compiler (scripts/wheel.sh).
wheel:
	scripts/wheel.sh

wheel-check:
	scripts/wheel.sh check

# The aarch64 wheel, cross-built, and its tests under emulation (scripts/aarch64.sh).
wheel-aarch64:
	scripts/aarch64.sh

wheel-aarch64-check:
	scripts/aarch64.sh check

bench:
	scripts/dev.sh bench $(ARGS)

sanitize:
	scripts/dev.sh sanitize $(PYTEST_ARGS)

fuzz:
	scripts/dev.sh fuzz

# The documentation site in site/ (mkdocs build --strict).
docs:
	scripts/dev.sh docs

lint:
	scripts/dev.sh lint

format:
	scripts/dev.sh format

clean:
	rm -rf build dist site .venv* .hypothesis
