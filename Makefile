# The project's commands. Every target sets up what it needs on a fresh machine.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.deps-stamp
# The development torch is pinned: an unpinned one pulls a multi-GB CUDA build.
TORCH_PIN := torch==2.13.0
BUILD_FLAGS := --no-build-isolation -Cbuild-dir=build/dev -Ccmake.define.VELMORA_WERROR=ON
NATIVE := $(wildcard native/*/*.cpp native/*/*.hpp) CMakeLists.txt pyproject.toml

.PHONY: all install test demo bench bench-quick bench-callgrind soak test-asan check-312 clean

all: install

$(STAMP):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(TORCH_PIN)
	$(PIP) install -q numpy "scikit-build-core>=0.9" cmake ninja pytest hypothesis
	touch $@

$(VENV)/.install-stamp: $(STAMP) $(NATIVE) $(wildcard src/velmora/*)
	$(PIP) install -q $(BUILD_FLAGS) .
	touch $@

install: $(VENV)/.install-stamp

test: install
	$(PY) -m pytest -q tests

demo: install
	$(PY) examples/demo.py

clean:
	rm -rf build $(VENV)
