"""Shared fixtures: one mypy run for the session, a recording configuration object and factories for neuron modules."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import types
from collections import deque
from pathlib import Path

import pytest
import torch
from torch import nn

from velmora import globals_velmora, modules_velmora

GETTERS = (
    "get_extra_verbose",
    "get_module_names_to_not_save",
    "get_modules_to_track",
    "get_nuv_forward_function",
)


def pytest_configure(config) -> None:
    config.addinivalue_line(
        "markers", "slow: runs torch's compiler or an exporter, seconds a test (deselect with -m 'not slow')"
    )
    config.addinivalue_line(
        "markers",
        "torch_independent: what the torch release does not change (the type checks, the example programs' and"
        " benchmarks' runs, the interpreter's recursion and fuzzing, the release checks); the suites at the ends of"
        " the torch range deselect them with -m 'not torch_independent'",
    )
    config.addinivalue_line(
        "markers",
        "torch_internals: what rests on torch's internals (the thread-state table and its probes, the fast-path"
        " contract, the deployment routes); the suites at each minor release inside the torch range run only"
        " these, with -m torch_internals",
    )


@pytest.fixture(scope="session")
def mypy_errors(request, tmp_path_factory) -> dict[str, list[str]]:
    """One ``mypy --strict`` run for the whole session, its error lines by file name.

    A run takes seconds, most of them reading torch's stubs, so the files of every test module
    are checked together: each module of the session that defines ``mypy_files()`` gives its files,
    by name, as a path or as the program's text (written to a file of that name).
    """
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    # Run from a directory without a velmora package, so mypy reads the installed one.
    work = tmp_path_factory.mktemp("mypy")
    files: dict[str, str] = {}
    modules = {item.module for item in request.session.items if hasattr(item, "module")}
    for module in sorted(modules, key=lambda m: m.__name__):
        for name, source in getattr(module, "mypy_files", dict)().items():
            assert name not in files, f"two test modules check a file named {name}"
            if isinstance(source, Path):
                files[name] = str(source)
            else:
                (work / name).write_text(source)
                files[name] = name
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", *files.values()],
        cwd=work,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr  # 2 means mypy itself failed
    errors: dict[str, list[str]] = {name: [] for name in files}
    for line in result.stdout.splitlines():
        if ": error:" in line:
            name = Path(line.split(":")[0]).name
            assert name in errors, f"an error in a file no test checks: {line}"
            errors[name].append(line)
    return errors


@pytest.fixture(scope="module")
def compiler_patches_undone():
    """For a module that runs torch's compiler or exporter: undoes what it leaves behind.

    The first compilation in a process replaces ``nn.Module.__init__`` and ``__setstate__`` with
    wrappers that tag every module made afterwards; the tags make module construction hold on to
    memory that the leak tests would count. Later tests see the methods of a process that never
    compiled; a later compilation puts the wrappers back.
    """
    saved = {name: nn.Module.__dict__[name] for name in ("__init__", "__setstate__")}
    yield
    for name, method in saved.items():
        if nn.Module.__dict__[name] is not method:
            setattr(nn.Module, name, method)
    # The flag with which torch marks the wrappers as installed.
    if "___needs_generation_tag_patch" in nn.Module.__dict__:
        delattr(nn.Module, "___needs_generation_tag_patch")


class RecordingConfig:
    """Stands in for ``globals_velmora.pc``: records every getter call, answers as told.

    ``answers`` holds the steady answer of each getter; ``script(getter, values)`` queues
    answers used first, one per call; ``fail(getter, exc)`` makes the getter raise once
    its queue is used up.
    """

    def __init__(self) -> None:
        self.calls: list[str] = []
        self.answers = {
            "get_extra_verbose": False,
            "get_module_names_to_not_save": [],
            "get_modules_to_track": [],
            "get_nuv_forward_function": torch.sigmoid,
        }
        self._queued = {name: deque() for name in GETTERS}
        self._errors: dict[str, BaseException] = {}

    def script(self, getter: str, values) -> None:
        self._queued[getter].extend(values)

    def fail(self, getter: str, exc: BaseException) -> None:
        self._errors[getter] = exc

    def count(self, getter: str) -> int:
        return self.calls.count(getter)

    def _ask(self, getter: str):
        self.calls.append(getter)
        if self._queued[getter]:
            return self._queued[getter].popleft()
        if getter in self._errors:
            raise self._errors[getter]
        return self.answers[getter]

    def get_extra_verbose(self):
        return self._ask("get_extra_verbose")

    def get_module_names_to_not_save(self):
        return self._ask("get_module_names_to_not_save")

    def get_modules_to_track(self):
        return self._ask("get_modules_to_track")

    def get_nuv_forward_function(self):
        return self._ask("get_nuv_forward_function")

    # The package's setters, so code written against the real object works here too.
    def set_extra_verbose(self, value) -> None:
        self.answers["get_extra_verbose"] = value

    def set_module_names_to_not_save(self, value) -> None:
        self.answers["get_module_names_to_not_save"] = list(value)

    def set_modules_to_track(self, value) -> None:
        self.answers["get_modules_to_track"] = list(value)

    def set_nuv_forward_function(self, value) -> None:
        self.answers["get_nuv_forward_function"] = value


@pytest.fixture
def config(monkeypatch) -> RecordingConfig:
    """A recording configuration installed as ``globals_velmora.pc`` for one test."""
    cfg = RecordingConfig()
    monkeypatch.setattr(globals_velmora, "pc", cfg)
    return cfg


class Processor:
    """A processor with distinct, recognisable training and inference hooks."""

    def __init__(self, label: str = "p") -> None:
        self.label = label
        self.pre_d = lambda *a, **k: (a, k)
        self.post_d = lambda out: out
        self.post_n1 = lambda out: out
        self.post_n2 = lambda out: out
        self.pre = "training pre"
        self.post = "training post"

    def __repr__(self) -> str:
        return f"Processor({self.label!r})"


@pytest.fixture
def make_processor():
    return Processor


@pytest.fixture
def make_neuron():
    """Builds a neuron module of exactly ``modules_velmora.NUVNeuronModule`` (or ``cls``).

    The class is read when the factory is called, so a test that replaces it is honoured.
    """

    def make(main=None, n_dendrites=1, *, cls=None, processors=None, main_processor=None, node_index=1, output_dims=2):
        cls = cls if cls is not None else modules_velmora.NUVNeuronModule
        main = main if main is not None else nn.Linear(3, 2)
        dendrites = [nn.Linear(3, 2) for _ in range(n_dendrites)]
        return cls(
            main,
            dendrites,
            num_nodes=2,
            node_index=node_index,
            output_dims=output_dims,
            processors=processors,
            main_processor=main_processor,
        )

    return make


class FakeDendriteModule:
    """The dendrite side of a fake neuron; plain attributes, no torch machinery."""

    def __init__(self, layers, processors, output_dims, node_index, dendrites_to_dendrites, num_cycles):
        self.layers = layers
        self.processors = processors
        self.dendrite_values = [
            types.SimpleNamespace(this_output_dimensions=[0] * output_dims, this_node_index=node_index)
        ]
        self.dendrites_to_dendrites = dendrites_to_dendrites
        self.num_cycles = num_cycles


class FakeNeuron:
    """Any object with the neuron attributes converts; this one is not an nn.Module."""

    def __init__(
        self,
        layers,
        processors,
        processor,
        main_module,
        dendrites_to_top,
        this_node_index,
        output_dims,
        dendrite_node_index,
        dendrites_to_dendrites,
        num_cycles,
    ):
        self.main_module = main_module
        self.processor = processor
        self.dendrites_to_top = dendrites_to_top
        self.this_node_index = this_node_index
        self.dendrite_module = FakeDendriteModule(
            layers, processors, output_dims, dendrite_node_index, dendrites_to_dendrites, num_cycles
        )
        # The parameters as built; what the neuron's attributes later point to does not matter.
        self._parameters = []
        for module in [*layers, main_module]:
            for p in module.parameters():
                if not any(p is q for q in self._parameters):
                    self._parameters.append(p)

    def parameters(self):
        return iter(self._parameters)


@pytest.fixture
def fake_neuron():
    """Builds a `FakeNeuron`; ``processors`` given as a list is used as is."""

    def make(
        n=2,
        *,
        processors=(),
        processor=None,
        output_dims=3,
        node_index=1,
        main_module=None,
        dendrites_to_top=None,
        dendrites_to_dendrites=None,
        num_cycles=None,
        this_node_index=1,
    ):
        layers = [nn.Linear(4, 4) for _ in range(n)]
        if isinstance(processors, tuple):
            processors = list(processors)
        if dendrites_to_top is None:
            dendrites_to_top = nn.ParameterList([nn.Parameter(torch.randn(k + 1, 4)) for k in range(n + 1)])
        if dendrites_to_dendrites is None:
            dendrites_to_dendrites = nn.ParameterList([nn.Parameter(torch.randn(k + 1, 4)) for k in range(n)])
        return FakeNeuron(
            layers,
            processors,
            processor,
            main_module if main_module is not None else nn.Linear(4, 4),
            dendrites_to_top,
            this_node_index,
            output_dims,
            node_index,
            dendrites_to_dendrites,
            num_cycles if num_cycles is not None else torch.tensor(n),
        )

    return make
