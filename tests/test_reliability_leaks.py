"""No references, objects or memory left behind, on the success path and on every error path.

Each case is a call on hostile arguments. The call runs once for each step of a clean run at
which a hostile object can raise (with each kind of exception in turn), over and over; the
argument objects' reference counts, the number of live objects and the traced memory must
come back to where they were after a warm-up round.
"""

from __future__ import annotations

import dataclasses
import types
from collections.abc import Callable
from typing import Any

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora, modules_velmora

from reliability_support import (
    FAULT_KINDS,
    FAULTS,
    Hooked,
    HostileConfig,
    HostileFlag,
    HostileInt,
    HostileList,
    HostileModule,
    HostileParameter,
    HostileParameterList,
    HostileSeq,
    HostileSequential,
    HostileStr,
    HostileThread,
    Injected,
    attempt,
    choose_points,
    fault_plan,
    hostile_print,
    hostile_registration,
    length,
    measure_and_check,
    neuron,
    objects_of,
    slots_of,
    step,
    tracked,
)

# Calls per measurement (at least one round over the fault plan), and the most fault
# points taken from one clean run.
CALLS = length(short=80, soak=3000)
MAX_POINTS = length(short=36, soak=200)


@pytest.fixture(autouse=True)
def hostile_world(monkeypatch):
    """A hostile configuration, a hostile `print` and hostile registration for every case."""
    config = HostileConfig()
    monkeypatch.setattr(globals_velmora, "pc", config)
    monkeypatch.setattr(bw, "print", hostile_print, raising=False)
    monkeypatch.setattr(cv, "print", hostile_print, raising=False)
    with hostile_registration():
        yield config


@dataclasses.dataclass
class Case:
    name: str
    call: Callable[[], Any]
    reset: Callable[[], Any] = lambda: None
    error: str | None = None  # how the clean run ends, for a case that is itself an error path


def check_paths(name: str, cases: list[Case], watch: list, kinds=FAULT_KINDS):
    """Leak-checks every case on its clean path and on its chosen error paths, all in one
    measurement."""
    plan = []
    for case in cases:
        log: list[str] = []
        with FAULTS.armed(log=log):
            try:
                case.call()
                clean = "ok"
            except Exception as exc:
                clean = type(exc).__name__
        case.reset()
        assert clean == (case.error or "ok"), f"{case.name}: clean run ended in {clean}"
        plan.append((case, 0, Injected))
        plan += [(case, k, kind) for k, kind in fault_plan(choose_points(log, MAX_POINTS), kinds)]
    faults_out = {case.name: 0 for case, at, _ in plan if at}

    def run(i: int) -> None:
        case, at, kind = plan[i % len(plan)]
        outcome = attempt(case.call, at, kind)
        case.reset()
        if at == 0:
            assert outcome == (case.error or "ok"), f"{case.name}: clean run ended in {outcome}"
        elif outcome == "fault":
            faults_out[case.name] += 1

    calls = max(CALLS, len(plan))
    figures = measure_and_check(name, run, watch, calls=calls, warmup=len(plan))
    silent = [n for n, count in faults_out.items() if count == 0]
    assert not silent, f"no injected fault came out of {silent}"
    return figures


# --- cases: conversion ----------------------------------------------------------------


def hostile_fake_neuron():
    """Everything convert_to_nuv_layer_block reads, every operation on it a hostile step."""
    layers = [nn.Linear(3, 2) for _ in range(2)]
    main = nn.Linear(3, 2)
    params = []
    for m in [*layers, main]:
        for name, p in list(m.named_parameters()):
            hp = HostileParameter(p.detach().clone())
            setattr(m, name, hp)
            params.append(hp)
    processors = HostileSeq([Hooked(pre_d=lambda *a, **k: (a, k), post_d=lambda y: y, pre=None, post=None), None])
    main_processor = Hooked(post_n1=lambda y: y, post_n2=lambda y: y, pre=None, post=None)
    to_top = HostileParameterList([nn.Parameter(torch.randn(2, 2))])
    to_dendrites = [nn.Parameter(torch.randn(0, 2)), nn.Parameter(torch.randn(1, 2))]

    def parameters():
        step("parameters()")

        def each():
            for p in params:
                step("next parameter")
                yield p

        return each()

    dendrite_module = Hooked(
        layers=HostileSeq(layers),
        processors=processors,
        dendrite_values=HostileSeq([Hooked(this_output_dimensions=HostileSeq([4, 2]), this_node_index=1)]),
        dendrites_to_dendrites=HostileParameterList(to_dendrites),
        num_cycles=torch.tensor(2),
    )
    fake = Hooked(
        main_module=main,
        processor=main_processor,
        dendrites_to_top=to_top,
        this_node_index=torch.tensor(1),
        dendrite_module=dendrite_module,
        parameters=parameters,
    )

    def reset():
        for p in params:
            p.wrapped = True
        # The block adopts and appends to this list; give the next call the original one.
        object.__setattr__(dendrite_module, "dendrites_to_dendrites", HostileParameterList(to_dendrites))

    reset()
    watch = [
        fake,
        dendrite_module,
        main,
        main_processor,
        to_top,
        *layers,
        *params,
        *to_dendrites,
        *[p for p in processors if p is not None],
    ]
    return fake, reset, watch


def test_unwrap_params_and_conversion():
    fake, reset, watch = hostile_fake_neuron()
    check_paths(
        "conversion",
        [
            Case("unWrap_params", lambda: bw.unWrap_params(fake), reset),
            Case("convert_to_nuv_layer_block", lambda: bw.convert_to_nuv_layer_block(fake), reset),
        ],
        watch,
    )


def test_block_constructor():
    stack = HostileSequential(nn.Linear(3, 2), nn.Linear(3, 2))
    processors = [None, None]
    to_top = HostileSeq([nn.Parameter(torch.randn(1, 2)), nn.Parameter(torch.randn(2, 2))])
    entries = [nn.Parameter(torch.randn(0, 2))]
    # view_tuple stays a plain list: torch.tensor turns even a BaseException from a sequence
    # into a ValueError of its own.
    node_index, cycles, view = torch.tensor(1), torch.tensor(2), [1, -1]
    state = {}

    def reset():
        state["to_dendrites"] = HostileParameterList(entries)

    def call():
        bw.NUVLayer(stack, processors, to_top, state["to_dendrites"], node_index, cycles, view)

    reset()
    watch = [stack, processors, to_top, node_index, cycles, view, *entries, *objects_of(stack)]
    check_paths(
        "NUVLayer()",
        [
            Case("positional", call, reset),
            # Keyword binding, and no skip weights at all.
            Case(
                "keywords",
                lambda: bw.NUVLayer(
                    layer_array=stack,
                    processor_array=processors,
                    dendrites_to_top=None,
                    dendrites_to_dendrites=None,
                    node_index=node_index,
                    num_cycles=None,
                    view_tuple=[1, -1],
                ),
            ),
        ],
        watch,
    )


# --- cases: the wrapper ---------------------------------------------------------------


def test_wrapper_constructor_and_make_module(monkeypatch):
    layers = HostileSequential(nn.Linear(3, 2), nn.Linear(3, 2))
    weights = HostileParameterList([nn.Parameter(torch.randn(1, 2)), nn.Parameter(torch.randn(1, 2))])
    fake_block = Hooked(
        layer_array=layers,
        processor_array=HostileSeq([None, None]),
        skip_weights=weights,
        node_index=torch.tensor(1),
        num_cycles=torch.tensor(1),
        view_tuple=torch.tensor([1, -1]),
    )
    watch = [fake_block, layers, weights, *objects_of(layers, weights)]
    check_paths("NUVModulePyThread()", [Case("constructor", lambda: cv.NUVModulePyThread(fake_block))], watch)

    real_block = bw.convert_to_nuv_layer_block(neuron(2))
    watch = [real_block, *objects_of(real_block)]

    def configured_type(module):
        step("ModuleType()")
        return cv.NUVModulePyThread(module)

    monkeypatch.setattr(cv, "ModuleType", configured_type)
    check_paths("make_module", [Case("make_module", lambda: cv.make_module(real_block))], watch)
    monkeypatch.delattr(cv, "ModuleType")
    check_paths(
        "make_module without ModuleType",
        [Case("no ModuleType", lambda: cv.make_module(real_block), error="NameError")],
        watch,
    )


# --- cases: the walks -----------------------------------------------------------------


class Inner(HostileModule):
    def __init__(self):
        super().__init__()
        self.neuron = neuron(1, in_features=2)
        self.me = self  # a member that is its own parent: recorded or skipped, never walked

    @property
    def prop(self):
        step("property getter")  # never run: properties are skipped unread
        return neuron(1)


class Stock(nn.Module):
    """A subclass that keeps every stock hook of nn.Module: walked by the native shortcuts."""


def walk_network():
    """Members of every kind the walks tell apart, in attribute and container positions, in
    hostile modules and in stock ones."""
    net = HostileModule()
    net.a_neuron = neuron(2)
    net.b_tracked = tracked(2, 2)
    net.c_seq = HostileSequential(neuron(1, in_features=2), tracked(2, 2), HostileModule())
    net.d_inner = Inner()
    net.e_stock = Stock()
    net.e_stock.neuron = neuron(1, in_features=2)
    net.e_stock.plain = nn.Sequential(nn.Linear(2, 2), tracked(2, 2))
    return net


def snapshot(root: nn.Module):
    """A function that puts every child of the tree back where it is now, and undoes what
    conversion does to the neurons (stripped `wrapped`, grown connection lists)."""
    slots = slots_of(root)
    neurons = [c for _, _, c in slots if type(c) is modules_velmora.NUVNeuronModule]
    lists = {id(n): list(n.dendrite_module.dendrites_to_dendrites) for n in neurons}
    main_params = [p for n in neurons for p in n.main_module.parameters()]

    def restore():
        for parent, name, child in slots:
            if parent._modules.get(name) is not child:
                setattr(parent, name, child)
        for n in neurons:
            n.dendrite_module.dendrites_to_dendrites = nn.ParameterList(lists[id(n)])
        for p in main_params:
            p.wrapped = True

    return restore


WALK_CALLS = {
    "blockwise_network": lambda net, args: bw.blockwise_network(net),
    "optimize_module": lambda net, args: bw.optimize_module(net, *args),
    "refresh_net": lambda net, args: cv.refresh_net(net),
    "refresh_nuv": lambda net, args: cv.refresh_nuv(net, *args),
}


# The entry points quiet, the recursive functions themselves verbose (every message built).
@pytest.mark.parametrize(
    "walk, verbose",
    [("blockwise_network", False), ("optimize_module", True), ("refresh_net", False), ("refresh_nuv", True)],
)
def test_walks(walk, verbose, hostile_world):
    net = walk_network()
    if walk.startswith("refresh"):
        bw.blockwise_network(net)
        net.e_wrapper = cv.make_module(bw.convert_to_nuv_layer_block(neuron(1)))  # already wrapped
        hostile_world.set_modules_to_track([Inner])
    hostile_world.set_extra_verbose(verbose)
    depth, path, converted = HostileInt(1000), HostileStr("".join(["", ""])), HostileList()
    restore = snapshot(net)

    def reset():
        restore()
        converted.clear()

    watch = [net, depth, path, converted, hostile_world, *objects_of(net)]
    check_paths(
        f"{walk} ({'verbose' if verbose else 'quiet'})",
        [Case(walk, lambda: WALK_CALLS[walk](net, (depth, path, converted)), reset)],
        watch,
    )


# --- cases: the forward pass ----------------------------------------------------------


def hostile_wrapper():
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(2, hostile=True)))
    w.skip_weights = HostileParameterList([HostileParameter(p.detach().clone()) for p in w.skip_weights])
    return w


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_forward_error_paths(threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", HostileFlag(threaded))
    monkeypatch.setattr(cv, "Thread", HostileThread)
    w = hostile_wrapper()
    x = torch.randn(4, 3)
    watch = [w, x, *objects_of(w), *filter(None, w.processor_array)]
    check_paths(f"forward ({'threaded' if threaded else 'sequential'})", [Case("forward", lambda: w(x))], watch)


def test_workers_called_directly():
    w = hostile_wrapper()
    x = torch.randn(4, 3)
    outs = [None, None, None]
    watch = [w, x, outs, *objects_of(w), *filter(None, w.processor_array)]
    check_paths(
        "workers",
        [
            Case("process_and_forward", lambda: w.process_and_forward(0, outs, x)),
            Case("process_and_pre", lambda: w.process_and_pre(outs, x)),
        ],
        watch,
    )


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_forward_success_soak(threaded, monkeypatch):
    # The plain success path at length: 10,000 calls in the soak.
    monkeypatch.setattr(globals_velmora, "pc", globals_velmora.Config())
    monkeypatch.setattr(cv, "doing_threading", threaded)
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(3)))
    x = torch.randn(8, 3)
    kwargs: dict = {}
    watch = [w, x, kwargs, *objects_of(w), *filter(None, w.processor_array)]
    expected = w(x)

    def run(i):
        assert torch.equal(w(x, **kwargs), expected)

    measure_and_check(
        f"forward success ({'threaded' if threaded else 'sequential'})",
        run,
        watch,
        calls=length(short=300, soak=10_000),
        warmup=50,
    )


# --- cases: everything else, with errors of its own -----------------------------------


class BadPre:
    """A dendrite processor whose `pre` returns what it was given to return."""

    def __init__(self, result):
        self.result = result
        self.post = lambda y: y

    def pre(self, *args, **kwargs):
        return self.result


def wrapper_with(processor):
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(1, processors=False)))
    w.processor_array[0] = processor
    return w


_seq = nn.Sequential(nn.Linear(2, 2))
_module = nn.Linear(2, 2)
_block = bw.convert_to_nuv_layer_block(neuron(1))
_wrapper = cv.make_module(_block)
_x = torch.randn(2, 3)
_hooked = Hooked(member=1)

# (name, call, error of the clean run or None, objects to watch)
SIMPLE = [
    ("bw.get_pretrained_nuv_attr None", lambda: bw.get_pretrained_nuv_attr(None, _module), None, [_module]),
    ("bw.get_pretrained_nuv_attr", lambda: bw.get_pretrained_nuv_attr(_hooked, "member"), None, [_hooked]),
    (
        "bw.get_pretrained_nuv_attr missing",
        lambda: bw.get_pretrained_nuv_attr(_module, "nothing"),
        "AttributeError",
        [_module],
    ),
    (
        "bw.get_pretrained_nuv_attr non-string",
        lambda: bw.get_pretrained_nuv_attr(_module, _seq),
        "TypeError",
        [_module, _seq],
    ),
    ("bw.get_pretrained_nuv_var", lambda: bw.get_pretrained_nuv_var(HostileSeq([_module]), 0), None, [_module]),
    ("bw.get_pretrained_nuv_var out of range", lambda: bw.get_pretrained_nuv_var(_seq, 5), "IndexError", [_seq]),
    (
        "bw.get_pretrained_nuv_var unsubscriptable",
        lambda: bw.get_pretrained_nuv_var(_module, 0),
        "TypeError",
        [_module],
    ),
    ("cv.get_pretrained_nuv_attr", lambda: cv.get_pretrained_nuv_attr(_hooked, "member"), None, [_hooked]),
    (
        "cv.get_pretrained_nuv_attr missing",
        lambda: cv.get_pretrained_nuv_attr(_module, "nothing"),
        "AttributeError",
        [_module],
    ),
    ("cv.get_pretrained_nuv_var None", lambda: cv.get_pretrained_nuv_var(None, _seq), None, [_seq]),
    ("cv.get_pretrained_nuv_var", lambda: cv.get_pretrained_nuv_var(_seq, "0"), None, [_seq]),
    ("cv.get_pretrained_nuv_var missing", lambda: cv.get_pretrained_nuv_var(_seq, "7"), "AttributeError", [_seq]),
    ("cv.get_pretrained_nuv_var non-string", lambda: cv.get_pretrained_nuv_var(_seq, 0), "AttributeError", [_seq]),
    ("make_module of a non-block", lambda: cv.make_module(_module), "AttributeError", [_module]),
    (
        "wrapper of a block without node_index",
        lambda: cv.NUVModulePyThread(types.SimpleNamespace(layer_array=_seq, processor_array=[], view_tuple=None)),
        "AttributeError",
        [_seq],
    ),
    ("conversion of a non-neuron", lambda: bw.convert_to_nuv_layer_block(_module), "AttributeError", [_module]),
    ("walk of a list", lambda: cv.refresh_net([_module]), "AttributeError", [_module]),
    ("walk with a non-string path", lambda: bw.optimize_module(_seq, 0, None, []), "TypeError", [_seq]),
    ("walk with a non-number depth", lambda: cv.refresh_nuv(_seq, "d", "", []), "TypeError", [_seq]),
    ("process_and_forward with one value", lambda: _wrapper.process_and_forward(0), "IndexError", [_wrapper]),
    ("process_and_pre with no values", lambda: _wrapper.process_and_pre(), "IndexError", [_wrapper]),
    (
        "process_and_forward, pre not a pair",
        lambda: wrapper_with(BadPre(5)).process_and_forward(0, [None, None], _x),
        "TypeError",
        [_x],
    ),
    (
        "process_and_forward, pre of three",
        lambda: wrapper_with(BadPre(((), {}, 1))).process_and_forward(0, [None, None], _x),
        "ValueError",
        [_x],
    ),
    (
        "process_and_forward, keywords None",
        lambda: wrapper_with(BadPre(([_x], None))).process_and_forward(0, [None, None], _x),
        "TypeError",
        [_x],
    ),
    (
        "forward of a wrapper of an empty stack",
        lambda: cv.NUVModulePyThread(
            types.SimpleNamespace(
                layer_array=nn.Sequential(),
                processor_array=[],
                node_index=torch.tensor(1),
                num_cycles=None,
                view_tuple=None,
            )
        )(_x),
        "IndexError",
        [_x],
    ),
    # The interpreter's argument errors, raised by each function's own binder.
    ("missing argument", lambda: bw.optimize_module(_seq, 0, ""), "TypeError", [_seq]),
    ("surplus argument", lambda: cv.refresh_net(_seq, _seq), "TypeError", [_seq]),
    ("unexpected keyword", lambda: bw.blockwise_network(net=_seq, other=_seq), "TypeError", [_seq]),
    ("argument given twice", lambda: cv.refresh_nuv(_seq, 0, "", [], net=_seq), "TypeError", [_seq]),
    ("method without self", lambda: cv.NUVModulePyThread.forward(), "TypeError", []),
    ("constructor, keyword", lambda: cv.NUVModulePyThread(original_module=_block), None, [_block]),
    ("constructor, unexpected keyword", lambda: cv.NUVModulePyThread(_block, extra=1), "TypeError", [_block]),
    ("block constructor, surplus argument", lambda: bw.NUVLayer(*[None] * 8), "TypeError", []),
    (
        "workers by keyword",
        lambda: _wrapper.process_and_forward(0, [None, None], input=_x),
        "IndexError",
        [_wrapper, _x],
    ),
]


def test_functions_and_their_own_errors():
    watch = [_block, _wrapper, *{id(o): o for *_, objs in SIMPLE for o in objs}.values()]
    check_paths(
        "functions and their own errors", [Case(name, call, error=error) for name, call, error, _ in SIMPLE], watch
    )
