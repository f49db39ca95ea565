"""The wrapper's forward pass: the cascade, the workers, processors, hooks and the thread protocol."""

from __future__ import annotations

import re

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora.clean_velmora as cv

from clean_support import (
    DendriteHooks,
    hooks_for,
    make_block,
    record_threads,
    reference_cascade,
    run_python,
    sample_input,
)

WRAPPER = cv.NUVModulePyThread


@pytest.fixture(params=[False, True], ids=["sequential", "threaded"])
def threaded(request, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", request.param)
    return request.param


def shifted(k):
    """A distinct, non-saturating forward function per call, so each one shows in the result."""
    return lambda t: torch.tanh(t) + 0.1 * (k + 1)


def main_alone(blk, x):
    """The main module's output through the main processor's hooks, without any dendrite."""
    out = blk.layer_array[-1](x)
    proc = blk.processor_array[-1]
    return proc.post(proc.pre(out)) if proc is not None else out


# --- the cascade -------------------------------------------------------------------------


@pytest.mark.parametrize("conv", [False, True], ids=["linear", "conv"])
@pytest.mark.parametrize("with_hooks", [False, True], ids=["plain", "processors"])
@pytest.mark.parametrize("skip", [False, True], ids=["no-skip", "skip"])
@pytest.mark.parametrize("n", [1, 2, 4])
def test_cascade_matches_an_independent_computation(n, skip, with_hooks, conv, threaded, config):
    torch.manual_seed(n)
    blk = make_block(n, skip=skip, conv=conv, processors=hooks_for(n) if with_hooks else None)
    x = sample_input(conv)
    functions = [shifted(k) for k in range(n)]
    expected = reference_cascade(blk, x, functions)
    wrapper = WRAPPER(blk)
    config.calls.clear()

    # Asked afresh for each dendrite output, in order, and never for the main output.
    config.script("get_nuv_forward_function", functions)
    out = wrapper(x)
    assert_close(out, expected)
    combined = skip and n > 1
    assert config.count("get_nuv_forward_function") == (n - 1 if combined else 0)
    if not combined:
        assert_close(out, main_alone(blk, x))


def test_keyword_inputs_reach_every_layer_and_every_pre(threaded, config):
    class Scaled(nn.Linear):
        def forward(self, x, *, scale):
            return super().forward(x) * scale

    seen = []

    class Recording(DendriteHooks):
        def pre(self, *args, **kwargs):
            seen.append(dict(kwargs))
            return super().pre(*args, **kwargs)

    blk = make_block(3, layers=[Scaled(3, 4) for _ in range(3)], processors=[Recording(1.0, 2.0), None, None])
    x = sample_input()
    out = WRAPPER(blk)(x, scale=3.0)
    assert seen == [{"scale": 3.0}]
    assert_close(out, reference_cascade(blk, x, torch.sigmoid, scale=3.0))


class EqualsNone:
    """A processor that compares equal to None: absent by ``!=``, present by ``is not``."""

    def __init__(self):
        self.calls = []

    def __eq__(self, other):
        return other is None

    def __ne__(self, other):
        return other is not None

    __hash__ = object.__hash__

    def pre(self, out):
        self.calls.append("pre")
        return out * 2

    def post(self, out):
        self.calls.append("post")
        return out * 2


def test_dendrite_processors_are_tested_with_inequality_and_the_main_one_by_identity(threaded, config):
    dendrite, main = EqualsNone(), EqualsNone()
    blk = make_block(2, processors=[dendrite, main])
    x = sample_input()
    out = WRAPPER(blk)(x)
    assert dendrite.calls == []
    assert main.calls == ["pre", "post"]
    d0, main_out = blk.layer_array[0](x), blk.layer_array[1](x)
    row = blk.skip_weights[-1][0].view(1, -1)
    assert_close(out, 2 * (2 * main_out + row * torch.sigmoid(d0)))


class Replacing:
    """A dendrite processor whose comparison with None puts another one in its slot."""

    def __init__(self, processors, slot, replacement):
        self.processors, self.slot, self.replacement = processors, slot, replacement

    def __ne__(self, other):
        self.processors[self.slot] = self.replacement
        return True

    __hash__ = object.__hash__

    def pre(self, *args, **kwargs):
        raise AssertionError("the slot was not read again after the comparison")

    post = pre


def test_a_comparison_that_replaces_the_processor_is_followed_by_a_fresh_read(threaded, config):
    replacement = DendriteHooks(2.0, -1.5)
    blk = make_block(3, processors=[None, replacement, None])
    x = sample_input()
    expected = reference_cascade(blk, x, torch.sigmoid)
    wrapper = WRAPPER(blk)
    wrapper.processor_array[1] = Replacing(wrapper.processor_array, 1, replacement)
    assert_close(wrapper(x), expected)
    assert wrapper.processor_array[1] is replacement


# --- bad processor results ---------------------------------------------------------------


class BadPre:
    def __init__(self, result):
        self.result = result

    def pre(self, *args, **kwargs):
        return self.result(args, kwargs)

    def post(self, out):
        return out


@pytest.mark.parametrize(
    "result,error,message",
    [
        (lambda a, k: (a, k, None), ValueError, "too many values to unpack (expected 2)"),
        (lambda a, k: (a,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda a, k: 5, TypeError, "cannot unpack non-iterable int object"),
        (lambda a, k: (a, None), TypeError, "argument after ** must be a mapping, not NoneType"),
        (lambda a, k: (5, k), TypeError, "argument after * must be an iterable, not int"),
    ],
)
def test_a_bad_pre_result_raises_in_the_caller(result, error, message, threaded, config):
    blk = make_block(3, processors=[None, BadPre(result), None])
    with pytest.raises(error, match=re.escape(message)):
        WRAPPER(blk)(sample_input())


# --- how the layers are called -----------------------------------------------------------


@pytest.mark.parametrize("skip", [False, True], ids=["no-skip", "skip"])
def test_dendrite_modules_run_their_hooks_and_the_main_module_does_not(skip, threaded, config):
    # Without skip weights the dendrites still run, though nothing reads their outputs.
    blk = make_block(3, skip=skip)
    fired = []
    for k, layer in enumerate(blk.layer_array):
        layer.register_forward_pre_hook(lambda m, a, k=k: fired.append(("pre", k)))
        layer.register_forward_hook(lambda m, a, o, k=k: fired.append(("post", k)))
    WRAPPER(blk)(sample_input())
    assert sorted(fired) == [("post", 0), ("post", 1), ("pre", 0), ("pre", 1)]


class Logged(nn.Linear):
    def __init__(self, tag, log):
        super().__init__(3, 4)
        self.tag, self.log = tag, log

    def forward(self, x):
        self.log.append(self.tag)
        return super().forward(x)


def test_sequential_mode_runs_dendrites_in_order_then_the_main_module_without_threads(monkeypatch, config):
    log = []
    threads = record_threads(monkeypatch)
    blk = make_block(4, layers=[Logged(k, log) for k in range(4)])

    # A change of the flag during a call does not change that call's mode.
    def switch(module, args):
        monkeypatch.setattr(cv, "doing_threading", True)

    blk.layer_array[0].register_forward_pre_hook(switch)
    WRAPPER(blk)(sample_input())
    assert log == [0, 1, 2, 3]
    assert threads.events == []
    assert cv.doing_threading is True


@pytest.mark.parametrize("n", [1, 3])
def test_thread_protocol(n, monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", 1)  # any true value
    log = record_threads(monkeypatch)
    blk = make_block(n)
    wrapper = WRAPPER(blk)
    x = sample_input()
    out = wrapper(x)
    assert_close(out, reference_cascade(blk, x, torch.sigmoid))

    keys = list(range(n))
    assert log.events == [("create", k) for k in keys] + [("start", k) for k in keys] + [("join", k) for k in keys]
    made = [t.construction for t in log.threads]
    outs = made[-1]["args"][0]
    assert isinstance(outs, list) and len(outs) == n
    for k, c in enumerate(made):
        worker = "process_and_pre" if k == n - 1 else "process_and_forward"
        assert c["target"].__func__ is vars(WRAPPER)[worker] and c["target"].__self__ is wrapper
        expected_args = (outs, x) if k == n - 1 else (k, outs, x)
        assert len(c["args"]) == len(expected_args)
        assert all(a is b for a, b in zip(c["args"], expected_args, strict=True))
        assert type(c["kwargs"]) is dict and c["kwargs"] == {}
    assert all(c["kwargs"] is made[0]["kwargs"] for c in made)  # one dict, forward's own
    assert not any(t.is_alive() for t in log.threads)


def test_threads_share_forwards_keyword_dict(monkeypatch, config):
    monkeypatch.setattr(cv, "doing_threading", True)
    log = record_threads(monkeypatch)

    class Keyed(nn.Linear):
        def forward(self, input, bias_shift=0.0):
            return super().forward(input) + bias_shift

    blk = make_block(3, layers=[Keyed(3, 4) for _ in range(3)])
    x = sample_input()
    out = WRAPPER(blk)(x, bias_shift=1.5)
    assert_close(out, reference_cascade(blk, x, torch.sigmoid, bias_shift=1.5))
    dicts = [t.construction["kwargs"] for t in log.threads]
    assert dicts[0] == {"bias_shift": 1.5} and all(d is dicts[0] for d in dicts)


class CountingSequential(nn.Sequential):
    reads: list

    def __getitem__(self, idx):
        self.reads.append(("item", idx))
        return super().__getitem__(idx)

    def __len__(self):
        self.reads.append(("len",))
        return super().__len__()


class CountingParameterList(nn.ParameterList):
    reads: list

    def __getitem__(self, idx):
        if not isinstance(idx, slice):
            self.reads.append(("weights", idx))
        return super().__getitem__(idx)


def test_the_layer_stack_and_weights_are_read_through_their_own_methods(threaded, config):
    # Subclasses that override the container methods are asked, not bypassed.
    reads = []
    CountingSequential.reads = CountingParameterList.reads = reads
    layers = CountingSequential(*[nn.Linear(3, 4) for _ in range(3)])
    blk = make_block(3)
    blk.layer_array = layers
    blk.skip_weights = CountingParameterList(list(blk.skip_weights))
    wrapper = WRAPPER(blk)
    assert type(wrapper.skip_weights) is CountingParameterList
    x = sample_input()
    expected = reference_cascade(blk, x, torch.sigmoid)
    reads.clear()
    assert_close(wrapper(x), expected)
    assert {("item", 0), ("item", 1), ("item", -1), ("len",)} <= set(reads)
    assert [r for r in reads if r[0] == "weights"] == [("weights", 0), ("weights", 1), ("weights", 1)]


class CountingLength(nn.Sequential):
    lengths = 0

    def __len__(self):
        CountingLength.lengths += 1
        return super().__len__()


def test_a_layer_stack_with_a_length_of_its_own_is_asked_at_every_read(monkeypatch, config):
    # Its stock indexing asks len(self) too: ten reads of len(self.layer_array) in the
    # forward of three layers, and one per layer indexed.
    monkeypatch.setattr(cv, "doing_threading", False)
    blk = make_block(3)
    blk.layer_array = CountingLength(*blk.layer_array)
    wrapper = WRAPPER(blk)
    x = sample_input()
    expected = reference_cascade(blk, x, torch.sigmoid)
    CountingLength.lengths = 0
    assert_close(wrapper(x), expected)
    assert CountingLength.lengths == 10 + 3


def test_a_module_list_serves_as_layer_stack(threaded, config):
    blk = make_block(3)
    blk.layer_array = nn.ModuleList(list(blk.layer_array))
    x = sample_input()
    assert_close(WRAPPER(blk)(x), reference_cascade(blk, x, torch.sigmoid))


# --- the workers called directly ----------------------------------------------------------


def test_workers_called_directly_fill_their_slot_and_return_none(config):
    blk = make_block(3, processors=hooks_for(3))
    wrapper = WRAPPER(blk)
    x = sample_input()
    outs = [None, None, None]
    assert wrapper.process_and_forward(0, outs, x) is None
    assert wrapper.process_and_pre(outs, x) is None
    proc0, main = blk.processor_array[0], blk.processor_array[-1]
    assert_close(outs[0], proc0.post(blk.layer_array[0](*proc0.pre(x)[0])))
    assert outs[1] is None
    assert_close(outs[2], main.pre(blk.layer_array[2](x)))


@pytest.mark.parametrize(
    "call",
    [
        lambda w: w.process_and_forward(),
        lambda w: w.process_and_forward(0),
        lambda w: w.process_and_pre(),
    ],
)
def test_workers_with_too_few_values_raise_index_error(call, config):
    with pytest.raises(IndexError):
        call(WRAPPER(make_block(2)))


# --- an empty layer stack -----------------------------------------------------------------


def test_an_empty_layer_array_raises_and_never_crashes():
    result = run_python("""
        import torch, threading
        from torch import nn
        import velmora.clean_velmora as cv
        from velmora.blockwise_velmora import NUVLayer

        events = []
        class Recording(threading.Thread):
            def __init__(self, **kw):
                events.append("create")
                super().__init__(**kw)
            def start(self):
                events.append("start")
                super().start()
        cv.Thread = Recording

        for procs in ([], [None]):
            blk = NUVLayer(nn.Sequential(), procs, None, None, torch.tensor(1), None, [1, -1])
            wrapper = cv.NUVModulePyThread(blk)
            for mode in (False, True):
                cv.doing_threading = mode
                events.clear()
                try:
                    wrapper(torch.randn(2, 3))
                except Exception as e:
                    print(len(procs), mode, type(e).__name__, ",".join(events) or "-")
                else:
                    print(len(procs), mode, "no error")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "0 False IndexError -",
        "0 True IndexError create",
        "1 False IndexError -",
        "1 True IndexError create",
    ]
