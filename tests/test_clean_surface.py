"""The clean module's namespace, its wrapper class, and its functions behaving as Python functions."""

from __future__ import annotations

import builtins
import copy
import inspect
import pdb
import pickle
import re
import sys
import threading
import types

import pytest
import torch
from torch import nn

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import NUVLayer

from clean_support import hooks_for, make_block, run_python
from conftest import RecordingConfig

MODULE = "velmora.clean_velmora"
WRAPPER = cv.NUVModulePyThread

FUNCTION_PARAMS = {
    "get_pretrained_nuv_attr": ["pretrained_dendrite", "member"],
    "get_pretrained_nuv_var": ["pretrained_dendrite", "submodule_id"],
    "make_module": ["module"],
    "refresh_nuv": ["net", "depth", "name_so_far", "converted_list"],
    "refresh_net": ["pretrained_dendrite"],
}

METHOD_SIGNATURES = {
    "__init__": "(self, original_module)",
    "process_and_forward": "(self, *args2, **kwargs2)",
    "process_and_pre": "(self, *args, **kwargs)",
    "forward": "(self, *args, **kwargs)",
}


def numpydoc(summary, params, returns, indent):
    """The text a numpydoc docstring has at the given body indentation, closing line excluded."""
    lines = [summary, "", indent + "Parameters", indent + "----------"]
    for entry, *text in params:
        lines += [indent + entry] + [indent + "    " + t for t in text]
    if returns is not None:
        lines += ["", indent + "Returns", indent + "-------", indent + returns[0], indent + "    " + returns[1]]
    return "\n".join(lines)


FUNCTION_DOCS = {
    "make_module": numpydoc(
        "Create the configured wrapper module type for a module.",
        [("module : nn.Module", "Module to wrap.")],
        ("nn.Module", "Wrapped module instance."),
        "    ",
    ),
    "refresh_net": numpydoc(
        "Refresh a network by converting eligible modules to threaded wrappers.",
        [("pretrained_dendrite : nn.Module", "Network or module tree to refresh.")],
        ("nn.Module", "Refreshed network."),
        "    ",
    ),
    "refresh_nuv": numpydoc(
        "Recursively replace NUVLayer instances with threaded inference wrappers.",
        [
            ("net : nn.Module", "Module tree to update."),
            ("depth : int", "Current recursion depth."),
            ("name_so_far : str", "Dotted/indexed path to the current module."),
            ("converted_list : list", "Mutable list of module names already visited."),
        ],
        ("nn.Module", "Updated module tree."),
        "    ",
    ),
    "get_pretrained_nuv_attr": numpydoc(
        "Safely get an attribute from a possibly missing module.",
        [
            ("pretrained_dendrite : nn.Module or None", "Source module that may be ``None``."),
            ("member : str", "Attribute name to retrieve."),
        ],
        ("Any", "Requested attribute value, or ``None`` if source module is ``None``."),
        "    ",
    ),
    "get_pretrained_nuv_var": numpydoc(
        "Safely get a named child module from a possibly missing module.",
        [
            ("pretrained_dendrite : nn.Module or None", "Source module that may be ``None``."),
            ("submodule_id : str", "Submodule identifier passed to ``get_submodule``."),
        ],
        ("nn.Module or None", "Retrieved submodule, or ``None`` when source module is ``None``."),
        "    ",
    ),
}

# Methods: compared after inspect.cleandoc, since only their content is fixed.
METHOD_DOCS = {
    "__init__": numpydoc(
        "Initialize a threaded inference wrapper from an existing NUV module.",
        [("original_module : nn.Module", "Existing NUV module that provides layers, processors, and buffers.")],
        None,
        "",
    ),
    "forward": numpydoc(
        "Compute module output with optional threaded dendrite evaluation.",
        [
            ("*args : tuple", "Positional arguments passed into each wrapped layer."),
            ("**kwargs : dict", "Keyword arguments passed into each wrapped layer."),
        ],
        ("Any", "Final module output after skip connections and post-processing."),
        "",
    ),
    "process_and_forward": numpydoc(
        "Run one dendrite layer forward pass and store its output.",
        [
            (
                "*args2 : tuple",
                "Positional values where the first two entries are layer index and",
                "shared output buffer.",
            ),
            ("**kwargs2 : dict", "Keyword arguments forwarded to the wrapped layer."),
        ],
        ("None", "This function does not return a value."),
        "",
    ),
    "process_and_pre": numpydoc(
        "Run the final layer pre-pass used before skip accumulation.",
        [
            (
                "*args : tuple",
                "Positional values where the first entry is the shared output",
                "buffer and the remaining values are layer inputs.",
            ),
            ("**kwargs : dict", "Keyword arguments forwarded to the wrapped layer."),
        ],
        ("None", "This function does not return a value."),
        "",
    ),
}


# --- namespace and class -----------------------------------------------------------------


def test_namespace_order_and_values():
    names = [k for k in vars(cv) if not (k.startswith("__") and k.endswith("__"))]
    # The first binding's name is the module's own choice; its value is fixed.
    assert vars(cv)[names[0]] is sys.modules["velmora.globals_velmora"]
    assert names[1:] == [
        "copy",
        "nn",
        "torch",
        "pdb",
        "Thread",
        "doing_threading",
        "NUVModulePyThread",
        "get_pretrained_nuv_attr",
        "get_pretrained_nuv_var",
        "ModuleType",
        "make_module",
        "refresh_nuv",
        "refresh_net",
    ]
    assert (cv.copy, cv.nn, cv.torch, cv.pdb, cv.Thread) == (copy, nn, torch, pdb, threading.Thread)
    assert cv.doing_threading is False
    assert cv.ModuleType is cv.NUVModulePyThread
    assert cv.__doc__ is None


def test_wrapper_class_is_made_like_a_class_statement():
    assert WRAPPER.__bases__ == (nn.Module,)
    assert type(WRAPPER) is type(nn.Module)
    assert (WRAPPER.__name__, WRAPPER.__qualname__, WRAPPER.__module__) == ("NUVModulePyThread",) * 2 + (MODULE,)
    assert WRAPPER.__doc__ is None
    # Reading __annotations__ (torch does) adds an empty one to the class dict.
    own = [k for k in vars(WRAPPER) if k not in ("__module__", "__doc__", "__annotations__")]
    assert own == list(METHOD_SIGNATURES)


@pytest.mark.parametrize("name", FUNCTION_PARAMS)
def test_function_attributes_signature_and_docstring(name):
    f = getattr(cv, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, MODULE)
    assert list(inspect.signature(f).parameters) == FUNCTION_PARAMS[name]
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in inspect.signature(f).parameters.values()
    )
    # Exact text up to the closing line, whose trailing indentation is layout only.
    assert f.__doc__.rstrip(" ").rstrip("\n") == FUNCTION_DOCS[name]


@pytest.mark.parametrize("name", METHOD_SIGNATURES)
def test_method_attributes_signature_docstring_and_binding(name):
    f = vars(WRAPPER)[name]
    assert (f.__name__, f.__qualname__, f.__module__) == (name, f"NUVModulePyThread.{name}", MODULE)
    assert str(inspect.signature(f)) == METHOD_SIGNATURES[name]
    assert inspect.cleandoc(f.__doc__) == METHOD_DOCS[name]
    wrapper = WRAPPER(make_block(2))
    bound = getattr(wrapper, name)
    assert bound.__func__ is f and bound.__self__ is wrapper
    assert getattr(WRAPPER, name) is f
    if name == "__init__":
        assert str(inspect.signature(WRAPPER)) == "(original_module)"


# --- argument binding --------------------------------------------------------------------

BAD_CALLS = [
    (lambda: cv.make_module(), "make_module() missing 1 required positional argument: 'module'"),
    (lambda: cv.make_module(1, 2), "make_module() takes 1 positional argument but 2 were given"),
    (lambda: cv.make_module(1, module=1), "make_module() got multiple values for argument 'module'"),
    (lambda: cv.refresh_net(nn.ReLU(), nn.ReLU()), "refresh_net() takes 1 positional argument but 2 were given"),
    (
        lambda: cv.refresh_nuv(nn.ReLU(), 0),
        "refresh_nuv() missing 2 required positional arguments: 'name_so_far' and 'converted_list'",
    ),
    (
        lambda: cv.get_pretrained_nuv_attr(None, member="x", name="y"),
        "get_pretrained_nuv_attr() got an unexpected keyword argument 'name'",
    ),
    (
        lambda: cv.get_pretrained_nuv_var(),
        "get_pretrained_nuv_var() missing 2 required positional arguments: 'pretrained_dendrite' and 'submodule_id'",
    ),
    (lambda: WRAPPER(), "NUVModulePyThread.__init__() missing 1 required positional argument: 'original_module'"),
    (lambda: WRAPPER(1, 2), "NUVModulePyThread.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: WRAPPER(block=1), "NUVModulePyThread.__init__() got an unexpected keyword argument 'block'"),
    (lambda: WRAPPER.forward(), "NUVModulePyThread.forward() missing 1 required positional argument: 'self'"),
    (
        lambda: WRAPPER.process_and_forward(),
        "NUVModulePyThread.process_and_forward() missing 1 required positional argument: 'self'",
    ),
    (
        lambda: WRAPPER.process_and_pre(1, self=1),
        "NUVModulePyThread.process_and_pre() got multiple values for argument 'self'",
    ),
]


@pytest.mark.parametrize("call,message", BAD_CALLS)
def test_bad_calls_raise_pythons_own_type_errors(call, message, config):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()
    assert config.calls == []


def test_arguments_bind_by_keyword(config):
    blk = make_block(2)
    wrapper = cv.make_module(module=blk)
    assert type(wrapper) is WRAPPER
    assert type(WRAPPER(original_module=blk)) is WRAPPER
    assert cv.get_pretrained_nuv_attr(member="layer_array", pretrained_dendrite=blk) is blk.layer_array
    assert cv.refresh_nuv(converted_list=[], name_so_far="", depth=0, net=wrapper) is wrapper
    # self by keyword, the rest into **kwargs
    x = torch.randn(2, 3)
    torch.testing.assert_close(WRAPPER.forward(self=wrapper, input=x), wrapper(x))


# --- make_module and the module globals ---------------------------------------------------


def test_make_module_calls_the_current_module_type(monkeypatch):
    seen = []

    class Other:
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    blk = make_block(2)
    monkeypatch.setattr(cv, "ModuleType", Other)
    made = cv.make_module(blk)
    assert type(made) is Other and seen == [((blk,), {})]
    assert type(blk).__name__ == "NUVLayer" and blk.layer_array is not None  # argument untouched

    monkeypatch.delattr(cv, "ModuleType")
    with pytest.raises(NameError, match="name 'ModuleType' is not defined"):
        cv.make_module(blk)


def test_make_module_passes_the_wrapper_constructors_errors():
    with pytest.raises(AttributeError):
        cv.make_module(nn.ReLU())


@pytest.mark.parametrize(
    "name,replacement,error",
    [
        ("NUVModulePyThread", nn.Linear, TypeError),  # super(<unrelated class>, self)
        ("NUVModulePyThread", None, NameError),
    ],
)
def test_constructor_reads_module_names_at_call_time(name, replacement, error, monkeypatch):
    blk = make_block(2)
    if replacement is None:
        monkeypatch.delattr(cv, name)
    else:
        monkeypatch.setattr(cv, name, replacement)
    with pytest.raises(error):
        WRAPPER(blk)


def test_module_global_super_shadows_the_builtin(monkeypatch):
    calls = []

    def fake_super(*args):
        calls.append(args)
        return super(WRAPPER, args[1])

    monkeypatch.setattr(cv, "super", fake_super, raising=False)
    wrapper = WRAPPER(make_block(2))
    assert calls == [(WRAPPER, wrapper)]


# --- import ------------------------------------------------------------------------------


@pytest.mark.parametrize("missing", ["velmora.globals_velmora", "copy", "pdb", "threading"])
def test_a_missing_module_fails_the_import(missing):
    result = run_python(f"""
        import sys, torch, velmora
        sys.modules[{missing!r}] = None
        if {missing!r} == "velmora.globals_velmora" and hasattr(velmora, "globals_velmora"):
            del velmora.globals_velmora
        try:
            import velmora.clean_velmora
        except ImportError as e:
            print("ImportError", "velmora.clean_velmora" in sys.modules)
        else:
            print("imported")
    """)
    assert result.stdout.split() == ["ImportError", "False"], result.stderr


# --- module globals, read at each use -------------------------------------------------------


class Holder(nn.Module):
    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)


def config_alias():
    """The name under which the module binds the configuration sibling (its own choice)."""
    return next(k for k in vars(cv) if not k.startswith("__"))


def test_walk_and_forward_reach_their_helpers_through_the_namespace(monkeypatch, config):
    # A tracked block is not replaced by its own walk, so its parent fetches it through a lookup.
    config.answers["get_modules_to_track"] = [NUVLayer]
    calls = []
    for name in ("get_pretrained_nuv_attr", "get_pretrained_nuv_var"):
        original = getattr(cv, name)
        monkeypatch.setattr(
            cv, name, lambda m, k, name=name, original=original: calls.append((name, k)) or original(m, k)
        )
    root = Holder(a=make_block(1), s=nn.Sequential(make_block(1)))
    cv.refresh_net(root)
    assert calls == [("get_pretrained_nuv_attr", "a"), ("get_pretrained_nuv_var", "0")]

    # The configuration is read through the module's binding of its sibling.
    other = RecordingConfig()
    monkeypatch.setattr(cv, config_alias(), types.SimpleNamespace(pc=other))
    wrapper = cv.make_module(make_block(3))
    wrapper(torch.randn(2, 3))
    cv.refresh_net(Holder(b=make_block(1)))
    assert other.count("get_nuv_forward_function") == 2 and other.count("get_modules_to_track") > 0
    assert config.count("get_nuv_forward_function") == 4  # the four blocks' own constructors only


def test_rebound_nn_changes_what_counts_as_a_container(monkeypatch, config):
    class Nothing(nn.Module):
        pass

    monkeypatch.setattr(cv, "nn", types.SimpleNamespace(Module=nn.Module, Sequential=Nothing, ModuleList=Nothing))
    root = nn.Sequential(make_block(1))
    cv.refresh_net(root)
    # Walked by attribute names now, which do not list numbered children.
    assert type(root[0]).__name__ == "NUVLayer"


@pytest.mark.parametrize(
    "name,action",
    [
        ("ModuleType", lambda: cv.refresh_net(nn.ReLU())),
        ("make_module", lambda: cv.refresh_net(Holder(a=make_block(1)))),
        ("refresh_nuv", lambda: cv.refresh_net(nn.ReLU())),
        ("get_pretrained_nuv_attr", lambda: cv.refresh_net(Holder(a=make_block(1)))),
        ("get_pretrained_nuv_var", lambda: cv.refresh_net(nn.Sequential(make_block(1)))),
        ("nn", lambda: cv.refresh_net(nn.ReLU())),
        (None, lambda: cv.refresh_net(nn.ReLU())),  # the configuration sibling's binding
        ("doing_threading", lambda: cv.make_module(make_block(2))(torch.randn(2, 3))),
    ],
)
def test_deleted_module_names_raise_name_error(name, action, monkeypatch, config):
    config.answers["get_modules_to_track"] = [NUVLayer]
    name = name or config_alias()
    monkeypatch.delattr(cv, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        action()


def test_thread_is_read_at_call_time_and_builtins_are_the_fallback(monkeypatch, config):
    wrapper = cv.make_module(make_block(2))
    monkeypatch.delattr(cv, "doing_threading")
    monkeypatch.setattr(builtins, "doing_threading", True, raising=False)
    monkeypatch.delattr(cv, "Thread")
    with pytest.raises(NameError, match="name 'Thread' is not defined"):
        wrapper(torch.randn(2, 3))
    made = []
    monkeypatch.setattr(cv, "Thread", lambda **kw: made.append(kw) or threading.Thread(**kw), raising=False)
    wrapper(torch.randn(2, 3))
    assert len(made) == 2


# --- pickling ---------------------------------------------------------------------------------


def test_functions_and_wrappers_pickle_by_reference(config):
    for f in [*(getattr(cv, n) for n in FUNCTION_PARAMS), *(vars(WRAPPER)[n] for n in METHOD_SIGNATURES)]:
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.deepcopy(f) is f
    wrapper = cv.make_module(make_block(3, processors=hooks_for(3)))
    x = torch.randn(2, 3)
    restored = pickle.loads(pickle.dumps(wrapper))
    assert type(restored) is WRAPPER
    torch.testing.assert_close(restored(x), wrapper(x))
