"""What help() and inspect show for every native function and method: the real parameters and docstrings."""

from __future__ import annotations

import inspect
import pydoc
import re

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv

P = inspect.Parameter
POS, VARARGS, VARKW = P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.VAR_KEYWORD

# (module, qualified name, parameters as (name, kind), docstring summary line)
CALLABLES = [
    (bw, "unWrap_params", [("model", POS)], "Remove wrapped parameter attributes from a model in-place."),
    (
        bw,
        "convert_to_nuv_layer_block",
        [("pretrained_dendrite", POS)],
        "Convert a training-time NUV neuron module to an inference NUV layer.",
    ),
    (
        bw,
        "get_pretrained_nuv_attr",
        [("pretrained_dendrite", POS), ("member", POS)],
        "Safely get an attribute from a possibly missing module.",
    ),
    (
        bw,
        "get_pretrained_nuv_var",
        [("pretrained_dendrite", POS), ("submodule_id", POS)],
        "Safely get a submodule by index/key from a possibly missing module.",
    ),
    (
        bw,
        "optimize_module",
        [("net", POS), ("depth", POS), ("name_so_far", POS), ("converted_list", POS)],
        "Recursively replace training NUV modules with inference NUV layers.",
    ),
    (bw, "blockwise_network", [("net", POS)], "Convert all eligible modules in a network to blockwise inference form."),
    (
        bw,
        "NUVLayer.__init__",
        [
            ("self", POS),
            *(
                (name, POS)
                for name in (
                    "layer_array",
                    "processor_array",
                    "dendrites_to_top",
                    "dendrites_to_dendrites",
                    "node_index",
                    "num_cycles",
                    "view_tuple",
                )
            ),
        ],
        "Initialize an inference-time NUV layer block.",
    ),
    (
        cv,
        "get_pretrained_nuv_attr",
        [("pretrained_dendrite", POS), ("member", POS)],
        "Safely get an attribute from a possibly missing module.",
    ),
    (
        cv,
        "get_pretrained_nuv_var",
        [("pretrained_dendrite", POS), ("submodule_id", POS)],
        "Safely get a named child module from a possibly missing module.",
    ),
    (cv, "make_module", [("module", POS)], "Create the configured wrapper module type for a module."),
    (
        cv,
        "refresh_nuv",
        [("net", POS), ("depth", POS), ("name_so_far", POS), ("converted_list", POS)],
        "Recursively replace NUVLayer instances with threaded inference wrappers.",
    ),
    (
        cv,
        "refresh_net",
        [("pretrained_dendrite", POS)],
        "Refresh a network by converting eligible modules to threaded wrappers.",
    ),
    (
        cv,
        "NUVModulePyThread.__init__",
        [("self", POS), ("original_module", POS)],
        "Initialize a threaded inference wrapper from an existing NUV module.",
    ),
    (
        cv,
        "NUVModulePyThread.process_and_forward",
        [("self", POS), ("args2", VARARGS), ("kwargs2", VARKW)],
        "Run one dendrite layer forward pass and store its output.",
    ),
    (
        cv,
        "NUVModulePyThread.process_and_pre",
        [("self", POS), ("args", VARARGS), ("kwargs", VARKW)],
        "Run the final layer pre-pass used before skip accumulation.",
    ),
    (
        cv,
        "NUVModulePyThread.forward",
        [("self", POS), ("args", VARARGS), ("kwargs", VARKW)],
        "Compute module output with optional threaded dendrite evaluation.",
    ),
]
IDS = [f"{module.__name__.rsplit('.', 1)[1]}.{qualname}" for module, qualname, _, _ in CALLABLES]


def resolve(module, qualname):
    obj = module
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def rendered_names(params) -> list[str]:
    prefix = {POS: "", VARARGS: "*", VARKW: "**"}
    return [prefix[kind] + name for name, kind in params]


def rendered(params) -> str:
    """The parameter list as inspect.signature() prints it: ``(a, *args, **kwargs)``."""
    return "(" + ", ".join(rendered_names(params)) + ")"


def shows_signature(text: str, name: str, params) -> bool:
    """Whether help()'s text shows `name` with exactly these parameters, on one line or
    wrapped: 3.13 puts each parameter of a long signature on a line of its own, which a
    class listing prefixes with its " |" margin."""
    gap = r"[\s|]*"
    parts = (re.escape(part) for part in rendered_names(params))
    pattern = r"(?<!\w)" + re.escape(name) + r"\(" + gap + ("," + gap).join(parts) + gap + r"\)"
    return re.search(pattern, text) is not None


def test_every_public_callable_is_listed():
    # A function or method added to either module must be added here too.
    listed = {(module, qualname) for module, qualname, _, _ in CALLABLES}
    for module, owner in ((bw, bw), (bw, bw.NUVLayer), (cv, cv), (cv, cv.NUVModulePyThread)):
        prefix = "" if owner is module else owner.__name__ + "."
        for name, value in vars(owner).items():
            if (
                getattr(value, "__module__", None) == module.__name__
                and callable(value)
                and not isinstance(value, type)
            ):
                assert (module, prefix + name) in listed, prefix + name


def bound_to_an_instance(module, qualname):
    """The method bound to a fresh instance of its class, as an editor or help() sees it on an object."""
    owner, name = qualname.split(".")
    layers = nn.Sequential(nn.Linear(3, 2), nn.Linear(3, 2))
    block = bw.NUVLayer(
        layers,
        [None, None],
        nn.ParameterList([nn.Parameter(torch.zeros(1, 2))]),
        None,
        torch.tensor(1),
        torch.tensor(1),
        [1, -1],
    )
    instance = block if owner == "NUVLayer" else cv.NUVModulePyThread(block)
    return getattr(instance, name)


@pytest.mark.parametrize(("module", "qualname", "params", "summary"), CALLABLES, ids=IDS)
def test_help_and_signature_show_the_real_parameters_and_docstring(module, qualname, params, summary):
    fn = resolve(module, qualname)
    sig = inspect.signature(fn)
    assert [(p.name, p.kind) for p in sig.parameters.values()] == params
    assert all(p.default is P.empty for p in sig.parameters.values())
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert shows_signature(text, qualname.rsplit(".", 1)[-1], params), text
    assert summary in text and "Parameters\n    ----------" in text


METHODS = [case for case in CALLABLES if "." in case[1]]


@pytest.mark.parametrize(
    ("module", "qualname", "params", "summary"),
    METHODS,
    ids=[f"{m.__name__.rsplit('.', 1)[1]}.{q}" for m, q, _, _ in METHODS],
)
def test_bound_methods_show_their_parameters_without_self(module, qualname, params, summary):
    bound = bound_to_an_instance(module, qualname)
    assert str(inspect.signature(bound)) == rendered(params[1:])
    text = pydoc.render_doc(bound, renderer=pydoc.plaintext)
    assert shows_signature(text, qualname.rsplit(".", 1)[-1], params[1:]), text
    assert summary in text
    if qualname.endswith("__init__"):
        assert str(inspect.signature(type(bound.__self__))) == rendered(params[1:])


@pytest.mark.parametrize("module", [bw, cv], ids=["blockwise", "clean"])
def test_module_help_lists_each_function_and_method_with_its_signature(module):
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for mod, qualname, params, summary in CALLABLES:
        if mod is module:
            assert shows_signature(text, qualname.rsplit(".", 1)[-1], params), qualname
            assert summary in text


@pytest.mark.parametrize("module", [bw, cv], ids=["blockwise", "clean"])
def test_the_function_type_is_immutable_as_pythons_function_type_is(module):
    # The native functions' type refuses new and changed attributes as `function` does, with its
    # text but for the type's name.
    native, plain = type(module.get_pretrained_nuv_attr), type(lambda: 0)
    for kind, shown in ((native, "velmora.function"), (plain, "function")):
        name = re.escape(shown)
        with pytest.raises(TypeError, match=rf"^cannot set 'x' attribute of immutable type '{name}'$"):
            kind.x = 1
        with pytest.raises(TypeError, match=rf"^cannot set '__repr__' attribute of immutable type '{name}'$"):
            del kind.__repr__
        assert not hasattr(kind, "x") and "__repr__" in vars(kind)
