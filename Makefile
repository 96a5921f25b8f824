# Thin wrappers around scripts/dev.sh, which finds CPython 3.13 (set PYTHON to
# choose one) and keeps the virtual environment in .venv (set VENV to move it).
.PHONY: demo test build bench sanitize fuzz clean

demo:
	scripts/dev.sh demo

test:
	scripts/dev.sh test

build:
	scripts/dev.sh build

bench:
	scripts/dev.sh bench

sanitize:
	scripts/dev.sh sanitize

fuzz:
	scripts/dev.sh fuzz

clean:
	rm -rf build .venv* .hypothesis
