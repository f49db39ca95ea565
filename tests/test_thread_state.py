"""Threaded mode under each piece of torch's per-thread state, one case per row of the table in
native/README.md, observed by the layers themselves (the table of cases and how one is run and
checked are in thread_state_support.py), and velmora's own rows."""

from __future__ import annotations

import pathlib
import re
import sys

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule

from clean_support import record_threads, run_python
from thread_state_support import (
    OBSERVING,
    ROWS,
    assert_threaded_as_sequential,
    context_stashed,
    deterministic,
    observe,
    observed_network,
    row_params,
)

pytestmark = [pytest.mark.torch_internals, pytest.mark.usefixtures("compiler_patches_undone")]

README = pathlib.Path(__file__).resolve().parents[1] / "native" / "README.md"
C = torch._C

# Rows with a test of their own below.
OWN_TESTS = {"inside a forward's worker", "empty layer_array"}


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
    observed = {row.table for row in ROWS.values() if not row.deployed}
    assert observed | OWN_TESTS == set(rows)
    assert {name: row.handling for name, row in ROWS.items()} == {name: rows[row.table] for name, row in ROWS.items()}


@pytest.mark.parametrize("row, kind", row_params(deployed=False))
def test_each_row_is_carried_or_steps_aside(row, kind, monkeypatch):
    assert_threaded_as_sequential(row, kind, monkeypatch)


def test_outside_every_row_threads_are_made(monkeypatch):
    seen = observe("grad mode", OBSERVING, True, monkeypatch)
    assert len(seen.threads) == 3 and len(seen.ran_in) == 2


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
