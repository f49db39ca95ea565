"""unWrap_params and convert_to_nuv_layer_block: one trained neuron becomes one block."""

from __future__ import annotations

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw


def wrapped(p, value="w"):
    p.wrapped = value
    return p


# --- unWrap_params -----------------------------------------------------------------------


def test_unwrap_without_parameters_returns_none():
    assert bw.unWrap_params(nn.ReLU()) is None


def test_unwrap_strips_exactly_the_wrapped_parameters():
    net = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
    wrapped(net[0].weight)
    wrapped(net[1].bias)
    net[1].bias.keep = "other attributes stay"
    assert bw.unWrap_params(net) is None
    assert not any(hasattr(p, "wrapped") for p in net.parameters())
    assert net[1].bias.keep == "other attributes stay"


def test_unwrap_visits_a_shared_parameter_once_and_reads_its_own_listing():
    listings = []

    class Listed(nn.Parameter):
        def __dir__(self):
            listings.append(self)
            return super().__dir__()

    shared = wrapped(Listed(torch.zeros(2)))
    net = nn.Sequential(nn.Module(), nn.Module())
    net[0].p = shared
    net[1].p = shared
    # The instance's own `__dir__` decides, as `p.__dir__()` does (the builtin `dir` would not).
    hidden = wrapped(nn.Parameter(torch.zeros(1)))
    hidden.__dir__ = lambda: []
    net[1].hidden = hidden
    bw.unWrap_params(net)
    assert listings == [shared] and not hasattr(shared, "wrapped")
    assert hidden.wrapped == "w"


@pytest.mark.parametrize(
    "break_second, error",
    [
        (lambda p: setattr(p, "__dir__", lambda: (_ for _ in ()).throw(RuntimeError("listing failed"))), RuntimeError),
        (lambda p: setattr(p, "__dir__", lambda: ["wrapped"]), AttributeError),  # listed but not there
    ],
    ids=["dir-raises", "delete-fails"],
)
def test_unwrap_failure_keeps_earlier_parameters_stripped(break_second, error):
    holder = nn.Module()
    holder.a = wrapped(nn.Parameter(torch.zeros(1)))
    holder.b = nn.Parameter(torch.zeros(1))
    holder.c = wrapped(nn.Parameter(torch.zeros(1)))
    break_second(holder.b)
    with pytest.raises(error):
        bw.unWrap_params(holder)
    assert not hasattr(holder.a, "wrapped") and hasattr(holder.c, "wrapped")


# --- convert_to_nuv_layer_block ------------------------------------------------------------


def test_conversion_builds_a_block_from_the_neurons_own_objects(fake_neuron, make_processor):
    p0, p1, main_p = make_processor("p0"), make_processor("p1"), make_processor("main")
    neuron = fake_neuron(
        n=2, processors=[p0, p1], processor=main_p, output_dims=3, node_index=1, num_cycles=torch.tensor(2)
    )
    wrapped(neuron.main_module.weight)
    wrapped(neuron.dendrite_module.layers[1].bias)
    d2d = neuron.dendrite_module.dendrites_to_dendrites
    d2d_before, top_last = list(d2d), neuron.dendrites_to_top[-1]

    block = bw.convert_to_nuv_layer_block(neuron)

    assert type(block) is bw.NUVLayer
    assert type(block.layer_array) is nn.Sequential
    assert list(block.layer_array) == [*neuron.dendrite_module.layers, neuron.main_module]
    assert all(
        a is b for a, b in zip(block.layer_array, [*neuron.dendrite_module.layers, neuron.main_module], strict=True)
    )
    assert block.processor_array == [p0, p1, main_p]
    for p in (p0, p1):
        assert p.pre is p.pre_d and p.post is p.post_d
    assert main_p.pre is main_p.post_n1 and main_p.post is main_p.post_n2
    assert block.skip_weights is d2d and list(d2d) == [*d2d_before, top_last]
    assert block.node_index is neuron.this_node_index
    assert block.num_cycles is neuron.dendrite_module.num_cycles
    assert block.view_tuple.tolist() == [1, -1, 1]
    assert not any(hasattr(p, "wrapped") for p in neuron.parameters())
    # Shared, not copied: a change to the neuron's weights shows through the block.
    with torch.no_grad():
        neuron.main_module.weight.fill_(3.0)
    assert bool((block.layer_array[2].weight == 3.0).all())


def test_a_trained_neuron_module_converts(make_neuron):
    from velmora.modules_velmora import DendriteProcessor, NeuronProcessor

    processors = [DendriteProcessor(), None, DendriteProcessor()]
    main_p = NeuronProcessor()
    neuron = make_neuron(n_dendrites=3, processors=processors, main_processor=main_p)
    assert any(hasattr(p, "wrapped") for p in neuron.parameters())
    layers, main = list(neuron.dendrite_module.layers), neuron.main_module
    block = bw.convert_to_nuv_layer_block(neuron)
    assert list(block.layer_array) == [*layers, main]
    assert block.processor_array == [*processors, main_p]
    assert processors[0].pre == processors[0].pre_d and processors[2].post == processors[2].post_d
    assert main_p.pre == main_p.post_n1 and main_p.post == main_p.post_n2
    assert block.view_tuple.tolist() == [1, -1]
    assert block.node_index is neuron.this_node_index and block.num_cycles is neuron.dendrite_module.num_cycles
    assert not any(hasattr(p, "wrapped") for p in neuron.parameters())


@pytest.mark.parametrize(
    "n, processors, main, expected",
    [
        (2, [], "main", [None, None, "main"]),
        (2, ["p0", None], "main", ["p0", None, "main"]),
        (1, ["p0"], None, ["p0", None]),
        (0, None, "main", ["main"]),  # no layers: `processors` is never read
    ],
    ids=["no-processors", "one-none", "main-none", "no-layers"],
)
def test_processor_list(fake_neuron, make_processor, n, processors, main, expected):
    made = {label: make_processor(label) for label in ("p0", "main")}
    neuron = fake_neuron(n=n, processors=[made.get(p) for p in processors or []], processor=made.get(main))
    if processors is None:
        del neuron.dendrite_module.processors
    block = bw.convert_to_nuv_layer_block(neuron)
    assert block.processor_array == [made.get(p) for p in expected]
    assert len(block.layer_array) == n + 1 and block.layer_array[n] is neuron.main_module
    for label, p in made.items():
        if label in expected:
            hooks = ("pre_d", "post_d") if label == "p0" else ("post_n1", "post_n2")
            assert (p.pre, p.post) == (getattr(p, hooks[0]), getattr(p, hooks[1]))
        else:
            assert (p.pre, p.post) == ("training pre", "training post")


@pytest.mark.parametrize(
    "dims, node, expected",
    [
        (4, 1, [1, -1, 1, 1]),
        (4, -1, [1, 1, 1, 1]),
        (4, 4, [1, 1, 1, 1]),
        (4, torch.tensor(2), [1, 1, -1, 1]),
        (2, 0, [-1, 1]),
    ],
)
def test_view_list(fake_neuron, dims, node, expected):
    block = bw.convert_to_nuv_layer_block(fake_neuron(n=1, output_dims=dims, node_index=node, this_node_index=7))
    assert block.view_tuple.tolist() == expected
    assert block.node_index == 7  # the neuron's own index, read separately


def test_converting_twice_grows_the_adopted_list_again(fake_neuron, make_processor):
    p0 = make_processor("p0")
    neuron = fake_neuron(n=1, processors=[p0])
    first = bw.convert_to_nuv_layer_block(neuron)
    length = len(first.skip_weights)
    second = bw.convert_to_nuv_layer_block(neuron)
    assert second is not first and second.skip_weights is first.skip_weights
    assert len(second.skip_weights) == length + 1
    assert p0.pre is p0.pre_d and p0.post is p0.post_d


# A fake neuron that logs every attribute read and write, list item access, len and ==.


class Traced:
    def __init__(self, log, label, **attrs):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        for k, v in attrs.items():
            object.__setattr__(self, k, v)

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_log").append(("get", object.__getattribute__(self, "_label"), name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        self._log.append(("set", self._label, name))
        object.__setattr__(self, name, value)


class TracedList(list):
    def __init__(self, log, label, items):
        super().__init__(items)
        self._log, self._label = log, label

    def __getitem__(self, i):
        self._log.append(("item", self._label, i))
        return super().__getitem__(i)

    def __len__(self):
        self._log.append(("len", self._label))
        return super().__len__()

    def __eq__(self, other):
        self._log.append(("eq", self._label))
        return super().__eq__(other)


def test_every_statement_reads_the_chain_afresh_right_hand_side_first():
    log = []
    p0 = Traced(log, "P0", pre_d="pre_d", post_d="post_d")
    main_p = Traced(log, "MP", post_n1="n1", post_n2="n2")
    value = Traced(log, "V", this_output_dimensions=TracedList(log, "dims", [0, 0]), this_node_index=1)
    dendrite = Traced(
        log,
        "D",
        layers=TracedList(log, "layers", [nn.Linear(2, 2)]),
        processors=TracedList(log, "procs", [p0]),
        dendrite_values=TracedList(log, "values", [value]),
        dendrites_to_dendrites=None,
        num_cycles=torch.tensor(1),
    )
    neuron = Traced(
        log,
        "N",
        parameters=lambda: iter(()),
        dendrite_module=dendrite,
        main_module=nn.Linear(2, 2),
        processor=main_p,
        dendrites_to_top=None,
        this_node_index=1,
    )
    bw.convert_to_nuv_layer_block(neuron)

    def dm(attr):
        return [("get", "N", "dendrite_module"), ("get", "D", attr)]

    proc0 = [*dm("processors"), ("item", "procs", 0)]
    proc = [("get", "N", "processor")]
    first_value = [*dm("dendrite_values"), ("item", "values", 0)]
    assert log == [
        ("get", "N", "parameters"),
        *dm("layers"),
        ("len", "layers"),
        *dm("layers"),
        ("item", "layers", 0),
        *dm("processors"),
        ("eq", "procs"),
        *proc0,
        *proc0,
        ("get", "P0", "pre_d"),
        *proc0,
        ("set", "P0", "pre"),
        *proc0,
        ("get", "P0", "post_d"),
        *proc0,
        ("set", "P0", "post"),
        *proc0,
        ("get", "N", "main_module"),
        *proc,
        *proc,
        ("get", "MP", "post_n1"),
        *proc,
        ("set", "MP", "pre"),
        *proc,
        ("get", "MP", "post_n2"),
        *proc,
        ("set", "MP", "post"),
        *proc,
        *first_value,
        ("get", "V", "this_output_dimensions"),
        ("len", "dims"),
        *first_value,
        ("get", "V", "this_node_index"),
        *first_value,
        ("get", "V", "this_node_index"),
        ("get", "N", "dendrites_to_top"),
        *dm("dendrites_to_dendrites"),
        ("get", "N", "this_node_index"),
        *dm("num_cycles"),
    ]


def _untouched(p):
    return (p.pre, p.post) == ("training pre", "training post")


def _switched(p):
    return not _untouched(p)


@pytest.mark.parametrize(
    "change, message, after",
    [
        # (what to break, the failing operation's message, what must already be done)
        (
            lambda nr: delattr(nr, "dendrite_module"),
            "'FakeNeuron' object has no attribute 'dendrite_module'",
            lambda nr, p0, mp: not hasattr(nr.main_module.weight, "wrapped") and _untouched(mp),
        ),
        (
            lambda nr: nr.dendrite_module.layers.append(nn.Linear(4, 4)),
            "list index out of range",
            lambda nr, p0, mp: _switched(p0) and _untouched(mp),
        ),
        (
            lambda nr: setattr(nr.dendrite_module, "processors", ()),
            "tuple index out of range",
            lambda nr, p0, mp: _untouched(p0) and _untouched(mp),
        ),
        (
            lambda nr: setattr(nr.dendrite_module, "dendrite_values", []),
            "list index out of range",
            lambda nr, p0, mp: _switched(p0) and _switched(mp),
        ),
        (
            lambda nr: setattr(nr.dendrite_module, "num_cycles", 3),
            "cannot assign 'int' object to buffer",
            lambda nr, p0, mp: _switched(p0) and _switched(mp),
        ),
        (
            lambda nr: setattr(nr, "main_module", object()),
            "is not a Module subclass",
            lambda nr, p0, mp: _switched(p0) and _switched(mp),
        ),
    ],
    ids=[
        "missing-attribute",
        "processors-short",
        "processors-not-a-list",
        "no-dendrite-values",
        "bad-num-cycles",
        "main-not-a-module",
    ],
)
def test_conversion_failure_keeps_earlier_work(fake_neuron, make_processor, change, message, after):
    p0, main_p = make_processor("p0"), make_processor("main")
    neuron = fake_neuron(n=1, processors=[p0], processor=main_p)
    wrapped(neuron.main_module.weight)
    change(neuron)
    with pytest.raises((AttributeError, IndexError, TypeError)) as info:
        bw.convert_to_nuv_layer_block(neuron)
    assert message in str(info.value)
    assert after(neuron, p0, main_p)
