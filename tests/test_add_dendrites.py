"""velmora.add_dendrites: a pretrained network's layers become neurons that start where the layers were."""

from __future__ import annotations

import threading
import warnings
from collections import UserDict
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
    with pytest.warns(UserWarning, match="no layer was given dendrites"):
        velmora.add_dendrites(net, 3, example_input=x)
    with pytest.warns(UserWarning, match="no layer was given dendrites"):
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
    # Other classes: copies of the layer, reset; a transposed convolution keeps a convolution's layout.
    "ConvTranspose2d": (lambda: nn.ConvTranspose2d(3, 4, 2, stride=2, output_padding=1), (2, 3, 4, 4), 1, 4),
    "LayerNorm on a sequence": (lambda: nn.LayerNorm(6), (3, 5, 6), 2, 3),
    "PReLU, one weight per feature": (lambda: nn.PReLU(6), (3, 6), 1, 2),
}


@pytest.mark.parametrize("case", LAYERS)
def test_a_layer_at_the_root_comes_back_as_a_neuron_with_dendrites_of_its_configuration(case):
    build, shape, node_index, output_dims = LAYERS[case]
    layer = build()
    device, dtype = layer.weight.device, layer.weight.dtype
    x = torch.randn(shape, dtype=dtype, device=device)
    neuron = velmora.add_dendrites(layer, 3, where=lambda path, m: path == "", example_input=x)

    assert type(neuron) is NUVNeuronModule and neuron.main_module is layer
    for dendrite in neuron.dendrite_module.layers:
        assert isinstance(layer, type(dendrite))
        assert type(dendrite) in (nn.Linear, nn.Conv1d, nn.Conv2d, nn.Conv3d) or type(dendrite) is type(layer)
        assert dendrite.extra_repr() == layer.extra_repr()  # sizes, kernel, stride, padding, ..., bias
        assert dendrite.weight is not layer.weight
        assert all(p.requires_grad for p in dendrite.parameters())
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
        ["where chose 1 (ReLU): it has no parameters", "return False"],
    ),
    "where chooses a module holding a neuron": (
        lambda: nn.Sequential(
            nn.Sequential(NUVNeuronModule(nn.Linear(2, 2), [nn.Linear(2, 2)], num_nodes=2), nn.Linear(2, 2))
        ),
        {"where": lambda path, m: path == "0"},
        ValueError,
        ["where chose 0 (Sequential): it holds a neuron (0)", "return False"],
    ),
    "a layer of another class without example_input": (
        lambda: nn.Sequential(nn.Conv1d(2, 3, 1), nn.LayerNorm(3)),
        {"where": lambda path, m: path == "1"},
        ValueError,
        ["cannot tell the output layout of 1", "a dict of its keyword inputs"],
    ),
    "a layer that returns a tuple": (
        lambda: nn.Sequential(nn.GRU(4, 3, batch_first=True)),
        {"where": lambda path, m: path == "0", "example_input": torch.randn(2, 5, 4)},
        ValueError,
        ["0 returned tuple", "one tensor"],
    ),
    "a layer of another class whose last dimension varies": (
        lambda: TwoWidths(),
        {"where": lambda path, m: path == "shared", "example_input": torch.randn(2, 3, 4)},
        ValueError,
        ["shared returned outputs whose last dimension has sizes [3, 4]"],
    ),
    "a layer that cannot be copied": (
        lambda: nn.Sequential(Locked()),
        {"where": lambda path, m: path == "0", "example_input": torch.randn(2, 4)},
        ValueError,
        ["0 (Locked) cannot be copied", "TypeError", "leave it out with where"],
    ),
    "a keyword input of another name type": (
        lambda: nn.Sequential(nn.Linear(4, 2)),
        {"example_input": {0: torch.randn(2, 4)}},
        TypeError,
        ["must have str keys", "not 0"],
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


class TwoWidths(nn.Module):
    def __init__(self):
        super().__init__()
        self.shared = nn.PReLU()

    def forward(self, x):
        return self.shared(x).sum() + self.shared(x.transpose(1, 2)).sum()


class Locked(nn.Module):
    """A layer of its own class that holds what cannot be copied."""

    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(4, 4))
        self.lock = threading.Lock()

    def forward(self, x):
        with self.lock:
            return x @ self.weight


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
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        velmora.add_dendrites(layer, 2, example_input=x)
    # The fast path reads linear1, linear2 and the attention's out_proj: every chosen layer is left.
    assert [str(w.message) for w in caught] == (
        []
        if wrapped
        else [
            "velmora.add_dendrites: no layer was given dendrites: every chosen layer was left "
            "(3 read by the network); verbose=True names them and why"
        ]
    )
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
    # Not asked: a neuron and what it holds. out_proj is asked, chosen, and left: the example run sees it read.
    assert asked == ["", "attn", "attn.out_proj", "body", "body.0", "body.1", "body.2", "conv", "unused"]

    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith("velmora.add_dendrites: ") for line in lines)
    said = [tuple(line.split()[1:3]) for line in lines[:-1]]
    assert said == [
        ("left", "done"),
        ("left", "attn.out_proj"),
        ("wrapped", "body.0"),
        ("left", "body.2"),
        ("left", "conv"),
        ("left", "unused"),
    ]
    assert lines[1].endswith("(NonDynamicallyQuantizableLinear): the network reads .weight and .bias")
    assert "2 dendrites, num_nodes=4, node_index=2, output_dims=3" in lines[2]
    assert "where returned False" in lines[3] and "where returned False" in lines[4]
    assert "not called" in lines[5]
    # The totals: body.0's two Linear(4, 4) dendrites (40) and its 2 x 4 connection weights and 1 x 4 between them.
    assert lines[6] == (
        "velmora.add_dendrites: 1 layer wrapped with 2 dendrites each, 5 left; 52 parameters added to the "
        "network's 196 (+26.5 %)"
    )


def test_the_default_choice_is_every_linear_and_convolution_but_out_proj():
    net = Mixed()
    velmora.add_dendrites(net, 1, example_input=torch.randn(2, 3, 4))
    assert sorted(neurons(net)) == ["body.0", "body.2", "conv", "done"]
    assert type(net.attn.out_proj) is nn.modules.linear.NonDynamicallyQuantizableLinear


def test_without_example_input_out_proj_is_left_by_name():
    net = nn.MultiheadAttention(4, 1)
    asked = []
    with pytest.warns(UserWarning, match="where chose none of the 1 module it was asked about"):
        velmora.add_dendrites(net, 1, where=lambda path, m: asked.append(path) or isinstance(m, nn.Linear))
    assert asked == [""] and type(net.out_proj) is nn.modules.linear.NonDynamicallyQuantizableLinear


class Reader(nn.Module):
    """Reads its layers as Whisper's encoder (a convolution's stride) and T5's feed-forward (a weight's dtype) do."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(3, 4, 3, stride=2)
        self.wo = nn.Linear(4, 4)
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        h = torch.relu(self.conv(x))
        length = (x.shape[-1] - 3) // self.conv.stride[0] + 1
        h = h.transpose(1, 2)[:, :length]
        h = self.wo(h.to(self.wo.weight.dtype))
        return self.head(h.mean(dim=1))


def test_a_layer_the_network_reads_is_left_and_both_forms_run(capsys):
    torch.manual_seed(0)
    net = Reader()
    x = torch.randn(2, 3, 9)
    velmora.add_dendrites(net, 2, example_input=x, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert "velmora.add_dendrites: left conv (Conv1d): the network reads .stride" in lines
    assert "velmora.add_dendrites: left wo (Linear): the network reads .weight" in lines
    assert sorted(neurons(net)) == ["head"]
    # The network and its parts are as they were: no recorder is left in its place.
    assert type(net.conv) is nn.Conv1d and type(net.wo) is nn.Linear
    trained = net(x)
    expected = trained.detach()
    with torch.no_grad():
        assert_close(velmora.convert(net)(x), expected)


def test_what_every_module_answers_is_no_read():
    class Asks(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(4, 4)

        def forward(self, x):
            # isinstance, the training flag and parameters(): a neuron answers them too.
            assert isinstance(self.layer, nn.Linear)
            dtype = next(self.layer.parameters()).dtype
            return self.layer(x.to(dtype)) if self.layer.training or True else x

    net = Asks()
    velmora.add_dendrites(net, 1, example_input=torch.randn(2, 4))
    assert type(net.layer) is NUVNeuronModule


class Keywords(nn.Module):
    """Called as hub models are: a positional input, keyword inputs, a None in a mask's place."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(4, 4)
        self.out = nn.Linear(4, 2)

    def forward(self, input_ids, attention_mask=None, *, scale=1.0):
        h = self.proj(input_ids) * scale
        if attention_mask is not None:
            h = h * attention_mask[..., None]
        return self.out(h)


x_kw = torch.randn(2, 3, 4)
mask_kw = torch.ones(2, 3)
KEYWORD_INPUTS = {
    "a dict": {"input_ids": x_kw, "attention_mask": mask_kw},
    "a mapping that is no dict": UserDict(input_ids=x_kw, scale=2.0),
    "(args, kwargs)": ((x_kw, None), {"scale": 2.0}),
    "(args, {})": ((x_kw,), {}),
}


@pytest.mark.parametrize("case", KEYWORD_INPUTS)
def test_example_input_takes_keyword_inputs(case):
    net = Keywords()
    velmora.add_dendrites(net, 1, example_input=KEYWORD_INPUTS[case])
    assert sorted(neurons(net)) == ["out", "proj"]
    assert net.proj.dendrite_module._settings() == (4, 2, 3)


def test_a_pair_of_a_tuple_and_a_dict_given_whole_is_written_inside_args():
    class Pair(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(4, 4)

        def forward(self, pair, options):
            return self.layer(pair[0] * options["scale"])

    net = Pair()
    velmora.add_dendrites(net, 1, example_input=(((torch.randn(2, 4),), {"scale": 2.0}), {}))
    assert type(net.layer) is NUVNeuronModule


class OtherLayers(nn.Module):
    """Layers of other classes, chosen with where: a transposed convolution, a LayerNorm and a PReLU."""

    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose1d(3, 4, 2, stride=2)
        self.norm = nn.LayerNorm(4)
        self.act = nn.PReLU()
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        h = self.up(x).transpose(1, 2)
        return self.head(self.act(self.norm(h)).mean(dim=1))


def test_layers_of_other_classes_are_trained_and_converted_to_the_training_outputs():
    torch.manual_seed(0)
    net = OtherLayers()
    # Fine-tuning only the dendrites: the base is frozen first, the fresh layers are trainable.
    net.requires_grad_(False)
    x = torch.randn(2, 3, 5)
    velmora.add_dendrites(net, 2, where=lambda path, m: path in {"up", "norm", "act"}, example_input=x)
    assert sorted(neurons(net)) == ["act", "norm", "up"]
    assert net.up.dendrite_module._settings() == (4, 1, 3)  # the channels of (batch, channels, length)
    assert net.norm.dendrite_module._settings() == (4, 2, 3)  # the last dimension
    dendrite = net.norm.dendrite_module.layers[0]
    # LayerNorm's reset_parameters: ones and zeros, not the layer's own (frozen, untrained) values.
    assert torch.equal(dendrite.weight, torch.ones(4)) and dendrite.weight is not net.norm.main_module.weight
    trainable = [p for p in net.parameters() if p.requires_grad]
    assert trainable and all(not p.requires_grad for p in net.head.parameters())
    optimizer = torch.optim.SGD(trainable, lr=0.1)
    for _ in range(3):
        optimizer.zero_grad()
        net(x).square().mean().backward()
        optimizer.step()
    with torch.no_grad():
        expected = net(x)
        assert_close(velmora.convert(net)(x), expected)


def test_a_parameter_no_reset_covers_is_drawn_anew():
    class Scale(nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = nn.Parameter(torch.full((3, 4), 5.0))
            self.shift = nn.Parameter(torch.full((4,), 5.0))

        def forward(self, x):
            return x @ self.weight + self.shift

    layer = Scale()
    neuron = velmora.add_dendrites(layer, 1, where=lambda path, m: True, example_input=torch.randn(2, 3))
    dendrite = neuron.dendrite_module.layers[0]
    assert type(dendrite) is Scale and torch.equal(dendrite.shift, torch.zeros(4))
    # kaiming_uniform_ with a=sqrt(5) on a fan-in of 4: bound 1/sqrt(4).
    assert float(dendrite.weight.detach().abs().max()) <= 0.5 and not torch.equal(dendrite.weight, layer.weight)


def test_transformers_conv1d_gets_dendrites_by_default_with_a_linears_layout():
    pytorch_utils = pytest.importorskip("transformers.pytorch_utils", reason="make test installs transformers")

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.c_fc = pytorch_utils.Conv1D(8, 4)  # nf=8 outputs of nx=4 inputs
            self.c_proj = pytorch_utils.Conv1D(4, 8)

        def forward(self, x):
            return self.c_proj(torch.relu(self.c_fc(x)))

    torch.manual_seed(0)
    net = Block()
    x = torch.randn(2, 3, 4)
    velmora.add_dendrites(net, 2, example_input=x)
    assert sorted(neurons(net)) == ["c_fc", "c_proj"]
    assert net.c_fc.dendrite_module._settings() == (8, 2, 3)
    dendrite = net.c_fc.dendrite_module.layers[0]
    assert type(dendrite) is pytorch_utils.Conv1D and dendrite.weight.shape == (4, 8)
    net(x).sum().backward()
    with torch.no_grad():
        expected = net(x)
        assert_close(velmora.convert(net)(x), expected)
    # Without an example a Conv1D, like a Linear, has no known layout.
    with pytest.raises(ValueError, match="cannot tell the output layout of c_fc, c_proj"):
        velmora.add_dendrites(Block(), 1)


# name -> (the network, add_dendrites' keywords, the warning's reason)
NOTHING_DONE = {
    "no layer to choose": (lambda: nn.Sequential(nn.ReLU()), {}, "the network has no nn.Linear"),
    "where chose none": (
        lambda: nn.Sequential(nn.Linear(2, 2)),
        {"where": lambda p, m: False},
        "where chose none of the 2 modules",
    ),
    "every chosen one left": (
        lambda: Reader(),
        {"where": lambda p, m: p in {"conv", "wo"}},
        "every chosen layer was left (2 read by the network)",
    ),
}


@pytest.mark.parametrize("case", NOTHING_DONE)
def test_choosing_nothing_warns(case):
    build, keywords, reason = NOTHING_DONE[case]
    with pytest.warns(UserWarning, match=r"^velmora\.add_dendrites: no layer was given dendrites: ") as caught:
        velmora.add_dendrites(build(), 1, example_input=torch.randn(2, 3, 9), **keywords)
    assert reason in str(caught[0].message)
    assert caught[0].filename == __file__  # the caller's line
