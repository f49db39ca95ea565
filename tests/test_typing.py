"""The shipped type stubs: they match the native modules, and mypy sees them from the installed package."""

from __future__ import annotations

import ast
import importlib
import importlib.util
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = [
    pytest.mark.torch_independent,
    pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed"),
]

ROOT = Path(__file__).resolve().parent.parent
MODULES = ["velmora.blockwise_velmora", "velmora.clean_velmora"]
EXAMPLES = ["demo.py", "distributed.py", "regression.py"]  # distributed.py imports demo.py: one run


# Misuses that only a checker reading the stubs can catch; each must be reported on its line.
USES = """\
from torch import nn
from velmora import blockwise_velmora, clean_velmora, modules_velmora

net = nn.Sequential(nn.Linear(2, 2))
kept: nn.Sequential = blockwise_velmora.blockwise_network(net)
clean_velmora.refresh_net(net, 0)
blockwise_velmora.optimize_module(net, 0, "", {})
clean_velmora.doing_threading = "yes"
clean_velmora.NUVModulePyThread(net).process_and_pre(1, 2, flag=True)
wrapper: nn.Sequential = clean_velmora.make_module(net)
kept_too: nn.Sequential = clean_velmora.refresh_net(net)
def refresh_block(block: blockwise_velmora.NUVLayer) -> blockwise_velmora.NUVLayer:
    return clean_velmora.refresh_net(block)
import velmora
converted: nn.Sequential = velmora.convert(net)
velmora.convert(net, True)
def convert_neuron(neuron: modules_velmora.NUVNeuronModule) -> modules_velmora.NUVNeuronModule:
    return velmora.convert(neuron)
def add_to_layer(layer: nn.Linear) -> nn.Linear:
    return velmora.add_dendrites(layer, 2)
grown: nn.Sequential = velmora.add_dendrites(net, 2, where=lambda path, m: path != "0", verbose=True)
velmora.add_dendrites(net, 2, None)
velmora.add_dendrites(net, "2")
velmora.add_dendrites(net, 2, where=lambda m: True)
def add_to_neuron(neuron: modules_velmora.NUVNeuronModule) -> modules_velmora.NUVNeuronModule:
    return velmora.add_dendrites(neuron, 1)
velmora.add_dendrites(net, 1, example_input={"input_ids": None})
summary: velmora.DendriteSummary = velmora.dendrite_summary(net, show=False)
added: int = summary.parameters_added + summary.neurons[0].trainable
velmora.dendrite_summary(net, False)
velmora.save_dendrites(net, "dendrites.safetensors")
velmora.save_dendrites(net, 3)
loaded: nn.Sequential = velmora.load_dendrites(nn.Sequential(), "dendrites.safetensors")
removed: nn.Sequential = velmora.remove_dendrites(net)
velmora.doing_threading = True
"""
# Lines 6, 7, 8, 10, 13, 16, 18, 20, 22, 23 and 24 are wrong; 5, 11, 15 and 21 keep the argument's
# type, 9 takes anything, a block at the root comes back as a new wrapper, not as a block (13),
# strict is keyword-only (16), a neuron comes back as its wrapper (18), a layer at the root as its
# neuron, or as itself where leaves it (20), where is keyword-only (22), count an int (23) and where
# takes the path and the module (24); a neuron given to add_dendrites comes back as it is (26).
# example_input takes keyword inputs (27); dendrite_summary's show is keyword-only (30), a path is
# a str or a path-like (32); load_dendrites and remove_dendrites keep the argument's type (33, 34).
USES_ERROR_LINES = [6, 7, 8, 10, 13, 16, 18, 20, 22, 23, 24, 30, 32]


def mypy_files() -> dict[str, str | Path]:
    """What the session's one ``mypy --strict`` run checks for this module (conftest.py)."""
    return {name: ROOT / "examples" / name for name in EXAMPLES} | {"uses.py": USES}


def test_stubs_and_marker_are_installed_beside_the_extensions():
    for name in MODULES:
        extension = Path(importlib.util.find_spec(name).origin)
        assert extension.with_name(name.rsplit(".", 1)[1] + ".pyi").is_file()
        assert extension.with_name("py.typed").is_file()


def test_stubs_agree_with_the_runtime_modules(tmp_path):
    # stubtest imports the real modules and compares every name, signature and default.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", *MODULES],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def load_stub_docs():
    spec = importlib.util.spec_from_file_location("stub_docs", ROOT / "scripts" / "stub_docs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


stub_docs = load_stub_docs()
INSTALLED = Path(importlib.util.find_spec("velmora").origin).parent


def test_stub_docstrings_are_the_runtime_ones():
    # Editors show the stub's docstring; it must be what help() shows. scripts/stub_docs.py writes
    # the stubs' from the runtime's, and its check runs here on the installed stubs: each overload
    # and method included, and no stub text without a runtime source.
    assert stub_docs.differences(INSTALLED) == []


def changed_text(stub: str) -> str:
    return stub.replace("Run one dendrite layer forward pass", "Run one dendrite layer pass")


def overload_without_one(stub: str) -> str:
    # The last overload of add_dendrites as "def ...: ...", its docstring gone.
    head, text, tail = stub.rpartition(
        ":\n    " + stub_docs.literal(stub_docs.runtime_texts("velmora")["add_dendrites"])
    )
    assert text
    return head + ": ..." + tail


def text_without_source(stub: str) -> str:
    return stub.replace("class NUVLayer(nn.Module):\n", 'class NUVLayer(nn.Module):\n    """A block."""\n')


# A fault in one stub, the line --check reports, and whether a rewrite puts the stub back as it was.
FAULTS = {
    "text changed": (
        "velmora.clean_velmora",
        changed_text,
        "NUVModulePyThread.process_and_forward: the docstring differs",
        True,
    ),
    "overload without one": ("velmora", overload_without_one, "add_dendrites: no docstring; the runtime has one", True),
    "text without source": (
        "velmora.blockwise_velmora",
        text_without_source,
        "NUVLayer: a docstring the runtime does not have",
        False,
    ),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_stub_docs_reports_each_fault_and_rewrites_the_stub_as_it_was(tmp_path, capsys, fault):
    module_name, make_fault, report, restored = FAULTS[fault]
    for name in stub_docs.STUBS.values():
        (tmp_path / name).write_bytes((INSTALLED / name).read_bytes())
    stub = tmp_path / stub_docs.STUBS[module_name]
    original = stub.read_bytes()
    broken = make_fault(original.decode()).encode()
    assert broken != original
    stub.write_bytes(broken)
    assert stub_docs.main(["--check", "--stubs", str(tmp_path)]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and report in lines[0], lines
    assert stub.read_bytes() == broken
    # A rewrite settles what has a runtime text; a stub text without one is left, and reported.
    assert stub_docs.main(["--stubs", str(tmp_path)]) == (0 if restored else 1)
    assert stub.read_bytes() == (original if restored else broken)


# name -> the parameters of each overload, and how each is passed, as the runtime function has them.
PACKAGE_FUNCTIONS = {
    "convert": [("net", "positional"), ("strict", "keyword")],
    "add_dendrites": [
        ("net", "positional"),
        ("count", "positional"),
        ("where", "keyword"),
        ("example_input", "keyword"),
        ("verbose", "keyword"),
    ],
}


@pytest.mark.parametrize("name", PACKAGE_FUNCTIONS)
def test_package_stub_declares_its_functions_as_the_runtime_does(name):
    # stubtest would also type-check the plain-Python modules; the stubbed functions are compared here.
    import velmora

    function = getattr(velmora, name)
    tree = ast.parse((Path(velmora.__file__).with_name("__init__.pyi")).read_text())
    overloads = [node for node in tree.body if isinstance(node, ast.FunctionDef) and node.name == name]
    assert len(overloads) == 3
    runtime = inspect.signature(function)
    kinds = {"positional": inspect.Parameter.POSITIONAL_OR_KEYWORD, "keyword": inspect.Parameter.KEYWORD_ONLY}
    assert [(p.name, p.kind) for p in runtime.parameters.values()] == [
        (param, kinds[kind]) for param, kind in PACKAGE_FUNCTIONS[name]
    ]
    defaults = {p.name: p.default for p in runtime.parameters.values() if p.default is not p.empty}
    for node in overloads:
        params = [(a.arg, "positional") for a in node.args.args] + [(a.arg, "keyword") for a in node.args.kwonlyargs]
        assert params == PACKAGE_FUNCTIONS[name]
        stubbed = {
            a.arg: ast.literal_eval(d) for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults, strict=True) if d
        }
        assert stubbed == defaults


@pytest.mark.parametrize("example", EXAMPLES)
def test_examples_pass_mypy_strict(mypy_errors, example):
    assert mypy_errors[example] == []


def test_mypy_checks_calls_against_the_stubs(mypy_errors):
    lines = sorted({int(line.split(":")[1]) for line in mypy_errors["uses.py"]})
    assert lines == USES_ERROR_LINES, "\n".join(mypy_errors["uses.py"])
