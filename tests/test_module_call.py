"""How a wrapper calls its dendrite modules: as ``module(*args, **kwargs)`` does, whatever is
hooked, compiled, patched or watching; and straight to ``forward`` only where nothing is."""

from __future__ import annotations

import sys

import pytest
import torch
from torch import nn
from torch.nn.modules import module as module_py

import velmora.clean_velmora as cv

from clean_support import IN_FEATURES, NODES, make_block, needs_jit_trace, reference_cascade, sample_input

# The shortcut past nn.Module.__call__ reads that method's code.
pytestmark = pytest.mark.torch_internals

WRAPPER = cv.NUVModulePyThread


@pytest.fixture(params=[False, True], ids=["sequential", "threaded"])
def threaded(request, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", request.param)
    return request.param


class Called(nn.Linear):
    """Records the frame that called its forward."""

    def __init__(self):
        super().__init__(IN_FEATURES, NODES)
        self.callers = []

    def forward(self, x):
        self.callers.append(sys._getframe(1).f_code.co_name)
        return super().forward(x)


def warmed_wrapper(n=3):
    torch.manual_seed(n)
    blk = make_block(n, layers=[Called() for _ in range(n)])
    wrapper = WRAPPER(blk)
    with torch.no_grad():
        for _ in range(2):
            wrapper(sample_input())
    return wrapper, blk


def run(wrapper, blk, x, log):
    """The wrapper's result and what it logged, beside the cascade computed with every layer
    called the usual way."""
    with torch.no_grad():
        out = wrapper(x)
        seen = list(log)
        return out, seen, reference_cascade(blk, x, torch.sigmoid)


def test_a_stock_module_without_hooks_has_forward_called_directly(monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", False)
    wrapper, blk = warmed_wrapper()
    for layer in blk.layer_array[:-1]:
        layer.callers.clear()
    with torch.no_grad():
        wrapper(sample_input())
    # Neither _call_impl nor _wrapped_call_impl ran in between.
    assert [layer.callers for layer in blk.layer_array[:-1]] == [["forward"], ["forward"]]


# --- every state the two frames of nn.Module.__call__ would act on ----------------------


def forward_hook(log):
    def install(layer, monkeypatch):
        layer.register_forward_hook(lambda m, a, out: (log.append("hook"), out * 2)[1])

    return install


def forward_pre_hook(log):
    def install(layer, monkeypatch):
        layer.register_forward_pre_hook(lambda m, a: (log.append("pre"), (a[0] + 1,))[1])

    return install


def global_forward_hook(log):
    def install(layer, monkeypatch):
        handle = module_py.register_module_forward_hook(lambda m, a, out: log.append("global") if m is layer else None)
        monkeypatch.setattr(module_py, "_velmora_test_handle", handle, raising=False)

    return install


def compiled_call(log):
    def install(layer, monkeypatch):
        call_impl = layer._call_impl
        layer._compiled_call_impl = lambda *a, **k: (log.append("compiled"), call_impl(*a, **k))[1]

    return install


def instance_call_impl(log):
    def install(layer, monkeypatch):
        call_impl = layer._call_impl
        layer._call_impl = lambda *a, **k: (log.append("instance"), call_impl(*a, **k))[1]

    return install


def patched_module_call(log):
    def install(layer, monkeypatch):
        stock = nn.Module.__call__

        def call(self, *a, **k):
            if self is layer:
                log.append("patched")
            return stock(self, *a, **k)

        monkeypatch.setattr(nn.Module, "__call__", call)

    return install


def own_call_class(log):
    def install(layer, monkeypatch):
        class OwnCall(type(layer)):
            def __call__(self, *a, **k):
                log.append("own")
                return super().__call__(*a, **k)

        layer.__class__ = OwnCall

    return install


def hook_added_by_reading_forward(log):
    def install(layer, monkeypatch):
        class HookOnRead(type(layer)):
            # nn.Module's call reads forward before it looks at the hooks: the hook that the
            # read adds runs in the same call.
            @property
            def forward(self):
                if not self._forward_pre_hooks:
                    self.register_forward_pre_hook(lambda m, a: log.append("pre"))
                return super().forward

        layer.__class__ = HookOnRead

    return install


def _call_impl_spy(self, *args, **kwargs):
    # Runs as nn.Module._call_impl's code, so its globals are torch's module.py.
    _velmora_code_log.append("code")  # noqa: F821
    return self.forward(*args, **kwargs)


def patched_call_impl_code(log):
    def install(layer, monkeypatch):
        original = nn.Module._call_impl.__code__
        monkeypatch.setattr(module_py, "_velmora_code_log", log, raising=False)
        monkeypatch.setattr(nn.Module._call_impl, "__code__", _call_impl_spy.__code__.replace(co_name=original.co_name))

    return install


CASES = {
    "forward hook": (forward_hook, ["hook"]),
    "forward pre-hook": (forward_pre_hook, ["pre"]),
    "global forward hook": (global_forward_hook, ["global"]),
    "compiled call": (compiled_call, ["compiled"]),
    "_call_impl on the instance": (instance_call_impl, ["instance"]),
    "nn.Module.__call__ patched": (patched_module_call, ["patched"]),
    "a class with its own __call__": (own_call_class, ["own"]),
    "a pre-hook added by reading forward": (hook_added_by_reading_forward, ["pre"]),
    # Every module's call runs the replaced code: the wrapper's own and both dendrites'.
    "_call_impl's code replaced": (patched_call_impl_code, ["code"] * 3),
}


@pytest.mark.parametrize("case", CASES)
def test_whatever_nn_module_call_would_do_is_done(case, threaded, monkeypatch, config):
    make, seen = CASES[case]
    wrapper, blk = warmed_wrapper()  # a few calls first: nothing decided earlier may stick
    log = []
    x = sample_input()
    make(log)(blk.layer_array[1], monkeypatch)
    try:
        out, logged, expected = run(wrapper, blk, x, log)
        assert logged == seen
        torch.testing.assert_close(out, expected)
    finally:
        handle = getattr(module_py, "_velmora_test_handle", None)
        if handle is not None:
            handle.remove()


def test_a_backward_hook_sees_the_gradient(threaded, config):
    wrapper, blk = warmed_wrapper()
    grads = []
    blk.layer_array[0].register_full_backward_hook(lambda m, gin, gout: grads.append(gout[0].shape))
    wrapper(sample_input()).sum().backward()
    assert grads == [torch.Size([2, NODES])]


def test_a_profiler_sees_every_module_call(config):
    wrapper, blk = warmed_wrapper()
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is nn.Module._call_impl.__code__:
            calls.append(frame.f_locals["self"])

    sys.setprofile(profile)
    try:
        with torch.no_grad():
            wrapper(sample_input())
    finally:
        sys.setprofile(None)
    layers = list(blk.layer_array)
    assert [layers.index(m) for m in calls if any(m is layer for layer in layers)] == [0, 1]


@needs_jit_trace
def test_a_jit_trace_records_each_dendrite_as_a_scope(config):
    # Under a trace nn.Module.__call__ runs _slow_forward, which names the scope; the main
    # module's forward is called directly, without one.
    wrapper, _ = warmed_wrapper()
    with torch.no_grad():
        traced = torch.jit.trace(wrapper, sample_input(), check_trace=False)
    scopes = [node.scopeName() for node in traced.inlined_graph.nodes() if node.kind() == "aten::linear"]
    assert scopes == ["__module.layer_array.0", "__module.layer_array.1", ""]


def test_an_error_in_forward_propagates_unchanged(threaded, config):
    wrapper, blk = warmed_wrapper()
    error = ValueError("from a dendrite")

    def broken(x):
        raise error

    blk.layer_array[0].forward = broken
    with pytest.raises(ValueError) as caught:
        with torch.no_grad():
            wrapper(sample_input())
    assert caught.value is error
