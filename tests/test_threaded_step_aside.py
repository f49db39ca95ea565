"""Threaded mode under torch state that worker threads would not inherit (a jit trace, a
compilation or export, a torch function or dispatch mode): the workers run in the calling
thread, with sequential mode's results and errors. Elsewhere threads are made, one per layer."""

from __future__ import annotations

import threading

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.export import Dim
from torch.overrides import TorchFunctionMode
from torch.testing import assert_close
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils.flop_counter import FlopCounterMode

import velmora.clean_velmora as cv

from clean_support import needs_jit_trace, record_threads
from deploy_support import bad_input, converted_network, inputs, layer_count, wrappers

pytestmark = [pytest.mark.torch_internals, pytest.mark.usefixtures("compiler_patches_undone")]


class RecordingFunctionMode(TorchFunctionMode):
    """A user's function mode: records the name of every torch function called under it."""

    def __init__(self) -> None:
        super().__init__()
        self.names: list[str] = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(getattr(func, "__name__", repr(func)))
        return func(*args, **(kwargs or {}))


class RecordingDispatchMode(TorchDispatchMode):
    """A user's dispatch mode: records every aten operation that reaches it."""

    def __init__(self) -> None:
        super().__init__()
        self.ops: list[str] = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.ops.append(str(func))
        return func(*args, **(kwargs or {}))


# Each runs the network under one per-thread state and returns (tensors, other observations):
# what the two modes must agree on.
def under_jit_trace(net, x, later):
    # The trace check would run the network again outside the trace, where threads are made.
    return torch.jit.trace(net, (x,), check_trace=False)(later), None


def under_compile(net, x, later):
    compiled = torch.compile(net, fullgraph=True, dynamic=True, backend="eager")
    return (compiled(x), compiled(later)), None


def under_export(strict):
    def run(net, x, later):
        program = torch.export.export(net, (x,), dynamic_shapes=({0: Dim("batch")},), strict=strict)
        return program.module()(later), None

    return run


def under_function_mode(net, x, later):
    with RecordingFunctionMode() as mode:
        out = net(x)
    return out, mode.names


def under_dispatch_mode(net, x, later):
    with RecordingDispatchMode() as mode:
        out = net(x)
    return out, mode.ops


def under_flop_counter(net, x, later):
    with FlopCounterMode(display=False) as counter:
        out = net(x)
    flops = counter.get_total_flops()
    assert flops > 0
    return out, (flops, {module: dict(ops) for module, ops in counter.get_flop_counts().items()})


def under_fake_tensors(net, x, later):
    with FakeTensorMode(allow_non_fake_inputs=True) as mode:
        out = net(mode.from_tensor(x))
    return None, (type(out).__name__, out.shape, out.dtype)


def under_device_context(net, x, later):
    with torch.device("cpu"):
        return net(x), None


STATES = {
    "jit_trace": under_jit_trace,
    "compile": under_compile,
    "export_strict": under_export(strict=True),
    "export_non_strict": under_export(strict=False),
    "function_mode": under_function_mode,
    "dispatch_mode": under_dispatch_mode,
    "flop_counter": under_flop_counter,
    "fake_tensors": under_fake_tensors,
    "device_context": under_device_context,
}
# Torch's compilers and exporters take seconds; the modes run eagerly.
SLOW = {"compile", "export_strict", "export_non_strict"}
MARKS = {**dict.fromkeys(SLOW, pytest.mark.slow), "jit_trace": needs_jit_trace}
STATE_PARAMS = [pytest.param(name, marks=MARKS.get(name, ())) for name in STATES]


@pytest.fixture(autouse=True)
def fresh_compiler():
    torch.compiler.reset()
    yield
    torch.compiler.reset()


def hooked(net):
    """``net`` with a hook on every dendrite module recording the thread that runs it."""
    seen: list[threading.Thread] = []

    def record(module, args):
        # A compiler traces hooks too; the thread is only asked in eager code.
        if not torch.compiler.is_compiling():
            seen.append(threading.current_thread())

    for wrapper in wrappers(net):
        for layer in list(wrapper.layer_array)[:-1]:
            layer.register_forward_pre_hook(record)
    return net, seen


def observe(state, kind, threaded, monkeypatch, x):
    """Runs ``state`` on a fresh network in one mode: its observations, or the error it raised."""
    monkeypatch.setattr(cv, "doing_threading", threaded)
    torch.manual_seed(1)
    later = inputs(kind, 7)
    net, seen = hooked(converted_network(kind))
    log = record_threads(monkeypatch)
    try:
        result = STATES[state](net, x, later)
    except Exception as error:
        result = (type(error), str(error))
    return result, seen, log.threads


def assert_same(threaded, sequential):
    if isinstance(sequential[0], type):
        assert threaded == sequential
        return
    assert_close(threaded[0], sequential[0], rtol=0, atol=0)
    assert threaded[1] == sequential[1]


@pytest.mark.filterwarnings("ignore:Converting a tensor to a Python list:torch.jit.TracerWarning")
@pytest.mark.parametrize("kind", ["linear", "conv"])
@pytest.mark.parametrize("state", STATE_PARAMS)
def test_threaded_mode_steps_aside_with_sequential_results(state, kind, monkeypatch):
    x = inputs(kind, 4)
    sequential, _, _ = observe(state, kind, False, monkeypatch, x)
    threaded, seen, threads = observe(state, kind, True, monkeypatch, x)
    assert not isinstance(sequential[0], type), sequential
    assert_same(threaded, sequential)
    assert threads == []
    assert set(seen) <= {threading.current_thread()}


@pytest.mark.parametrize("state", STATE_PARAMS)
def test_threaded_mode_steps_aside_with_sequential_errors(state, monkeypatch):
    x = bad_input("linear")
    sequential, _, _ = observe(state, "linear", False, monkeypatch, x)
    threaded, seen, threads = observe(state, "linear", True, monkeypatch, x)
    assert isinstance(sequential[0], type), "the input was meant to fail"
    assert threaded == sequential
    assert threads == []
    assert set(seen) <= {threading.current_thread()}


CARRIED_MODES = {
    "plain": lambda: torch.enable_grad(),
    "no_grad": lambda: torch.no_grad(),
    "inference_mode": lambda: torch.inference_mode(),
    "autocast": lambda: torch.autocast("cpu", dtype=torch.bfloat16),
}


@pytest.mark.parametrize("carried", CARRIED_MODES)
def test_without_such_state_threads_are_made_one_per_layer(carried, monkeypatch):
    x = inputs("linear", 4)
    with CARRIED_MODES[carried]():
        expected = converted_network("linear")(x)
    monkeypatch.setattr(cv, "doing_threading", True)
    net, seen = hooked(converted_network("linear"))
    log = record_threads(monkeypatch)
    with CARRIED_MODES[carried]():
        assert_close(net(x), expected, rtol=0, atol=0)
    assert len(log.threads) == layer_count(net)
    dendrites = layer_count(net) - len(wrappers(net))
    assert len(seen) == dendrites
    assert len(set(seen)) == dendrites
    assert threading.current_thread() not in seen


# More per-thread torch state that worker threads do not inherit. Each case records what
# sequential mode gives.
def under_func_grad(net, x):
    return torch.func.grad(lambda inp: net(inp).sum())(x)


def under_vmap(net, x):
    return torch.func.vmap(net)(x.unsqueeze(1))


def under_profiler(net, x):
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as profile:
        net(x)
    return sorted(event.name for event in profile.events() if event.name.startswith("aten::"))


def under_saved_tensor_hooks(net, x):
    packed = []

    def pack(tensor):
        packed.append(tensor.shape)
        return tensor

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda tensor: tensor):
        net(x.requires_grad_(True))
    return sorted(packed)


MORE_STATE = {
    "func_grad": under_func_grad,
    "vmap": under_vmap,
    "profiler": under_profiler,
    "saved_tensor_hooks": under_saved_tensor_hooks,
}


@pytest.mark.parametrize("state", MORE_STATE)
def test_threaded_mode_steps_aside_under_more_per_thread_state(state, monkeypatch):
    results = {}
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        try:
            results[threaded] = MORE_STATE[state](converted_network("linear"), inputs("linear", 4))
        except Exception as error:
            results[threaded] = repr(error)
    if isinstance(results[False], torch.Tensor):
        assert isinstance(results[True], torch.Tensor), results[True]
        assert_close(results[True], results[False], rtol=0, atol=0)
    else:
        assert results[True] == results[False]
