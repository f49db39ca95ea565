"""Building a wrapper from a block: what is shared, what is copied, what is registered where."""

from __future__ import annotations

import types

import pytest
import torch
from torch import nn

import velmora.clean_velmora as cv

from clean_support import make_block

WRAPPER = cv.NUVModulePyThread


def test_wrapper_shares_the_blocks_objects_and_copies_node_index():
    blk = make_block(3)
    wrapper = WRAPPER(blk)

    assert wrapper.layer_array is blk.layer_array
    assert wrapper.processor_array is blk.processor_array
    assert wrapper.num_cycles is blk.num_cycles and wrapper.view_tuple is blk.view_tuple
    assert all(a is b for a, b in zip(wrapper.skip_weights, list(blk.skip_weights)[1:], strict=True))

    assert torch.equal(wrapper.node_index, blk.node_index)
    assert wrapper.node_index.data_ptr() != blk.node_index.data_ptr()
    blk.node_index.add_(5)
    assert int(wrapper.node_index) == 1  # does not follow the block

    # Registration: children, buffers and the state dictionary in their order.
    assert list(dict(wrapper.named_children())) == ["layer_array", "skip_weights"]
    assert list(wrapper._buffers) == ["node_index", "num_cycles", "view_tuple"]
    assert list(wrapper.state_dict()) == [
        "node_index",
        "num_cycles",
        "view_tuple",
        *[f"layer_array.{i}.{p}" for i in range(3) for p in ("weight", "bias")],
        "skip_weights.0",
        "skip_weights.1",
    ]
    # Nothing else of the block is taken over, and the block keeps all it had.
    assert not hasattr(wrapper, "internal_nonlinearity")
    assert len(blk.skip_weights) == 3 and hasattr(blk, "internal_nonlinearity")


def test_node_index_is_detached():
    blk = make_block(2)
    blk.node_index = torch.tensor(1.0, requires_grad=True) * 1  # carries autograd history
    wrapper = WRAPPER(blk)
    assert wrapper.node_index.grad_fn is None and not wrapper.node_index.requires_grad
    assert float(wrapper.node_index) == 1.0


MISSING = object()


def stand_in(**changes):
    """Any object with the six attributes serves as a block; ``changes`` replaces or (MISSING) deletes."""
    attrs = dict(
        layer_array=nn.Sequential(nn.Linear(3, 4)),
        processor_array=[None],
        node_index=torch.tensor(1),
        num_cycles=torch.tensor(0),
        view_tuple=torch.tensor([1, -1]),
    )
    attrs.update(changes)
    return types.SimpleNamespace(**{k: v for k, v in attrs.items() if v is not MISSING})


P = [nn.Parameter(torch.randn(k + 1, 4)) for k in range(3)]


@pytest.mark.parametrize(
    "skip,kept",
    [
        (MISSING, None),  # no attribute at all
        (nn.ParameterList(), None),
        (nn.ParameterList(P[:1]), None),
        (nn.ParameterList(P[:2]), P[1:2]),
        (nn.ParameterList(P), P[1:]),
        (list(P), P[1:]),  # a plain list is sliced and kept as plain
    ],
)
def test_skip_weights_keep_the_entries_from_index_one(skip, kept):
    wrapper = WRAPPER(stand_in(skip_weights=skip))
    if kept is None:
        assert not hasattr(wrapper, "skip_weights")
        assert list(dict(wrapper.named_children())) == ["layer_array"]
        return
    assert len(wrapper.skip_weights) == len(kept)
    assert all(a is b for a, b in zip(wrapper.skip_weights, kept, strict=True))
    is_module = isinstance(skip, nn.Module)
    assert ("skip_weights" in dict(wrapper.named_children())) is is_module
    assert [k.startswith("skip_weights.") for k in wrapper.state_dict()].count(True) == (len(kept) if is_module else 0)


class Unsliceable:
    def __len__(self):
        return 2


class Clonable:
    def clone(self):
        return self


@pytest.mark.parametrize(
    "changes,error",
    [
        ({"layer_array": MISSING}, AttributeError),
        ({"processor_array": MISSING}, AttributeError),
        ({"node_index": MISSING}, AttributeError),
        ({"num_cycles": MISSING}, AttributeError),
        ({"view_tuple": MISSING}, AttributeError),
        ({"skip_weights": None}, TypeError),  # no length
        ({"skip_weights": Unsliceable()}, TypeError),
        ({"node_index": 1}, AttributeError),  # no clone
        ({"node_index": Clonable()}, AttributeError),  # clone but no detach
        ({"num_cycles": 3}, TypeError),  # not a tensor, not None
        ({"view_tuple": [1, -1]}, TypeError),
    ],
)
def test_missing_or_unfit_attributes_raise(changes, error):
    with pytest.raises(error):
        WRAPPER(stand_in(**changes))


def test_wrapper_built_from_a_block_without_cycles_has_a_none_buffer():
    blk = make_block(2)
    blk.num_cycles = None
    wrapper = WRAPPER(blk)
    assert wrapper._buffers["num_cycles"] is None
    assert list(wrapper.state_dict())[:2] == ["node_index", "view_tuple"]
