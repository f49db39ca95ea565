# The project's commands. Every target sets up what it needs on a fresh machine. The test matrix,
# the release artifacts and the linters are sessions of noxfile.py; these targets run them.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
NOX := $(PY) -m nox
STAMP := $(VENV)/.deps-stamp
BUILD_FLAGS := --no-build-isolation -Ccmake.define.VELMORA_WERROR=ON
NATIVE := $(wildcard native/*/*.cpp native/*/*.hpp) CMakeLists.txt pyproject.toml
SOURCES := $(NATIVE) $(wildcard src/velmora/*)
# DROP_VENVS=1: each nox session removes its virtualenv once its suite has passed.
export DROP_VENVS

.PHONY: all install test lint format stubs demo demo-distributed bench bench-quick bench-callgrind soak test-asan clean \
  test-free-threaded python313t test-matrix

all: install

# The development virtualenv: the pinned torch (pyproject.toml's dependency group "torch"), then
# the build and test tools and nox (the group "dev"). One line per step, and pip's own progress,
# so a first run shows what it is waiting for.
$(STAMP): pyproject.toml
	@echo "==> $(VENV) [1/4]: creating the virtualenv with $(PYTHON)"
	$(PYTHON) -m venv $(VENV)
	@echo "==> $(VENV) [2/4]: upgrading pip"
	$(PIP) install --upgrade pip
	@echo "==> $(VENV) [3/4]: installing torch, the largest download"
	$(PIP) install --group torch
	@echo "==> $(VENV) [4/4]: installing the build and test tools"
	$(PIP) install --group dev
	touch $@

$(VENV)/.install-stamp: $(STAMP) $(SOURCES)
	@echo "==> $(VENV): building the C++ extensions (CMake, in build/dev) and installing velmora"
	$(PIP) install $(BUILD_FLAGS) -Cbuild-dir=build/dev .
	touch $@

install: $(VENV)/.install-stamp

# The suite's session run in the development virtualenv, on the package just installed there.
test: install
	$(NOX) --no-venv --no-install -t test

# The hooks of .pre-commit-config.yaml (ruff, clang-format), then clang-tidy, in a virtualenv of
# their own (.nox/lint).
lint: $(STAMP)
	$(NOX) -s lint

# The stubs' docstrings written from the runtime's, after a docstring changed in the sources;
# the package is installed again with the new stubs.
stubs: install
	$(PY) scripts/stub_docs.py
	$(MAKE) install

# ruff's fixes, ruff format and clang-format, applied to the tree.
format: $(STAMP)
	$(NOX) -s format

demo: install
	$(PY) examples/demo.py

# Two processes on this machine, gloo over loopback: training under DistributedDataParallel,
# one conversion, sharded inference. One torch thread per process unless OMP_NUM_THREADS says otherwise.
demo-distributed: install
	OMP_NUM_THREADS=$${OMP_NUM_THREADS:-1} GLOO_SOCKET_IFNAME=$${GLOO_SOCKET_IFNAME:-lo} \
	  $(VENV)/bin/torchrun --standalone --nproc-per-node 2 examples/distributed.py

bench: install
	$(PY) benchmarks/run.py

bench-quick: install
	$(PY) benchmarks/run.py --quick

bench-callgrind: install
	$(PY) benchmarks/callgrind.py

# The reliability tests at full length (make test runs them short).
soak: install
	VELMORA_SOAK=1 $(PY) -m pytest -q tests/test_reliability_*.py

test-asan: $(STAMP)
	bash scripts/test-asan.sh

# The whole suite on the other interpreters the package supports (test-3.12 ... test-3.15, all of
# them: test-versions), at both ends of the torch range pyproject.toml declares (test-torch-VERSION,
# both: test-torch-range), and the tests that rest on torch's internals at each minor release
# inside it (test-torch-internals-VERSION, all: test-torch-internals), each in a virtualenv of its
# own under .nox/. Each such target runs the nox sessions tagged with its name, and noxfile.py
# names the versions (`nox -l` lists the sessions with their tags). PyPI's torch is a CUDA build of
# about 5 GB that runs on the CPU. 3.12 and 3.13 come from pyenv; 3.14 and 3.15 run in a Debian
# chroot that scripts/debian-chroot.sh makes under .nox/ (as root, with debootstrap). The set-up is
# order-only, so that a tracked file whose name fits the pattern (scripts/test-asan.sh) is never
# made by it.
test-%: | $(STAMP)
	$(NOX) -t $@

# A free-threaded CPython 3.13 (3.13t) from Debian 13's source package, into build/python3.13t.
FREE_THREADED := build/python3.13t/bin/python3.13t

python313t: $(FREE_THREADED)

$(FREE_THREADED):
	bash scripts/python313t.sh $(CURDIR)/build/python313t-src $(CURDIR)/build/python3.13t

# The whole suite on 3.13t with the newest torch PyPI has for it, with the GIL on as the modules
# declare, then with PYTHON_GIL=0 (the sessions tagged test-free-threaded).
test-free-threaded: $(STAMP) $(FREE_THREADED)
	$(NOX) -t $@

# Everything .ci/run has no room for, and what it has: every lane above, each a target named by
# the first tag of the sessions tagged test-matrix (every interpreter, both ends of the torch range,
# each minor release inside it, the free-threaded lane, first: its two suites, one after the other,
# take longest). MATRIX_JOBS lanes at a time, each dropping its virtualenv once it passed, so that
# about as many are on the disk at once; -k runs every lane even after one failed
# (docs/releasing.md has the time and the disk it takes).
MATRIX_JOBS ?= 2
MATRIX_LANES = $(NOX) -l --json -t test-matrix | $(PY) -c 'import json, sys; \
  lanes = dict.fromkeys(session["tags"][0] for session in json.load(sys.stdin)); \
  print(*sorted(lanes, key=lambda lane: lane != "test-free-threaded"))'

test-matrix: $(STAMP)
	@lanes=$$($(MATRIX_LANES)) && start=$$(date +%s) && \
	$(MAKE) -k -j$(MATRIX_JOBS) --output-sync=target DROP_VENVS=1 $$lanes && \
	echo "== test-matrix: every lane passed in $$(( $$(date +%s) - start )) s"

# The chroots under .nox/ are unmounted first: removing one with /dev still bound in it would
# empty the host's /dev.
clean:
	for root in .nox/chroot-*; do [ ! -d "$$root" ] || bash scripts/debian-chroot.sh "$$root" --umount; done
	rm -rf build $(VENV) .venv-* .nox

# Release artifacts: make dist leaves in dist/ an sdist and one wheel per interpreter, each wheel
# built from the unpacked sdist alone in a clean build environment, with warnings as errors,
# then repaired by auditwheel to the manylinux tag its symbols allow, and all of them checked
# (noxfile.py's sessions sdist, wheel_build and dist). Made again when a tracked file changes.
# Everything git tracks goes into the sdist but for .ci/run and the development tools' settings
# (scripts/check_dist.py).
DIST_INPUTS := $(filter-out .ci/run,$(shell git ls-files 2>/dev/null))

.PHONY: dist clean-dist test-wheels

dist: dist/.checked-stamp

dist/.checked-stamp: $(STAMP) $(DIST_INPUTS)
	$(NOX) -s dist
	touch $@

# test-wheel-VERSION: the suite against that interpreter's wheel (the session wheel-VERSION),
# installed as a user would, run from a directory outside the tree that holds the sdist's tests and
# the files they read; test-wheel-smoke-VERSION: a smoke subset (wheel_smoke-VERSION); test-wheels:
# the suite against every wheel. The wheels are made first, once.
test-wheel-%: | dist/.checked-stamp
	$(NOX) --no-dependencies -s wheel-$*

test-wheel-smoke-%: | dist/.checked-stamp
	$(NOX) --no-dependencies -s wheel_smoke-$*

test-wheels: dist/.checked-stamp
	$(NOX) --no-dependencies -s wheel

clean: clean-dist

clean-dist:
	rm -rf dist
