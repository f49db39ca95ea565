"""The inference block's constructor: what it holds, registers and shares."""

from __future__ import annotations

import operator

import pytest
import torch
from torch import nn

from velmora.blockwise_velmora import NUVLayer


def params(k):
    return [nn.Parameter(torch.full((2,), float(i))) for i in range(k)]


def build(d2t=None, d2d=None, *, stack=None, processors=None, node_index=1, num_cycles=None, view=(1, -1)):
    stack = stack if stack is not None else nn.Sequential(nn.Linear(2, 2))
    processors = processors if processors is not None else [None]
    return NUVLayer(stack, processors, d2t, d2d, node_index, num_cycles, list(view))


PL = nn.ParameterList


@pytest.mark.parametrize(
    "d2d, d2t, expect",
    [
        # expect: "adopted" (the d2d object grown by one), "new" (a fresh list of one), or None (absent)
        (lambda: PL(params(2)), lambda: PL(params(3)), "adopted"),
        (lambda: PL(params(1)), lambda: PL(params(1)), "adopted"),
        (lambda: None, lambda: PL(params(3)), "new"),
        (lambda: PL(), lambda: PL(params(1)), "new"),
        (lambda: PL(params(2)), lambda: PL(), None),
        (lambda: PL(params(2)), lambda: None, None),
        (lambda: None, lambda: None, None),
        (lambda: PL(), lambda: PL(), None),
        # Python truth testing and indexing, not ParameterList specifics.
        (lambda: params(2), lambda: tuple(params(2)), "adopted"),
        (lambda: [], lambda: params(2), "new"),
        (lambda: 0, lambda: params(1), "new"),
    ],
    ids=[
        "2+3",
        "1+1",
        "none+3",
        "empty+1",
        "2+empty",
        "2+none",
        "none+none",
        "empty+empty",
        "list+tuple",
        "emptylist+list",
        "zero+list",
    ],
)
def test_skip_weights_outcomes(d2d, d2t, expect):
    d2d, d2t = d2d(), d2t()
    before = list(d2d) if d2d else None
    block = build(d2t, d2d)
    children = dict(block.named_children())
    if expect is None:
        assert not hasattr(block, "skip_weights") and "skip_weights" not in children
        if before is not None:
            assert list(d2d) == before
        return
    last = d2t[len(d2t) - 1]
    if expect == "adopted":
        assert block.skip_weights is d2d
        assert len(d2d) == len(before) + 1
        assert all(a is b for a, b in zip(d2d, [*before, last], strict=True))
    else:
        assert isinstance(block.skip_weights, nn.ParameterList) and block.skip_weights is not d2d
        assert len(block.skip_weights) == 1 and block.skip_weights[0] is last
    # A parameter list becomes a child; any other adopted object stays a plain attribute.
    assert ("skip_weights" in children) == isinstance(block.skip_weights, nn.Module)


@pytest.mark.parametrize(
    "with_d2d, with_d2t, skip_steps",
    [
        (True, True, [("set", "skip_weights")]),
        (False, True, [("set", "skip_weights")]),
        (True, False, [("set", "skip_weights"), ("set", "skip_weights"), ("del", "skip_weights")]),
    ],
    ids=["adopt", "new", "absent"],
)
def test_constructor_steps_run_in_order(config, with_d2d, with_d2t, skip_steps):
    d2d = PL(params(1)) if with_d2d else None
    d2t = PL(params(1)) if with_d2t else None
    log = []
    watched = {"layer_array", "processor_array", "skip_weights", "node_index", "internal_nonlinearity"}

    class Logged(NUVLayer):
        def __setattr__(self, name, value):
            if name in watched:
                log.append(("set", name))
            super().__setattr__(name, value)

        def __delattr__(self, name):
            log.append(("del", name))
            super().__delattr__(name)

        def register_buffer(self, *args, **kwargs):
            log.append(("buffer", args[0], len(args), kwargs))
            return super().register_buffer(*args, **kwargs)

    Logged(nn.Sequential(), [], d2t, d2d, 0, None, [1])
    assert log == [
        ("set", "layer_array"),
        ("buffer", "num_cycles", 2, {}),
        ("buffer", "view_tuple", 2, {}),
        ("set", "processor_array"),
        *skip_steps,
        ("set", "node_index"),
        ("set", "internal_nonlinearity"),
    ]
    assert config.calls == ["get_nuv_forward_function"]


def test_attributes_are_the_callers_objects_and_buffers_are_registered():
    stack = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
    processors = [object(), None]
    cycles = torch.tensor(3)
    node = object()
    block = NUVLayer(stack, processors, None, None, node, cycles, [1, -1, 1, 1])
    assert block.layer_array is stack and block.processor_array is processors and block.node_index is node
    assert block.num_cycles is cycles
    assert block.view_tuple.dtype == torch.int64 and block.view_tuple.dim() == 1
    assert block.view_tuple.tolist() == [1, -1, 1, 1]
    assert list(block._buffers) == ["num_cycles", "view_tuple"]
    # PyTorch leaves processors and node index alone: not children, not saved.
    assert list(dict(block.named_children())) == ["layer_array"]
    assert not any(k.startswith(("processor", "node")) for k in block.state_dict())


def test_view_tuple_accepts_a_tuple_and_makes_a_new_tensor():
    block = NUVLayer(nn.Sequential(), [], None, None, 0, None, (1, 1, -1))
    assert block.view_tuple.tolist() == [1, 1, -1] and block.view_tuple.dtype == torch.int64


def test_num_cycles_none_is_registered_but_not_saved():
    block = build(num_cycles=None)
    assert "num_cycles" in block._buffers and block.num_cycles is None
    assert list(block.state_dict()) == ["view_tuple", "layer_array.0.weight", "layer_array.0.bias"]


def test_registration_order_sets_state_dict_order(config):
    config.answers["get_nuv_forward_function"] = nn.PReLU()
    stack = nn.Sequential(nn.Linear(2, 2))
    block = NUVLayer(stack, [None], PL(params(2)), PL(params(2)), 1, torch.tensor(2), [1, -1])
    assert list(block._modules) == ["layer_array", "skip_weights", "internal_nonlinearity"]
    assert list(block.state_dict()) == [
        "num_cycles",
        "view_tuple",
        "layer_array.0.weight",
        "layer_array.0.bias",
        "skip_weights.0",
        "skip_weights.1",
        "skip_weights.2",
        "internal_nonlinearity.weight",
    ]


@pytest.mark.parametrize("forward, is_child", [(nn.Tanh(), True), (torch.sigmoid, False), (lambda t: t, False)])
def test_forward_function_is_captured_once(config, forward, is_child):
    config.answers["get_nuv_forward_function"] = forward
    block = build()
    assert config.calls == ["get_nuv_forward_function"]
    assert block.internal_nonlinearity is forward
    assert ("internal_nonlinearity" in dict(block.named_children())) == is_child
    assert ("internal_nonlinearity" in vars(block)) == (not is_child)
    config.answers["get_nuv_forward_function"] = torch.relu
    assert block.internal_nonlinearity is forward


def test_calling_a_block_raises_not_implemented():
    with pytest.raises(NotImplementedError):
        build()(torch.zeros(1, 2))


def _reference_error(action):
    with pytest.raises(Exception) as info:
        action()
    return type(info.value), str(info.value)


@pytest.mark.parametrize(
    "kwargs, reference",
    [
        (dict(num_cycles=5), lambda: nn.Module().register_buffer("num_cycles", 5)),
        (dict(view=["a", object()]), lambda: torch.tensor(["a", object()])),
        (dict(d2t=object()), lambda: len(object())),
        (dict(d2t={1}), lambda: operator.getitem({1}, 0)),
    ],
    ids=["num_cycles", "view_tuple", "d2t-no-len", "d2t-no-index"],
)
def test_failing_steps_raise_the_operations_error(kwargs, reference):
    expected = _reference_error(reference)
    with pytest.raises(expected[0]) as info:
        build(**kwargs)
    assert str(info.value) == expected[1]


def test_failure_after_the_append_keeps_it(config):
    config.fail("get_nuv_forward_function", LookupError("no forward function"))
    d2d, d2t = PL(params(2)), PL(params(3))
    with pytest.raises(LookupError, match="no forward function"):
        build(d2t, d2d)
    assert len(d2d) == 3 and d2d[2] is d2t[2]


def test_d2t_indexed_at_len_minus_one():
    class Sized:
        # Truth, length and item access only; negative indices are not supported.
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i < 0:
                raise IndexError(i)
            return nn.Parameter(torch.full((1,), float(i)))

    block = build(Sized(), None)
    assert block.skip_weights[0].item() == 1.0
