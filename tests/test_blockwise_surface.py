"""The module's namespace, its class, and its functions behaving as Python functions do."""

from __future__ import annotations

import builtins
import copy
import inspect
import pickle
import sys
import types

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
from velmora import globals_velmora, modules_velmora, network_velmora

MODULE = "velmora.blockwise_velmora"
_LAYER = bw.NUVLayer  # kept for tests that delete the module's own binding

PARAMS = {
    "unWrap_params": ["model"],
    "convert_to_nuv_layer_block": ["pretrained_dendrite"],
    "get_pretrained_nuv_attr": ["pretrained_dendrite", "member"],
    "get_pretrained_nuv_var": ["pretrained_dendrite", "submodule_id"],
    "optimize_module": ["net", "depth", "name_so_far", "converted_list"],
    "blockwise_network": ["net"],
}
LAYER_PARAMS = [
    "layer_array",
    "processor_array",
    "dendrites_to_top",
    "dendrites_to_dendrites",
    "node_index",
    "num_cycles",
    "view_tuple",
]


def functions():
    return [getattr(bw, name) for name in PARAMS] + [bw.NUVLayer.__init__]


def numpydoc(summary, params, returns, indent="    "):
    lines = [summary, "", indent + "Parameters", indent + "----------"]
    for name, type_, text in params:
        lines += [f"{indent}{name} : {type_}", f"{indent}    {text}"]
    if returns is not None:
        lines += ["", indent + "Returns", indent + "-------", indent + returns[0], f"{indent}    {returns[1]}"]
    return "\n".join([*lines, indent])


DOCS = {
    "unWrap_params": numpydoc(
        "Remove wrapped parameter attributes from a model in-place.",
        [("model", "nn.Module", "Model whose parameters may contain a temporary ``wrapped`` attribute.")],
        ("None", "This function does not return a value."),
    ),
    "convert_to_nuv_layer_block": numpydoc(
        "Convert a training-time NUV neuron module to an inference NUV layer.",
        [
            (
                "pretrained_dendrite",
                "NUVNeuronModule",
                "Trained neuron module containing dendrite layers and processors.",
            )
        ],
        ("NUVLayer", "Inference-ready wrapper with converted processors and dendrite connections."),
    ),
    "get_pretrained_nuv_attr": numpydoc(
        "Safely get an attribute from a possibly missing module.",
        [
            ("pretrained_dendrite", "nn.Module or None", "Source module that may be ``None``."),
            ("member", "str", "Attribute name to retrieve."),
        ],
        ("Any", "Requested attribute value, or ``None`` when the module is ``None``."),
    ),
    "get_pretrained_nuv_var": numpydoc(
        "Safely get a submodule by index/key from a possibly missing module.",
        [
            ("pretrained_dendrite", "nn.Module or None", "Source module that may be ``None``."),
            ("submodule_id", "str or int", "Submodule identifier to retrieve."),
        ],
        ("nn.Module or None", "Retrieved submodule, or ``None`` when the source module is ``None``."),
    ),
    "optimize_module": numpydoc(
        "Recursively replace training NUV modules with inference NUV layers.",
        [
            ("net", "nn.Module", "Module tree to traverse and optimize."),
            ("depth", "int", "Current recursion depth."),
            ("name_so_far", "str", "Dotted/Indexed path to the current module."),
            ("converted_list", "list", "Mutable list of module names already converted."),
        ],
        ("nn.Module", "Updated module tree with converted inference modules."),
    ),
    "blockwise_network": numpydoc(
        "Convert all eligible modules in a network to blockwise inference form.",
        [("net", "nn.Module", "Input model.")],
        ("nn.Module", "Converted model."),
    ),
}

LAYER_DOC = "\n".join(
    [
        "Initialize an inference-time NUV layer block.",
        "This functionaly is the same but has dendritic scaffolding cleaned up",
        "for faster infrance and smaller memory footprint.",
        "",
        "Parameters",
        "----------",
        "layer_array : nn.Module",
        "    Ordered module stack used for dendrite and neuron modules.",
        "processor_array : list",
        "    Processor objects aligned with ``layer_array``.",
        "dendrites_to_top : nn.ParameterList or None",
        "    Connection weights from dendrites to the top module.",
        "dendrites_to_dendrites : nn.ParameterList or None",
        "    Connection weights between dendrite modules.",
        "node_index : int",
        "    Index of the feature dimension that corresponds to nodes.",
        "num_cycles : torch.Tensor",
        "    Number of dendrite cycles simulate to simulate in order to set up architecture..",
        "view_tuple : tuple",
        "    Broadcast shape used for dendrite weights.",
    ]
)


# --- namespace and class -----------------------------------------------------------------


def test_namespace_holds_the_seventeen_bindings_in_order_and_no_docstring():
    names = [k for k in vars(bw) if not (k.startswith("__") and k.endswith("__"))]
    # The first three names are the implementation's own; their values are fixed.
    assert [vars(bw)[k] for k in names[:3]] == [
        sys.modules["velmora.globals_velmora"],
        sys.modules["velmora.modules_velmora"],
        sys.modules["velmora.utils_velmora"],
    ]
    assert names[3:] == ["NUVTrackedModule", "nn", "torch", "pdb", "np", "string", "copy", "NUVLayer", *PARAMS]
    import copy as copy_module
    import pdb
    import string

    import numpy

    assert bw.NUVTrackedModule is network_velmora.NUVTrackedModule
    assert (bw.nn, bw.torch, bw.pdb, bw.np, bw.string, bw.copy) == (nn, torch, pdb, numpy, string, copy_module)
    dunders = {k for k in vars(bw) if k.startswith("__") and k.endswith("__")}
    assert dunders <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert bw.__doc__ is None


def test_nuvlayer_is_made_like_a_class_statement():
    cls = bw.NUVLayer
    assert cls.__bases__ == (nn.Module,)
    assert type(cls) is type(nn.Module)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("NUVLayer", "NUVLayer", MODULE)
    assert cls.__doc__ is None
    # What `class NUVLayer(nn.Module): def __init__...` leaves in the class dict, nothing more
    # (reading `__annotations__` of a class, as inspect does, stores an empty dict there).
    assert set(vars(cls)) - {"__annotations__"} == {"__module__", "__init__", "__doc__"}
    assert "forward" not in vars(cls)


# --- function attributes -----------------------------------------------------------------


@pytest.mark.parametrize("name", list(PARAMS))
def test_function_attributes(name):
    f = getattr(bw, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, MODULE)
    assert f.__doc__ == DOCS[name]


def test_constructor_attributes_and_docstring():
    init = bw.NUVLayer.__init__
    assert (init.__name__, init.__qualname__, init.__module__) == ("__init__", "NUVLayer.__init__", MODULE)
    assert init.__doc__.startswith("Initialize an inference-time NUV layer block.\n")
    assert inspect.cleandoc(init.__doc__) == LAYER_DOC


@pytest.mark.parametrize("name", list(PARAMS))
def test_signatures(name):
    sig = inspect.signature(getattr(bw, name))
    assert list(sig.parameters) == PARAMS[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig.parameters.values())


def test_constructor_signatures_plain_bound_and_through_the_class():
    block = bw.NUVLayer(nn.Sequential(nn.Linear(1, 1)), [None], None, None, 1, None, [1])
    assert list(inspect.signature(bw.NUVLayer.__init__).parameters) == ["self", *LAYER_PARAMS]
    assert list(inspect.signature(block.__init__).parameters) == LAYER_PARAMS
    sig = inspect.signature(bw.NUVLayer)
    assert list(sig.parameters) == LAYER_PARAMS
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig.parameters.values())


def test_constructor_binds_as_a_method():
    block = bw.NUVLayer(nn.Sequential(nn.Linear(1, 1)), [None], None, None, 1, None, [1])
    bound = block.__init__
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is bw.NUVLayer.__init__ and bound.__self__ is block
    assert bw.NUVLayer.__init__.__get__(None, bw.NUVLayer) is bw.NUVLayer.__init__
    # Re-running the constructor through the bound method rebuilds the block in place.
    new_stack = nn.Sequential(nn.Linear(2, 2))
    assert bound(new_stack, [None], None, None, 0, None, [1, 1]) is None
    assert block.layer_array is new_stack and block.view_tuple.tolist() == [1, 1]


@pytest.mark.parametrize("f", functions(), ids=lambda f: f.__qualname__)
def test_functions_pickle_and_copy_by_reference(f):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f


# --- argument binding --------------------------------------------------------------------

TWINS_SOURCE = "\n".join(
    [f"def {name}({', '.join(params)}): pass" for name, params in PARAMS.items()]
    + ["class NUVLayer:", f"    def __init__(self, {', '.join(LAYER_PARAMS)}): pass"]
)


def twins():
    namespace: dict = {}
    exec(TWINS_SOURCE, namespace)
    return namespace


def bad_calls(params):
    """Calls that must fail to bind: (args, kwargs) pairs for a function of `params`."""
    n = len(params)
    values = list(range(n))
    cases = [
        ((), {}),
        ([*values, n], {}),
        ([*values, n, n + 1], {}),
        (values, {"bogus": 1}),
        ([*values, n], {"bogus": 1}),
        (values[:1], {params[0]: 0}),
        ([*values, n], {params[0]: 0}),
    ]
    if n >= 2:
        cases += [(values[:-1], {}), (values[:1], {"bogus": 1}), ((), {params[-1]: 0})]
    if n >= 4:
        cases += [((), {params[1]: 0}), (values[:1], {})]
    return cases


def twin_error(twin, args, kwargs):
    with pytest.raises(TypeError) as info:
        twin(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name", list(PARAMS))
def test_bad_calls_raise_pythons_own_type_errors(name, config):
    twin = twins()[name]
    for args, kwargs in bad_calls(PARAMS[name]):
        expected = twin_error(twin, args, kwargs)
        with pytest.raises(TypeError) as info:
            getattr(bw, name)(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)
    assert config.calls == []


def test_bad_constructor_calls_raise_pythons_own_type_errors(config):
    twin = twins()["NUVLayer"]
    block = bw.NUVLayer(nn.Sequential(nn.Linear(1, 1)), [None], None, None, 1, None, [1])
    config.calls.clear()
    for args, kwargs in bad_calls(LAYER_PARAMS):
        expected = twin_error(twin, args, kwargs)
        for call in (bw.NUVLayer, block.__init__, lambda *a, **k: bw.NUVLayer.__init__(block, *a, **k)):
            with pytest.raises(TypeError) as info:
                call(*args, **kwargs)
            assert str(info.value) == expected, (args, kwargs)
    assert config.calls == []
    assert block.view_tuple.tolist() == [1]


def test_a_bad_call_does_nothing_else(make_neuron, config):
    net = nn.Sequential(make_neuron())
    neuron = net[0]
    with pytest.raises(TypeError):
        bw.blockwise_network(net, [])
    with pytest.raises(TypeError):
        bw.optimize_module(net, 0, "", [], converted_list=[])
    assert net[0] is neuron and config.calls == []


def test_arguments_bind_by_keyword_in_any_order():
    holder = nn.Module()
    holder.child = nn.Linear(1, 1)
    member = "".join(["mem", "ber"])  # a keyword string that is not the interned one
    assert bw.get_pretrained_nuv_attr(member="child", pretrained_dendrite=holder) is holder.child
    assert bw.get_pretrained_nuv_attr(holder, **{member: "child"}) is holder.child
    seq = nn.Sequential(nn.Linear(1, 1))
    assert bw.get_pretrained_nuv_var(submodule_id=0, pretrained_dendrite=seq) is seq[0]
    assert bw.optimize_module(converted_list=[], name_so_far="", depth=0, net=seq) is seq


class Plain:
    """An ordinary object: its reference count shows a leak (None and small ints are immortal)."""


@pytest.mark.parametrize(
    "call",
    [
        lambda x: bw.blockwise_network(x, x),
        lambda x: bw.optimize_module(x, 0, "", [], net=x),
        lambda x: bw.NUVLayer(x, layer_array=x),
        lambda x: bw.get_pretrained_nuv_attr(x, "missing"),
        lambda x: bw.get_pretrained_nuv_var(x, 0),
        lambda x: bw.unWrap_params(x),
        lambda x: bw.convert_to_nuv_layer_block(x),
        lambda x: bw.NUVLayer(nn.Sequential(), [x], x, None, x, x, [1]),
        lambda x: bw.optimize_module(x, 0, x, []),
        lambda x: bw.optimize_module(nn.Sequential(nn.Linear(1, 1)), x, "", []),
    ],
    ids=[
        "surplus",
        "repeated",
        "constructor-repeated",
        "attr",
        "var",
        "unwrap",
        "convert",
        "constructor",
        "walk-path",
        "walk-depth",
    ],
)
def test_failing_calls_leak_no_references(call):
    x = Plain()

    def run(times):
        for _ in range(times):
            # Each case fails with an error of its own; what is counted is references.
            with pytest.raises(Exception):  # noqa: B017
                call(x)

    run(3)
    before = sys.getrefcount(x)
    run(200)
    assert sys.getrefcount(x) == before


# --- call-time lookup of module-level names ------------------------------------------------


def test_rebound_convert_function_is_used_by_later_walks(monkeypatch, make_neuron, config):
    net = nn.Sequential(make_neuron())
    neuron = net[0]
    seen = []
    replacement = nn.Identity()

    def fake_convert(module):
        seen.append(module)
        return replacement

    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", fake_convert)
    bw.blockwise_network(net)
    assert seen == [neuron] and net[0] is replacement


def test_rebound_optimize_module_is_what_blockwise_network_calls(monkeypatch):
    calls = []
    result = object()

    def fake(*args):
        calls.append(args)
        return result

    monkeypatch.setattr(bw, "optimize_module", fake)
    net = nn.Linear(1, 1)
    assert bw.blockwise_network(net) is result
    assert bw.blockwise_network(net) is result
    assert [c[:3] for c in calls] == [(net, 0, ""), (net, 0, "")]
    assert calls[0][3] == [] and calls[0][3] is not calls[1][3]


def test_builtins_are_the_fallback_for_module_names(monkeypatch):
    calls = []
    monkeypatch.delattr(bw, "optimize_module")
    monkeypatch.setattr(builtins, "optimize_module", lambda *a: calls.append(a) or "from builtins", raising=False)
    assert bw.blockwise_network(nn.Linear(1, 1)) == "from builtins"
    assert len(calls) == 1


def test_rebound_nuvlayer_unwrap_and_nn_are_used_by_conversion(monkeypatch, fake_neuron):
    neuron = fake_neuron(n=1)
    events = []
    monkeypatch.setattr(bw, "unWrap_params", lambda model: events.append(("unwrap", model)))
    monkeypatch.setattr(bw, "NUVLayer", lambda *args: events.append(("layer", args)) or "block")
    fake_nn = types.SimpleNamespace(Sequential=lambda *mods: events.append(("sequential", mods)) or "stack")
    monkeypatch.setattr(bw, "nn", fake_nn)
    assert bw.convert_to_nuv_layer_block(neuron) == "block"
    assert events[0] == ("unwrap", neuron)
    assert events[1] == ("sequential", (neuron.dendrite_module.layers[0], neuron.main_module))
    assert events[2][0] == "layer" and events[2][1][0] == "stack"


def test_rebound_torch_and_configuration_binding_are_used_by_the_constructor(monkeypatch, config):
    seen = []
    fake_torch = types.SimpleNamespace(tensor=lambda data: seen.append(data) or torch.tensor([7]))
    monkeypatch.setattr(bw, "torch", fake_torch)
    other = types.SimpleNamespace(get_nuv_forward_function=lambda: "other nonlinearity")
    binding = next(k for k, v in vars(bw).items() if v is globals_velmora)
    monkeypatch.setattr(bw, binding, types.SimpleNamespace(pc=other))
    view = [1, -1]
    block = bw.NUVLayer(nn.Sequential(), [], None, None, 0, None, view)
    assert seen == [view] and block.view_tuple.tolist() == [7]
    assert block.internal_nonlinearity == "other nonlinearity" and config.calls == []


def test_rebound_class_bindings_change_what_the_walk_recognises(monkeypatch, config):
    class Other(nn.Module):
        pass

    class OtherTracked(nn.Module):
        def __init__(self, main_module):
            super().__init__()
            self.main_module = main_module

    binding = next(k for k, v in vars(bw).items() if v is modules_velmora)
    monkeypatch.setattr(bw, binding, types.SimpleNamespace(NUVNeuronModule=Other))
    monkeypatch.setattr(bw, "NUVTrackedModule", OtherTracked)
    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", lambda m: nn.Identity())
    inner, tracked = nn.ReLU(), network_velmora.NUVTrackedModule(nn.Tanh())
    net = nn.Sequential(Other(), OtherTracked(inner), tracked)
    bw.blockwise_network(net)
    assert type(net[0]) is nn.Identity and net[1] is inner and net[2] is tracked


def test_rebound_nuvlayer_is_what_the_constructor_passes_to_super(monkeypatch):
    class Unrelated(nn.Module):
        pass

    layer_class = bw.NUVLayer
    monkeypatch.setattr(bw, "NUVLayer", Unrelated)
    with pytest.raises(TypeError, match="super"):
        layer_class(nn.Sequential(), [], None, None, 0, None, [1])


@pytest.mark.parametrize(
    "name, action",
    [
        ("optimize_module", lambda fn, mk: bw.blockwise_network(nn.Linear(1, 1))),
        ("convert_to_nuv_layer_block", lambda fn, mk: bw.blockwise_network(nn.Sequential(mk()))),
        ("NUVTrackedModule", lambda fn, mk: bw.blockwise_network(nn.Sequential(nn.Linear(1, 1)))),
        ("nn", lambda fn, mk: bw.blockwise_network(nn.Linear(1, 1))),
        ("NUVLayer", lambda fn, mk: bw.convert_to_nuv_layer_block(fn(n=0))),
        ("NUVLayer", lambda fn, mk: _LAYER(nn.Sequential(), [], None, None, 0, None, [1])),
        ("unWrap_params", lambda fn, mk: bw.convert_to_nuv_layer_block(fn(n=0))),
        ("torch", lambda fn, mk: _LAYER(nn.Sequential(), [], None, None, 0, None, [1])),
    ],
)
def test_deleted_module_name_raises_name_error(name, action, monkeypatch, fake_neuron, make_neuron, config):
    monkeypatch.delattr(bw, name)
    with pytest.raises(NameError) as info:
        action(fake_neuron, make_neuron)
    assert str(info.value) == f"name '{name}' is not defined"
    assert info.value.name == name
