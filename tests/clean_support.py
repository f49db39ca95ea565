"""Helpers for the clean-module tests: blocks built by hand, processors in inference form,
an independent cascade, a recording ``Thread`` and a subprocess runner."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

import pytest
import torch
from torch import nn

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import NUVLayer

# torch 2.16 took TorchScript's entry points (torch.jit.trace, script, save, load) out of
# torch.jit: the jit route of deployment is not there to test.
needs_jit_trace = pytest.mark.skipif(not hasattr(torch.jit, "trace"), reason="this torch has no torch.jit.trace")

NODES = 4
IN_FEATURES = 3


# --- processors, as the conversion leaves them (``pre``/``post`` set) ---------------------


class DendriteHooks:
    """Scales the first input and the output; ``pre`` hands back a list of positionals."""

    def __init__(self, input_scale: float, output_scale: float) -> None:
        self.input_scale = input_scale
        self.output_scale = output_scale

    def pre(self, *args, **kwargs):
        return [args[0] * self.input_scale, *args[1:]], kwargs

    def post(self, out):
        return out * self.output_scale


class MainHooks:
    """Scales the main output before the contributions and shifts the combined value."""

    def __init__(self, scale: float, shift: float) -> None:
        self.scale = scale
        self.shift = shift

    def pre(self, out):
        return out * self.scale

    def post(self, out):
        return out + self.shift


def hooks_for(n: int):
    """A processor list for n layers: varied dendrite hooks (one slot left empty) and a main one."""
    dendrite = [DendriteHooks(2.0, -1.5), None, DendriteHooks(0.5, 3.0)]
    return [dendrite[k % 3] for k in range(n - 1)] + [MainHooks(1.5, 0.25)]


# --- blocks ------------------------------------------------------------------------------


def skip_lists(n: int, nodes: int = NODES, scale: float = 1.0):
    """The two weight lists the conversion hands a block: entry k of the dendrite list has k
    rows (one per earlier dendrite), the top list's last entry one row per dendrite."""
    d2d = nn.ParameterList([nn.Parameter(torch.randn(k, nodes) * scale) for k in range(n - 1)])
    d2t = nn.ParameterList([nn.Parameter(torch.randn(n - 1, nodes) * scale)]) if n > 1 else nn.ParameterList()
    return d2d, d2t


def make_block(
    n: int = 3, *, skip: bool = True, processors=None, layers=None, conv: bool = False, node_index: int = 1
) -> NUVLayer:
    """An ``NUVLayer`` of n layers built directly, with unit-scale weights."""
    if layers is None:
        factory = (
            (lambda: nn.Conv2d(IN_FEATURES, NODES, 3, padding=1)) if conv else (lambda: nn.Linear(IN_FEATURES, NODES))
        )
        layers = [factory() for _ in range(n)]
    dims = 4 if conv else 2
    view = [-1 if j == node_index else 1 for j in range(dims)]
    d2d, d2t = skip_lists(len(layers)) if skip else (None, None)
    procs = list(processors) if processors is not None else [None] * len(layers)
    return NUVLayer(
        nn.Sequential(*layers), procs, d2t, d2d, torch.tensor(node_index), torch.tensor(len(layers) - 1), view
    )


class SubclassOutput(nn.Module):
    """A layer whose output is handed on as a tensor subclass."""

    def __init__(self, inner, cls):
        super().__init__()
        self.inner = inner
        self.cls = cls

    def forward(self, x):
        return self.inner(x).as_subclass(self.cls)


def sample_input(conv: bool = False) -> torch.Tensor:
    return torch.randn(2, IN_FEATURES, 5, 5) if conv else torch.randn(2, IN_FEATURES)


def reference_cascade(block, x, forward_functions, **kwargs):
    """The block's cascade written out independently: per-layer outputs, then for each output k
    an einsum over the earlier combined outputs with the rows of the weights into k.

    ``forward_functions`` is a callable, or a list giving the function of each dendrite output;
    ``kwargs`` are the keyword inputs of every layer.
    """
    layers = list(block.layer_array)
    procs = block.processor_array
    node = int(block.node_index)
    n = len(layers)
    weights = list(block.skip_weights)[1:] if hasattr(block, "skip_weights") else None
    if callable(forward_functions):
        forward_functions = [forward_functions] * n

    outs = []
    for k, layer in enumerate(layers[:-1]):
        if procs[k] is None:
            outs.append(layer(x, **kwargs))
        else:
            args, layer_kwargs = procs[k].pre(x, **kwargs)
            outs.append(procs[k].post(layer(*args, **layer_kwargs)))
    main = layers[-1](x, **kwargs)
    if procs[-1] is not None:
        main = procs[-1].pre(main)
    outs.append(main)

    if weights and n > 1:
        for k in range(n):
            if k:
                earlier = torch.stack(outs[:k]).movedim(node + 1, -1)
                mixed = torch.einsum("i...n,in->...n", earlier, weights[k - 1]).movedim(-1, node)
                outs[k] = outs[k] + mixed
            if k < n - 1:
                outs[k] = forward_functions[k](outs[k])
    y = outs[-1]
    return procs[-1].post(y) if procs[-1] is not None else y


# --- a recording Thread ------------------------------------------------------------------


class ThreadLog:
    """What the recording threads saw: ("create" | "start" | "join", slot) in call order."""

    def __init__(self) -> None:
        self.events: list[tuple[str, int]] = []
        self.threads: list[RecordingThread] = []
        self.fail_create_at: int | None = None  # raise from the constructor of this slot
        self.fail_start_at: int | None = None  # raise from start() of this slot
        self.error = RuntimeError("cannot start thread")


class RecordingThread(threading.Thread):
    """Stands in for ``Thread``: keyword-only construction, records and delegates."""

    log: ThreadLog

    def __init__(self, *, target, args, kwargs) -> None:
        self.construction = {"target": target, "args": args, "kwargs": kwargs}
        # A dendrite worker's slot is its first argument; the main worker's is the last slot.
        self.slot = args[0] if target.__name__ == "process_and_forward" else len(args[0]) - 1
        self.log.events.append(("create", self.slot))
        if self.log.fail_create_at == self.slot:
            raise self.log.error
        super().__init__(target=target, args=args, kwargs=kwargs)
        self.log.threads.append(self)

    # No parameters: start and join are to be called without arguments.
    def start(self) -> None:
        self.log.events.append(("start", self.slot))
        if self.log.fail_start_at == self.slot:
            raise self.log.error
        super().start()

    def join(self) -> None:
        self.log.events.append(("join", self.slot))
        super().join()


def record_threads(monkeypatch) -> ThreadLog:
    """Installs a fresh recording ``Thread`` as the module's ``Thread`` and returns its log."""
    log = ThreadLog()
    monkeypatch.setattr(cv, "Thread", type("Thread", (RecordingThread,), {"log": log}))
    return log


# --- subprocess --------------------------------------------------------------------------


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs ``code`` in a fresh interpreter (for cases that could take the process down)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
