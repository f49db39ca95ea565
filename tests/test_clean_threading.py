"""Threaded mode behaves as sequential mode does: the caller's autograd and autocast modes,
failures while starting threads, and exceptions raised inside workers."""

from __future__ import annotations

import contextlib
import threading
import time

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora.clean_velmora as cv

from clean_support import DendriteHooks, MainHooks, make_block, record_threads, sample_input

pytestmark = pytest.mark.torch_internals

WRAPPER = cv.NUVModulePyThread


@pytest.fixture
def excepthook_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(threading, "excepthook", calls.append)
    return calls


# --- the caller's modes -------------------------------------------------------------------


def current_modes():
    return (
        torch.is_grad_enabled(),
        torch.is_inference_mode_enabled(),
        torch.is_autocast_enabled("cpu"),
        torch.get_autocast_dtype("cpu"),
    )


class ModeProbe(nn.Linear):
    """Remembers the modes it ran under, in whichever thread that was."""

    def forward(self, x):
        self.seen = current_modes()
        return super().forward(x)


@contextlib.contextmanager
def nested(*managers):
    with contextlib.ExitStack() as stack:
        for m in managers:
            stack.enter_context(m)
        yield


MODES = {
    "grad": lambda: contextlib.nullcontext(),
    "no_grad": lambda: torch.no_grad(),
    "inference": lambda: torch.inference_mode(),
    "inference_off_inside_on": lambda: nested(torch.inference_mode(), torch.inference_mode(False)),
    "autocast": lambda: torch.autocast("cpu", dtype=torch.bfloat16),
    "autocast_no_grad": lambda: nested(torch.no_grad(), torch.autocast("cpu", dtype=torch.float16)),
    "autocast_off_inside_on": lambda: nested(
        torch.autocast("cpu", dtype=torch.bfloat16), torch.autocast("cpu", enabled=False)
    ),
}


@pytest.mark.parametrize("n", [1, 3])
@pytest.mark.parametrize("mode", MODES)
def test_workers_run_under_the_callers_modes(mode, n, monkeypatch, config):
    blk = make_block(n, layers=[ModeProbe(3, 4) for _ in range(n)])
    wrapper = WRAPPER(blk)
    x = sample_input()
    results = {}
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        for layer in blk.layer_array:
            layer.seen = None
        with MODES[mode]():
            caller = current_modes()
            results[threaded] = wrapper(x)
        assert [layer.seen for layer in blk.layer_array] == [caller] * n, threaded
    seq, thr = results[False], results[True]
    assert (thr.requires_grad, thr.is_inference(), thr.dtype) == (seq.requires_grad, seq.is_inference(), seq.dtype)
    assert_close(thr.detach(), seq.detach())


@pytest.mark.parametrize("mode", ["no_grad", "inference", "autocast"])
def test_nested_wrappers_carry_the_modes_through_both_levels(mode, monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", True)
    inner = WRAPPER(make_block(2, layers=[ModeProbe(3, 4) for _ in range(2)]))
    outer = WRAPPER(make_block(layers=[inner, ModeProbe(3, 4)]))
    with MODES[mode]():
        caller = current_modes()
        outer(sample_input())
    assert [m.seen for m in (*inner.layer_array, outer.layer_array[1])] == [caller] * 3


# --- failures while creating or starting threads -------------------------------------------


class Slow(nn.Linear):
    """Long enough that a worker left running would still be alive when forward returns."""

    def forward(self, x):
        time.sleep(0.05)
        return super().forward(x)


def test_a_failing_start_joins_the_started_threads_first(monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", True)
    log = record_threads(monkeypatch)
    log.fail_start_at = 2
    wrapper = WRAPPER(make_block(4, layers=[Slow(3, 4) for _ in range(4)]))
    with pytest.raises(RuntimeError) as caught:
        wrapper(sample_input())
    assert caught.value is log.error
    assert log.events == [("create", k) for k in range(4)] + [
        ("start", 0),
        ("start", 1),
        ("start", 2),
        ("join", 0),
        ("join", 1),
    ]
    assert not any(t.is_alive() for t in log.threads)


def test_a_failing_thread_construction_starts_nothing(monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", True)
    log = record_threads(monkeypatch)
    log.fail_create_at = 1
    with pytest.raises(RuntimeError) as caught:
        WRAPPER(make_block(3))(sample_input())
    assert caught.value is log.error
    assert log.events == [("create", 0), ("create", 1)]


# --- exceptions inside workers --------------------------------------------------------------


class Failing(nn.Linear):
    def __init__(self, error, slow=False):
        super().__init__(3, 4)
        self.error, self.slow = error, slow

    def forward(self, x):
        if self.slow:
            time.sleep(0.05)
        raise self.error


class FailingHook(DendriteHooks):
    def __init__(self, error):
        super().__init__(1.0, 1.0)
        self.error = error

    def pre(self, *args, **kwargs):
        raise self.error


class FailingMainPre(MainHooks):
    def __init__(self, error):
        super().__init__(1.0, 0.0)
        self.error = error

    def pre(self, out):
        raise self.error


def failing_block(failures):
    """A 4-layer block; ``failures`` maps a slot to how it fails ("module" or "hook")."""
    errors = {slot: ValueError(f"slot {slot}") for slot in failures}
    layers, procs = [], []
    for slot in range(4):
        how = failures.get(slot)
        # The lowest failing slot is slow, so a later one fails first in time.
        slow = how is not None and slot == min(failures)
        layers.append(Failing(errors[slot], slow) if how == "module" else Slow(3, 4) if slot == 3 else nn.Linear(3, 4))
        if how == "hook":
            procs.append(FailingMainPre(errors[slot]) if slot == 3 else FailingHook(errors[slot]))
        else:
            procs.append(None)
    return make_block(4, layers=layers, processors=procs), errors


FAILURES = [
    {1: "module"},
    {3: "module"},
    {0: "hook"},
    {3: "hook"},
    {1: "module", 2: "module"},
    {0: "module", 3: "module"},
    {2: "hook", 3: "module"},
]


@pytest.mark.parametrize("failures", FAILURES, ids=lambda f: ",".join(f"{k}{v}" for k, v in f.items()))
@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_a_worker_exception_is_raised_by_forward(failures, threaded, monkeypatch, config, excepthook_calls):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    log = record_threads(monkeypatch)
    blk, errors = failing_block(failures)
    with pytest.raises(ValueError) as caught:
        WRAPPER(blk)(sample_input())
    # The very object the lowest failing slot raised, as sequential mode meets it first.
    assert caught.value is errors[min(failures)]
    assert excepthook_calls == []
    if threaded:
        assert [e for e in log.events if e[0] == "join"] == [("join", k) for k in range(4)]
        assert not any(t.is_alive() for t in log.threads)
        # Still the bound worker methods as targets; the shared list is a list.
        assert [t.construction["target"].__name__ for t in log.threads] == ["process_and_forward"] * 3 + [
            "process_and_pre"
        ]
        assert isinstance(log.threads[0].construction["args"][1], list)
    else:
        assert log.events == []


def test_a_failed_call_leaves_the_wrapper_usable(monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", True)
    blk, _ = failing_block({1: "module"})
    wrapper = WRAPPER(blk)
    with pytest.raises(ValueError):
        wrapper(sample_input())
    blk.layer_array[1] = nn.Linear(3, 4)
    x = sample_input()
    threaded_out = wrapper(x)
    monkeypatch.setattr(cv, "doing_threading", False)
    assert_close(threaded_out, wrapper(x))


@pytest.mark.parametrize("worker", ["process_and_forward", "process_and_pre"])
def test_a_worker_called_directly_with_a_plain_list_lets_its_exception_propagate(worker, config, excepthook_calls):
    blk, errors = failing_block({0: "module", 3: "module"})
    wrapper = WRAPPER(blk)
    outs = [None] * 4
    with pytest.raises(ValueError) as caught:
        if worker == "process_and_forward":
            wrapper.process_and_forward(0, outs, sample_input())
        else:
            wrapper.process_and_pre(outs, sample_input())
    assert caught.value is errors[0 if worker == "process_and_forward" else 3]
    assert outs == [None] * 4


def test_a_worker_run_in_a_plain_thread_reports_through_the_hook(config, excepthook_calls):
    # Only forward's own threads keep their exceptions; a user's thread sees the usual behaviour.
    blk, errors = failing_block({0: "module"})
    wrapper = WRAPPER(blk)
    t = threading.Thread(target=wrapper.process_and_forward, args=(0, [None] * 4, sample_input()))
    t.start()
    t.join()
    assert [args.exc_value for args in excepthook_calls] == [errors[0]]
