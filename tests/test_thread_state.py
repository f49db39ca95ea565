"""Threaded mode under each piece of torch's per-thread state, one case per row of the table in
native/README.md: a carried row runs one thread per layer, and each worker sees what its caller
had; a row that makes threaded mode step aside runs the workers in the calling thread. Either
way both modes give the same results, errors and observations."""

from __future__ import annotations

import contextlib
import contextvars
import ctypes
import pathlib
import re
import sys
import threading

import pytest
import torch
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.testing import assert_close
from torch.utils._python_dispatch import TorchDispatchMode

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule

from clean_support import needs_jit_trace, record_threads, run_python

pytestmark = [pytest.mark.torch_internals, pytest.mark.usefixtures("compiler_patches_undone")]

README = pathlib.Path(__file__).resolve().parents[1] / "native" / "README.md"
C = torch._C


class Observe(nn.Module):
    """A dendrite that records what it sees of one piece of state, and in which thread."""

    def __init__(self, slot: int, log: dict) -> None:
        super().__init__()
        self.slot = slot
        self.lin = nn.Linear(4, 4)
        object.__setattr__(self, "log", log)
        self.look = lambda: None

    def forward(self, x):
        self.log[self.slot] = (self.look(), threading.current_thread())
        return self.lin(x)


def observed_network():
    """A wrapper of two observing dendrites and a Linear main module, and their shared log."""
    log: dict = {}
    torch.manual_seed(0)
    neuron = NUVNeuronModule(nn.Linear(4, 4), [Observe(0, log), Observe(1, log)], num_nodes=4)
    return cv.refresh_net(blockwise_network(nn.Sequential(neuron))), log


# --- the state each row puts the caller in --------------------------------------------------


def within(make):
    """A row run: ``net(x)`` inside the context manager ``make()`` returns."""

    def run(net, x):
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


@contextlib.contextmanager
def intra_op_threads(count):
    old = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(old)


@contextlib.contextmanager
def deterministic():
    old = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    try:
        yield
    finally:
        torch.use_deterministic_algorithms(old)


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


class PassingDispatchMode(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


class PassingFunctionMode(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


def saved_hooks_refused():
    """What a layer registering saved-tensor hooks meets: nothing, or the disabling message."""
    try:
        with torch.autograd.graph.saved_tensors_hooks(lambda t: t, lambda t: t):
            return "allowed"
    except RuntimeError as error:
        return str(error)


def seeded(make):
    def run(net, x):
        with make():
            torch.manual_seed(5)
            return net(x)

    return run


def under_vmap(net, x):
    return torch.func.vmap(net)(x.unsqueeze(1))


def under_functionalize(net, x):
    return torch.func.functionalize(net, remove="mutations_and_views")(x)


def under_jit_trace(net, x):
    return torch.jit.trace(net, (x,), check_trace=False)(x)


def under_compile(net, x):
    return torch.compile(net, backend="eager")(x)


def under_fx_trace(net, x):
    traced = torch.fx.symbolic_trace(net)
    return traced(x), traced.code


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


CARRIED, STEPS_ASIDE = "carried", "steps aside"

# row -> (handling, how the caller holds the state, what a layer reads of it)
ROWS = {
    "grad mode": (CARRIED, within(torch.no_grad), torch.is_grad_enabled),
    "inference mode": (CARRIED, within(torch.inference_mode), torch.is_inference_mode_enabled),
    "forward-mode AD": (
        CARRIED,
        within(lambda: setting(C._is_fwd_grad_enabled, C._set_fwd_grad_enabled, False)),
        C._is_fwd_grad_enabled,
    ),
    "autograd multithreading": (
        CARRIED,
        within(lambda: torch.autograd.set_multithreading_enabled(False)),
        C._is_multithreading_enabled,
    ),
    "view replay": (
        STEPS_ASIDE,
        within(lambda: torch.autograd._force_original_view_tracking(True)),
        C._is_view_replay_enabled,
    ),
    "grad layout enforcement off": (
        STEPS_ASIDE,
        within(lambda: setting(C._is_grad_layout_enforcement_enabled, C._set_grad_layout_enforcement_enabled, False)),
        lambda: C._is_grad_layout_enforcement_enabled(),
    ),
    "local dispatch key sets": (
        CARRIED,
        within(lambda: C._ExcludeDispatchKeyGuard(C.DispatchKeySet(C.DispatchKey.AutogradCPU))),
        key_sets,
    ),
    "CPU autocast": (
        CARRIED,
        within(lambda: torch.autocast("cpu", dtype=torch.bfloat16)),
        lambda: (torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu")),
    ),
    "CPU autocast dtype while off": (
        CARRIED,
        within(lambda: torch.autocast("cpu", dtype=torch.float16, enabled=False)),
        lambda: (torch.is_autocast_enabled("cpu"), torch.get_autocast_dtype("cpu")),
    ),
    "autocast cache": (
        CARRIED,
        within(lambda: torch.autocast("cpu", cache_enabled=False)),
        torch.is_autocast_cache_enabled,
    ),
    "autocast on another device": (
        CARRIED,
        within(lambda: setting(torch.is_autocast_enabled, torch.set_autocast_enabled, "cuda", True)),
        lambda: torch.is_autocast_enabled("cuda"),
    ),
    "autocast dtype of another device": (
        CARRIED,
        within(lambda: setting(torch.get_autocast_dtype, torch.set_autocast_dtype, "cuda", torch.bfloat16)),
        lambda: torch.get_autocast_dtype("cuda"),
    ),
    "torch dispatch mode": (STEPS_ASIDE, within(PassingDispatchMode), C._len_torch_dispatch_stack),
    "python dispatcher": (
        STEPS_ASIDE,
        within(C._EnablePythonDispatcher),
        lambda: C._dispatch_tls_is_dispatch_key_included(C.DispatchKey.PythonDispatcher),
    ),
    "torch function disabled for subclasses": (
        STEPS_ASIDE,
        within(C.DisableTorchFunctionSubclass),
        C._is_torch_function_enabled,
    ),
    "torch function disabled": (STEPS_ASIDE, within(C.DisableTorchFunction), C._is_torch_function_enabled),
    "torch function mode": (STEPS_ASIDE, within(PassingFunctionMode), C._len_torch_function_stack),
    "saved-tensor hooks": (
        STEPS_ASIDE,
        within(lambda: torch.autograd.graph.saved_tensors_hooks(lambda t: t, lambda t: t)),
        lambda: C._autograd._top_saved_tensors_default_hooks(False) is not None,
    ),
    "saved-tensor hooks disabled": (
        STEPS_ASIDE,
        within(lambda: torch.autograd.graph.disable_saved_tensors_hooks("not here")),
        saved_hooks_refused,
    ),
    "functorch transforms": (STEPS_ASIDE, under_vmap, lambda: C._functorch.peek_interpreter_stack() is not None),
    "functorch in-place requires_grad": (
        STEPS_ASIDE,
        within(
            lambda: setting(
                C._functorch.get_inplace_requires_grad_allowed, C._functorch.set_inplace_requires_grad_allowed, True
            )
        ),
        C._functorch.get_inplace_requires_grad_allowed,
    ),
    "functorch single-level autograd.Function": (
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
    "functionalization reapplying views": (STEPS_ASIDE, under_functionalize, C._functionalization_reapply_views_tls),
    "DTensor implicit replication": (
        STEPS_ASIDE,
        within(
            lambda: setting(C._get_dtensor_allow_implicit_replication, C._set_dtensor_allow_implicit_replication, True)
        ),
        lambda: C._get_dtensor_allow_implicit_replication(),
    ),
    "objects kept per thread": (STEPS_ASIDE, within(stashed_context), context_stashed),
    "RecordFunction and profiler": (
        STEPS_ASIDE,
        within(torch.autograd.profiler.profile),
        torch.autograd._profiler_enabled,
    ),
    "jit tracing": (STEPS_ASIDE, under_jit_trace, lambda: C._get_tracing_state() is not None),
    "compiling or exporting": (STEPS_ASIDE, under_compile, lambda: None),
    "accelerator initialised": (STEPS_ASIDE, within(cuda_initialised), lambda: torch.cuda.is_initialized()),
    "fx symbolic tracing": (STEPS_ASIDE, under_fx_trace, torch.fx._symbolic_trace.is_fx_symbolic_tracing),
    "intra-op threads": (
        CARRIED,
        within(lambda: intra_op_threads(2 if fresh_thread_count() != 2 else 3)),
        torch.get_num_threads,
    ),
    # Each dendrite draws: in thread order the two would trade numbers from call to call.
    "deterministic algorithms": (STEPS_ASIDE, seeded(deterministic), lambda: torch.rand(4).tolist()),
}
# Rows with a test of their own below.
OWN_TESTS = {"inside a forward's worker", "empty layer_array"}
# Torch's compiler takes seconds.
SLOW = {"compiling or exporting"}
# State a torch may not have at all (the table says its probe came with it).
NEEDS = {
    "grad layout enforcement off": "_is_grad_layout_enforcement_enabled",
    "DTensor implicit replication": "_get_dtensor_allow_implicit_replication",
}


def table_rows():
    """The rows of the table in native/README.md: name -> handling."""
    rows = {}
    for line in README.read_text().splitlines():
        match = re.match(r"\| `([^`]+)` \|.*\| (carried|steps aside)", line)
        if match:
            rows[match.group(1)] = match.group(2)
    return rows


def test_every_row_of_the_table_has_a_case():
    rows = table_rows()
    assert set(rows) == set(ROWS) | OWN_TESTS
    assert {name: handling for name, (handling, _, _) in ROWS.items()} == {name: rows[name] for name in ROWS}


def observe(row, threaded, monkeypatch):
    """One mode's run of a row: (result or error, the layers' observations), and the threads."""
    _, run, look = ROWS[row]
    net, log = observed_network()
    for layer in net[0].layer_array[:-1]:
        layer.look = look
    monkeypatch.setattr(cv, "doing_threading", threaded)
    threads = record_threads(monkeypatch)
    torch.manual_seed(3)
    x = torch.randn(3, 4, requires_grad=True)
    try:
        result = run(net, x)
    except Exception as error:
        result = f"{type(error).__name__}: {error}"
    seen = {slot: value for slot, (value, _) in sorted(log.items())}
    ran_in = {thread for _, thread in log.values()}
    return result, seen, ran_in, threads.threads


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


MARKS = {**dict.fromkeys(SLOW, pytest.mark.slow), "jit tracing": needs_jit_trace}
ROW_PARAMS = [pytest.param(name, marks=MARKS.get(name, ())) for name in ROWS]


@pytest.mark.filterwarnings("ignore::torch.jit.TracerWarning")
@pytest.mark.parametrize("row", ROW_PARAMS)
def test_each_row_is_carried_or_steps_aside(row, monkeypatch):
    if row in NEEDS and not hasattr(C, NEEDS[row]):
        pytest.skip(f"this torch has no {NEEDS[row]}")
    handling = ROWS[row][0]
    result, seen, _, _ = observe(row, False, monkeypatch)
    threaded_result, threaded_seen, ran_in, threads = observe(row, True, monkeypatch)
    assert_same_result(threaded_result, result)
    assert threaded_seen == seen
    if handling == CARRIED:
        assert len(threads) == 3
        assert threading.current_thread() not in ran_in
        assert len(ran_in) == 2
    else:
        assert threads == []
        assert ran_in <= {threading.current_thread()}


def test_outside_every_row_threads_are_made(monkeypatch):
    _, _, ran_in, threads = observe("grad mode", True, monkeypatch)
    assert len(threads) == 3 and len(ran_in) == 2


def test_a_backward_pass_steps_aside_only_while_it_runs(monkeypatch):
    # Where a backward pass stashes its caller's contextvars for the engine's threads (torch
    # 2.12 and later), a forward called inside it steps aside; once it ends, whether it left None
    # under the key (2.12) or nothing (the others), the thread makes threads again.
    net, _ = observed_network()
    monkeypatch.setattr(cv, "doing_threading", True)
    threads = record_threads(monkeypatch)
    x = torch.randn(3, 4, requires_grad=True)
    inside = []

    def forward_in_backward(grad):
        made = len(threads.threads)
        net(x.detach())
        inside.append((context_stashed(), len(threads.threads) - made))
        return grad

    for _ in range(2):
        y = x * 1
        y.register_hook(forward_in_backward)
        net(y).sum().backward()
        assert not context_stashed()
    ((stashed, made),) = set(inside)  # both passes alike
    assert made == (0 if stashed else 3)
    before = len(threads.threads)
    net(x)
    assert len(threads.threads) - before == 3


# --- velmora's own rows ---------------------------------------------------------------------


class CallsBack(nn.Module):
    """A dendrite that calls a wrapper (not a child, so the module tree has no cycle)."""

    def __init__(self, target) -> None:
        super().__init__()
        object.__setattr__(self, "target", target)

    def forward(self, x):
        return self.target(x)


@pytest.mark.parametrize("threaded", [False, True])
def test_a_cycle_through_a_wrapper_ends_in_recursion_error(threaded):
    # In a child: were each level a fresh thread, whose recursion depth starts at 0, the cycle
    # would start threads without end. A watchdog ends the child first.
    result = run_python(f"""
        import os, threading, time, torch
        from torch import nn
        import velmora.clean_velmora as cv
        from velmora.blockwise_velmora import blockwise_network
        from velmora.modules_velmora import NUVNeuronModule

        def watchdog():
            while threading.active_count() < 100:
                time.sleep(0.05)
            print("runaway threads", flush=True)
            os._exit(3)

        threading.Thread(target=watchdog, daemon=True).start()
        made = []
        class Counted(threading.Thread):
            def __init__(self, **kwargs):
                made.append(1)
                super().__init__(**kwargs)
        cv.Thread = Counted

        class CallsBack(nn.Module):
            def __init__(self, target):
                super().__init__()
                object.__setattr__(self, "target", target)
            def forward(self, x):
                return self.target(x)

        wrapper = cv.refresh_net(blockwise_network(nn.Sequential(
            NUVNeuronModule(nn.Linear(4, 4), [nn.Linear(4, 4)], num_nodes=4))))[0]
        wrapper.layer_array[0] = CallsBack(wrapper)
        cv.doing_threading = {threaded}
        try:
            wrapper(torch.randn(2, 4))
        except RecursionError:
            print("RecursionError", len(made))
        """)
    assert result.returncode == 0, result.stdout + result.stderr
    # Only the outermost call makes threads; every nested one runs in its worker.
    assert result.stdout.split() == ["RecursionError", "2" if threaded else "0"]


def test_a_forward_inside_a_worker_steps_aside(monkeypatch):
    inner, log = observed_network()
    torch.manual_seed(1)
    outer = cv.refresh_net(
        blockwise_network(
            nn.Sequential(NUVNeuronModule(nn.Linear(4, 4), [CallsBack(inner), nn.Linear(4, 4)], num_nodes=4))
        )
    )
    x = torch.randn(3, 4)
    with torch.no_grad():
        expected = outer(x)
        monkeypatch.setattr(cv, "doing_threading", True)
        threads = record_threads(monkeypatch)
        assert_close(outer(x), expected, rtol=0, atol=0)
    assert len(threads.threads) == 3  # the outer wrapper's layers only
    (ran_in,) = {thread for _, thread in log.values()}
    assert ran_in in threads.threads


@pytest.mark.parametrize("processors", [[], [None]])
def test_an_empty_layer_array_fails_as_in_sequential_mode(processors, monkeypatch):
    net, _ = observed_network()
    net[0].layer_array = nn.ModuleList()
    net[0].processor_array = processors
    errors = []
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        threads = record_threads(monkeypatch)
        with pytest.raises(IndexError) as error:
            net(torch.randn(2, 4))
        errors.append(str(error.value))
        # The main-module thread is made, and never started.
        assert [event for event, _ in threads.events] == (["create"] if threaded else [])
    assert errors[0] == errors[1]


# --- what the rows mean beyond what a layer reads --------------------------------------------


class Dropping(nn.Module):
    """Works a little, then drops out: in thread order the draws would trade places."""

    def __init__(self) -> None:
        super().__init__()
        self.lin = nn.Linear(16, 16)
        self.drop = nn.Dropout(0.5)

    def forward(self, x):
        x = self.lin(x)
        for _ in range(50):
            x = x.tanh()
        return self.drop(x)


def test_random_layers_give_sequential_numbers_under_deterministic_algorithms(monkeypatch):
    torch.manual_seed(0)
    net = cv.refresh_net(
        blockwise_network(
            nn.Sequential(NUVNeuronModule(nn.Linear(16, 16), [Dropping() for _ in range(3)], num_nodes=16))
        )
    )
    x = torch.randn(64, 16)
    results = {}
    with deterministic(), torch.no_grad():
        for threaded in (False, True):
            monkeypatch.setattr(cv, "doing_threading", threaded)
            results[threaded] = []
            for _ in range(3):
                torch.manual_seed(123)
                results[threaded].append(net(x))
    for got in results[True]:
        assert_close(got, results[False][0], rtol=0, atol=0)


class AutocastInside(nn.Module):
    """Turns CPU autocast on itself, without a dtype: it takes the thread's autocast dtype."""

    def __init__(self) -> None:
        super().__init__()
        self.lin = nn.Linear(8, 4)

    def forward(self, x):
        with torch.autocast("cpu"):
            return self.lin(x).float()


def test_a_layer_that_turns_autocast_on_computes_in_the_callers_dtype(monkeypatch):
    torch.manual_seed(0)
    net = cv.refresh_net(
        blockwise_network(nn.Sequential(NUVNeuronModule(nn.Linear(8, 4), [AutocastInside()], num_nodes=4)))
    )
    x = torch.randn(3, 8)
    results = {}
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        with torch.no_grad(), torch.autocast("cpu", dtype=torch.float16, enabled=False):
            results[threaded] = net(x)
    assert_close(results[True], results[False], rtol=0, atol=0)


class Shifted(torch.Tensor):
    """Adds 100 to every F.linear result, unless torch function is disabled."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        out = super().__torch_function__(func, types, args, kwargs or {})
        return out + 100 if func is torch.nn.functional.linear else out


@pytest.mark.parametrize("guard", [C.DisableTorchFunctionSubclass, C.DisableTorchFunction])
def test_a_disabled_torch_function_stays_disabled(guard, monkeypatch):
    net, _ = observed_network()
    x = torch.randn(3, 4).as_subclass(Shifted)
    results = {}
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        with torch.no_grad(), guard():
            results[threaded] = net(x).as_subclass(torch.Tensor)
    assert_close(results[True], results[False], rtol=0, atol=0)


class FxDendrite(nn.Module):
    """A dendrite fx traces into, long enough for the workers to interleave."""

    def __init__(self) -> None:
        super().__init__()
        self.a = nn.Linear(8, 8)
        self.b = nn.Linear(8, 4)

    def forward(self, x):
        for _ in range(100):
            x = torch.tanh(self.a(x)) * 0.5 + x * 0.5
        return self.b(x)


def test_fx_symbolic_trace_gives_sequential_modes_graph(monkeypatch):
    torch.manual_seed(0)
    net = cv.refresh_net(
        blockwise_network(
            nn.Sequential(NUVNeuronModule(nn.Linear(8, 4), [FxDendrite() for _ in range(4)], num_nodes=4))
        )
    )
    codes = {}
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        codes[threaded] = [torch.fx.symbolic_trace(net).code for _ in range(3)]
    assert codes[True] == codes[False]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="counts the process's threads in /proc")
def test_workers_run_their_operators_with_the_callers_thread_count():
    # A fresh thread's matrix product would start a team of OpenMP threads of its own: count the
    # process's threads while each worker runs one, in a fresh process.
    result = run_python("""
        import os, torch
        from torch import nn
        import velmora.clean_velmora as cv
        from velmora.blockwise_velmora import blockwise_network
        from velmora.modules_velmora import NUVNeuronModule

        torch.set_num_threads(1)
        a = torch.randn(512, 512)
        counts = []

        class Product(nn.Module):
            def forward(self, x):
                a @ a
                counts.append(len(os.listdir("/proc/self/task")))
                return x

        net = cv.refresh_net(blockwise_network(nn.Sequential(
            NUVNeuronModule(nn.Linear(4, 4), [Product(), Product()], num_nodes=4))))
        before = len(os.listdir("/proc/self/task"))
        cv.doing_threading = True
        with torch.no_grad():
            net(torch.randn(2, 4))
        # The caller, at most the three workers, and nothing else.
        print(before, max(counts), torch.get_num_threads())
        """)
    assert result.returncode == 0, result.stderr
    before, during, caller_threads = map(int, result.stdout.split())
    assert caller_threads == 1
    assert during <= before + 3
