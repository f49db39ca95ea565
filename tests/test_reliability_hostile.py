"""Arbitrary values and hostile objects fed to every public function and method: only Python
exceptions may come out. Every property runs in a child interpreter, so that a crash fails
its test instead of ending the run; the children run side by side.

Hostile objects answer each protocol they are put through (attribute access, `__dir__`,
comparison, length, items, truth, iteration, calls, ...) as drawn: normally, by raising, with
a value of the wrong type, or by changing the tree or the walk's list first.
"""

from __future__ import annotations

import collections
import sys
import textwrap
import threading
import types
from typing import ClassVar

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora, modules_velmora

from reliability_support import SOAK, block, describe, finish_child, length, neuron, start_child, tracked, wrapper

pytestmark = pytest.mark.torch_independent

EXAMPLES = length(short=100, soak=3000)


# --- hostile objects ------------------------------------------------------------------


class Boom(Exception):
    pass


class BoomBase(BaseException):
    """Not an Exception: the walks' member probe must let it through."""


RAISED = st.sampled_from(
    [
        Boom,
        BoomBase,
        AttributeError,
        TypeError,
        IndexError,
        KeyError,
        ValueError,
        StopIteration,
        RecursionError,
        MemoryError,
        NotImplementedError,
    ]
)


class World:
    """What the hostile objects of one example may change: filled in once the example's
    objects exist."""

    mutations: ClassVar[list] = []


def act(behaviour, default):
    """Answers one protocol call as drawn."""
    if behaviour is None:
        return default()
    what, arg = behaviour
    if what == "raise":
        raise arg("raised by a hostile object")
    if what == "mutate":
        if World.mutations:
            World.mutations[arg % len(World.mutations)]()
        return default()
    return arg


def behaviours(values, ops, mutate=True):
    choice = [st.tuples(st.just("raise"), RAISED), st.tuples(st.just("return"), values)]
    if mutate:
        choice.append(st.tuples(st.just("mutate"), st.integers(0, 50)))
    return st.dictionaries(st.sampled_from(ops), st.one_of(*choice), max_size=3)


class RaisingIterator:
    """Yields `items`, then raises."""

    def __init__(self, items, error):
        self.items, self.error = list(items), error

    def __iter__(self):
        return self

    def __next__(self):
        if self.items:
            return self.items.pop(0)
        raise self.error("raised half way")

    def __repr__(self):
        return f"RaisingIterator({self.items!r}, {self.error.__name__})"


_NOTHING = object()
OPS = [
    "getattr",
    "setattr",
    "delattr",
    "dir",
    "eq",
    "ne",
    "hash",
    "len",
    "getitem",
    "iter",
    "bool",
    "index",
    "int",
    "str",
    "call",
    "add",
    "mul",
    "contains",
]


class Fuzzed:
    """Answers every protocol as drawn; what is not drawn goes to `target` (or a harmless
    default when there is none)."""

    def __init__(self, drawn, target=_NOTHING):
        object.__setattr__(self, "_fz", (drawn, target))

    def _fz_do(self, op, forward, default):
        drawn, target = object.__getattribute__(self, "_fz")
        return act(drawn.get(op), (lambda: forward(target)) if target is not _NOTHING else default)

    def __getattr__(self, name):
        if name == "_fz":
            raise AttributeError(name)

        def missing():
            raise AttributeError(name)

        return self._fz_do("getattr", lambda t: getattr(t, name), missing)

    def __setattr__(self, name, value):
        self._fz_do("setattr", lambda t: setattr(t, name, value), lambda: None)

    def __delattr__(self, name):
        self._fz_do("delattr", lambda t: delattr(t, name), lambda: None)

    def __dir__(self):
        return self._fz_do("dir", lambda t: t.__dir__(), lambda: [])

    def __eq__(self, other):
        return self._fz_do("eq", lambda t: t == other, lambda: self is other)

    def __ne__(self, other):
        return self._fz_do("ne", lambda t: t != other, lambda: self is not other)

    def __hash__(self):
        return self._fz_do("hash", lambda t: hash(t), lambda: id(self) >> 4)

    def __len__(self):
        return self._fz_do("len", lambda t: len(t), lambda: 1)

    def __getitem__(self, key):
        return self._fz_do("getitem", lambda t: t[key], lambda: None)

    def __iter__(self):
        return self._fz_do("iter", lambda t: iter(t), lambda: iter(()))

    def __bool__(self):
        return self._fz_do("bool", lambda t: bool(t), lambda: True)

    def __index__(self):
        return self._fz_do("index", lambda t: t.__index__(), lambda: 0)

    def __int__(self):
        return self._fz_do("int", lambda t: int(t), lambda: 0)

    def __str__(self):
        return self._fz_do("str", lambda t: str(t), lambda: "hostile")

    def __repr__(self):  # left sane: examples are reported by their repr
        return f"Fuzzed({object.__getattribute__(self, '_fz')[0]!r})"

    def __call__(self, *args, **kwargs):
        return self._fz_do("call", lambda t: t(*args, **kwargs), lambda: None)

    def __add__(self, other):
        return self._fz_do("add", lambda t: t + other, lambda: self)

    __radd__ = __add__

    def __mul__(self, other):
        return self._fz_do("mul", lambda t: t * other, lambda: self)

    __rmul__ = __mul__

    def __contains__(self, item):
        return self._fz_do("contains", lambda t: item in t, lambda: False)


NAMES = st.sampled_from(
    [
        "a",
        "z",
        "training",
        "forward",
        "layer_array",
        "processor_array",
        "skip_weights",
        "device",
        "dtype",
        "main_module",
        "0",
        "1",
        "",
        "no identifier",
        ".a",
        "[0]",
    ]
)


def fresh(factory):
    return st.builds(factory)


LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**66), 2**66),
    st.floats(),
    st.text(max_size=4),
    st.binary(max_size=3),
    NAMES,
    fresh(lambda: torch.zeros(2, 2)),
    st.builds(lambda v: torch.tensor(v, dtype=torch.int64), st.lists(st.integers(-3, 3), max_size=4)),
    st.sampled_from([object, int, list, nn.Module, print, torch.sigmoid]),
    fresh(lambda: nn.Linear(2, 2)),
    fresh(nn.Sequential),
    fresh(nn.ModuleList),
    fresh(lambda: neuron(1, in_features=2)),
    fresh(lambda: block(1, in_features=2)),
    fresh(lambda: wrapper(1, in_features=2)),
    fresh(lambda: tracked(2, 2)),
)


def _containers(inner):
    return st.one_of(
        st.lists(inner, max_size=3),
        st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=2), inner, max_size=2),
        st.builds(Fuzzed, behaviours(inner, OPS)),
        st.builds(RaisingIterator, st.lists(inner, max_size=2), RAISED),
    )


VALUES = st.recursive(LEAVES, _containers, max_leaves=5)


_LIKE = st.sampled_from(["itself", "itself", "value", "proxy"])
_PROXY = behaviours(VALUES, OPS)


def hostile_like(data, target):
    """`target` itself, an arbitrary value, or `target` behind a hostile proxy."""
    how = data.draw(_LIKE)
    if how == "value":
        return data.draw(VALUES)
    if how == "proxy":
        return Fuzzed(data.draw(_PROXY), target)
    return target


OUTCOMES: collections.Counter = collections.Counter()


def guarded(function, *args, **kwargs):
    """Calls `function`: any Python exception may come out, except SystemError, which marks
    a native error path that lost or invented an exception."""
    try:
        function(*args, **kwargs)
        OUTCOMES["returned"] += 1
    except SystemError:
        raise
    except (Exception, BoomBase) as exc:
        OUTCOMES[type(exc).__name__] += 1


def fuzz_settings():
    return settings(
        max_examples=EXAMPLES,
        deadline=None,
        database=None,
        derandomize=not SOAK,
        suppress_health_check=list(HealthCheck),
        print_blob=True,
    )


GETTERS = ["get_extra_verbose", "get_module_names_to_not_save", "get_modules_to_track", "get_nuv_forward_function"]
_CONFIGURATION = behaviours(VALUES, GETTERS)
_PRINT = st.one_of(st.none(), st.tuples(st.just("raise"), RAISED))


class Hostile:
    """One example's hostile configuration and `print`, in force only while `run` calls
    into the native code (building the example's objects asks the configuration too)."""

    def __init__(self, data):
        self.data = data

    def __enter__(self):
        self.saved = (globals_velmora.pc, cv.ModuleType, cv.doing_threading, cv.Thread)
        config = globals_velmora.Config()
        drawn = self.data.draw(_CONFIGURATION, label="configuration")
        for getter in GETTERS:
            plain = getattr(config, getter)
            setattr(config, getter, (lambda b, p: lambda: act(b, p))(drawn.get(getter), plain))
        if self.data.draw(st.booleans(), label="verbose"):
            config.set_extra_verbose(True)
        self.config = config
        self.module_type = cv.ModuleType
        self.printing = self.data.draw(_PRINT, label="print")
        World.mutations = []
        return self

    def run(self, function, /, *args, **kwargs):
        plain = globals_velmora.pc, cv.ModuleType
        globals_velmora.pc, cv.ModuleType = self.config, self.module_type
        bw.print = cv.print = lambda *a: act(self.printing, lambda: None)
        try:
            guarded(function, *args, **kwargs)
        finally:
            globals_velmora.pc, cv.ModuleType = plain
            del bw.print, cv.print

    def __exit__(self, *exc):
        globals_velmora.pc, cv.ModuleType, cv.doing_threading, cv.Thread = self.saved
        World.mutations = []
        for t in threading.enumerate():
            if t is not threading.current_thread():
                threading.Thread.join(t, 5)  # not a hostile join of the example's own
        return False


# --- the properties -------------------------------------------------------------------


# Every public callable, with the number of positional values its parameters take.
CALLABLES = [
    (bw.unWrap_params, 1),
    (bw.convert_to_nuv_layer_block, 1),
    (bw.get_pretrained_nuv_attr, 2),
    (bw.get_pretrained_nuv_var, 2),
    (bw.optimize_module, 4),
    (bw.blockwise_network, 1),
    (bw.NUVLayer, 7),
    (bw.NUVLayer.__init__, 8),
    (cv.make_module, 1),
    (cv.refresh_nuv, 4),
    (cv.refresh_net, 1),
    (cv.get_pretrained_nuv_attr, 2),
    (cv.get_pretrained_nuv_var, 2),
    (cv.NUVModulePyThread, 1),
    (cv.NUVModulePyThread.__init__, 2),
    (cv.NUVModulePyThread.forward, 2),
    (cv.NUVModulePyThread.process_and_forward, 4),
    (cv.NUVModulePyThread.process_and_pre, 3),
]
KEYWORDS = st.sampled_from(
    [
        "net",
        "depth",
        "name_so_far",
        "converted_list",
        "model",
        "pretrained_dendrite",
        "member",
        "submodule_id",
        "module",
        "self",
        "original_module",
        "layer_array",
        "view_tuple",
        "num_cycles",
        "args",
        "kwargs",
        "input",
    ]
)
_FIRST = st.one_of(
    st.none(),
    fresh(lambda: wrapper(1, in_features=2)),
    fresh(lambda: block(1, in_features=2)),
    fresh(lambda: neuron(1, in_features=2)),
)
_NO_KWARGS = st.one_of(st.just({}), st.just({}), st.dictionaries(KEYWORDS, VALUES, max_size=2))


def arguments():
    @fuzz_settings()
    @given(data=st.data(), entry=st.sampled_from(CALLABLES), first=_FIRST)
    def prop(data, entry, first):
        function, arity = entry
        # Mostly the right number of values, so that the calls get past argument binding.
        count = data.draw(st.one_of(st.just(arity), st.just(arity), st.integers(0, 5)), label="values")
        args = [data.draw(VALUES) for _ in range(count)]
        if first is not None and args:
            args[0] = first
        with Hostile(data) as hostile:
            hostile.run(function, *args, **data.draw(_NO_KWARGS))

    prop()


def _fake_neuron(draw_like, n):
    layers = [nn.Linear(2, 2) for _ in range(n)]
    main = nn.Linear(2, 2)
    params = [p for m in [*layers, main] for p in m.parameters()]
    for p in params[::2]:
        p.wrapped = True
    processors = [modules_velmora.ScalingDendriteProcessor(2.0) if k % 2 == 0 else None for k in range(n)]
    first_value = types.SimpleNamespace(this_output_dimensions=draw_like([-1, -1]), this_node_index=draw_like(1))
    dendrite_module = types.SimpleNamespace(
        layers=draw_like(layers),
        processors=draw_like(processors),
        dendrite_values=draw_like([first_value]),
        dendrites_to_dendrites=draw_like(nn.ParameterList([nn.Parameter(torch.randn(k, 2)) for k in range(n)])),
        num_cycles=draw_like(torch.tensor(n)),
    )
    fake = types.SimpleNamespace(
        main_module=draw_like(main),
        processor=draw_like(modules_velmora.ScalingNeuronProcessor(0.5)),
        dendrites_to_top=draw_like(nn.ParameterList([nn.Parameter(torch.randn(max(n, 1), 2))])),
        this_node_index=draw_like(torch.tensor(1)),
        dendrite_module=draw_like(dendrite_module),
        parameters=draw_like(lambda: iter(params)),
    )
    World.mutations = [
        layers.clear,
        processors.clear,
        lambda: layers.append(nn.Linear(2, 2)),
        lambda: setattr(dendrite_module, "layers", None),
        first_value.__dict__.clear,
        lambda: processors.insert(0, Fuzzed({"getattr": ("raise", Boom)})),
        lambda: setattr(fake, "dendrite_module", None),
    ]
    return fake


def conversion():
    @fuzz_settings()
    @given(data=st.data(), n=st.integers(0, 3))
    def prop(data, n):
        with Hostile(data) as hostile:
            draw_like = lambda target: hostile_like(data, target)  # noqa: E731
            fake = draw_like(_fake_neuron(draw_like, n))
            hostile.run(bw.unWrap_params, fake)
            hostile.run(bw.convert_to_nuv_layer_block, fake)

            stack = nn.Sequential(nn.Linear(2, 2), nn.Linear(2, 2))
            layer_args = [
                draw_like(stack),
                draw_like([None, None]),
                draw_like(nn.ParameterList([nn.Parameter(torch.randn(1, 2))])),
                draw_like(nn.ParameterList([nn.Parameter(torch.randn(0, 2))])),
                draw_like(1),
                draw_like(torch.tensor(1)),
                draw_like([1, -1]),
            ]
            hostile.run(bw.NUVLayer, *layer_args)

            real = block(2, in_features=2)
            block_like = types.SimpleNamespace(
                **{
                    name: draw_like(getattr(real, name))
                    for name in [
                        "layer_array",
                        "processor_array",
                        "skip_weights",
                        "node_index",
                        "num_cycles",
                        "view_tuple",
                    ]
                }
            )
            hostile.run(cv.NUVModulePyThread, draw_like(block_like))
            hostile.run(cv.make_module, draw_like(real))

    prop()


class FuzzOps:
    """The operations the walks apply to a module, answered as drawn."""

    def _fz_do(self, op, default):
        drawn = self.__dict__.get("_fz") or {}
        return act(drawn.get(op), default)

    def __dir__(self):
        return self._fz_do("dir", lambda: super(FuzzOps, self).__dir__())

    def named_children(self):
        return self._fz_do("named_children", lambda: super(FuzzOps, self).named_children())

    def get_submodule(self, target):
        return self._fz_do("get_submodule", lambda: super(FuzzOps, self).get_submodule(target))

    def __eq__(self, other):
        return self._fz_do("eq", lambda: self is other)

    def __ne__(self, other):
        return self._fz_do("ne", lambda: self is not other)

    __hash__ = nn.Module.__hash__

    def __setattr__(self, name, value):
        self._fz_do("setattr", lambda: super(FuzzOps, self).__setattr__(name, value))

    def __getattr__(self, name):  # children, parameters, buffers and missing members
        drawn = self.__dict__.get("_fz") or {}
        return act(drawn.get("probe " + name, drawn.get("probe")), lambda: super(FuzzOps, self).__getattr__(name))

    def __str__(self):
        return self._fz_do("str", lambda: "<hostile module>")

    def __repr__(self):
        return "<hostile module>"


class FuzzModule(FuzzOps, nn.Module):
    pass


class FuzzSequential(FuzzOps, nn.Sequential):
    pass


class FuzzModuleList(FuzzOps, nn.ModuleList):
    pass


class NeuronSubclass(modules_velmora.NUVNeuronModule):
    pass


def stock_module():
    """An instance of a new subclass that keeps nn.Module's own hooks (the walks read those
    through native shortcuts), for an example to change its class under the walk."""
    module = type("Stock", (nn.Module,), {})()
    module.a = neuron(1, in_features=2)
    module.z = nn.Linear(2, 2)
    return module


def _class_and_instance_changes(module):
    cls = type(module)
    return [
        lambda: setattr(cls, "a", property(lambda self: 1 / 0)),
        lambda: setattr(cls, "z", neuron(1, in_features=2)),
        lambda: setattr(cls, "__dir__", lambda self: ["a", 5, "z"]),
        lambda: setattr(cls, "__getattr__", lambda self, name: block(1, in_features=2)),
        lambda: module.__dict__.__setitem__("__dir__", lambda: ["a"]),
        lambda: module.__dict__.__setitem__(5, "not a name"),
        lambda: module.__dict__.__setitem__("b", neuron(1, in_features=2)),
        lambda: module._modules.__setitem__("c", block(1, in_features=2)),
        lambda: module.__dict__.pop("_modules", None),
    ]


MODULE_OPS = [
    "dir",
    "named_children",
    "get_submodule",
    "eq",
    "ne",
    "setattr",
    "str",
    "probe",
    "probe a",
    "probe z",
    "probe layer_array",
    "probe training",
    "probe forward",
]
LEAF_KINDS = {
    "linear": lambda: nn.Linear(2, 2),
    "neuron": lambda: neuron(1, in_features=2),
    "neuron subclass": lambda: NeuronSubclass(nn.Linear(2, 2), [nn.Linear(2, 2)], num_nodes=2),
    "block": lambda: block(2, in_features=2),
    "wrapper": lambda: wrapper(1, in_features=2),
    "tracked": lambda: tracked(2, 2),
    "sequential": nn.Sequential,
    "stock": stock_module,
}
TREES = st.recursive(
    st.sampled_from(sorted(LEAF_KINDS)),
    lambda kids: st.tuples(
        st.sampled_from(["module", "sequential", "modulelist"]),
        st.lists(st.tuples(NAMES, kids), max_size=3),
        behaviours(VALUES, MODULE_OPS),
    ),
    max_leaves=7,
)


def build(spec, made: list):
    if isinstance(spec, str):
        return LEAF_KINDS[spec]()
    kind, children, drawn = spec
    module = {"module": FuzzModule, "sequential": FuzzSequential, "modulelist": FuzzModuleList}[kind]()
    for name, child in children:
        sub = build(child, made)
        try:
            if kind == "module":
                setattr(module, name, sub)
            else:
                module.append(sub)
        except Exception:  # a name no module can take ("", "a.b", an existing method)
            pass
    object.__setattr__(module, "_fz", drawn)
    made.append(module)
    return module


def walks():
    @fuzz_settings()
    @given(
        data=st.data(),
        spec=TREES,
        extra_edges=st.lists(st.tuples(st.integers(0, 30), st.integers(0, 30), NAMES), max_size=2),
        entry=st.sampled_from(["blockwise_network", "refresh_net", "optimize_module", "refresh_nuv", "both"]),
    )
    def prop(data, spec, extra_edges, entry):
        with Hostile(data) as hostile:
            made: list = []
            root = build(spec, made)
            everything = [root, *made, *[m for m in made for m in m.modules()]]
            for i, j, name in extra_edges:  # back-references and shortcuts, cycles included
                try:
                    nn.Module.__setattr__(everything[i % len(everything)], name, everything[j % len(everything)])
                except Exception:
                    pass
            converted = data.draw(st.lists(st.sampled_from([".a", ".z", "[0]", ".a[0]", ""]), max_size=2))
            World.mutations = [
                converted.clear,
                lambda: converted.append(".z"),
                lambda: converted.extend([None, 5]),
                *[(lambda m: lambda: m._modules.clear())(m) for m in made],
                *[(lambda m: lambda: setattr(m, "a", neuron(1, in_features=2)))(m) for m in made],
                *[(lambda m: lambda: m._modules.pop("a", None))(m) for m in made],
                *[
                    change
                    for m in everything
                    if type(m).__name__ == "Stock"
                    for change in _class_and_instance_changes(m)
                ],
            ]
            if data.draw(st.booleans(), label="hostile ModuleType"):
                hostile.module_type = hostile_like(data, cv.NUVModulePyThread)
            depth = data.draw(st.one_of(st.just(0), VALUES))
            path = data.draw(st.one_of(st.just(""), VALUES))
            if entry in ("blockwise_network", "both"):
                hostile.run(bw.blockwise_network, root)
            if entry in ("refresh_net", "both"):
                hostile.run(cv.refresh_net, root)
            if entry == "optimize_module":
                hostile.run(bw.optimize_module, root, depth, path, converted)
            if entry == "refresh_nuv":
                hostile.run(cv.refresh_nuv, root, depth, path, converted)

    prop()


class FuzzLayer(nn.Module):
    def __init__(self, drawn, width=2):
        super().__init__()
        self.drawn, self.width = drawn, width

    def forward(self, *args, **kwargs):
        return act(self.drawn, lambda: torch.ones(4, self.width))


def tamper(outs, how, junk):
    """Changes forward's list of outputs (and what it carries) as drawn."""
    if how == "clear":
        outs.clear()
    elif how == "pop" and outs:
        outs.pop()
    elif how == "append":
        outs.append(junk)
    elif how == "slot" and outs:
        outs[0] = junk
    elif how in ("modes", "errors"):
        try:
            setattr(outs, how, junk)
        except AttributeError:  # a plain list, in sequential mode
            pass


_TAMPER = st.one_of(
    st.none(), st.tuples(st.sampled_from(["clear", "pop", "append", "slot", "modes", "errors"]), VALUES)
)


class FuzzThread(threading.Thread):
    """A thread class whose construction, start or join fails as drawn, and which may change
    the list of outputs it is handed."""

    drawn: ClassVar[dict] = {}

    def __init__(self, target=None, args=(), kwargs=None):
        act(FuzzThread.drawn.get("init"), lambda: None)
        if FuzzThread.drawn.get("tamper") and args:
            how, junk = FuzzThread.drawn["tamper"]
            tamper(args[1] if isinstance(args[0], int) and len(args) > 1 else args[0], how, junk)
        super().__init__(target=target, args=args, kwargs=kwargs)

    def start(self):
        act(FuzzThread.drawn.get("start"), lambda: None)
        super().start()

    def join(self, timeout=None):
        super().join(timeout)
        act(FuzzThread.drawn.get("join"), lambda: None)


_RAISING = st.tuples(st.just("raise"), RAISED)
_LAYER = st.one_of(
    st.none(),
    _RAISING,
    st.tuples(st.just("return"), VALUES),
    fresh(lambda: ("return", torch.ones(4, 3))),
    fresh(lambda: ("return", torch.ones(2))),
)
_LAYER_OR_MUTATE = st.one_of(_LAYER, st.tuples(st.just("mutate"), st.integers(0, 50)))
_PROCESSOR = st.sampled_from(["keep", "none", "hostile", "value"])
_HOOKS = behaviours(VALUES, ["pre", "post"])
_PROCESSOR_OPS = behaviours(VALUES, ["ne", "getattr", "bool"], mutate=False)
_WEIGHTS = st.sampled_from(["keep", "delete", "wrong shapes", "value"])
_VIEW = st.one_of(
    st.none(),
    st.builds(lambda v: torch.tensor(v, dtype=torch.int64), st.lists(st.integers(-2, 3), max_size=3)),
    fresh(lambda: torch.zeros(2)),
)
_FLAG = {
    threaded: st.one_of(st.just(threaded), st.builds(Fuzzed, behaviours(VALUES, ["bool"]), st.just(threaded)))
    for threaded in (False, True)
}
_THREAD = st.fixed_dictionaries({}, optional={"init": _RAISING, "start": _RAISING, "join": _RAISING, "tamper": _TAMPER})
_ARGS = st.one_of(st.just(None), st.lists(VALUES, max_size=2))
_KWARGS = st.one_of(st.just({}), st.dictionaries(st.text(max_size=3), VALUES, max_size=2))


def forward():
    @fuzz_settings()
    @given(data=st.data(), threaded=st.booleans())
    def prop(data, threaded):
        with Hostile(data) as hostile:
            w = wrapper(2, in_features=2)
            x = torch.randn(4, 2)
            draw = data.draw
            for i in range(3):
                if draw(st.booleans(), label=f"replace layer {i}"):
                    w.layer_array[i] = FuzzLayer(draw(_LAYER_OR_MUTATE))
                choice = draw(_PROCESSOR, label=f"processor {i}")
                if choice == "none":
                    w.processor_array[i] = None
                elif choice == "hostile":
                    hooks = draw(_HOOKS)
                    w.processor_array[i] = Fuzzed(
                        draw(_PROCESSOR_OPS),
                        types.SimpleNamespace(
                            pre=lambda *a, h=hooks, **k: act(h.get("pre"), lambda: (a, k)),
                            post=lambda y, h=hooks: act(h.get("post"), lambda: y),
                        ),
                    )
                elif choice == "value":
                    w.processor_array[i] = draw(VALUES)
            weights = draw(_WEIGHTS, label="skip weights")
            if weights != "keep":
                del w.skip_weights
            if weights == "wrong shapes":
                w.skip_weights = nn.ParameterList(
                    [nn.Parameter(torch.randn(draw(st.integers(0, 3)), 3)) for _ in range(draw(st.integers(0, 3)))]
                )
            elif weights == "value":
                object.__setattr__(w, "skip_weights", draw(VALUES))
            if draw(st.booleans(), label="replace view_tuple"):
                w.view_tuple = draw(_VIEW)
            cv.doing_threading = draw(_FLAG[threaded])
            if threaded and draw(st.booleans(), label="hostile Thread"):
                FuzzThread.drawn = draw(_THREAD)
                cv.Thread = FuzzThread
            for worker in ("process_and_forward", "process_and_pre"):
                change = draw(_TAMPER, label=f"{worker} replaced on the instance")
                if change is not None:
                    own = getattr(w, worker)

                    def replaced(*args, own=own, change=change, main=worker == "process_and_pre", **kwargs):
                        own(*args, **kwargs)
                        tamper(args[0] if main else args[1], *change)

                    object.__setattr__(w, worker, replaced)
            World.mutations = [
                lambda: w.layer_array.append(nn.Linear(2, 2)),
                lambda: w.layer_array.__delitem__(0),
                w.processor_array.clear,
                lambda: w.processor_array.append(None),
                lambda: w.__dict__.pop("processor_array", None),
                lambda: w._modules.pop("skip_weights", None),
                lambda: setattr(w, "view_tuple", None),
                lambda: w._modules.pop("layer_array", None),
            ]
            args = draw(_ARGS)
            hostile.run(w, *([x] if args is None else args), **draw(_KWARGS))

    prop()


PROPERTIES = {"arguments": arguments, "conversion": conversion, "walks": walks, "forward": forward}


def main(name: str) -> None:
    import faulthandler
    import warnings

    faulthandler.enable()
    warnings.simplefilter("ignore")  # torch's deprecation notices about the junk it is fed
    # Cyclic graphs end in RecursionError; a low limit keeps each such example quick.
    sys.setrecursionlimit(400)
    PROPERTIES[name]()
    print("no crash;", ", ".join(f"{k} {v}" for k, v in OUTCOMES.most_common()))


# --- the tests ------------------------------------------------------------------------


# Python code that gets hold of forward's list of outputs (or of the stack's length) and
# changes it under forward: Python code would end in IndexError or TypeError, and so must
# the native forward, never read past the list or take a wrong type on trust.
_WRAPPER = """
import torch
from torch import nn
import velmora.blockwise_velmora as bw, velmora.clean_velmora as cv
from velmora import modules_velmora as mv
w = cv.make_module(bw.convert_to_nuv_layer_block(
    mv.NUVNeuronModule(nn.Linear(3, 2), [nn.Linear(3, 2), nn.Linear(3, 2)], num_nodes=2,
                       main_processor=mv.NeuronProcessor())))
x = torch.randn(4, 3)
"""
_SURVIVE = """
try:
    w(x)
    print("returned")
except Exception as exc:
    print(type(exc).__name__)
print("survived")
"""
TAMPERING = {
    "worker replaced on the instance empties dendrite_outs": """
main_worker = w.process_and_pre
def process_and_pre(outs, *args, **kwargs):
    main_worker(outs, *args, **kwargs)
    outs.clear()
w.process_and_pre = process_and_pre
""",
    "layer_array whose length grows after the workers ran": """
class Growing(nn.Sequential):
    armed = 0
    def __len__(self):
        if Growing.armed:
            Growing.armed += 1
        return super().__len__() + (Growing.armed > 2)
w.layer_array = Growing(*w.layer_array)
processor = w.processor_array[-1]
def pre(y):
    Growing.armed = 1  # from here: one true answer (the main worker's), then one too many
    return y
processor.pre = pre
""",
    "Thread class that empties dendrite_outs": """
import threading
class Thread(threading.Thread):
    def __init__(self, target, args, kwargs):
        super().__init__(target=target, args=args, kwargs=kwargs)
        args[1 if isinstance(args[0], int) else 0].clear()
cv.Thread = Thread
cv.doing_threading = True
""",
    "Thread class that rebinds the modes carried with dendrite_outs": """
import threading
class Thread(threading.Thread):
    def __init__(self, target, args, kwargs):
        super().__init__(target=target, args=args, kwargs=kwargs)
        args[1 if isinstance(args[0], int) else 0].modes = (True,)
cv.Thread = Thread
cv.doing_threading = True
""",
    "Thread class that rebinds the error slots carried with dendrite_outs": """
import threading
class Thread(threading.Thread):
    def __init__(self, target, args, kwargs):
        super().__init__(target=target, args=args, kwargs=kwargs)
        args[1 if isinstance(args[0], int) else 0].errors = 5
cv.Thread = Thread
cv.doing_threading = True
""",
}


@pytest.fixture(scope="module")
def children():
    """Starts every property and every reproducer in a child of its own, all at once."""
    started = {name: start_child(f"import test_reliability_hostile as t; t.main({name!r})") for name in PROPERTIES}
    for name, setup in TAMPERING.items():
        started[name] = start_child(_WRAPPER + textwrap.dedent(setup) + _SURVIVE)
    return {name: finish_child(child, timeout=3600) for name, child in started.items()}


@pytest.mark.parametrize("name", list(PROPERTIES))
def test_no_crash_on_hostile_input(children, name):
    result = children[name]
    assert result.returncode == 0 and "no crash" in result.stdout, describe(result)


@pytest.mark.parametrize("name", list(TAMPERING))
def test_dendrite_outs_changed_under_forward(children, name):
    result = children[name]
    assert result.returncode == 0, describe(result)
    outcome = result.stdout.split()
    assert outcome[-1] == "survived" and outcome[0] in ("IndexError", "TypeError"), describe(result)
