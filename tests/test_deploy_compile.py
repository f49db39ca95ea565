"""torch.compile of a converted network: one graph with eager's answers at every batch size, a
guard on the view shape the graph was made with, and eager calls that still run the native
methods."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
import torch
from torch.export import Dim
from torch.testing import assert_close

import velmora.clean_velmora as cv
from velmora import _traceable

from deploy_support import converted_network, inputs

pytestmark = [pytest.mark.torch_internals, pytest.mark.slow, pytest.mark.usefixtures("compiler_patches_undone")]


@pytest.fixture(autouse=True)
def fresh_compiler():
    # Compiled code is cached per code object across networks; each test starts without any.
    torch.compiler.reset()
    yield
    torch.compiler.reset()


# Sizes 0 and 1 are specialised by torch itself, and for Conv2d torch guards on the batch range
# in which it picks the same convolution backend (below 16 here); other sizes share the graph.
@pytest.mark.parametrize("kind, batches", [("linear", (2, 7, 33)), ("conv", (2, 5, 9))], ids=["linear", "conv"])
def test_fullgraph_compile_matches_eager_at_new_batch_sizes_without_recompiling(kind, batches):
    net = converted_network(kind)
    compiled = torch.compile(net, fullgraph=True, dynamic=True)
    with torch.no_grad():
        x = inputs(kind, 4)
        assert_close(compiled(x), net(x))
        with torch.compiler.set_stance("fail_on_recompile"):
            for batch in batches:
                x = inputs(kind, batch)
                assert_close(compiled(x), net(x))


def test_a_view_tuple_changed_after_compiling_raises_until_restored_or_recompiled():
    net = converted_network("linear")
    # Batch and node count equal, so the changed view shape still broadcasts and eager's answer
    # changes instead of failing.
    x = inputs("linear", 6)
    compiled = torch.compile(net, fullgraph=True, dynamic=True)
    with torch.no_grad():
        before = net(x)
        assert_close(compiled(x), before)

        state = net.state_dict()
        state["0.view_tuple"] = torch.tensor([-1, 1])
        net.load_state_dict(state)
        after = net(x)
        assert not torch.allclose(after, before)
        with pytest.raises(RuntimeError, match="view_tuple changed after this graph was compiled"):
            compiled(x)

        net[0].view_tuple.copy_(torch.tensor([1, -1]))
        assert_close(compiled(x), before)

        net[0].view_tuple.copy_(torch.tensor([-1, 1]))
        torch.compiler.reset()
        assert_close(torch.compile(net, fullgraph=True, dynamic=True)(x), after)


def rendering_codes() -> set:
    """The code objects of the Python renderings: the eager path must never run them."""
    renderings = _traceable._renderings({})
    return {f.__code__ for f in renderings} | {_traceable.view_shape.__code__}


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_eager_calls_run_the_native_methods_not_their_renderings(threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    net = converted_network("linear")
    x = inputs("linear", 3)
    with torch.no_grad():
        torch.compile(net, fullgraph=True, backend="eager")(x)
    codes = rendering_codes()
    seen = set()

    def profile(frame, event, arg):
        if event == "call":
            seen.add(frame.f_code)

    def calls_made(run):
        seen.clear()
        sys.setprofile(profile)
        threading.setprofile(profile)
        try:
            run()
        finally:
            sys.setprofile(None)
            threading.setprofile(None)
        return set(seen)

    # After compiling, an eager call runs the wrapper's methods and their native bodies only.
    eager = calls_made(lambda: net(x))
    assert cv.NUVModulePyThread.forward.__code__ in eager
    assert not eager & codes
    # Non-strict export runs the network's Python code as it traces: there the renderings run.
    exporting = calls_made(lambda: torch.export.export(net, (x,), dynamic_shapes=({0: Dim("batch")},), strict=False))
    assert codes & exporting


def test_a_torch_without_is_compiling_imports_and_gives_the_same_answers():
    # torch itself needs is_compiling, so it is hidden only while velmora is imported: velmora
    # then has no traceable path, and a compiler breaks the graph at each wrapper.
    code = textwrap.dedent("""
        import sys, threading
        import torch
        names = ("is_compiling", "is_dynamo_compiling", "is_exporting")
        hidden = {name: getattr(torch.compiler, name) for name in names}
        for name in hidden:
            delattr(torch.compiler, name)
        import velmora.clean_velmora as cv
        for name, value in hidden.items():
            setattr(torch.compiler, name, value)
        sys.path.insert(0, sys.argv[1])
        from deploy_support import converted_network, inputs

        net = converted_network("linear")
        x = inputs("linear", 5)
        with torch.no_grad():
            expected = net(x)
            torch.testing.assert_close(torch.compile(net, backend="eager")(x), expected)
            breaks = sum(torch._dynamo.utils.counters["graph_break"].values())
            assert breaks > 0, breaks
            torch.compiler.reset()
            try:
                torch.compile(net, backend="eager", fullgraph=True)(x)
            except torch._dynamo.exc.Unsupported:
                pass
            else:
                raise AssertionError("fullgraph compiled without the traceable path")
            cv.doing_threading = True
            torch.testing.assert_close(net(x), expected, rtol=0, atol=0)
        print("ok")
    """)
    result = subprocess.run(
        [sys.executable, "-c", code, str(Path(__file__).parent)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip().endswith("ok")
