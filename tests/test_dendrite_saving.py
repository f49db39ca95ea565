"""Dendrites counted, taken off, and saved apart from the base model: dendrite_summary, remove_dendrites,
save_dendrites and load_dendrites."""

from __future__ import annotations

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora
from velmora import clean_velmora
from velmora.modules_velmora import NUVNeuronModule, ScalingNeuronProcessor

safetensors_torch = pytest.importorskip(
    "safetensors.torch", reason="make test installs transformers, and with it safetensors"
)


class Small(nn.Module):
    """A convolution, a Linear held at two places and a head: what a base model from a hub has, in small."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.shared = nn.Linear(4, 4)
        self.blocks = nn.ModuleList([self.shared, nn.ReLU()])
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        h = torch.relu(self.conv(x)).mean(dim=(2, 3))
        for block in self.blocks:
            h = block(h)
        return self.head(self.shared(h))


def pretrained() -> Small:
    """The same base model at every call, as from_pretrained gives it."""
    torch.manual_seed(0)
    return Small().eval()


X = torch.randn(2, 3, 5, 5, generator=torch.Generator().manual_seed(1))


def tuned() -> Small:
    """The base, frozen, with two dendrites per layer, and those trained for a few steps."""
    net = pretrained().requires_grad_(False)
    velmora.add_dendrites(net, 2, example_input=X)
    optimizer = torch.optim.SGD([p for p in net.parameters() if p.requires_grad], lr=0.5)
    net.train()
    for _ in range(3):
        optimizer.zero_grad()
        net(X).square().mean().backward()
        optimizer.step()
    return net.eval()


def neurons(net: nn.Module) -> list[str]:
    return sorted(path for path, m in net.named_modules() if isinstance(m, NUVNeuronModule))


def marked(net: nn.Module) -> list[str]:
    return [name for name, p in net.named_parameters(remove_duplicate=False) if hasattr(p, "wrapped")]


def test_saved_dendrites_go_onto_a_fresh_base_and_give_the_trained_outputs(tmp_path):
    net = tuned()
    path = tmp_path / "dendrites.safetensors"
    velmora.save_dendrites(net, path)
    with torch.no_grad():
        expected = net(X)

    # The file holds the neurons' own tensors, none of the base model's.
    saved = safetensors_torch.load_file(path)
    assert saved and not any("main_module" in key for key in saved)
    assert {key.split(".")[0] for key in saved} == {"conv", "shared", "head"}
    summary = velmora.dendrite_summary(net, show=False)
    parameter_keys = {
        key for key in saved if "dendrite_values" not in key and "num_cycles" not in key and "node_index" not in key
    }
    assert sum(saved[key].numel() for key in parameter_keys) == summary.parameters_added

    base = pretrained()
    assert velmora.load_dendrites(base, path) is base
    assert neurons(base) == neurons(net) == ["conv", "head", "shared"]
    assert base.shared is base.blocks[0]  # one neuron at both places, as the layer was
    with torch.no_grad():
        assert_close(base(X), expected, rtol=0, atol=0)
        converted = velmora.convert(base)
        assert_close(converted(X), expected)


def test_a_neuron_at_the_root_is_saved_and_loaded_at_the_root(tmp_path):
    torch.manual_seed(0)
    neuron = velmora.add_dendrites(nn.Conv1d(2, 3, 1), 1)
    velmora.save_dendrites(neuron, tmp_path / "root.safetensors")
    torch.manual_seed(0)
    layer = nn.Conv1d(2, 3, 1)
    loaded = velmora.load_dendrites(layer, tmp_path / "root.safetensors")
    assert type(loaded) is NUVNeuronModule and loaded.main_module is layer
    x = torch.randn(2, 2, 4)
    assert_close(loaded(x), neuron(x), rtol=0, atol=0)


class Wider(Small):
    def __init__(self):
        super().__init__()
        self.head = nn.Linear(4, 3)


class OtherClass(Small):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1, bias=False)
        self.head = nn.Bilinear(4, 4, 2)


class Renamed(nn.Module):
    def __init__(self):
        super().__init__()
        self.body = Small()


def already_loaded(path):
    net = pretrained()
    velmora.load_dendrites(net, path)
    return net


def unshared(path):
    net = pretrained()
    net.blocks[0] = nn.Linear(4, 4)
    return net


# name -> (the base it is loaded onto, the message's fragment)
MISMATCHED = {
    "a layer missing": (lambda path: Renamed(), "velmora.load_dendrites: conv: the base network has no module there"),
    "a layer of another class": (lambda path: OtherClass(), "head: a torch.nn.modules.linear.Bilinear in the base"),
    "a layer of another size": (lambda path: Wider(), "head: the saved settings do not fit the layer"),
    "a layer already a neuron": (already_loaded, "already a neuron in the base network"),
    "a layer no longer shared": (unshared, "blocks.0: the file has the neuron of shared here too"),
}


@pytest.mark.parametrize("case", MISMATCHED)
def test_loading_is_strict_names_the_layer_and_changes_nothing(tmp_path, case):
    path = tmp_path / "dendrites.safetensors"
    velmora.save_dendrites(tuned(), path)
    build, fragment = MISMATCHED[case]
    base = build(path)
    modules = [(name, id(m)) for name, m in base.named_modules()]
    state = {key: value.clone() for key, value in base.state_dict().items()}
    wrapped = marked(base)
    with pytest.raises(ValueError, match=r"^velmora\.load_dendrites: ") as error:
        velmora.load_dendrites(base, path)
    assert fragment in str(error.value)
    assert [(name, id(m)) for name, m in base.named_modules()] == modules
    assert all(torch.equal(base.state_dict()[key], value) for key, value in state.items())
    assert marked(base) == wrapped


def test_a_file_with_a_changed_tensor_or_another_format_is_refused(tmp_path):
    path = tmp_path / "dendrites.safetensors"
    velmora.save_dendrites(tuned(), path)
    with safetensors_torch.safe_open(path, framework="pt") as file:
        metadata = file.metadata()
        tensors = {key: file.get_tensor(key) for key in file.keys()}
    changed = dict(tensors, **{"head.dendrites_to_top.0": torch.zeros(2, 5)})
    safetensors_torch.save_file(changed, tmp_path / "changed.safetensors", metadata=metadata)
    with pytest.raises(ValueError, match=r"head: dendrites_to_top.0 has shape \(2, 5\) in the file, \(2, 2\) here"):
        velmora.load_dendrites(pretrained(), tmp_path / "changed.safetensors")
    extra = dict(tensors, stray=torch.zeros(1))
    safetensors_torch.save_file(extra, tmp_path / "extra.safetensors", metadata=metadata)
    with pytest.raises(ValueError, match="tensors that no neuron takes: stray"):
        velmora.load_dendrites(pretrained(), tmp_path / "extra.safetensors")
    safetensors_torch.save_file(tensors, tmp_path / "plain.safetensors")
    with pytest.raises(ValueError, match=r"was not written by velmora\.save_dendrites"):
        velmora.load_dendrites(pretrained(), tmp_path / "plain.safetensors")


def with_processor():
    neuron = NUVNeuronModule(nn.Linear(2, 2), [nn.Linear(2, 2)], num_nodes=2, main_processor=ScalingNeuronProcessor())
    return nn.Sequential(neuron)


# name -> (the network, the message's fragment)
NOT_SAVED = {
    "no neurons": (lambda: pretrained(), "the network has no neurons"),
    "converted": (lambda: velmora.convert(tuned()), "conv, shared, head already converted to inference form"),
    "processors": (with_processor, "the neurons at 0 have processors"),
}


@pytest.mark.parametrize("case", NOT_SAVED)
def test_what_a_safetensors_file_cannot_hold_is_refused(tmp_path, case):
    build, fragment = NOT_SAVED[case]
    with pytest.raises(ValueError, match=r"^velmora\.save_dendrites: ") as error:
        velmora.save_dendrites(build(), tmp_path / "dendrites.safetensors")
    assert fragment in str(error.value)
    assert not (tmp_path / "dendrites.safetensors").exists()


@pytest.mark.parametrize("form", ["training", "converted"])
def test_remove_dendrites_gives_back_the_layers_untouched(form):
    net = pretrained()
    layers = {name: m for name, m in net.named_modules()}
    with torch.no_grad():
        expected = net(X)
    weights = {key: value.clone() for key, value in net.state_dict().items()}
    velmora.add_dendrites(net, 2, example_input=X)
    if form == "converted":
        velmora.convert(net)
    assert velmora.remove_dendrites(net) is net
    assert dict(net.named_modules()) == layers  # the very modules, at their places
    assert net.shared is net.blocks[0]
    assert all(torch.equal(net.state_dict()[key], value) for key, value in weights.items())
    assert marked(net) == []
    with torch.no_grad():
        assert_close(net(X), expected, rtol=0, atol=0)


def test_remove_dendrites_on_a_neuron_returns_its_layer():
    layer = nn.Linear(3, 3)
    neuron = velmora.add_dendrites(layer, 1, example_input=torch.randn(2, 3))
    assert velmora.remove_dendrites(neuron) is layer and marked(layer) == []


def test_dendrite_summary_counts_each_neuron_once_in_either_form(capsys):
    net = tuned()
    summary = velmora.dendrite_summary(net)
    printed = capsys.readouterr().out
    # Per neuron: two dendrites of the layer's size, two rows of connection weights to the main
    # output and one between the dendrites, each row one weight per node.
    conv = 2 * (4 * 3 * 3 * 3 + 4) + 2 * 4 + 4
    shared = 2 * (4 * 4 + 4) + 2 * 4 + 4
    head = 2 * (2 * 4 + 2) + 2 * 2 + 2
    assert [(n.path, n.layer, n.dendrites, n.parameters, n.trainable) for n in summary.neurons] == [
        ("conv", "Conv2d", 2, conv, conv),
        ("shared", "Linear", 2, shared, shared),
        ("head", "Linear", 2, head, head),
    ]
    base = sum(p.numel() for p in pretrained().parameters())
    assert (summary.parameters_added, summary.trainable_added) == (conv + shared + head, conv + shared + head)
    assert summary.network_parameters == base + summary.parameters_added
    assert summary.trainable_parameters == summary.parameters_added  # the base was frozen
    assert printed == str(summary) + "\n"
    lines = printed.splitlines()
    assert lines[0].split() == ["layer", "class", "dendrites", "parameters", "added", "trainable"]
    assert lines[1].split() == ["conv", "Conv2d", "2", f"{conv:,}", f"{conv:,}"]
    assert lines[4].split()[:3] == ["total:", "3", "neurons"]
    assert lines[5].startswith(
        f"network: {summary.network_parameters:,} parameters, {summary.parameters_added:,} trainable"
    )

    velmora.convert(net)
    converted = velmora.dendrite_summary(net, show=False)
    assert capsys.readouterr().out == ""
    assert converted == summary


def test_the_threading_switch_can_be_set_on_the_package(monkeypatch):
    monkeypatch.setattr(clean_velmora, "doing_threading", False)
    velmora.doing_threading = True
    assert clean_velmora.doing_threading is True and velmora.doing_threading is True
    assert "doing_threading" not in vars(velmora)  # no second copy that wrappers would not read
    velmora.doing_threading = False
    assert clean_velmora.doing_threading is False
    assert "doing_threading" in dir(velmora)
