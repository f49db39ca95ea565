"""The native walks and forward read stock torch.nn state directly where that gives the same
answer as the interpreter. These tests change exactly the thing each shortcut relies on and
check that the module still behaves as the ordinary Python reads would make it behave."""

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora.blockwise_velmora import NUVLayer

from clean_support import make_block, run_python


class Host(nn.Module):
    pass


def test_a_class_attribute_added_after_a_walk_is_listed_by_the_next(make_neuron):
    first = Host()
    bw.blockwise_network(first)  # the class's listing is now known
    Host.extra = make_neuron()
    try:
        second = Host()
        bw.blockwise_network(second)
        # The block is registered as a child; the class attribute still shadows it for reads.
        assert type(second._modules["extra"]) is bw.NUVLayer
    finally:
        del Host.extra


def test_overridden_listings_are_the_ones_walked(make_neuron):
    class Listed(nn.Module):
        def __dir__(self):
            return ["b"]

    holder = Listed()
    holder.a, holder.b = make_neuron(), make_neuron()
    bw.blockwise_network(holder)
    assert type(holder.a) is not bw.NUVLayer and type(holder.b) is bw.NUVLayer

    plain = Host()
    plain.a = make_neuron()
    plain.__dict__["__dir__"] = lambda: []  # an instance attribute wins for a method call
    bw.blockwise_network(plain)
    assert type(plain.a) is not bw.NUVLayer


def test_an_instance_attribute_shadowing_a_method_is_read(make_neuron):
    holder = Host()
    # `forward` names a method of the class; the instance's own value takes its place.
    object.__setattr__(holder, "forward", make_neuron())
    bw.blockwise_network(holder)
    assert type(holder._modules["forward"]) is bw.NUVLayer


def test_a_metaclass_hook_is_asked_for_class_attributes(make_neuron):
    class Meta(type):
        def __getattr__(cls, name):
            if name == "hidden":
                return property(lambda self: None)
            raise AttributeError(name)

    class Guarded(nn.Module, metaclass=Meta):
        pass

    holder = Guarded()
    holder.hidden = make_neuron()
    bw.blockwise_network(holder)  # the class reports `hidden` as a property: skipped
    assert type(holder.hidden) is not bw.NUVLayer


def test_a_wrapper_with_its_own_attribute_hook_is_asked(monkeypatch):
    reads = []

    class Counting(cv.NUVModulePyThread):
        def __getattr__(self, name):
            reads.append(name)
            return super().__getattr__(name)

    torch.manual_seed(0)
    layers = nn.Sequential(nn.Linear(3, 4), nn.Linear(3, 4))
    weights = nn.ParameterList([nn.Parameter(torch.randn(0, 4)), nn.Parameter(torch.randn(1, 4))])
    block = bw.NUVLayer(layers, [None, None], weights[1:], weights[:1], torch.tensor(1), None, [1, -1])
    x = torch.randn(2, 3)
    expected = cv.make_module(block)(x)
    monkeypatch.setattr(cv, "ModuleType", Counting)
    wrapper = cv.make_module(block)
    torch.testing.assert_close(wrapper(x), expected)
    assert {"layer_array", "skip_weights", "view_tuple"} <= set(reads)


def test_parameter_listings_that_are_not_stock_are_asked(make_neuron):
    class Hidden(nn.Parameter):
        def __dir__(self):
            return [name for name in super().__dir__() if name != "wrapped"]

    module = nn.Module()
    module.plain = nn.Parameter(torch.ones(1))
    module.hidden = Hidden(torch.ones(1))
    module.plain.wrapped = module.hidden.wrapped = True
    bw.unWrap_params(module)
    assert not hasattr(module.plain, "wrapped") and module.hidden.wrapped is True


def test_a_torch_function_mode_sees_the_listing_call():
    from torch.overrides import TorchFunctionMode

    seen = []

    class Recording(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            seen.append(getattr(func, "__name__", func))
            return func(*args, **(kwargs or {}))

    layer = nn.Linear(1, 1)
    layer.weight.wrapped = True
    with Recording():
        bw.unWrap_params(layer)
    assert "__dir__" in seen and not hasattr(layer.weight, "wrapped")


def test_a_path_list_changed_by_a_rebound_walk_is_honoured(monkeypatch, make_neuron):
    native = bw.optimize_module

    def walk(net, depth, name_so_far, converted_list):
        if name_so_far == "":
            converted_list.append(".late")  # the native walk must now skip `.late`
        return native(net, depth, name_so_far, converted_list)

    monkeypatch.setattr(bw, "optimize_module", walk)
    holder = Host()
    holder.late = make_neuron()
    bw.blockwise_network(holder)
    assert type(holder.late) is not bw.NUVLayer


class Sorted(nn.Module):
    shared = nn.Linear(1, 1)  # a class attribute that holds a module, named like an instance one


def test_members_are_visited_in_the_order_the_listing_gives():
    module = Sorted()
    for name in ["zeta", "Alpha", "_hidden", "beta2", "\u00e9t\u00e9", "mu", "shared"]:
        setattr(module, name, nn.Linear(1, 1))
    module.__dict__["loose"] = nn.Linear(1, 1)  # in the instance dict, not registered
    module.register_buffer("buf", torch.zeros(1))
    listing = type(module).__dir__(module)
    assert listing.count("shared") == 2
    expected = ["x." + name for name in listing if isinstance(getattr(module, name, None), nn.Module)]
    converted = []
    bw.optimize_module(module, 0, "x", converted)  # a path already recorded is not recorded again
    assert converted == list(dict.fromkeys(expected))


def test_a_container_listing_reaches_the_next_listing_in_line(make_neuron):
    class OnlyKept(nn.Module):
        def __dir__(self):
            return ["kept"]

    class Params(nn.ParameterList, OnlyKept):  # super().__dir__() in the list's method is OnlyKept's
        pass

    holder = Params()
    holder.kept, holder.other = make_neuron(), make_neuron()
    bw.blockwise_network(holder)
    assert type(holder.kept) is bw.NUVLayer and type(holder.other) is not bw.NUVLayer


class Path(str):
    pass


class CountingEq:
    calls = 0

    def __eq__(self, other):
        CountingEq.calls += 1
        return False

    __hash__ = None


@pytest.mark.parametrize(
    "names,skipped",
    [
        ([".a"], True),
        ((".a",), True),
        ({".a"}, True),
        (frozenset({".a"}), True),
        ({".a": None}, True),
        (["..a", ".ab", "a", ".a."], False),
        ([], False),
        (set(), False),
        ({}, False),
        ([Path(".a")], True),
        ([".c", CountingEq(), ".a"], True),
    ],
)
def test_names_not_to_save_answer_as_in_does(names, skipped, config):
    config.answers["get_module_names_to_not_save"] = names
    holder = nn.Module()
    holder.a, holder.b = make_block(1), make_block(1)
    CountingEq.calls = 0
    cv.refresh_net(holder)
    assert (type(holder.a) is NUVLayer) is skipped and type(holder.b) is cv.NUVModulePyThread
    if any(isinstance(name, CountingEq) for name in names):
        # every `in` test passes the odd entry once: it sits before the only match
        assert CountingEq.calls == config.count("get_module_names_to_not_save") > 0


class ReadCounting(nn.Module):
    """Counts the reads of `watched` that go through the instance's attribute hook."""

    def __init__(self):
        super().__init__()
        self.watched = 7
        self.reads = 0

    def __getattribute__(self, name):
        if name == "watched":
            object.__setattr__(self, "reads", object.__getattribute__(self, "reads") + 1)
        return super().__getattribute__(name)


@pytest.mark.parametrize(
    "walk,reads",
    [
        (lambda m: bw.optimize_module(m, 0, "x", []), 4),  # the probe, then the neuron, tracked and module tests
        (lambda m: cv.refresh_nuv(m, 0, "x", []), 3),  # the probe, then the module and block tests
    ],
)
def test_a_member_behind_an_attribute_hook_is_read_at_every_test(walk, reads):
    module = ReadCounting()
    walk(module)
    assert module.reads == reads


def test_a_member_changed_by_a_test_is_read_again(monkeypatch):
    holder = nn.Module()
    holder.A_late = 5  # listed first, so the first test of the walk is this member's
    swaps = []

    class SwappingNN:
        def __getattr__(self, name):
            if name == "Module" and not swaps:
                swaps.append(name)
                holder.A_late = make_block(1)  # the module test of `A_late` puts a block there
            return getattr(nn, name)

    monkeypatch.setattr(cv, "nn", SwappingNN())
    cv.refresh_nuv(holder, 0, "x", [])
    assert swaps and type(holder.A_late) is cv.NUVModulePyThread


def outcome(call):
    try:
        return "returned", call()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("target", ["0", "a", "a.b", "", "w", "missing", "forward", "training"])
def test_submodule_reads_answer_as_the_method_does(target):
    root = nn.Module()
    root.add_module("0", nn.Linear(1, 1))
    root.a = nn.Module()
    root.a.b = nn.Linear(1, 1)
    root.w = nn.Parameter(torch.ones(1))
    expected = outcome(lambda: nn.Module.get_submodule(root, target))
    assert outcome(lambda: cv.get_pretrained_nuv_var(root, target)) == expected


def test_an_own_submodule_lookup_is_asked():
    class OwnLookup(nn.Sequential):
        def get_submodule(self, target):
            return nn.Identity() if target == "0" else super().get_submodule(target)

    root = OwnLookup(make_block(1))
    cv.refresh_net(root)  # the walk reads the child through the class's own method, and stores what it walked
    assert type(root[0]) is nn.Identity


def test_a_class_attribute_that_claims_another_class_is_asked():
    asked = []

    class Claims:
        @property
        def __class__(self):
            asked.append(True)
            return property

    class Holder(nn.Module):
        claimed = Claims()

    bw.blockwise_network(Holder())
    cv.refresh_net(Holder())
    assert len(asked) == 2  # one property test per walk


def test_a_torch_whose_containers_list_themselves_plainly_is_walked_the_same():
    # Without a __dir__ of its own a ParameterList lists itself as nn.Module does.
    result = run_python("""
        import torch
        from torch import nn
        del nn.ParameterList.__dir__
        import velmora.blockwise_velmora as bw
        params = nn.ParameterList([nn.Parameter(torch.ones(1))])
        params.extra = nn.Linear(1, 1)
        converted = []
        bw.optimize_module(params, 0, "p", converted)
        print(converted)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['p.extra']"]


@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_a_worker_that_is_not_the_class_own_is_called(where, monkeypatch):
    calls = []
    wrapper = cv.NUVModulePyThread(make_block(3))
    x = torch.randn(2, 3)
    expected = wrapper(x)

    def recording(name):
        original = getattr(cv.NUVModulePyThread, name)

        def worker(self, *args, **kwargs):
            calls.append((name, args[0] if name == "process_and_forward" else None))
            return original(self, *args, **kwargs)

        return worker

    if where == "instance":
        for name in ("process_and_forward", "process_and_pre"):
            object.__setattr__(wrapper, name, recording(name).__get__(wrapper))
    else:

        class Recording(cv.NUVModulePyThread):
            process_and_forward = recording("process_and_forward")
            process_and_pre = recording("process_and_pre")

        wrapper.__class__ = Recording
    torch.testing.assert_close(wrapper(x), expected)
    assert calls == [("process_and_forward", 0), ("process_and_forward", 1), ("process_and_pre", None)]
