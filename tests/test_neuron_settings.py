"""NUVNeuronModule refuses settings that cannot describe it, with a message that says what to change."""

from __future__ import annotations

import pickle

import pytest
import torch
from torch import nn
from torch.testing import assert_close

from velmora.blockwise_velmora import convert_to_nuv_layer_block
from velmora.clean_velmora import make_module
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor, ScalingNeuronProcessor


class Widen(ScalingDendriteProcessor):
    """A processor of a user's own whose post_d changes the shape: the check reads what it returns."""

    def post_d(self, output: torch.Tensor) -> torch.Tensor:
        return torch.cat([output, output], dim=1)


# name -> (a call that builds the neuron, the fragments the message must hold, in order)
AT_CONSTRUCTION = {
    "num_nodes against a Linear": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=5),
        ["num_nodes=5", "main_module is a Linear with out_features=4", "pass num_nodes=4"],
    ),
    "num_nodes against a dendrite Linear": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4), nn.Linear(8, 8)], num_nodes=4),
        ["num_nodes=4", "dendrite_layers[1] is a Linear with out_features=8", "out_features=4"],
    ),
    "num_nodes against a Conv2d": (
        lambda: NUVNeuronModule(nn.Conv2d(3, 6, 3), [nn.Conv2d(3, 6, 3)], num_nodes=4, output_dims=4),
        ["num_nodes=4", "out_channels=6", "pass num_nodes=6"],
    ),
    "a Conv2d left at output_dims=2": (
        lambda: NUVNeuronModule(nn.Conv2d(3, 4, 3), [nn.Conv2d(3, 4, 3)], num_nodes=4),
        ["output_dims=2", "main_module is a Conv2d", "4 dimensions", "pass output_dims=4 and node_index=1"],
    ),
    "a Conv1d's nodes are its channels": (
        lambda: NUVNeuronModule(nn.Conv1d(3, 4, 3), num_nodes=4, node_index=2, output_dims=3),
        ["node_index=2 with output_dims=3", "Conv1d", "pass node_index=1"],
    ),
    "node_index=2 on a Linear": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, node_index=2),
        ["node_index=2", "output_dims=2", "dimensions 0 to 1"],
    ),
    "a Linear's nodes are its last dimension": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, output_dims=4),
        ["node_index=1 with output_dims=4", "Linear", "last dimension", "node_index=3"],
    ),
    "a negative node_index past the first dimension": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), num_nodes=4, node_index=-3),
        ["node_index=-3", "dimensions 0 to 1", "count from the end, down to -2"],
    ),
    "a negative node_index that is not a Linear's last dimension": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), num_nodes=4, node_index=-2, output_dims=3),
        ["node_index=-2 (dimension 1) with output_dims=3", "last dimension", "node_index=2"],
    ),
    "a negative node_index that is not a Conv2d's channels": (
        lambda: NUVNeuronModule(nn.Conv2d(3, 4, 3), num_nodes=4, node_index=-1, output_dims=4),
        ["node_index=-1 (dimension 3) with output_dims=4", "Conv2d", "pass node_index=1"],
    ),
    "no nodes": (lambda: NUVNeuronModule(nn.Identity(), num_nodes=0), ["num_nodes=0", "at least 1"]),
    "no dimensions": (lambda: NUVNeuronModule(nn.Identity(), num_nodes=4, output_dims=0), ["output_dims=0"]),
    "one processor too many": (
        lambda: NUVNeuronModule(
            nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, processors=[ScalingDendriteProcessor(), None]
        ),
        ["processors has 2 entries for 1 dendrite layers"],
    ),
}


def assert_message(error: pytest.ExceptionInfo[Exception], fragments: list[str]) -> None:
    message = str(error.value)
    assert message.startswith("NUVNeuronModule: "), message
    at = 0
    for fragment in fragments:
        found = message.find(fragment, at)
        assert found >= 0, f"{fragment!r} not in {message!r} after position {at}"
        at = found + len(fragment)


@pytest.mark.parametrize("case", AT_CONSTRUCTION)
def test_settings_that_the_modules_contradict_fail_at_construction(case):
    build, fragments = AT_CONSTRUCTION[case]
    with pytest.raises(ValueError) as error:
        build()
    assert_message(error, fragments)


def test_a_refused_neuron_leaves_its_modules_unmarked():
    main = nn.Linear(8, 4)
    with pytest.raises(ValueError):
        NUVNeuronModule(main, [nn.Linear(8, 4)], num_nodes=5)
    assert not any(hasattr(p, "wrapped") for p in main.parameters())


def sequential(*layers: nn.Module) -> nn.Sequential:
    # A module whose output the construction cannot predict.
    return nn.Sequential(*layers)


# name -> (the neuron, its input, the fragments the message must hold, in order)
AT_FIRST_FORWARD = {
    "output_dims on a 2-D output": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, node_index=3, output_dims=4),
        (3, 8),
        ["output_dims=4", "dendrite_layers[0] returned a tensor of 2 dimensions, shape (3, 4)", "pass output_dims=2"],
    ),
    "an input without its batch dimension": (
        lambda: NUVNeuronModule(nn.Linear(512, 4), [nn.Linear(512, 4)], num_nodes=4),
        (512,),
        ["output_dims=2", "1 dimension, shape (4,)", "batch dimension", "input.unsqueeze(0)", "output_dims=1"],
    ),
    "a Conv2d input without its batch dimension": (
        lambda: NUVNeuronModule(nn.Conv2d(3, 4, 3), num_nodes=4, output_dims=4),
        (3, 5, 5),
        ["output_dims=4", "3 dimensions, shape (4, 3, 3)", "input.unsqueeze(0)", "output_dims=3"],
    ),
    "a Linear on a sequence at the default settings": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4),
        (2, 5, 8),
        ["output_dims=2", "3 dimensions, shape (2, 5, 4)", "pass output_dims=3"],
    ),
    "the main module's node size": (
        lambda: NUVNeuronModule(sequential(nn.Linear(8, 8)), [sequential(nn.Linear(8, 4))], num_nodes=4),
        (3, 8),
        ["num_nodes=4", "main_module returned shape (3, 8)", "size at node_index=1 is 8", "pass num_nodes=8"],
    ),
    "a dendrite's node size": (
        lambda: NUVNeuronModule(
            nn.Linear(8, 4), [sequential(nn.Linear(8, 4)), sequential(nn.Linear(8, 2))], num_nodes=4
        ),
        (3, 8),
        ["num_nodes=4", "dendrite_layers[1] returned shape (3, 2)", "size at node_index=1 is 2"],
    ),
    "the main module's number of dimensions, without dendrites": (
        lambda: NUVNeuronModule(sequential(nn.Linear(8, 4), nn.Unflatten(1, (2, 2))), num_nodes=4),
        (3, 8),
        ["output_dims=2", "main_module returned a tensor of 3 dimensions", "pass output_dims=3"],
    ),
    "a dendrite whose spatial size differs from the main module's": (
        lambda: NUVNeuronModule(
            nn.Conv2d(3, 4, 3, padding=1),
            [nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(3, 4, 3)],
            num_nodes=4,
            output_dims=4,
        ),
        (2, 3, 5, 5),
        ["dendrite_layers[1] returned shape (2, 4, 3, 3)", "dendrite_layers[0] returned (2, 4, 5, 5)"],
    ),
    "every dendrite against the main module": (
        lambda: NUVNeuronModule(
            nn.Conv2d(3, 4, 3, padding=1), [nn.Conv2d(3, 4, 3), nn.Conv2d(3, 4, 3)], num_nodes=4, output_dims=4
        ),
        (2, 3, 5, 5),
        [
            "dendrite_layers[0], dendrite_layers[1] returned shape (2, 4, 3, 3)",
            "main_module returned (2, 4, 5, 5)",
            "same padding",
        ],
    ),
    "what a dendrite processor returns": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, processors=[Widen()]),
        (3, 8),
        ["num_nodes=4", "dendrite_layers[0] (after its processor's post_d) returned shape (3, 8)"],
    ),
}


@pytest.mark.parametrize("case", AT_FIRST_FORWARD)
def test_settings_that_the_outputs_contradict_fail_at_the_first_forward(case):
    build, shape, fragments = AT_FIRST_FORWARD[case]
    neuron = build()
    with pytest.raises(ValueError) as error:
        neuron(torch.randn(shape))
    assert_message(error, fragments)
    # Still refused at the next call: only a forward that passes ends the checks.
    with pytest.raises(ValueError):
        neuron(torch.randn(shape))


# Valid neurons the checks must let through, each with an input.
VALID = {
    "linear": (lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)] * 2, num_nodes=4), (3, 8)),
    "unbatched linear": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, node_index=0, output_dims=1),
        (8,),
    ),
    "sequence": (
        lambda: NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4, node_index=2, output_dims=3),
        (2, 5, 8),
    ),
    "conv2d with processors": (
        lambda: NUVNeuronModule(
            nn.Conv2d(3, 4, 3, padding=1),
            [nn.Conv2d(3, 4, 3, padding=1)],
            num_nodes=4,
            output_dims=4,
            processors=[ScalingDendriteProcessor(2.0, 0.5)],
            main_processor=ScalingNeuronProcessor(1.5, -1.0),
        ),
        (2, 3, 5, 5),
    ),
    "unbatched conv1d": (
        lambda: NUVNeuronModule(nn.Conv1d(3, 4, 3), [nn.Conv1d(3, 4, 3)], num_nodes=4, node_index=0, output_dims=2),
        (3, 7),
    ),
}


@pytest.mark.parametrize("case", VALID)
def test_valid_neurons_run_and_convert_as_before(case):
    build, shape = VALID[case]
    torch.manual_seed(0)
    neuron = build()
    with torch.no_grad():
        for p in [*neuron.dendrite_module.dendrites_to_dendrites, *neuron.dendrites_to_top]:
            p.normal_()
    x = torch.randn(shape)
    with torch.no_grad():
        expected = neuron(x)
        assert_close(neuron(x), expected)
        assert_close(make_module(convert_to_nuv_layer_block(neuron))(x), expected)


# (layer factory, node_index counted from the end, the same counted from the start, output_dims, input shape)
FROM_THE_END = {
    "a Linear on a sequence": (lambda: nn.Linear(8, 4), -1, 2, 3, (2, 5, 8)),
    "a Linear on a batch": (lambda: nn.Linear(8, 4), -1, 1, 2, (3, 8)),
    "a Conv2d's channels": (lambda: nn.Conv2d(3, 4, 3, padding=1), -3, 1, 4, (2, 3, 5, 5)),
}


@pytest.mark.parametrize("case", FROM_THE_END)
def test_a_node_index_counted_from_the_end_makes_the_neuron_of_the_index_from_the_start(case):
    factory, negative, positive, dims, shape = FROM_THE_END[case]
    neurons = []
    for node_index in (negative, positive):
        torch.manual_seed(0)
        neurons.append(
            NUVNeuronModule(factory(), [factory(), factory()], num_nodes=4, node_index=node_index, output_dims=dims)
        )
    given, expected = neurons
    # The same buffers (the inference form reads the index from them) and the same weights.
    assert given.state_dict().keys() == expected.state_dict().keys()
    for key, value in expected.state_dict().items():
        assert torch.equal(given.state_dict()[key], value), key
    with torch.no_grad():
        for p in [*given.dendrite_module.dendrites_to_dendrites, *given.dendrites_to_top]:
            p.normal_()
        x = torch.randn(shape)
        out = given(x)
        assert_close(make_module(convert_to_nuv_layer_block(given))(x), out)


@pytest.mark.parametrize(
    "dendrite_layers,fragments",
    [
        (nn.Linear(8, 4), ["dendrite_layers is a single module (Linear)", "pass a list", "[layer]"]),
        # A Sequential iterates over its children, which would each have become a dendrite.
        (nn.Sequential(nn.Linear(8, 4), nn.ReLU()), ["dendrite_layers is a single module (Sequential)", "[layer]"]),
        (None, ["dendrite_layers must be a list of modules, not NoneType", "[layer]"]),
        ([nn.Linear(8, 4), nn.Linear], ["dendrite_layers[1] is a type, not a module"]),
    ],
    ids=["Linear", "Sequential", "None", "a class in the list"],
)
def test_dendrite_layers_that_are_no_list_of_modules_are_named_in_the_type_error(dendrite_layers, fragments):
    with pytest.raises(TypeError) as error:
        NUVNeuronModule(nn.Linear(8, 4), dendrite_layers, num_nodes=4)
    assert_message(error, fragments)


def test_dendrite_layers_may_be_a_module_list():
    layers = nn.ModuleList([nn.Linear(8, 4), nn.Linear(8, 4)])
    neuron = NUVNeuronModule(nn.Linear(8, 4), layers, num_nodes=4)
    assert list(neuron.dendrite_module.layers) == list(layers)


def test_a_main_module_that_returns_no_tensor_is_left_unchecked():
    # An LSTM returns a tuple; without dendrites nothing combines it, so such a neuron runs as before.
    neuron = NUVNeuronModule(nn.LSTM(3, 4, batch_first=True), num_nodes=4, node_index=2, output_dims=3)
    out, _ = neuron(torch.randn(2, 5, 3))
    assert out.shape == (2, 5, 4)


def test_a_neuron_pickled_before_the_checks_existed_is_checked_at_its_next_forward():
    neuron = NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4)
    neuron(torch.randn(3, 8))
    restored = pickle.loads(pickle.dumps(neuron))
    for module in (restored, restored.dendrite_module):
        del module.__dict__["_settings_checked"]  # as a neuron pickled by an earlier release
    del restored.dendrite_module.__dict__["_settings_given"]
    with pytest.raises(ValueError, match="output_dims=2"):
        restored(torch.randn(2, 5, 8))
    restored(torch.randn(3, 8))


def test_a_neuron_on_the_meta_device_is_checked_from_its_settings():
    # Buffers on the meta device hold no data; the check must not read them.
    with torch.device("meta"):
        neuron = NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4)
        assert neuron(torch.randn(3, 8)).shape == (3, 4)
        wrong = NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4)
        with pytest.raises(ValueError, match="output_dims=2"):
            wrong(torch.randn(2, 5, 8))
