"""The cascade of a wrapper's forward after earlier calls: every way a user changes what its
weight rows are made of, compared bit for bit with the exact steps (a fresh copy, or a no-op
torch function mode); what each call makes; and what must not show (state, copies, the
instance, modes)."""

from __future__ import annotations

import contextlib
import copy
import gc
import io
import pickle
import sys
import threading
import weakref
from typing import ClassVar

import pytest
import torch
from torch import nn
from torch.overrides import TorchFunctionMode

import velmora.clean_velmora as cv

from clean_support import IN_FEATURES, NODES, SubclassOutput, make_block

WRAPPER = cv.NUVModulePyThread
# Batch = nodes, so a view_tuple of [-1, 1] broadcasts as well as [1, -1], to another result.
X = torch.randn(NODES, IN_FEATURES)


def warmed(n=4, **kwargs):
    torch.manual_seed(n)
    wrapper = WRAPPER(make_block(n, **kwargs))
    with torch.no_grad():
        for _ in range(3):
            wrapper(X)
    return wrapper


def exact(wrapper, x):
    """The exact steps: a copy starts without anything kept."""
    with torch.no_grad():
        return copy.deepcopy(wrapper)(x)


class Recording(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.names = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.names.append(getattr(func, "__name__", str(func)))
        return func(*args, **(kwargs or {}))


def no_grad_set(entry, value):
    with torch.no_grad():
        entry.copy_(value)


def replace_entry(w):
    w.skip_weights[1] = nn.Parameter(torch.randn_like(w.skip_weights[1]))


def load_state(w):
    state = {k: torch.randn_like(v) if v.is_floating_point() else v for k, v in w.state_dict().items()}
    w.load_state_dict(state)


def assign_data(w):
    for p in w.skip_weights:
        p.data = torch.randn_like(p)


def assign_same_storage_other_strides(w):
    # The same data pointer and shape, other strides: the rows read other elements.
    p = w.skip_weights[2]
    rows, nodes = p.shape
    p.data = p.data.view(nodes, rows).t()


def zero_all(w):
    with torch.no_grad():
        for p in w.parameters():
            p.zero_()


def transpose_view(w):
    with torch.no_grad():
        w.view_tuple[0], w.view_tuple[1] = -1, 1


def replace_view_tuple(w):
    w.view_tuple = torch.tensor([-1, 1])


CHANGES = {
    "weight in place": lambda w: no_grad_set(w.skip_weights[0], torch.randn_like(w.skip_weights[0])),
    "load_state_dict": load_state,
    "weight.data =": assign_data,
    "weight.data = other strides": assign_same_storage_other_strides,
    "entry replaced": replace_entry,
    "view_tuple in place": transpose_view,
    "view_tuple replaced": replace_view_tuple,
    "every parameter zeroed": zero_all,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_change_after_a_few_calls_shows_as_in_the_exact_steps(change):
    wrapper = warmed()
    before = exact(wrapper, X)
    change(wrapper)
    with torch.no_grad():
        out = wrapper(X)
        again = wrapper(X)
    expected = exact(wrapper, X)
    assert torch.equal(out, expected) and torch.equal(again, expected)
    assert not torch.equal(out, before)


@pytest.mark.parametrize(
    "convert",
    [lambda m: m.double(), lambda m: m.to(torch.float64), lambda m: m.half(), lambda m: m.to(torch.bfloat16)],
    ids=["double", "to-float64", "half", "bfloat16"],
)
def test_a_changed_dtype_makes_the_rows_afresh(convert):
    wrapper = warmed()
    convert(wrapper)
    x = X.to(wrapper.skip_weights[0].dtype)
    with torch.no_grad():
        out = wrapper(x)
        again = wrapper(x)
    expected = exact(wrapper, x)
    assert out.dtype == x.dtype
    assert torch.equal(out, expected) and torch.equal(again, expected)


@pytest.mark.parametrize("shape", [[1, 1], [2, -1]], ids=["cannot-broadcast", "cannot-view"])
def test_a_view_tuple_that_no_longer_fits_raises_as_the_exact_steps_do(shape):
    wrapper = warmed()
    with torch.no_grad():
        wrapper.view_tuple.copy_(torch.tensor(shape))
    fresh = copy.deepcopy(wrapper)
    with pytest.raises(RuntimeError) as expected, torch.no_grad():
        fresh(X)
    with pytest.raises(RuntimeError) as raised, torch.no_grad():
        wrapper(X)
    assert str(raised.value) == str(expected.value)


def test_results_equal_the_first_call_and_the_training_arithmetic():
    torch.manual_seed(0)
    wrapper = WRAPPER(make_block(4))
    with torch.no_grad():
        first = wrapper(X)
        later = [wrapper(X) for _ in range(3)]
    assert all(torch.equal(out, first) for out in later)


# --- what one call makes ----------------------------------------------------------------


def outermost_operators(wrapper, x):
    from torch.profiler import profile

    with profile() as prof:
        wrapper(x)
    names = [e.name for e in prof.events() if e.cpu_parent is None]
    return {name: names.count(name) for name in set(names)}


class Exact(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("grad", ["no_grad", "inference_mode"])
def test_every_call_makes_the_operators_of_the_exact_steps(grad):
    n = 4
    contributions = n * (n - 1) // 2
    wrapper = warmed(n)
    with getattr(torch, grad)():
        counts = outermost_operators(wrapper, X)
        with Exact():
            exact_counts = outermost_operators(wrapper, X)
    assert counts == exact_counts
    # Each contribution makes its row afresh: entry[i, :], view(view_tuple.tolist()), to(y.device).
    for name in ("aten::select", "aten::view", "aten::to", "aten::mul", "aten::add"):
        assert counts[name] == contributions, name
    assert counts["aten::resolve_neg"] == contributions


def test_a_torch_function_mode_sees_every_operation_of_the_exact_steps():
    wrapper = warmed()
    fresh = copy.deepcopy(wrapper)
    seen = []
    for module in (fresh, wrapper):
        with torch.no_grad(), Recording() as mode:
            module(X)
        seen.append(mode.names)
    assert seen[1] == seen[0]
    assert {"tolist", "view", "to", "__getitem__"} <= set(seen[1])


def test_output_subclasses_take_the_exact_steps():
    class Marked(torch.Tensor):
        calls: ClassVar[list[str]] = []

        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            cls.calls.append(getattr(func, "__name__", str(func)))
            return super().__torch_function__(func, types, args, kwargs or {})

    wrapper = warmed()
    wrapper.layer_array = nn.Sequential(*(SubclassOutput(m, Marked) for m in wrapper.layer_array))
    with torch.no_grad():
        wrapper(X)
        Marked.calls.clear()
        out = wrapper(X)
    # The exact steps read each output's device and hand the fresh row to the product.
    assert Marked.calls.count("__get__") == Marked.calls.count("mul") == 6
    assert torch.equal(out.as_subclass(torch.Tensor), exact(wrapper, X).as_subclass(torch.Tensor))


def drop_last_layer(w):
    # The cascade's remaining outputs: whether the one being combined is the last changes.
    del w.layer_array[-1]


# change -> how many dendrite outputs then go through the forward function (of 4 layers)
BETWEEN_CONTRIBUTIONS = {name: (change, 3) for name, change in CHANGES.items()}
BETWEEN_CONTRIBUTIONS["last layer dropped"] = (drop_last_layer, 2)


@pytest.mark.parametrize("change,asked", BETWEEN_CONTRIBUTIONS.values(), ids=BETWEEN_CONTRIBUTIONS.keys())
def test_python_code_run_by_a_contribution_shows_at_the_next_one(change, asked, config):
    """A dendrite output whose __torch_function__ changes the wrapper in the product of the
    first contribution to output 2: the second contribution, and the rest, see the change,
    and the layer count is read again before output 2 goes through the forward function."""
    running = {}

    class Changing(torch.Tensor):
        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            if getattr(func, "__name__", "") == "mul":
                running["products"] += 1
                if running["products"] == 2:
                    torch.manual_seed(1)
                    change(running["wrapper"])
            return super().__torch_function__(func, types, args, kwargs or {})

    wrapper = warmed()
    wrapper.layer_array[0] = SubclassOutput(wrapper.layer_array[0], Changing)
    reference = copy.deepcopy(wrapper)
    outs = []
    # Under a torch function mode every read and step is made afresh: the reference.
    for module, mode in ((reference, Recording()), (wrapper, contextlib.nullcontext())):
        running.update(wrapper=module, products=0)
        config.calls.clear()
        with torch.no_grad(), mode:
            outs.append(module(X).as_subclass(torch.Tensor))
        assert config.count("get_nuv_forward_function") == asked
    assert running["products"] > 2
    assert torch.equal(outs[0], outs[1])


# --- autograd -----------------------------------------------------------------------------


@pytest.mark.parametrize("before", ["no_grad", "inference_mode"])
def test_gradients_after_calls_without_grad_equal_the_exact_steps(before):
    wrapper = warmed()
    with getattr(torch, before)():
        wrapper(X)
    fresh = copy.deepcopy(wrapper)
    for _ in range(2):  # backward works call after call
        for module in (wrapper, fresh):
            module.zero_grad()
            module(X).square().sum().backward()
        for (name, p), q in zip(wrapper.named_parameters(), fresh.parameters(), strict=True):
            assert (p.grad is None) == (q.grad is None), name
            if p.grad is not None:
                assert torch.equal(p.grad, q.grad), name
        with torch.no_grad():
            for p in wrapper.parameters():
                p.sub_(0.1 * p.grad if p.grad is not None else 0)
            for q in fresh.parameters():
                q.sub_(0.1 * q.grad if q.grad is not None else 0)


@pytest.mark.parametrize("before", ["no_grad", "inference_mode", "enable_grad"])
def test_frozen_weights_under_grad_mode_give_the_exact_input_gradient_and_version_check(before):
    wrapper = warmed()
    wrapper.requires_grad_(False)
    with getattr(torch, before)():
        wrapper(X)  # the rows kept under this mode
    fresh = copy.deepcopy(wrapper)
    grads = []
    for module in (wrapper, fresh):
        for _ in range(2):
            x = X.clone().requires_grad_()
            module(x).square().sum().backward()
        grads.append(x.grad)
    assert torch.equal(grads[0], grads[1])
    # A weight changed between forward and backward is caught as for a fresh view.
    for module in (wrapper, fresh):
        x = X.clone().requires_grad_()
        out = module(x).square().sum()
        with torch.no_grad():
            module.skip_weights[2].add_(1)
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            out.backward()


def test_weights_that_start_requiring_grad_get_gradients():
    wrapper = warmed()
    wrapper.requires_grad_(False)
    with torch.no_grad():
        wrapper(X)
    wrapper(X)  # grad mode, frozen: rows may stand in
    wrapper.requires_grad_(True)
    wrapper(X).sum().backward()
    assert all(p.grad is not None for p in wrapper.skip_weights)


# --- what must not show -------------------------------------------------------------------


def test_nothing_kept_shows_in_the_instance_state_or_copies():
    torch.manual_seed(1)
    wrapper = WRAPPER(make_block(4))
    keys, names, state = set(vars(wrapper)), dir(wrapper), list(wrapper.state_dict())
    with torch.no_grad():
        expected = wrapper(X)
        wrapper(X)
    assert set(vars(wrapper)) == keys and dir(wrapper) == names and list(wrapper.state_dict()) == state
    buffer = io.BytesIO()
    torch.save(wrapper, buffer)
    buffer.seek(0)
    for twin in (copy.deepcopy(wrapper), pickle.loads(pickle.dumps(wrapper)), torch.load(buffer, weights_only=False)):
        with torch.no_grad():
            assert torch.equal(twin(X), expected)


def test_a_dropped_wrapper_releases_what_it_kept():
    wrapper = warmed()
    watched = weakref.ref(wrapper.skip_weights[1])
    view_tuple = weakref.ref(wrapper.view_tuple)
    del wrapper
    gc.collect()
    assert watched() is None and view_tuple() is None


def test_the_configuration_is_asked_at_every_dendrite_output(config):
    n = 4
    wrapper = warmed(n)
    config.calls.clear()
    with torch.no_grad():
        for _ in range(3):
            wrapper(X)
    assert config.count("get_nuv_forward_function") == 3 * (n - 1)


def test_a_forward_function_that_changes_the_weights_shows_at_the_next_output(config):
    wrapper = warmed()
    fresh = copy.deepcopy(wrapper)

    def changing(module):
        def f(t):
            with torch.no_grad():
                module.skip_weights[2].data = module.skip_weights[2].data * 2
                module.view_tuple.copy_(
                    torch.tensor([-1, 1]) if int(module.view_tuple[0]) == 1 else torch.tensor([1, -1])
                )
            return torch.sigmoid(t)

        return f

    outs = []
    for module in (fresh, wrapper):
        config.answers["get_nuv_forward_function"] = changing(module)
        with torch.no_grad():
            outs.append(module(X))
    assert torch.equal(outs[0], outs[1])


# --- threads ------------------------------------------------------------------------------


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_many_threads_on_one_wrapper_get_the_exact_result(threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    wrapper = warmed()
    expected = exact(wrapper, X)
    results, errors = [], []
    start = threading.Barrier(8)

    def serve():
        try:
            start.wait()
            with torch.no_grad():
                for _ in range(20):
                    results.append(wrapper(X))
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=serve) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 160 and all(torch.equal(r, expected) for r in results)


def test_threads_that_swap_the_weights_leave_no_stale_row_behind():
    # Two buffers swapped in turn, as a double-buffered update would: the same data pointers
    # come back, so only a row that reads its record's memory may be kept.
    wrapper = warmed()
    versions = [torch.randn_like(wrapper.skip_weights[2]) for _ in range(2)]
    expected = []
    for v in versions:
        wrapper.skip_weights[2].data = v
        expected.append(exact(wrapper, X))

    def swap(stop):
        j = 0
        while not stop.is_set():
            wrapper.skip_weights[2].data = versions[j % 2]
            j += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    try:
        for _ in range(20):
            stop = threading.Event()
            swapper = threading.Thread(target=swap, args=(stop,))
            swapper.start()
            try:
                with torch.no_grad():
                    for _ in range(20):
                        wrapper(X)
            finally:
                stop.set()
                swapper.join()
            with torch.no_grad():
                for v, e in zip(versions, expected, strict=True):
                    wrapper.skip_weights[2].data = v
                    assert torch.equal(wrapper(X), e)
    finally:
        sys.setswitchinterval(interval)
