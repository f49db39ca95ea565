# The project's commands. Every target sets up what it needs on a fresh machine.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.deps-stamp
# The development torch is pinned: an unpinned one pulls a multi-GB CUDA build.
TORCH_PIN := torch==2.13.0
# Test-only: the ONNX exporter and the runtime the deployment tests and benchmarks run the model in.
TEST_PINS := onnx==1.23.2 onnxscript==0.7.2 onnxruntime==1.32.0
TEST_STAMP := $(VENV)/.test-deps-stamp
BUILD_FLAGS := --no-build-isolation -Cbuild-dir=build/dev -Ccmake.define.VELMORA_WERROR=ON
NATIVE := $(wildcard native/*/*.cpp native/*/*.hpp) CMakeLists.txt pyproject.toml

.PHONY: all install test demo demo-distributed bench bench-quick bench-callgrind soak test-asan check-312 clean

all: install

$(STAMP):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(TORCH_PIN)
	$(PIP) install -q numpy "scikit-build-core>=0.9" cmake ninja pytest hypothesis mypy
	touch $@

# Its own stamp, so a venv made before these pins gets them at the next make test.
$(TEST_STAMP): $(STAMP)
	$(PIP) install -q $(TEST_PINS)
	touch $@

$(VENV)/.install-stamp: $(STAMP) $(NATIVE) $(wildcard src/velmora/*)
	$(PIP) install -q $(BUILD_FLAGS) .
	touch $@

install: $(VENV)/.install-stamp

test: install $(TEST_STAMP)
	$(PY) -m pytest -q tests

demo: install
	$(PY) examples/demo.py

# Two processes on this machine, gloo over loopback: training under DistributedDataParallel,
# one conversion, sharded inference. One torch thread per process unless OMP_NUM_THREADS says otherwise.
demo-distributed: install
	OMP_NUM_THREADS=$${OMP_NUM_THREADS:-1} GLOO_SOCKET_IFNAME=$${GLOO_SOCKET_IFNAME:-lo} \
	  $(VENV)/bin/torchrun --standalone --nproc-per-node 2 examples/distributed.py

bench: install $(TEST_STAMP)
	$(PY) benchmarks/run.py

bench-quick: install $(TEST_STAMP)
	$(PY) benchmarks/run.py --quick

bench-callgrind: install
	$(PY) benchmarks/callgrind.py

# The reliability tests at full length (make test runs them short).
soak: install
	VELMORA_SOAK=1 $(PY) -m pytest -q tests/test_reliability_*.py

test-asan: $(STAMP)
	bash scripts/test-asan.sh

# The extensions built against CPython 3.12 with warnings as errors, then driven on 3.12 with a
# stand-in torch (no torch build for 3.12 is at hand here).
PYTHON312 ?= $(shell for p in $$(command -v python3.12) /root/.pyenv/versions/3.12*/bin/python3.12; do \
  "$$p" -c "" 2>/dev/null && { echo "$$p"; break; }; done)
check-312: $(STAMP)
	@test -n "$(PYTHON312)" || { echo "no python3.12 on this machine"; exit 1; }
	$(VENV)/bin/cmake -S . -B build/py312 -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DPython_EXECUTABLE=$(PYTHON312) -DVELMORA_WERROR=ON -DCMAKE_BUILD_TYPE=Release
	$(VENV)/bin/cmake --build build/py312
	bash scripts/py312/run.sh $(PYTHON312)

clean:
	rm -rf build $(VENV)
