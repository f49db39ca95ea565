"""Train-time networks of real torch.nn parts, converted with blockwise_network then refresh_net,
give their training outputs and gradients in both inference modes."""

from __future__ import annotations

from collections import Counter

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora.clean_velmora as cv
from velmora import globals_velmora
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor, ScalingNeuronProcessor
from velmora.network_velmora import NUVTrackedModule

from clean_support import record_threads

pytestmark = pytest.mark.torch_internals


def neuron(main, dendrites, nodes, node_index=1, dims=2, **processors):
    made = NUVNeuronModule(main, dendrites, num_nodes=nodes, node_index=node_index, output_dims=dims, **processors)
    # Connection weights far from their tiny initial scale, so a misplaced one shows.
    with torch.no_grad():
        for p in [*made.dendrite_module.dendrites_to_dendrites, *made.dendrites_to_top]:
            p.normal_(0.0, 0.5)
    return made


class ConvNet(nn.Module):
    """Neurons in a Sequential, in a ModuleList and as attributes; one without dendrites."""

    neurons = 5

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            neuron(
                nn.Conv2d(3, 4, 3, padding=1),
                [nn.Conv2d(3, 4, 3, padding=1) for _ in range(2)],
                4,
                dims=4,
                processors=[ScalingDendriteProcessor(2.0, -1.0), None],
                main_processor=ScalingNeuronProcessor(1.5, 0.5),
            ),
            nn.ReLU(),
            neuron(nn.Conv2d(4, 4, 3, padding=1), [nn.Conv2d(4, 4, 3, padding=1)], 4, dims=4),
        )
        self.flatten = nn.Flatten()
        self.heads = nn.ModuleList(
            [
                neuron(
                    nn.Linear(64, 6),
                    [nn.Linear(64, 6) for _ in range(3)],
                    6,
                    processors=[None, ScalingDendriteProcessor(0.5, 3.0), None],
                ),
                nn.Linear(6, 6),
            ]
        )
        self.out = neuron(nn.Linear(6, 3), [], 3)
        self.gate = neuron(nn.Linear(3, 3), [nn.Linear(3, 3)], 3)
        self.proj = NUVTrackedModule(nn.Linear(3, 3))

    def forward(self, x):
        h = self.flatten(self.features(x))
        h = torch.relu(self.heads[1](self.heads[0](h)))
        return self.proj(self.gate(self.out(h)))

    @staticmethod
    def sample():
        return torch.randn(2, 3, 4, 4)


class Encoder(nn.Module):
    """Neurons on a sequence (nodes last) and inside a TransformerEncoderLayer."""

    neurons = 4

    def __init__(self):
        super().__init__()
        self.embed = neuron(nn.Linear(5, 8), [nn.Linear(5, 8)], 8, node_index=2, dims=3)
        # Training mode with dropout 0: deterministic, and clear of the eval fast path,
        # which reads linear1.weight directly.
        self.block = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, dropout=0.0, batch_first=True)
        self.block.linear1 = neuron(
            nn.Linear(8, 16),
            [nn.Linear(8, 16), nn.Linear(8, 16)],
            16,
            node_index=2,
            dims=3,
            main_processor=ScalingNeuronProcessor(0.5, 2.0),
        )
        self.block.linear2 = neuron(nn.Linear(16, 8), [nn.Linear(16, 8)], 8, node_index=2, dims=3)
        self.head = nn.Sequential(nn.LayerNorm(8), neuron(nn.Linear(8, 2), [nn.Linear(8, 2)], 2))

    def forward(self, x):
        return self.head(self.block(self.embed(x)).mean(dim=1))

    @staticmethod
    def sample():
        return torch.randn(2, 4, 5)


def gradients(params):
    return [None if p.grad is None else p.grad.clone() for p in params]


@pytest.mark.parametrize("network", [ConvNet, Encoder], ids=lambda c: c.__name__)
def test_converted_network_reproduces_training_outputs_and_gradients(network, monkeypatch):
    monkeypatch.setattr(globals_velmora.pc, "nuv_forward_function", torch.tanh)
    torch.manual_seed(0)
    net = network().train()
    x = network.sample()

    expected = net(x)
    expected.square().sum().backward()
    params = list(net.parameters())
    expected_grads = gradients(params)
    expected = expected.detach()

    assert blockwise_network(net) is net
    assert cv.refresh_net(net) is net
    kinds = Counter(type(m).__name__ for m in net.modules())
    assert kinds["NUVModulePyThread"] == network.neurons
    assert not {"NUVNeuronModule", "NUVLayer", "NUVTrackedModule"} & set(kinds)
    # The inference form holds the trained parameters themselves.
    assert {id(p) for p in net.parameters()} <= {id(p) for p in params}

    log = record_threads(monkeypatch)
    layers_per_call = sum(len(m.layer_array) for m in net.modules() if type(m) is cv.NUVModulePyThread)
    for threaded in (False, True):
        monkeypatch.setattr(cv, "doing_threading", threaded)
        log.events.clear()

        with torch.no_grad():
            out = net(x)
        assert not out.requires_grad
        assert_close(out, expected)

        for p in params:
            p.grad = None
        out = net(x)
        assert out.requires_grad
        assert_close(out.detach(), expected)
        out.square().sum().backward()
        for p, g in zip(params, expected_grads, strict=True):
            if g is None:
                assert p.grad is None
            else:
                assert_close(p.grad, g)

        # One thread per layer of every wrapper, in both calls, only in threaded mode.
        counts = Counter(kind for kind, _ in log.events)
        expected_threads = 2 * layers_per_call if threaded else 0
        assert (counts["create"], counts["start"], counts["join"]) == (expected_threads,) * 3


# What the README's "Common surprises" say happens, and what they suggest instead.


def small_neuron():
    return neuron(nn.Linear(6, 3), [nn.Linear(6, 3)], 3, processors=[ScalingDendriteProcessor(2.0, -1.5)])


def test_a_root_neuron_stays_in_training_form_and_converts_inside_a_container():
    torch.manual_seed(0)
    root, x = small_neuron(), torch.randn(4, 6)
    with torch.no_grad():
        expected = root(x)
    assert cv.refresh_net(blockwise_network(root)) is root
    # Still the training form: the processor's hooks were not switched.
    assert type(root) is NUVNeuronModule and "pre" not in vars(root.dendrite_module.processors[0])
    wrapper = cv.refresh_net(blockwise_network(nn.Sequential(root)))[0]
    assert type(wrapper) is cv.NUVModulePyThread
    with torch.no_grad():
        assert_close(wrapper(x), expected)


def test_refresh_before_blockwise_leaves_training_modules_and_a_later_refresh_finishes():
    torch.manual_seed(0)
    net, x = nn.Sequential(small_neuron(), nn.ReLU()), torch.randn(4, 6)
    with torch.no_grad():
        expected = net(x)
        assert cv.refresh_net(net) is net and type(net[0]) is NUVNeuronModule
        assert_close(net(x), expected)
        blockwise_network(net)
        with pytest.raises(NotImplementedError, match="NUVLayer"):
            net(x)
        cv.refresh_net(net)
        assert_close(net(x), expected)


@pytest.mark.parametrize(
    "thing", [None, torch.ones(2, 3), nn.Sequential(nn.Linear(2, 2)).state_dict()], ids=["None", "tensor", "state dict"]
)
def test_what_is_not_a_module_comes_back_unchanged(thing):
    assert blockwise_network(thing) is thing
    assert cv.refresh_net(thing) is thing


def test_a_network_without_exact_neuron_modules_converts_to_itself():
    class Subclassed(NUVNeuronModule):
        pass

    plain = nn.Sequential(nn.Linear(6, 3), nn.ReLU())
    subclassed = nn.Sequential(Subclassed(nn.Linear(6, 3), [nn.Linear(6, 3)], num_nodes=3))
    for net in (plain, subclassed):
        before = [(type(m), id(m)) for m in net.modules()]
        assert cv.refresh_net(blockwise_network(net)) is net
        assert [(type(m), id(m)) for m in net.modules()] == before
    # The README's check tells the two apart.
    assert not any(isinstance(m, NUVNeuronModule) for m in plain.modules())
    assert any(isinstance(m, NUVNeuronModule) for m in subclassed.modules())
