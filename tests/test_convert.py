"""velmora.convert: both passes in order, a neuron at the root too, and what strict refuses."""

from __future__ import annotations

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora
import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor
from velmora.network_velmora import NUVTrackedModule


def neuron(width_in: int = 6, width_out: int = 3) -> NUVNeuronModule:
    made = NUVNeuronModule(
        nn.Linear(width_in, width_out),
        [nn.Linear(width_in, width_out)] * 2,
        num_nodes=width_out,
        processors=[ScalingDendriteProcessor(2.0, -1.5), None],
    )
    with torch.no_grad():
        for p in [*made.dendrite_module.dendrites_to_dendrites, *made.dendrites_to_top]:
            p.normal_()
    return made


class Subclassed(NUVNeuronModule):
    pass


class Holder(nn.Module):
    """Neurons as members, in a Sequential, and one member of a class the refresh walk may track."""

    def __init__(self) -> None:
        super().__init__()
        self.fc = neuron()
        self.body = nn.Sequential(neuron(3, 3), nn.ReLU())
        self.side = nn.Sequential(neuron(3, 3))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.side(self.body(self.fc(x)))


@pytest.fixture
def config(monkeypatch):
    fresh = globals_velmora.Config()
    monkeypatch.setattr(globals_velmora, "pc", fresh)
    return fresh


@pytest.mark.parametrize(
    "build",
    [Holder, neuron, lambda: nn.Sequential(neuron(), nn.ReLU())],
    ids=["members", "a neuron at the root", "sequential"],
)
def test_convert_gives_the_inference_form_of_the_training_outputs(build, config):
    torch.manual_seed(0)
    net, x = build(), torch.randn(4, 6)
    with torch.no_grad():
        expected = net(x)
    converted = velmora.convert(net)
    if type(net) is NUVNeuronModule:
        assert type(converted) is cv.NUVModulePyThread
    else:
        assert converted is net
    kinds = {type(m).__name__ for m in converted.modules()}
    assert "NUVModulePyThread" in kinds and not {"NUVNeuronModule", "NUVLayer"} & kinds
    with torch.no_grad():
        assert_close(converted(x), expected)
    # Converting again changes nothing.
    assert velmora.convert(converted) is converted


def test_convert_runs_both_passes_in_order_looked_up_when_called(monkeypatch, config):
    calls = []
    blockwise, refresh = bw.blockwise_network, cv.refresh_net

    def recording_blockwise(net):
        calls.append(("blockwise", net))
        return blockwise(net)

    def recording_refresh(net):
        calls.append(("refresh", net))
        return refresh(net)

    monkeypatch.setattr(bw, "blockwise_network", recording_blockwise)
    monkeypatch.setattr(cv, "refresh_net", recording_refresh)
    net = nn.Sequential(neuron())
    assert velmora.convert(net) is net
    assert calls == [("blockwise", net), ("refresh", net)]


def test_a_root_neuron_goes_through_both_passes_inside_a_container(monkeypatch, config):
    config.set_extra_verbose(True)
    lines = []
    monkeypatch.setattr("builtins.print", lambda *args: lines.append(" ".join(map(str, args))))
    velmora.convert(neuron())
    assert "Seq sub is NUV so optimizing: [0]" in lines


def unconverted_subclass():
    return nn.Sequential(neuron(), Subclassed(nn.Linear(3, 3), num_nodes=3))


def unconverted_not_saved(config):
    config.set_module_names_to_not_save([".body"])
    return Holder()


def unconverted_tracked(config):
    # Blockwise converts what the refresh walk then does not enter: blocks left without a forward.
    config.set_modules_to_track([Holder])
    return nn.Sequential(Holder())


def unconverted_nested():
    # The conversion does not enter a neuron: one inside a dendrite stays in training form.
    return nn.Sequential(NUVNeuronModule(nn.Linear(3, 3), [nn.Sequential(neuron(3, 3))], num_nodes=3))


def unconverted_under_tracked():
    return nn.Sequential(NUVTrackedModule(nn.Sequential(neuron())), neuron())


# name -> (build the network, given the configuration; the listed paths with a fragment of their reason)
REFUSED = {
    "a subclass": (
        lambda config: unconverted_subclass(),
        {"[1]": "its class, Subclassed, derives from NUVNeuronModule"},
    ),
    "a subclass at the root": (
        lambda config: Subclassed(nn.Linear(3, 3), num_nodes=3),
        {"(the root)": "only NUVNeuronModule itself is converted"},
    ),
    "a path not to save": (unconverted_not_saved, {".body[0]": "'.body' is in pc.get_module_names_to_not_save()"}),
    "blocks inside a tracked class": (
        unconverted_tracked,
        {
            "[0].fc": "inside '[0]', whose class Holder is in pc.get_modules_to_track()",
            "[0].body[0]": "pc.get_modules_to_track()",
            "[0].side[0]": "pc.get_modules_to_track()",
        },
    ),
    "a neuron in the module that replaces a tracked one": (
        lambda config: unconverted_under_tracked(),
        {"[0][0]": "takes an NUVTrackedModule's place"},
    ),
    "a neuron inside a neuron": (
        lambda config: unconverted_nested(),
        {"[0].layer_array[0][0]": "inside the neuron at '[0]'"},
    ),
}


@pytest.mark.parametrize("case", REFUSED)
def test_strict_lists_each_unconverted_module_with_its_reason(case, config):
    build, listed = REFUSED[case]
    with pytest.raises(ValueError) as error:
        velmora.convert(build(config))
    message = str(error.value)
    assert message.startswith(f"velmora.convert: {len(listed)} module")
    reported = dict(line.strip().split(": ", 1) for line in message.splitlines()[1:-1])
    assert set(reported) == set(listed), message
    for path, fragment in listed.items():
        assert fragment in reported[path], message
    assert "strict=False" in message.splitlines()[-1]


@pytest.mark.parametrize("case", REFUSED)
def test_without_strict_the_network_comes_back_as_the_passes_leave_it(case, config):
    build, _ = REFUSED[case]
    net = build(config)
    expected = cv.refresh_net(bw.blockwise_network(build(config)))
    converted = velmora.convert(net, strict=False)
    assert [type(m) for m in converted.modules()] == [type(m) for m in expected.modules()]


@pytest.mark.parametrize(
    "thing", [None, torch.ones(2), nn.Linear(2, 2).state_dict()], ids=["None", "tensor", "state dict"]
)
def test_what_is_not_a_module_is_refused_before_anything_is_done(thing, monkeypatch):
    monkeypatch.setattr(bw, "blockwise_network", lambda net: pytest.fail("walked"))
    with pytest.raises(TypeError, match=r"^velmora\.convert\(\) takes the network, an nn\.Module, not "):
        velmora.convert(thing)
    monkeypatch.undo()
    assert velmora.convert(thing, strict=False) is thing


def test_the_state_dict_message_says_what_to_do_instead():
    with pytest.raises(TypeError, match="load the state dict into it"):
        velmora.convert(nn.Linear(2, 2).state_dict())
