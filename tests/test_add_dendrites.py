"""velmora.add_dendrites: a pretrained network's layers become neurons that start where the layers were."""

from __future__ import annotations

from typing import ClassVar

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora
from velmora.modules_velmora import NUVNeuronModule


class Block(nn.Module):
    """A residual block as ResNets have it: two convolutions without bias, each before a BatchNorm."""

    def __init__(self, channels: int) -> None:
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x):
        return torch.relu(x + self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))))


class ResNetLike(nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.layer1 = nn.Sequential(Block(8), Block(8))
        self.down = nn.Conv2d(8, 16, 3, stride=2, padding=1, padding_mode="reflect")
        self.fc = nn.Linear(16, 4)

    def forward(self, x):
        h = self.down(self.layer1(torch.relu(self.stem(x))))
        return self.fc(h.mean(dim=(2, 3)))

    paths: ClassVar[list[str]] = [
        "stem",
        "layer1.0.conv1",
        "layer1.0.conv2",
        "layer1.1.conv1",
        "layer1.1.conv2",
        "down",
        "fc",
    ]

    @staticmethod
    def sample():
        return torch.randn(2, 3, 8, 8)


class TransformerLike(nn.Module):
    """Attention whose out_proj is read, not called, and an FFN of Linears on (batch, seq, hidden)."""

    def __init__(self) -> None:
        super().__init__()
        self.embed = nn.Linear(5, 8)
        self.attn = nn.MultiheadAttention(8, 2, batch_first=True)
        self.norm = nn.LayerNorm(8)
        self.ffn = nn.Sequential(nn.Linear(8, 16), nn.GELU(), nn.Linear(16, 8))
        self.head = nn.Linear(8, 3)

    def forward(self, x):
        h = self.embed(x)
        h = self.norm(h + self.attn(h, h, h, need_weights=False)[0])
        h = h + self.ffn(h)
        return self.head(h.mean(dim=1))

    paths: ClassVar[list[str]] = ["embed", "ffn.0", "ffn.2", "head"]

    @staticmethod
    def sample():
        return torch.randn(2, 4, 5)


def neurons(net: nn.Module) -> dict[str, NUVNeuronModule]:
    return {path: m for path, m in net.named_modules() if isinstance(m, NUVNeuronModule)}


NETWORKS = [ResNetLike, TransformerLike]


@pytest.fixture(params=NETWORKS, ids=lambda c: c.__name__)
def pretrained(request):
    """A network of the class, as pretrained: fixed weights, eval mode; and a sample input."""
    torch.manual_seed(0)
    return request.param().eval(), request.param.sample()


def test_the_network_with_dendrites_computes_almost_what_it_did(pretrained):
    net, x = pretrained
    with torch.no_grad():
        expected = net(x)
    layers = {path: net.get_submodule(path) for path in type(net).paths}
    weights = {name: p.detach().clone() for name, p in net.named_parameters()}

    assert velmora.add_dendrites(net, 2, example_input=x) is net

    assert sorted(neurons(net)) == sorted(type(net).paths)
    for path, neuron in neurons(net).items():
        assert neuron.main_module is layers[path]
        assert len(neuron.dendrite_module.layers) == 2
        assert not neuron.training  # the layer's mode
    # The pretrained weights keep their values, under the neurons' main_module now.
    renamed = {
        name.replace(".main_module", ""): p
        for name, p in net.named_parameters()
        if ".dendrite_module." not in name and ".dendrites_to_top." not in name
    }
    assert renamed.keys() == weights.keys()
    for name, value in weights.items():
        assert torch.equal(renamed[name], value), name
    with torch.no_grad():
        # Each neuron adds at most 0.01-scale weights times sigmoid outputs, a few of them in a row.
        assert_close(net(x), expected, rtol=0, atol=0.05)


def test_trained_and_converted_the_network_gives_the_training_outputs(pretrained):
    net, x = pretrained
    velmora.add_dendrites(net.train(), 2, example_input=x)
    optimizer = torch.optim.SGD(net.parameters(), lr=0.1)
    for _ in range(3):
        optimizer.zero_grad()
        net(x).square().mean().backward()
        optimizer.step()
    # Trained: gradients reached the connection weights.
    assert any(bool(n.dendrites_to_top[0].grad.abs().sum() > 0) for n in neurons(net).values())
    net.eval()
    new = type(net).sample()
    with torch.no_grad():
        expected = net(new)
        converted = velmora.convert(net)
        assert converted is net and not neurons(net)
        assert_close(converted(new), expected)


def test_a_second_call_adds_no_neurons_inside_neurons(pretrained):
    net, x = pretrained
    velmora.add_dendrites(net, 1, example_input=x)
    before = [(path, type(m), id(m)) for path, m in net.named_modules()]
    velmora.add_dendrites(net, 3, example_input=x)
    velmora.add_dendrites(net, 3, where=lambda path, m: isinstance(m, (nn.Linear, nn.Conv2d)), example_input=x)
    assert [(path, type(m), id(m)) for path, m in net.named_modules()] == before


# name -> (the layer, an input, the node_index and output_dims the neuron must get)
LAYERS = {
    "Linear on a batch": (lambda: nn.Linear(6, 4), (3, 6), 1, 2),
    "Linear on a sequence": (lambda: nn.Linear(6, 4), (3, 5, 6), 2, 3),
    "Linear on one sample": (lambda: nn.Linear(6, 4, bias=False), (6,), 0, 1),
    "Conv1d": (
        lambda: nn.Conv1d(4, 6, 3, stride=2, dilation=2, groups=2, padding_mode="circular", padding=2),
        (2, 4, 11),
        1,
        3,
    ),
    "Conv1d on one sample": (lambda: nn.Conv1d(4, 6, 3, padding="same", bias=False), (4, 9), 0, 2),
    "Conv2d": (
        lambda: nn.Conv2d(3, 4, (3, 1), stride=(1, 2), padding=(1, 0), padding_mode="reflect"),
        (2, 3, 6, 6),
        1,
        4,
    ),
    "Conv3d": (lambda: nn.Conv3d(2, 4, 2, groups=2, bias=False), (1, 2, 3, 3, 3), 1, 5),
    "a subclass of Linear": (lambda: type("Scaled", (nn.Linear,), {})(6, 4), (3, 6), 1, 2),
    "float64": (lambda: nn.Conv2d(3, 4, 3, dtype=torch.float64), (2, 3, 5, 5), 1, 4),
    "on the meta device": (lambda: nn.Linear(6, 4, device="meta"), (3, 6), 1, 2),
}


@pytest.mark.parametrize("case", LAYERS)
def test_a_layer_at_the_root_comes_back_as_a_neuron_with_dendrites_of_its_configuration(case):
    build, shape, node_index, output_dims = LAYERS[case]
    layer = build()
    device, dtype = layer.weight.device, layer.weight.dtype
    x = torch.randn(shape, dtype=dtype, device=device)
    neuron = velmora.add_dendrites(layer, 3, example_input=x)

    assert type(neuron) is NUVNeuronModule and neuron.main_module is layer
    for dendrite in neuron.dendrite_module.layers:
        assert type(dendrite) in (nn.Linear, nn.Conv1d, nn.Conv2d, nn.Conv3d)
        assert isinstance(layer, type(dendrite))
        assert dendrite.extra_repr() == layer.extra_repr()  # sizes, kernel, stride, padding, ..., bias
        assert dendrite.weight is not layer.weight
    assert {(p.device, p.dtype) for p in neuron.parameters()} == {(device, dtype)}
    assert {b.device for b in neuron.buffers()} == {device}
    # What the weight rows are viewed with: -1 at the node dimension (buffers on meta hold no value to read).
    assert neuron.dendrite_module.view_shape == tuple(-1 if j == node_index else 1 for j in range(output_dims))
    # Its first forward checks the settings against the outputs.
    assert neuron(x).shape == layer(x).shape


def test_a_convolution_needs_no_example_input():
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Conv2d(4, 4, 3))
    velmora.add_dendrites(net, 1)
    assert sorted(neurons(net)) == ["0", "2"]
    assert net(torch.randn(2, 3, 7, 7)).shape == (2, 4, 3, 3)


def test_a_layer_held_at_two_places_becomes_one_neuron_at_both():
    class Tied(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(4, 4)
            self.b = self.a  # the same layer under a second name
            self.stack = nn.Sequential(self.a, nn.ReLU())

        def forward(self, x):
            return self.stack(self.b(x))

    net = Tied()
    velmora.add_dendrites(net, 1, example_input=torch.randn(2, 4))
    assert net.a is net.b is net.stack[0] and type(net.a) is NUVNeuronModule


# name -> (the network, add_dendrites' keywords, the exception, fragments of its message in order)
REFUSED = {
    "a Linear without example_input": (
        lambda: nn.Sequential(nn.Conv1d(2, 3, 1), nn.Flatten(), nn.Linear(12, 2), nn.Sequential(nn.Linear(2, 2))),
        {},
        ValueError,
        ["velmora.add_dendrites: ", "2, 3.0", "(batch, ..., features)", "pass example_input"],
    ),
    "where chooses an activation": (
        lambda: nn.Sequential(nn.Conv1d(2, 3, 1), nn.ReLU()),
        {"where": lambda path, m: not isinstance(m, nn.Sequential)},
        ValueError,
        ["where chose 1 (ReLU)", "nn.Linear or nn.Conv1d/2d/3d", "return False"],
    ),
    "where chooses the root container": (
        lambda: nn.Sequential(nn.Conv1d(2, 3, 1)),
        {"where": lambda path, m: True},
        ValueError,
        ["where chose (the root) (Sequential)"],
    ),
    "where chooses a transposed convolution": (
        lambda: nn.Sequential(nn.ConvTranspose2d(2, 3, 2)),
        {"where": lambda path, m: isinstance(m, nn.modules.conv._ConvNd)},
        ValueError,
        ["where chose 0 (ConvTranspose2d)"],
    ),
    "a layer called on two layouts": (
        lambda: TwoLayouts(),
        {"example_input": torch.randn(2, 3, 4)},
        ValueError,
        ["shared returned outputs of [2, 3] dimensions", "one layout"],
    ),
    "a lazy convolution never run": (
        lambda: nn.Sequential(nn.LazyConv2d(4, 3)),
        {},
        ValueError,
        ["uninitialised parameters (a lazy module) in 0:", "example_input"],
    ),
    "no dendrites": (lambda: nn.Linear(2, 2), {"count": 0}, ValueError, ["count=0", "at least 1"]),
    "a count that is a float": (lambda: nn.Linear(2, 2), {"count": 2.0}, TypeError, ["count must be an int"]),
    "a count that is a bool": (lambda: nn.Linear(2, 2), {"count": True}, TypeError, ["not bool"]),
    "an input the network refuses": (
        lambda: nn.Sequential(nn.Linear(4, 2)),
        {"example_input": torch.randn(2, 5)},
        RuntimeError,
        ["mat1", "raised while running the network on example_input"],
    ),
}


class TwoLayouts(nn.Module):
    def __init__(self):
        super().__init__()
        self.shared = nn.Linear(4, 4)

    def forward(self, x):
        return self.shared(x).mean(dim=1) + self.shared(x.mean(dim=1))


@pytest.mark.parametrize("case", REFUSED)
def test_what_cannot_be_wrapped_is_refused_before_anything_changes(case):
    build, keywords, exception, fragments = REFUSED[case]
    keywords = {"count": 2, **keywords}
    net = build()
    # A lazy module's parameters hold no values yet.
    before = {key: value.clone() for key, value in net.state_dict().items() if not nn.parameter.is_lazy(value)}
    modules = [(path, id(m)) for path, m in net.named_modules()]
    with pytest.raises(exception) as error:
        velmora.add_dendrites(net, **keywords)
    message = "\n".join([str(error.value), *getattr(error.value, "__notes__", [])])
    at = 0
    for fragment in fragments:
        found = message.find(fragment, at)
        assert found >= 0, f"{fragment!r} not in {message!r} after position {at}"
        at = found + len(fragment)
    assert [(path, id(m)) for path, m in net.named_modules()] == modules
    after = net.state_dict()
    assert after.keys() >= before.keys() and all(torch.equal(after[key], value) for key, value in before.items())


def test_the_example_run_leaves_modes_statistics_and_hooks_as_they_were():
    class Flips(nn.Module):
        def forward(self, x):
            self.eval()  # a forward that changes modes: the run must not keep the change
            return x

    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), Flips(), nn.Flatten(), nn.LazyLinear(2)).train()
    hooks = dict(nn.modules.module._global_forward_hooks)
    stats = {key: value.clone() for key, value in net[1].state_dict().items()}
    velmora.add_dendrites(net, 1, example_input=torch.randn(2, 3, 5, 5))
    assert all(m.training for m in net.modules())
    assert all(torch.equal(net[1].state_dict()[key], value) for key, value in stats.items())
    assert dict(nn.modules.module._global_forward_hooks) == hooks
    # The lazy layer was initialised by the run and then wrapped.
    assert sorted(neurons(net)) == ["0", "4"] and type(net[4].main_module) is nn.Linear


@pytest.mark.parametrize("training,wrapped", [(True, ["linear1", "linear2"]), (False, [])], ids=["train", "eval"])
def test_only_layers_called_in_the_example_run_get_dendrites(training, wrapped):
    # In eval mode under no_grad, the encoder layer takes torch's fast path, which reads linear1 and
    # linear2's weights instead of calling them; a hook on them would have sent it the slow way.
    torch.manual_seed(0)
    layer = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, dropout=0.0, batch_first=True).train(training)
    x = torch.randn(2, 4, 8)
    with torch.no_grad():
        expected = layer(x)
    velmora.add_dendrites(layer, 2, example_input=x)
    assert sorted(neurons(layer)) == wrapped
    with torch.no_grad():
        assert_close(layer(x), expected, rtol=0, atol=0.05)


class Mixed(nn.Module):
    """A neuron already, attention, Linears, a convolution and a layer the forward never calls."""

    def __init__(self):
        super().__init__()
        self.done = NUVNeuronModule(nn.Linear(4, 4), [nn.Linear(4, 4)], num_nodes=4, node_index=2, output_dims=3)
        self.attn = nn.MultiheadAttention(4, 1, batch_first=True)
        self.body = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 4))
        self.conv = nn.Conv1d(3, 3, 1)
        self.unused = nn.Linear(4, 4)

    def forward(self, x):
        h = self.done(x)
        return self.conv(self.body(self.attn(h, h, h)[0]))


def test_where_chooses_alone_and_verbose_names_each_layer_wrapped_or_left(capsys):
    asked = []

    def where(path, module):
        asked.append(path)
        return isinstance(module, nn.Linear) and path != "body.2"

    net = Mixed()
    velmora.add_dendrites(net, 2, where=where, example_input=(torch.randn(2, 3, 4),), verbose=True)
    assert sorted(neurons(net)) == ["body.0", "done"]
    # Not asked: a neuron and what it holds, and out_proj, which its parent reads.
    assert asked == ["", "attn", "body", "body.0", "body.1", "body.2", "conv", "unused"]

    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith("velmora.add_dendrites: ") for line in lines)
    said = [tuple(line.split()[1:3]) for line in lines]
    assert said == [
        ("left", "done"),
        ("left", "attn.out_proj"),
        ("wrapped", "body.0"),
        ("left", "body.2"),
        ("left", "conv"),
        ("left", "unused"),
    ]
    assert "2 dendrites, num_nodes=4, node_index=2, output_dims=3" in lines[2]
    assert "where returned False" in lines[3] and "where returned False" in lines[4]
    assert "not called" in lines[5]


def test_the_default_choice_is_every_linear_and_convolution_but_out_proj():
    net = Mixed()
    velmora.add_dendrites(net, 1, example_input=torch.randn(2, 3, 4))
    assert sorted(neurons(net)) == ["body.0", "body.2", "conv", "done"]
    assert type(net.attn.out_proj) is nn.modules.linear.NonDynamicallyQuantizableLinear
