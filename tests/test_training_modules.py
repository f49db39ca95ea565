"""Training-time neuron modules: structure, forward cascade, and fit with the inference converter."""

import pickle

import pytest
import torch
from torch import nn
from torch.testing import assert_close

from velmora import globals_velmora
from velmora.modules_velmora import (
    DendriteProcessor,
    NeuronProcessor,
    NUVNeuronModule,
    ScalingDendriteProcessor,
    ScalingNeuronProcessor,
)

N = 4  # nodes per neuron

# kind -> (layer factory, input shape, node_index, output_dims)
KINDS = {
    "linear": (lambda: nn.Linear(3, N), (2, 3), 1, 2),
    # A Linear on a sequence puts the nodes last, so the weight rows must broadcast on dim 2.
    "sequence": (lambda: nn.Linear(3, N), (2, 5, 3), 2, 3),
    "conv": (lambda: nn.Conv2d(3, N, 3, padding=1), (2, 3, 5, 5), 1, 4),
}


def make_processors(style, n_dendrites):
    """Dendrite processors and main processor for a case; ``style`` None means no processors."""
    if style is None:
        return None, None
    if style == "identity":
        return [DendriteProcessor() for _ in range(n_dendrites)], NeuronProcessor()
    # Distinct scales on each hook, and one dendrite without a processor.
    dendrite = [ScalingDendriteProcessor(2.0, -1.5), None, ScalingDendriteProcessor(0.5, 3.0)]
    return dendrite[:n_dendrites], ScalingNeuronProcessor(1.5, -2.0)


def build(kind, n_dendrites, style=None, seed=0, node_index=None):
    """A neuron of the given kind with large random connection weights, plus an input; its
    ``node_index`` as given, or the kind's."""
    torch.manual_seed(seed)
    factory, input_shape, kind_node_index, output_dims = KINDS[kind]
    node_index = kind_node_index if node_index is None else node_index
    processors, main_processor = make_processors(style, n_dendrites)
    neuron = NUVNeuronModule(
        factory(),
        [factory() for _ in range(n_dendrites)],
        num_nodes=N,
        node_index=node_index,
        output_dims=output_dims,
        processors=processors,
        main_processor=main_processor,
    )
    # Unit-scale weights so a misplaced or ignored connection shows far above rounding.
    with torch.no_grad():
        for p in [*neuron.dendrite_module.dendrites_to_dendrites, *neuron.dendrites_to_top]:
            p.normal_()
    return neuron, torch.randn(input_shape)


def reference_forward(neuron, x, f):
    """The dendrite cascade written out independently of the module's code."""
    node_index = int(neuron.this_node_index)
    dendrites = neuron.dendrite_module
    processors = dendrites.processors or [None] * len(dendrites.layers)

    def mix(weights, earlier):
        # Nodes last, then contract over the earlier outputs and the node-wise weights.
        stacked = torch.stack(earlier).movedim(node_index + 1, -1)
        return torch.einsum("i...n,in->...n", stacked, weights).movedim(-1, node_index)

    combined = []
    for k, (layer, proc) in enumerate(zip(dendrites.layers, processors, strict=True)):
        if proc is None:
            out = layer(x)
        else:
            args, kwargs = proc.pre_d(x)
            out = proc.post_d(layer(*args, **kwargs))
        if k:
            out = out + mix(dendrites.dendrites_to_dendrites[k], combined)
        combined.append(f(out))

    main = neuron.main_module(x)
    if neuron.processor is not None:
        main = neuron.processor.post_n1(main)
    if combined:
        main = main + mix(neuron.dendrites_to_top[-1], combined)
    if neuron.processor is not None:
        main = neuron.processor.post_n2(main)
    return main


STRUCTURE_CASES = [("linear", 0), ("linear", 1), ("linear", 3), ("sequence", 2), ("conv", 2)]

FORWARD_CASES = [
    ("linear", 0, None),
    ("linear", 1, None),
    ("linear", 3, None),
    ("sequence", 2, None),
    ("conv", 2, None),
    ("linear", 0, "scaling"),
    ("linear", 3, "scaling"),
    ("linear", 2, "identity"),
    ("conv", 3, "scaling"),
]


@pytest.mark.parametrize("kind,n_dendrites", STRUCTURE_CASES)
def test_structure_read_by_the_converter(kind, n_dendrites):
    factory, _, node_index, output_dims = KINDS[kind]
    main, layers = factory(), [factory() for _ in range(n_dendrites)]
    neuron = NUVNeuronModule(main, layers, num_nodes=N, node_index=node_index, output_dims=output_dims)
    dendrites = neuron.dendrite_module

    assert neuron.main_module is main and neuron.processor is None
    assert isinstance(dendrites.layers, nn.ModuleList)
    assert all(a is b for a, b in zip(dendrites.layers, layers, strict=True))
    assert dendrites.processors == []
    assert int(dendrites.num_cycles) == n_dendrites

    assert isinstance(neuron.this_node_index, torch.Tensor) and int(neuron.this_node_index) == node_index
    values = dendrites.dendrite_values[0]
    assert len(values.this_output_dimensions) == output_dims
    assert [j for j in range(output_dims) if j == values.this_node_index] == [node_index]

    # Entry k of dendrites_to_dendrites: one row per earlier dendrite; the top weights: one row per dendrite.
    assert isinstance(dendrites.dendrites_to_dendrites, nn.ParameterList)
    assert isinstance(neuron.dendrites_to_top, nn.ParameterList)
    assert [tuple(w.shape) for w in dendrites.dendrites_to_dendrites] == [(k, N) for k in range(n_dendrites)]
    assert [tuple(w.shape) for w in neuron.dendrites_to_top] == ([(n_dendrites, N)] if n_dendrites else [])

    # Connection weights must be trained with the rest and must start non-zero.
    weights = [*dendrites.dendrites_to_dendrites, *neuron.dendrites_to_top]
    own = {id(p) for p in neuron.parameters()}
    assert all(id(w) in own for w in weights)
    assert all(bool(w.abs().min() > 0) for w in weights if w.numel())

    assert all(getattr(p, "wrapped", False) is True for p in main.parameters())


def test_processor_lists_are_kept_or_rejected():
    procs = [ScalingDendriteProcessor(), None]
    neuron = NUVNeuronModule(nn.Linear(3, N), [nn.Linear(3, N), nn.Linear(3, N)], num_nodes=N, processors=procs)
    assert len(neuron.dendrite_module.processors) == 2
    assert neuron.dendrite_module.processors[0] is procs[0] and neuron.dendrite_module.processors[1] is None
    with pytest.raises(ValueError):
        NUVNeuronModule(nn.Linear(3, N), [nn.Linear(3, N)], num_nodes=N, processors=procs)


@pytest.mark.parametrize("kind,n_dendrites,style", FORWARD_CASES)
def test_forward_matches_the_cascade(kind, n_dendrites, style):
    neuron, x = build(kind, n_dendrites, style)
    expected = reference_forward(neuron, x, globals_velmora.pc.get_nuv_forward_function())
    assert_close(neuron(x), expected)


def test_processor_hooks_change_the_output():
    plain, x = build("linear", 3)
    scaled, _ = build("linear", 3, "scaling")
    identity, _ = build("linear", 3, "identity")
    assert_close(identity(x), plain(x))
    assert not torch.allclose(scaled(x), plain(x))


def test_forward_function_is_asked_at_every_call(monkeypatch):
    neuron, x = build("linear", 3)
    lone = NUVNeuronModule(nn.Linear(3, N), num_nodes=N)
    # A non-saturating function shows whether the main output wrongly passes through it.
    for f in (torch.tanh, lambda t: 2 * t + 1):
        calls = []

        def recording(t, f=f):
            calls.append(t)
            return f(t)

        monkeypatch.setattr(globals_velmora, "pc", globals_velmora.Config(nuv_forward_function=recording))
        assert_close(neuron(x), reference_forward(neuron, x, f))
        assert len(calls) == 3  # once per dendrite
        assert_close(lone(x), lone.main_module(x))
        assert len(calls) == 3  # no dendrites, no nonlinearity


@pytest.mark.parametrize("kind,n_dendrites,style", FORWARD_CASES)
def test_every_trainable_parameter_receives_a_gradient(kind, n_dendrites, style):
    # DistributedDataParallel with its default settings stops on a trainable parameter that
    # gets no gradient; the empty first entry of the dendrite weights is the only one frozen.
    neuron, x = build(kind, n_dendrites, style)
    neuron(x).square().sum().backward()
    frozen = [name for name, p in neuron.named_parameters() if not p.requires_grad]
    assert frozen == (["dendrite_module.dendrites_to_dendrites.0"] if n_dendrites else [])
    for name, p in neuron.named_parameters():
        if p.requires_grad:
            assert p.grad is not None and bool(p.grad.abs().sum() > 0), name


# The keys of a neuron with two dendrites, as trained networks have saved them all along.
STATE_DICT_KEYS = [
    "this_node_index",
    "main_module.weight",
    "main_module.bias",
    "dendrite_module.num_cycles",
    "dendrite_module.layers.0.weight",
    "dendrite_module.layers.0.bias",
    "dendrite_module.layers.1.weight",
    "dendrite_module.layers.1.bias",
    "dendrite_module.dendrite_values.0.this_output_dimensions",
    "dendrite_module.dendrite_values.0.this_node_index",
    "dendrite_module.dendrites_to_dendrites.0",
    "dendrite_module.dendrites_to_dendrites.1",
    "dendrites_to_top.0",
]


def test_state_dict_saved_with_a_trainable_empty_entry_still_loads(tmp_path):
    old, x = build("linear", 2, seed=1)
    # The earlier layout: every entry of the dendrite weights a trainable parameter.
    old.dendrite_module.dendrites_to_dendrites = nn.ParameterList([nn.Parameter(torch.randn(k, N)) for k in range(2)])
    assert all(p.requires_grad for p in old.parameters())
    assert list(old.state_dict()) == STATE_DICT_KEYS
    torch.save(old.state_dict(), tmp_path / "old.pt")

    neuron, _ = build("linear", 2, seed=2)
    assert list(neuron.state_dict()) == STATE_DICT_KEYS
    result = neuron.load_state_dict(torch.load(tmp_path / "old.pt", weights_only=True))
    assert (result.missing_keys, result.unexpected_keys) == ([], [])
    assert_close(neuron(x), old(x), rtol=0, atol=0)
    # Loading copies values only: the entry stays frozen, the others trainable.
    d2d = neuron.dendrite_module.dendrites_to_dendrites
    assert [p.requires_grad for p in d2d] == [False, True]


def test_pickle_round_trip_keeps_behaviour_and_marks():
    neuron, x = build("linear", 3, "scaling")
    restored = pickle.loads(pickle.dumps(neuron))
    assert_close(restored(x), neuron(x))
    assert all(getattr(p, "wrapped", False) for p in restored.main_module.parameters())


# name -> (kind, dendrites, processor style, node_index given, the settings line of repr)
REPR_CASES = {
    "linear without dendrites": ("linear", 0, None, 1, "nodes=4, dendrites=0, node_index=1, output_dims=2"),
    # A negative index is shown as the neuron keeps it, counted from the start.
    "sequence, nodes last": ("sequence", 2, None, -1, "nodes=4, dendrites=2, node_index=2, output_dims=3"),
    "conv with processors": (
        "conv",
        3,
        "scaling",
        1,
        "nodes=4, dendrites=3, node_index=1, output_dims=4,"
        " processors=[ScalingDendriteProcessor, None, ScalingDendriteProcessor], main_processor=ScalingNeuronProcessor",
    ),
}


@pytest.mark.parametrize("case", REPR_CASES)
def test_repr_shows_the_settings(case):
    kind, n_dendrites, style, node_index, settings = REPR_CASES[case]
    neuron, _ = build(kind, n_dendrites, style, node_index=node_index)
    # As torch shows a module's settings: first, above the child modules.
    lines = repr(neuron).splitlines()
    assert lines[:3] == ["NUVNeuronModule(", f"  {settings}", f"  (main_module): {neuron.main_module!r}"]
    # A neuron pickled before its settings were kept reads them back from what they built.
    del neuron.dendrite_module._settings_given
    assert neuron.extra_repr() == settings


def inference_cascade(block, x, f):
    """What the threaded inference wrapper computes from a converted block, step by step."""
    layers, processors = list(block.layer_array), block.processor_array
    skip = list(block.skip_weights)[1:] if hasattr(block, "skip_weights") else None
    view = block.view_tuple.tolist()
    n = len(layers)
    outs = []
    for c in range(n - 1):
        proc = processors[c]
        if proc is not None:
            args, kwargs = proc.pre(x)
            outs.append(proc.post(layers[c](*args, **kwargs)))
        else:
            outs.append(layers[c](x))
    main = layers[-1].forward(x)
    outs.append(main if processors[-1] is None else processors[-1].pre(main))
    for k in range(n):
        y = outs[k]
        if n > 1 and skip is not None:
            for i in range(k):
                y = y + skip[k - 1][i, :].view(view) * outs[i]
            if k < n - 1:
                y = f(y)
        outs[k] = y
    return outs[-1] if processors[-1] is None else processors[-1].post(outs[-1])


@pytest.mark.parametrize("kind,n_dendrites,style", FORWARD_CASES)
def test_converted_block_computes_the_training_forward(kind, n_dendrites, style):
    from velmora.blockwise_velmora import convert_to_nuv_layer_block

    neuron, x = build(kind, n_dendrites, style)
    with torch.no_grad():
        expected = neuron(x)
        block = convert_to_nuv_layer_block(neuron)
        got = inference_cascade(block, x, globals_velmora.pc.get_nuv_forward_function())
    assert_close(got, expected)
