"""A walk or a forward pass that fails half way leaves everything it did whole: every
replacement in the tree is a complete block or wrapper, everything else is as it was, and
finishing the job afterwards gives the right network."""

from __future__ import annotations

import threading
from typing import ClassVar

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora, modules_velmora, network_velmora

from reliability_support import (
    FAULTS,
    HostileConfig,
    HostileList,
    HostileModule,
    HostileSequential,
    HostileStr,
    assert_complete_block,
    assert_complete_wrapper,
    attempt,
    choose_points,
    fault_plan,
    hostile_print,
    hostile_registration,
    length,
    neuron,
    slots_of,
    tracked,
)

MAX_POINTS = length(short=40, soak=400)


class Inner(HostileModule):
    def __init__(self):
        super().__init__()
        self.neuron = neuron(2, in_features=2)
        self.me = self

    def forward(self, x):
        return self.neuron(x)


class Net(HostileModule):
    """Neurons and tracked modules in attribute and container positions, with a forward."""

    def __init__(self):
        super().__init__()
        self.a_neuron = neuron(2)
        self.b_tracked = tracked(2, 2)
        self.c_seq = HostileSequential(neuron(1, in_features=2), tracked(2, 2), neuron(3, in_features=2))
        self.d_inner = Inner()

    def forward(self, x):
        return self.d_inner(self.c_seq(self.b_tracked(self.a_neuron(x))))


@pytest.fixture
def hostile_world(monkeypatch):
    config = HostileConfig()
    monkeypatch.setattr(globals_velmora, "pc", config)
    monkeypatch.setattr(bw, "print", hostile_print, raising=False)
    monkeypatch.setattr(cv, "print", hostile_print, raising=False)
    # Not parameter registration: nn.ParameterList.append counts an entry before registering
    # it, so a failure there would leave torch's own list inconsistent.
    with hostile_registration(parameters=False):
        yield config


def is_subsequence(part: list, whole: list) -> bool:
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


def plan_for(call) -> list:
    log: list[str] = []
    with FAULTS.armed(log=log):
        call()
    return fault_plan(choose_points(log, MAX_POINTS))


def check_blockwise_slots(before, net):
    for parent, name, original in before:
        now = parent._modules[name]
        if now is original:
            continue
        if type(original) is modules_velmora.NUVNeuronModule:
            assert_complete_block(now, original)
        elif type(original) is network_velmora.NUVTrackedModule:
            assert now is original.main_module
        else:
            raise AssertionError(f"{type(original).__name__} at {name} was replaced by {type(now).__name__}")


def test_blockwise_walk_failing_anywhere(hostile_world):
    x = torch.randn(5, 3)

    def fresh():
        torch.manual_seed(0)
        return Net()

    clean_list: list[str] = []
    probe = fresh()
    plan = plan_for(lambda: bw.optimize_module(probe, 0, HostileStr(""), clean_list))
    expected = fresh()(x)
    outcomes = set()
    for at, kind in plan:
        net = fresh()
        before = slots_of(net)
        converted: list[str] = HostileList()
        outcomes.add(attempt(lambda: bw.optimize_module(net, 0, HostileStr(""), converted), at, kind))

        check_blockwise_slots(before, net)
        # The paths recorded are the descents made so far, in the order of a whole walk.
        assert is_subsequence(list(converted), clean_list), (at, kind)
        # Finishing the job gives the network the whole walk would have given.
        bw.blockwise_network(net)
        cv.refresh_net(net)
        torch.testing.assert_close(net(x), expected)
    assert "fault" in outcomes


def test_refresh_walk_failing_anywhere(hostile_world):
    x = torch.randn(5, 3)

    def fresh():
        torch.manual_seed(0)
        net = Net()
        bw.blockwise_network(net)
        net.e_block_twice = net.a_neuron  # one block under two names: wrapped once per name
        return net

    probe = fresh()
    plan = plan_for(lambda: cv.refresh_nuv(probe, 0, HostileStr(""), HostileList()))
    reference = fresh()
    cv.refresh_net(reference)
    expected = reference(x)
    outcomes = set()
    for at, kind in plan:
        net = fresh()
        before = slots_of(net)
        outcomes.add(attempt(lambda: cv.refresh_nuv(net, 0, HostileStr(""), HostileList()), at, kind))

        for parent, name, original in before:
            now = parent._modules[name]
            if now is not original:
                assert type(original) is bw.NUVLayer, f"{type(original).__name__} at {name} was replaced"
                assert_complete_wrapper(now, original)
        cv.refresh_net(net)
        assert type(net.e_block_twice) is cv.NUVModulePyThread
        assert net.e_block_twice is not net.a_neuron
        torch.testing.assert_close(net(x), expected)
    assert "fault" in outcomes


# --- the threaded forward pass --------------------------------------------------------


class RecordingThread(threading.Thread):
    """Records every thread a forward creates; the start of thread number `fail_start`
    raises."""

    made: ClassVar[list[RecordingThread]] = []
    fail_start = -1

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.number = len(RecordingThread.made)
        RecordingThread.made.append(self)

    def start(self):
        if self.number == RecordingThread.fail_start:
            raise RuntimeError("thread start refused")
        super().start()


class Failing(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def forward(self, x):
        raise self.error


@pytest.fixture
def threaded(monkeypatch):
    monkeypatch.setattr(globals_velmora, "pc", globals_velmora.Config())
    monkeypatch.setattr(cv, "doing_threading", True)
    monkeypatch.setattr(cv, "Thread", RecordingThread)
    RecordingThread.made = []
    RecordingThread.fail_start = -1
    return RecordingThread


def test_worker_errors_raised_after_every_join(threaded):
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(3, processors=False)))
    x = torch.randn(4, 3)
    expected = w(x)
    stack = list(w.layer_array)
    first, second = ValueError("dendrite 0"), KeyError("dendrite 2")
    w.layer_array[0] = Failing(first)
    w.layer_array[2] = Failing(second)
    threaded.made = []

    with pytest.raises(ValueError) as caught:
        w(x)
    assert caught.value is first  # the lowest slot's error, as sequential mode raises first
    assert len(threaded.made) == 4
    assert all(t.ident is not None and not t.is_alive() for t in threaded.made)

    for i, layer in enumerate(stack):
        w.layer_array[i] = layer
    assert torch.equal(w(x), expected)


@pytest.mark.parametrize("refused", [0, 1, 3])
def test_thread_start_failing(threaded, refused):
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(3, processors=False)))
    x = torch.randn(4, 3)
    expected = w(x)
    threaded.made = []
    threaded.fail_start = refused

    with pytest.raises(RuntimeError, match="thread start refused"):
        w(x)
    started, rest = threaded.made[:refused], threaded.made[refused:]
    assert all(t.ident is not None and not t.is_alive() for t in started)  # joined before raising
    assert all(t.ident is None for t in rest)  # never started

    threaded.fail_start = -1
    assert torch.equal(w(x), expected)
