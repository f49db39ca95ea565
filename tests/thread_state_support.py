"""Threaded mode under torch's per-thread state: one table of the states a caller may be in, each
tied to its row of the table in native/README.md, and the one way a row is run and checked. A
carried row runs one thread per layer, and each worker sees what its caller had; a row that makes
threaded mode step aside runs the workers in the calling thread. Either way both modes give the
same results, errors and observations.

A row is observed on one of two networks: a small one whose two dendrites record what they read
of the state (``test_thread_state.py``), or the deployment networks, Linear and Conv2d, on a good
input and on one their first layer refuses (``test_threaded_step_aside.py``)."""

from __future__ import annotations

import contextlib
import contextvars
import ctypes
import dataclasses
import functools
import sys
import threading
from collections.abc import Callable

import pytest
import torch
from torch import nn
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.export import Dim
from torch.overrides import TorchFunctionMode
from torch.testing import assert_close
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils.flop_counter import FlopCounterMode

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule

from clean_support import needs_jit_trace, record_threads
from deploy_support import bad_input, converted_network, inputs, layer_count, wrappers

C = torch._C


# --- the networks a row is observed on ---------------------------------------------------------


class Observe(nn.Module):
    """A dendrite that records what it sees of one piece of state, and in which thread."""

    def __init__(self, slot: int, log: dict, look: Callable[[], object]) -> None:
        super().__init__()
        self.slot = slot
        self.lin = nn.Linear(4, 4)
        object.__setattr__(self, "log", log)
        self.look = look

    def forward(self, x):
        self.log[self.slot] = (self.look(), threading.current_thread())
        return self.lin(x)


def observed_network(look: Callable[[], object] = lambda: None):
    """A wrapper of two observing dendrites and a Linear main module, and their shared log."""
    log: dict = {}
    torch.manual_seed(0)
    neuron = NUVNeuronModule(nn.Linear(4, 4), [Observe(0, log, look), Observe(1, log, look)], num_nodes=4)
    return cv.refresh_net(blockwise_network(nn.Sequential(neuron))), log


def hooked_network(kind: str, look: Callable[[], object]):
    """A deployment network with a hook on every dendrite module recording, by wrapper and
    layer, what it reads of the state and the thread that runs it."""
    net = converted_network(kind)
    log: dict = {}

    def record(key, module, args):
        # A compiler traces hooks too; the thread is only asked in eager code.
        if not torch.compiler.is_compiling():
            log[key] = (look(), threading.current_thread())

    for w, wrapper in enumerate(wrappers(net)):
        for i, layer in enumerate(list(wrapper.layer_array)[:-1]):
            layer.register_forward_pre_hook(functools.partial(record, (w, i)))
    return net, log


# The kinds of network a row runs on.
OBSERVING = "observing"
DEPLOYED = ("linear", "conv")
BAD_INPUT = "bad input"  # the Linear deployment network, on one feature too many


def network(kind: str, look: Callable[[], object]):
    """The network of ``kind``, its log, its (input, later input of another batch size), and how
    many layers and dendrite modules it has."""
    if kind == OBSERVING:
        net, log = observed_network(look)
        torch.manual_seed(3)
        x = torch.randn(3, 4, requires_grad=True)
        return net, log, (x, torch.randn(5, 4)), 3, 2
    deployed = "linear" if kind == BAD_INPUT else kind
    net, log = hooked_network(deployed, look)
    torch.manual_seed(1)
    x = bad_input(deployed) if kind == BAD_INPUT else inputs(deployed, 4)
    return net, log, (x, inputs(deployed, 7)), layer_count(net), layer_count(net) - len(wrappers(net))


# --- the state each row puts the caller in -----------------------------------------------------
# A row's run takes the network, an input and a later input of another batch size (what a trace,
# compilation or export is called on afterwards), and returns what the two modes must agree on.


def within(make):
    """A row run: ``net(x)`` inside the context manager ``make()`` returns."""

    def run(net, x, later):
        with make():
            return net(x)

    return run


@contextlib.contextmanager
def setting(getter, setter, *args):
    """Sets a per-thread value with torch's setter for the block and sets the old one back."""
    *where, value = args
    old = getter(*where)
    setter(*where, value)
    try:
        yield
    finally:
        setter(*where, old)


def deterministic():
    return setting(torch.are_deterministic_algorithms_enabled, torch.use_deterministic_algorithms, True)


def stash(key, value):
    """``torch._C._stash_obj_in_tls``, and the reference that an older torch's stash does not
    take while dropping one when the object is replaced (2.9 does that): handed over here, or the
    object would be freed under the stash."""
    before = sys.getrefcount(value)
    C._stash_obj_in_tls(key, value)
    if sys.getrefcount(value) == before:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(value))


def end_stash(key):
    """Ends a stash in ``torch._C``'s per-thread objects as a backward pass of this torch does:
    torch 2.12 stashes None under the key, later releases remove it."""
    if hasattr(C, "_remove_obj_from_tls"):
        C._remove_obj_from_tls(key)
    else:
        stash(key, None)


@contextlib.contextmanager
def stashed_context():
    stash("context", contextvars.copy_context())
    try:
        yield
    finally:
        end_stash("context")


def context_stashed():
    """What the probe of the row reads: an object, not None, kept under the key."""
    return C._is_key_in_tls("context") and C._get_obj_in_tls("context") is not None


class Recording:
    """What a user's mode does: records the name of everything that reaches it, and calls it."""

    def __init__(self) -> None:
        super().__init__()
        self.names: list[str] = []

    def passed(self, name, func, args, kwargs):
        self.names.append(name)
        return func(*args, **(kwargs or {}))


class RecordingFunctionMode(Recording, TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return self.passed(getattr(func, "__name__", repr(func)), func, args, kwargs)


class RecordingDispatchMode(Recording, TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return self.passed(str(func), func, args, kwargs)


def saved_hooks_refused():
    """What a layer registering saved-tensor hooks meets: nothing, or the disabling message."""
    try:
        with torch.autograd.graph.saved_tensors_hooks(lambda t: t, lambda t: t):
            return "allowed"
    except RuntimeError as error:
        return str(error)


def seeded(make):
    def run(net, x, later):
        with make():
            torch.manual_seed(5)
            return net(x)

    return run


def key_sets():
    return repr(C._dispatch_tls_local_include_set()), repr(C._dispatch_tls_local_exclude_set())


def fresh_thread_count():
    """What a thread started now would run its operators with, before velmora carries anything."""
    seen = []
    thread = threading.Thread(target=lambda: seen.append(torch.get_num_threads()))
    thread.start()
    thread.join()
    return seen[0]


@contextlib.contextmanager
def cuda_initialised():
    """torch.cuda reports an initialised device, as it does once a CUDA tensor has been made."""
    real = torch.cuda.is_initialized
    torch.cuda.is_initialized = lambda: True
    try:
        yield
    finally:
        torch.cuda.is_initialized = real


def under_vmap(net, x, later):
    return torch.func.vmap(net)(x.unsqueeze(1))


def under_func_grad(net, x, later):
    return torch.func.grad(lambda inp: net(inp).sum())(x)


def tolist_refused_under_func_grad():
    """Whether this torch refuses ``tolist()`` inside ``torch.func.grad`` (2.9 does: "Cannot
    access data pointer of Tensor that doesn't have storage"), which the cascade's
    ``view_tuple.tolist()`` then raises on any input, in either mode."""
    shape = torch.tensor([1, -1])
    try:
        torch.func.grad(lambda inp: inp.view(shape.tolist()).sum())(torch.ones(2))
    except RuntimeError:
        return True
    return False


def under_functionalize(net, x, later):
    return torch.func.functionalize(net, remove="mutations_and_views")(x)


def under_jit_trace(net, x, later):
    # The trace check would run the network again outside the trace, where threads are made.
    return torch.jit.trace(net, (x,), check_trace=False)(x)


def under_jit_trace_called_later(net, x, later):
    return torch.jit.trace(net, (x,), check_trace=False)(later), None


def under_compile(net, x, later):
    return torch.compile(net, backend="eager")(x)


def under_full_graph_compile(net, x, later):
    compiled = torch.compile(net, fullgraph=True, dynamic=True, backend="eager")
    return (compiled(x), compiled(later)), None


def under_export(strict):
    def run(net, x, later):
        program = torch.export.export(net, (x,), dynamic_shapes=({0: Dim("batch")},), strict=strict)
        return program.module()(later), None

    return run


def under_fx_trace(net, x, later):
    traced = torch.fx.symbolic_trace(net)
    return traced(x), traced.code


def under_recording_function_mode(net, x, later):
    with RecordingFunctionMode() as mode:
        out = net(x)
    return out, mode.names


def under_recording_dispatch_mode(net, x, later):
    with RecordingDispatchMode() as mode:
        out = net(x)
    return out, mode.names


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


def under_profiler(net, x, later):
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as profile:
        net(x)
    return sorted(event.name for event in profile.events() if event.name.startswith("aten::"))


def under_packing_saved_tensor_hooks(net, x, later):
    packed = []

    def pack(tensor):
        packed.append(tensor.shape)
        return tensor

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda tensor: tensor):
        net(x.requires_grad_(True))
    return sorted(packed)


# --- the table ---------------------------------------------------------------------------------

CARRIED, STEPS_ASIDE = "carried", "steps aside"


@dataclasses.dataclass(frozen=True)
class Row:
    handling: str
    run: Callable
    look: Callable[[], object] = lambda: None  # what a layer reads of the state
    table: str = ""  # the row of native/README.md's table: the row's own name unless given
    deployed: bool = False  # run on the deployment networks rather than the observing one
    marks: tuple = ()
    # Where this torch itself refuses the row on a good input, both modes must refuse it alike.
    refused_by_torch: bool = False

    def kinds(self) -> tuple[str, ...]:
        """The networks the row runs on. A worker's error is not raised by a threaded forward, so
        only where threaded mode steps aside does a refused input fail as in sequential mode."""
        if not self.deployed:
            return (OBSERVING,)
        return (*DEPLOYED, BAD_INPUT) if self.handling == STEPS_ASIDE else DEPLOYED


# Torch's compilers and exporters take seconds.
SLOW = (pytest.mark.slow,)
JIT = (needs_jit_trace, pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning"))


def needs(name):
    """State a torch may not have at all (the table says its probe came with it)."""
    return (pytest.mark.skipif(not hasattr(C, name), reason=f"this torch has no {name}"),)


def autocast_state():
    return torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu")


_ROWS = {
    # One per row of native/README.md's table, observed on the observing network.
    "grad mode": Row(CARRIED, within(torch.no_grad), torch.is_grad_enabled),
    "inference mode": Row(CARRIED, within(torch.inference_mode), torch.is_inference_mode_enabled),
    "forward-mode AD": Row(
        CARRIED,
        within(lambda: setting(C._is_fwd_grad_enabled, C._set_fwd_grad_enabled, False)),
        C._is_fwd_grad_enabled,
    ),
    "autograd multithreading": Row(
        CARRIED,
        within(lambda: torch.autograd.set_multithreading_enabled(False)),
        C._is_multithreading_enabled,
    ),
    "view replay": Row(
        STEPS_ASIDE,
        within(lambda: torch.autograd._force_original_view_tracking(True)),
        C._is_view_replay_enabled,
    ),
    "grad layout enforcement off": Row(
        STEPS_ASIDE,
        within(lambda: setting(C._is_grad_layout_enforcement_enabled, C._set_grad_layout_enforcement_enabled, False)),
        lambda: C._is_grad_layout_enforcement_enabled(),
        marks=needs("_is_grad_layout_enforcement_enabled"),
    ),
    "local dispatch key sets": Row(
        CARRIED,
        within(lambda: C._ExcludeDispatchKeyGuard(C.DispatchKeySet(C.DispatchKey.AutogradCPU))),
        key_sets,
    ),
    "CPU autocast": Row(CARRIED, within(lambda: torch.autocast("cpu", dtype=torch.bfloat16)), autocast_state),
    "CPU autocast dtype while off": Row(
        CARRIED,
        within(lambda: torch.autocast("cpu", dtype=torch.float16, enabled=False)),
        autocast_state,
    ),
    "autocast cache": Row(
        CARRIED,
        within(lambda: torch.autocast("cpu", cache_enabled=False)),
        torch.is_autocast_cache_enabled,
    ),
    "autocast on another device": Row(
        CARRIED,
        within(lambda: setting(torch.is_autocast_enabled, torch.set_autocast_enabled, "cuda", True)),
        lambda: torch.is_autocast_enabled("cuda"),
    ),
    "autocast dtype of another device": Row(
        CARRIED,
        within(lambda: setting(torch.get_autocast_dtype, torch.set_autocast_dtype, "cuda", torch.bfloat16)),
        lambda: torch.get_autocast_dtype("cuda"),
    ),
    "torch dispatch mode": Row(STEPS_ASIDE, within(RecordingDispatchMode), C._len_torch_dispatch_stack),
    "python dispatcher": Row(
        STEPS_ASIDE,
        within(C._EnablePythonDispatcher),
        lambda: C._dispatch_tls_is_dispatch_key_included(C.DispatchKey.PythonDispatcher),
    ),
    "torch function disabled for subclasses": Row(
        STEPS_ASIDE,
        within(C.DisableTorchFunctionSubclass),
        C._is_torch_function_enabled,
    ),
    "torch function disabled": Row(STEPS_ASIDE, within(C.DisableTorchFunction), C._is_torch_function_enabled),
    "torch function mode": Row(STEPS_ASIDE, within(RecordingFunctionMode), C._len_torch_function_stack),
    "saved-tensor hooks": Row(
        STEPS_ASIDE,
        within(lambda: torch.autograd.graph.saved_tensors_hooks(lambda t: t, lambda t: t)),
        lambda: C._autograd._top_saved_tensors_default_hooks(False) is not None,
    ),
    "saved-tensor hooks disabled": Row(
        STEPS_ASIDE,
        within(lambda: torch.autograd.graph.disable_saved_tensors_hooks("not here")),
        saved_hooks_refused,
    ),
    "functorch transforms": Row(STEPS_ASIDE, under_vmap, lambda: C._functorch.peek_interpreter_stack() is not None),
    "functorch in-place requires_grad": Row(
        STEPS_ASIDE,
        within(
            lambda: setting(
                C._functorch.get_inplace_requires_grad_allowed, C._functorch.set_inplace_requires_grad_allowed, True
            )
        ),
        C._functorch.get_inplace_requires_grad_allowed,
    ),
    "functorch single-level autograd.Function": Row(
        STEPS_ASIDE,
        within(
            lambda: setting(
                C._functorch.get_single_level_autograd_function_allowed,
                C._functorch.set_single_level_autograd_function_allowed,
                True,
            )
        ),
        C._functorch.get_single_level_autograd_function_allowed,
    ),
    "functionalization reapplying views": Row(STEPS_ASIDE, under_functionalize, C._functionalization_reapply_views_tls),
    "DTensor implicit replication": Row(
        STEPS_ASIDE,
        within(
            lambda: setting(C._get_dtensor_allow_implicit_replication, C._set_dtensor_allow_implicit_replication, True)
        ),
        lambda: C._get_dtensor_allow_implicit_replication(),
        marks=needs("_get_dtensor_allow_implicit_replication"),
    ),
    "objects kept per thread": Row(STEPS_ASIDE, within(stashed_context), context_stashed),
    "RecordFunction and profiler": Row(
        STEPS_ASIDE,
        within(torch.autograd.profiler.profile),
        torch.autograd._profiler_enabled,
    ),
    "jit tracing": Row(STEPS_ASIDE, under_jit_trace, lambda: C._get_tracing_state() is not None, marks=JIT),
    "compiling or exporting": Row(STEPS_ASIDE, under_compile, marks=SLOW),
    "accelerator initialised": Row(STEPS_ASIDE, within(cuda_initialised), lambda: torch.cuda.is_initialized()),
    "fx symbolic tracing": Row(STEPS_ASIDE, under_fx_trace, torch.fx._symbolic_trace.is_fx_symbolic_tracing),
    "intra-op threads": Row(
        CARRIED,
        within(lambda: setting(torch.get_num_threads, torch.set_num_threads, 2 if fresh_thread_count() != 2 else 3)),
        torch.get_num_threads,
    ),
    # Each dendrite draws: in thread order the two would trade numbers from call to call.
    "deterministic algorithms": Row(STEPS_ASIDE, seeded(deterministic), lambda: torch.rand(4).tolist()),
    # The ways a user deploys a network, and state a user's code commonly sets around one, on the
    # deployment networks.
    "jit trace, called on another batch": Row(
        STEPS_ASIDE, under_jit_trace_called_later, table="jit tracing", deployed=True, marks=JIT
    ),
    "full-graph compile, called on another batch": Row(
        STEPS_ASIDE, under_full_graph_compile, table="compiling or exporting", deployed=True, marks=SLOW
    ),
    "strict export": Row(
        STEPS_ASIDE, under_export(strict=True), table="compiling or exporting", deployed=True, marks=SLOW
    ),
    "non-strict export": Row(
        STEPS_ASIDE, under_export(strict=False), table="compiling or exporting", deployed=True, marks=SLOW
    ),
    "recording function mode": Row(
        STEPS_ASIDE, under_recording_function_mode, table="torch function mode", deployed=True
    ),
    "recording dispatch mode": Row(
        STEPS_ASIDE, under_recording_dispatch_mode, table="torch dispatch mode", deployed=True
    ),
    "flop counter": Row(STEPS_ASIDE, under_flop_counter, table="torch dispatch mode", deployed=True),
    "fake tensors": Row(STEPS_ASIDE, under_fake_tensors, table="torch dispatch mode", deployed=True),
    "device context": Row(STEPS_ASIDE, under_device_context, table="torch function mode", deployed=True),
    "func.grad": Row(
        STEPS_ASIDE,
        under_func_grad,
        table="functorch transforms",
        deployed=True,
        refused_by_torch=tolist_refused_under_func_grad(),
    ),
    "vmap": Row(STEPS_ASIDE, under_vmap, table="functorch transforms", deployed=True),
    "profiler": Row(STEPS_ASIDE, under_profiler, table="RecordFunction and profiler", deployed=True),
    "packing saved-tensor hooks": Row(
        STEPS_ASIDE, under_packing_saved_tensor_hooks, table="saved-tensor hooks", deployed=True
    ),
    "enable_grad": Row(CARRIED, within(torch.enable_grad), table="grad mode", deployed=True),
    "no_grad": Row(CARRIED, within(torch.no_grad), table="grad mode", deployed=True),
    "inference_mode": Row(CARRIED, within(torch.inference_mode), table="inference mode", deployed=True),
    "bfloat16 autocast": Row(
        CARRIED, within(lambda: torch.autocast("cpu", dtype=torch.bfloat16)), table="CPU autocast", deployed=True
    ),
}
ROWS = {name: dataclasses.replace(row, table=row.table or name) for name, row in _ROWS.items()}


def row_params(*, deployed: bool):
    """pytest params (row, kind) of the rows run on the deployment networks, or on the observing one."""
    return [
        pytest.param(name, kind, marks=row.marks, id=name if kind == OBSERVING else f"{name}-{kind}")
        for name, row in ROWS.items()
        if row.deployed == deployed
        for kind in row.kinds()
    ]


# --- observing a row, and what the two modes must share ------------------------------------------


@dataclasses.dataclass(frozen=True)
class Raised:
    """What a run raised, compared by type and message."""

    type: type
    message: str


@dataclasses.dataclass
class Observation:
    result: object  # what the row's run returned, or Raised
    seen: dict  # layer -> what it read of the state
    ran_in: set  # the threads the dendrite modules ran in
    threads: list  # the threads the module's Thread made
    layers: int
    dendrites: int


def observe(name, kind, threaded, monkeypatch) -> Observation:
    """One mode's run of row ``name`` on a fresh network of ``kind``."""
    row = ROWS[name]
    monkeypatch.setattr(cv, "doing_threading", threaded)
    net, log, (x, later), layers, dendrites = network(kind, row.look)
    threads = record_threads(monkeypatch)
    try:
        result = row.run(net, x, later)
    except Exception as error:
        result = Raised(type(error), str(error))
    seen = {key: value for key, (value, _) in sorted(log.items())}
    return Observation(result, seen, {thread for _, thread in log.values()}, threads.threads, layers, dendrites)


def assert_same_result(threaded, sequential):
    if isinstance(sequential, tuple):
        assert isinstance(threaded, tuple) and len(threaded) == len(sequential)
        for t, s in zip(threaded, sequential, strict=True):
            assert_same_result(t, s)
    elif isinstance(sequential, torch.Tensor):
        assert isinstance(threaded, torch.Tensor), threaded
        assert_close(threaded, sequential, rtol=0, atol=0)
        assert threaded.requires_grad == sequential.requires_grad
    else:
        assert threaded == sequential


def assert_threaded_as_sequential(name, kind, monkeypatch):
    """Row ``name`` on ``kind`` in both modes: the same result or error and the same observations;
    a carried row makes one thread per layer and runs each dendrite in a thread of its own, a row
    that steps aside makes none."""
    sequential = observe(name, kind, False, monkeypatch)
    threaded = observe(name, kind, True, monkeypatch)
    if kind != OBSERVING and not ROWS[name].refused_by_torch:
        assert isinstance(sequential.result, Raised) == (kind == BAD_INPUT), sequential.result
    assert_same_result(threaded.result, sequential.result)
    assert threaded.seen == sequential.seen
    if ROWS[name].handling == CARRIED:
        assert len(threaded.threads) == threaded.layers
        assert len(threaded.seen) == len(threaded.ran_in) == threaded.dendrites
        assert threading.current_thread() not in threaded.ran_in
    else:
        assert threaded.threads == []
        assert threaded.ran_in <= {threading.current_thread()}
