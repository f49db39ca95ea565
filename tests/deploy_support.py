"""Helpers for the deployment tests: converted Linear and Conv2d networks, made the way a user
makes them, and the fresh inputs they are checked on."""

from __future__ import annotations

import copy

import torch
from torch import nn

from velmora.blockwise_velmora import blockwise_network
from velmora.clean_velmora import refresh_net
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor, ScalingNeuronProcessor

# The sample shape of one input of each network, without the batch dimension.
SAMPLE_SHAPES = {"linear": (8,), "conv": (3, 5, 5)}


def _spread_weights(net: nn.Module) -> nn.Module:
    # Skip weights start near zero; weights of unit scale make every contribution count, so a
    # wrong row, view or order shows in the outputs.
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(torch.randn_like(p) * 0.5)
    return net


def training_network(kind: str, seed: int = 0) -> nn.Module:
    """Two neurons with dendrites, Scaling processors on some of them, and skip weights."""
    torch.manual_seed(seed)
    if kind == "linear":
        net = nn.Sequential(
            NUVNeuronModule(
                nn.Linear(8, 6),
                [nn.Linear(8, 6), nn.Linear(8, 6)],
                num_nodes=6,
                processors=[ScalingDendriteProcessor(0.5, 2.0), None],
                main_processor=ScalingNeuronProcessor(1.5, 0.7),
            ),
            nn.ReLU(),
            NUVNeuronModule(nn.Linear(6, 3), [nn.Linear(6, 3)], num_nodes=3),
        )
    elif kind == "conv":
        net = nn.Sequential(
            NUVNeuronModule(
                nn.Conv2d(3, 4, 3, padding=1),
                [nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(3, 4, 3, padding=1)],
                num_nodes=4,
                output_dims=4,
                processors=[None, ScalingDendriteProcessor(0.5, 2.0)],
                main_processor=ScalingNeuronProcessor(1.5, 0.7),
            ),
            nn.ReLU(),
            NUVNeuronModule(nn.Conv2d(4, 2, 1), [nn.Conv2d(4, 2, 1)], num_nodes=2, output_dims=4),
            nn.Flatten(),
        )
    else:
        raise ValueError(kind)
    return _spread_weights(net).eval()


def converted_network(kind: str, seed: int = 0) -> nn.Module:
    """``training_network(kind, seed)`` converted to its inference form."""
    return refresh_net(blockwise_network(copy.deepcopy(training_network(kind, seed)))).eval()


def wrappers(net: nn.Module) -> list[nn.Module]:
    return [m for m in net.modules() if type(m).__name__ == "NUVModulePyThread"]


def layer_count(net: nn.Module) -> int:
    """Dendrite and main modules over all wrappers: the threads one threaded call makes."""
    return sum(len(w.layer_array) for w in wrappers(net))


def inputs(kind: str, batch: int) -> torch.Tensor:
    return torch.randn(batch, *SAMPLE_SHAPES[kind])


def bad_input(kind: str) -> torch.Tensor:
    """An input the first layer cannot take: one feature or channel too many."""
    shape = SAMPLE_SHAPES[kind]
    return torch.randn(4, shape[0] + 1, *shape[1:])
