"""Many Python threads on one wrapper or one network at once: every result is the right one,
and a walk running beside a forward pass crashes nothing."""

from __future__ import annotations

import contextlib
import sys
import threading

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora

from reliability_support import length, neuron, tracked

CALLERS = 8
CALLS_PER_CALLER = length(short=25, soak=500)


@pytest.fixture(autouse=True)
def plain_config(monkeypatch):
    monkeypatch.setattr(globals_velmora, "pc", globals_velmora.Config())
    monkeypatch.setattr(cv, "doing_threading", False)
    # Hand the interpreter lock over often: more interleavings, and no thread waits long.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def run_together(workers, background=None):
    """Starts every worker at the same moment (and `background`, which runs until they are
    done); returns the exceptions they raised."""
    errors: list[BaseException] = []
    barrier = threading.Barrier(len(workers) + (background is not None))
    done = threading.Event()

    def guarded(body):
        def run():
            try:
                barrier.wait()
                body(done) if body is background else body()
            except BaseException as exc:
                errors.append(exc)

        return run

    threads = [threading.Thread(target=guarded(w)) for w in workers]
    if background is not None:
        threads.append(threading.Thread(target=guarded(background)))
    for t in threads:
        t.start()
    for t in threads[: len(workers)]:
        t.join()
    done.set()
    for t in threads[len(workers) :]:
        t.join()
    return errors


def flipper(done):
    while not done.is_set():
        cv.doing_threading = not cv.doing_threading


# Each caller runs under a mode of its own; a threaded call's workers must run under their
# caller's mode, whatever the other callers do meanwhile.
CALLER_MODES = [
    ("grad", contextlib.nullcontext, lambda y: y.requires_grad),
    ("no_grad", torch.no_grad, lambda y: not y.requires_grad),
    ("inference", torch.inference_mode, lambda y: y.is_inference()),
    ("autocast", lambda: torch.autocast("cpu", dtype=torch.bfloat16), lambda y: not y.is_inference()),
]


@pytest.mark.parametrize("mode", ["sequential", "threaded", "flipped"])
def test_callers_share_one_wrapper(mode):
    torch.manual_seed(0)
    w = cv.make_module(bw.convert_to_nuv_layer_block(neuron(3)))
    inputs = [torch.randn(4 + i, 3) for i in range(CALLERS)]
    modes = [CALLER_MODES[i % len(CALLER_MODES)] for i in range(CALLERS)]
    expected = []
    for x, (_, enter, _) in zip(inputs, modes, strict=True):
        with enter():
            expected.append(w(x))
    cv.doing_threading = mode == "threaded"
    wrong: list[tuple] = []

    def caller(i):
        def body():
            name, enter, right_kind = modes[i]
            for call in range(CALLS_PER_CALLER):
                with enter():
                    y = w(inputs[i])
                if not (torch.equal(y, expected[i]) and right_kind(y)):
                    wrong.append((name, call))

        return body

    errors = run_together([caller(i) for i in range(CALLERS)], flipper if mode == "flipped" else None)
    assert not errors, errors
    assert not wrong, f"{len(wrong)} wrong results, first {wrong[:5]}"


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = neuron(2)
        self.middle = tracked(2, 2)
        self.rest = nn.Sequential(neuron(1, in_features=2), neuron(2, in_features=2))

    def forward(self, x):
        return self.rest(self.middle(self.first(x)))


def test_walks_beside_forward_on_a_converted_network():
    # Both walks on a network already in inference form change nothing, but still store
    # every child back while other threads run its forward.
    torch.manual_seed(0)
    net = Net()
    x = torch.randn(6, 3)
    bw.blockwise_network(net)
    cv.refresh_net(net)
    expected = net(x)
    wrong = []

    def forward_caller(threaded):
        def body():
            for _ in range(CALLS_PER_CALLER):
                cv.doing_threading = threaded
                if not torch.equal(net(x), expected):
                    wrong.append(threaded)

        return body

    def walker(done):
        while not done.is_set():
            bw.blockwise_network(net)
            cv.refresh_net(net)

    errors = run_together([forward_caller(i % 2 == 1) for i in range(4)], walker)
    assert not errors, errors
    assert not wrong
    assert torch.equal(net(x), expected)


def test_conversion_beside_forward_of_the_training_network():
    # Forward calls during the conversion meet the training form, the inference form, or a
    # block between the two walks (which has no forward); never a crash or a wrong number.
    rounds, calls = length(short=6, soak=20), length(short=25, soak=100)
    x = torch.randn(6, 3)
    seen = {"result": 0, "between walks": 0}
    for _ in range(rounds):
        torch.manual_seed(0)
        net = Net()
        with torch.no_grad():
            expected = net(x)
        wrong = []
        converted = threading.Event()

        def forward_caller(threaded):
            def call():
                cv.doing_threading = threaded
                try:
                    with torch.no_grad():
                        y = net(x)
                except NotImplementedError:
                    seen["between walks"] += 1
                    return
                seen["result"] += 1
                if not torch.allclose(y, expected, atol=1e-5):
                    wrong.append(y)

            def body():
                for _ in range(calls):
                    call()
                # A call between the walks fails at once, so a caller can spend all its calls
                # there (on 3.13, in the whole suite, most rounds went so): one more after the
                # conversion gives every round results to compare.
                converted.wait()
                call()

            return body

        def converter(done):
            try:
                bw.blockwise_network(net)
                cv.refresh_net(net)
            finally:
                converted.set()

        errors = run_together([forward_caller(i % 2 == 1) for i in range(4)], converter)
        assert not errors, errors
        assert not wrong
        with torch.no_grad():
            torch.testing.assert_close(net(x), expected, atol=1e-5, rtol=1e-5)
    assert seen["result"] > 0
