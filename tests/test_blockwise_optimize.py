"""The walk that converts a whole network in place, its messages, and the two lookups."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest
from torch import nn

import velmora.blockwise_velmora as bw
from velmora import modules_velmora
from velmora.network_velmora import NUVTrackedModule

Tracked = NUVTrackedModule


def holder(**members):
    module = nn.Module()
    for name, value in members.items():
        setattr(module, name, value)
    return module


class Listed(nn.Module):
    """A module whose member listing is exactly `listing`, in that order."""

    def __init__(self, listing, **members):
        super().__init__()
        self.listing = listing
        for name, value in members.items():
            setattr(self, name, value)

    def __dir__(self):
        return list(self.listing)


@pytest.fixture
def walk_spy(monkeypatch):
    """Records (path, depth, converted_list as it was) at every entry to the walk."""
    real = bw.optimize_module
    entries = []

    def spy(net, depth, name_so_far, converted_list):
        entries.append((name_so_far, depth, list(converted_list)))
        return real(net, depth, name_so_far, converted_list)

    monkeypatch.setattr(bw, "optimize_module", spy)
    return entries


def printed(capsys):
    return capsys.readouterr().out.splitlines()


# --- the main paths ---------------------------------------------------------------------


@pytest.fixture
def network(make_neuron):
    """A root with neuron and tracked modules in attributes, in containers and nested."""
    n_block, n_seq, n_nested = make_neuron(), make_neuron(), make_neuron()
    l2, head_inner = nn.Linear(3, 2), nn.Linear(2, 2)
    enc = holder(block=n_block, features=nn.Sequential(nn.Linear(3, 3), n_seq, Tracked(l2), nn.Sequential(n_nested)))
    root = holder(enc=enc, head=Tracked(head_inner), z=nn.Linear(2, 2))
    return root, dict(n_block=n_block, n_seq=n_seq, n_nested=n_nested, l2=l2, head_inner=head_inner)


MESSAGES = [
    "Sub is in conversion list so initiating optimization for: .enc.block",
    "Seq sub is NUV so optimizing: .enc.features[1]",
    "Seq sub is NUVTracked so unwrapping: .enc.features[2]",
    "Seq sub is NUV so optimizing: .enc.features[3][0]",
    "Sub is NUVTracked so unwrapping: .head",
]


@pytest.mark.parametrize("verbose", [True, False])
def test_network_is_converted_in_place(network, config, capsys, walk_spy, verbose):
    root, parts = network
    config.answers["get_extra_verbose"] = verbose
    assert bw.blockwise_network(root) is root
    enc = root.enc
    for block, neuron in [
        (enc.block, parts["n_block"]),
        (enc.features[1], parts["n_seq"]),
        (enc.features[3][0], parts["n_nested"]),
    ]:
        assert type(block) is bw.NUVLayer and block.layer_array[-1] is neuron.main_module
    assert enc.features[2] is parts["l2"] and root.head is parts["head_inner"]
    assert printed(capsys) == (MESSAGES if verbose else [])
    # Asked once at each message step, at that moment, whatever the answer.
    assert config.count("get_extra_verbose") == len(MESSAGES)
    # Each descent is recorded just before the walk enters it, in the order of descent.
    descents = [".enc", ".enc.features", ".enc.features[0]", ".enc.features[3]", ".z"]
    assert [e[0] for e in walk_spy] == ["", *descents]
    assert [e[1] for e in walk_spy] == [0, 1, 2, 3, 3, 1]
    for i, (_, _, seen) in enumerate(walk_spy[1:]):
        assert seen == descents[: i + 1]
    assert walk_spy[0][2] == []


def test_a_second_walk_gets_a_new_list_and_converts_nothing(network, walk_spy):
    root, _ = network
    bw.blockwise_network(root)
    walk_spy.clear()
    before = list(root.modules())
    bw.blockwise_network(root)
    assert walk_spy[0][2] == []
    assert list(root.modules()) == before
    # Blocks are ordinary modules to the walk: it descends into them.
    assert ".enc.block" in [e[0] for e in walk_spy]


@pytest.mark.parametrize("depth, below", [(0, 1), (2.5, 3.5), (True, 2)])
def test_depth_is_only_passed_on_plus_one(walk_spy, depth, below):
    bw.optimize_module(holder(a=nn.Sequential(nn.Linear(1, 1))), depth, "", [])
    assert [e[1] for e in walk_spy] == [depth, below, below + 1]


def test_depth_without_addition_fails_only_on_descent():
    assert bw.optimize_module(nn.Sequential(), "deep", "", []) is not None
    with pytest.raises(TypeError):
        bw.optimize_module(nn.Sequential(nn.Linear(1, 1)), "deep", "", [])


def test_verbose_is_asked_at_each_message(make_neuron, config, capsys):
    net = nn.Sequential(make_neuron(), make_neuron(), make_neuron())
    config.script("get_extra_verbose", [True, False, 1])
    bw.optimize_module(net, 0, ".features", [])
    assert printed(capsys) == [
        "Seq sub is NUV so optimizing: .features[0]",
        "Seq sub is NUV so optimizing: .features[2]",
    ]
    assert all(type(m) is bw.NUVLayer for m in net)


def test_containers_are_walked_by_children_other_modules_by_members(make_neuron, config, capsys):
    config.answers["get_extra_verbose"] = True

    class MySequential(nn.Sequential):
        pass

    seq, mlist, sub, mdict = (
        nn.Sequential(make_neuron()),
        nn.ModuleList([make_neuron()]),
        MySequential(make_neuron()),
        nn.ModuleDict({"a": make_neuron()}),
    )
    # Not registered as a child: a container's other attributes are never walked.
    stray = make_neuron()
    object.__setattr__(seq, "stray", stray)
    object.__setattr__(mdict, "stray", make_neuron())
    root = holder(a_seq=seq, b_list=mlist, c_sub=sub, d_dict=mdict)
    bw.blockwise_network(root)
    assert all(type(c[0]) is bw.NUVLayer for c in (seq, mlist, sub))
    assert type(mdict["a"]) is bw.NUVLayer and type(mdict.stray) is bw.NUVLayer
    assert seq.stray is stray
    assert printed(capsys) == [
        "Seq sub is NUV so optimizing: .a_seq[0]",
        "Seq sub is NUV so optimizing: .b_list[0]",
        "Seq sub is NUV so optimizing: .c_sub[0]",
        "Sub is in conversion list so initiating optimization for: .d_dict.a",
        "Sub is in conversion list so initiating optimization for: .d_dict.stray",
    ]


def test_container_children_are_fetched_by_name(make_neuron, config, capsys):
    neuron = make_neuron()
    asked = []

    class Renamed(nn.Sequential):
        # The pair's child is a stand-in: only get_submodule's answer counts.
        def named_children(self):
            yield "x", nn.Identity()

        def get_submodule(self, target):
            asked.append(target)
            return neuron if target == "x" and "x" not in self._modules else super().get_submodule(target)

    config.answers["get_extra_verbose"] = True
    net = Renamed()
    bw.optimize_module(net, 0, "", [])
    assert type(net.x) is bw.NUVLayer and net.x.layer_array[-1] is neuron.main_module
    assert printed(capsys) == ["Seq sub is NUV so optimizing: [x]"]
    assert asked and set(asked) == {"x"}


def test_walk_function_is_looked_up_before_its_arguments(monkeypatch):
    later_calls = []

    def later(net, depth, name_so_far, converted_list):
        later_calls.append(name_so_far)
        return net

    class Depth:
        # `depth + 1` runs after the walk function was looked up for the same descent.
        def __add__(self, other):
            monkeypatch.setattr(bw, "optimize_module", later)
            return 1

    bw.optimize_module(holder(a=nn.Linear(1, 1), b=nn.Linear(1, 1)), Depth(), "", [])
    assert later_calls == [".b"]


def test_conversion_is_looked_up_before_the_child_is_read_and_after_the_message(
    monkeypatch, make_neuron, config, capsys
):
    config.answers["get_extra_verbose"] = True
    used = []
    real = bw.convert_to_nuv_layer_block

    class Rebinding(nn.Sequential):
        reads = 0

        def get_submodule(self, target):
            # Every read installs a conversion labelled with the number of that read.
            Rebinding.reads += 1

            def convert(module, label=Rebinding.reads):
                print("convert", label)
                used.append(label)
                return real(module)

            monkeypatch.setattr(bw, "convert_to_nuv_layer_block", convert)
            return super().get_submodule(target)

    net = Rebinding(make_neuron())
    bw.optimize_module(net, 0, "", [])
    # Reads: the type test (1), then the argument (2); the function bound after read 1 runs.
    assert used == [1] and Rebinding.reads == 2
    assert printed(capsys) == ["Seq sub is NUV so optimizing: [0]", "convert 1"]


# --- exact types ------------------------------------------------------------------------


def test_subclasses_are_descended_into_not_converted(make_neuron):
    class SubNeuron(modules_velmora.NUVNeuronModule):
        pass

    class SubTracked(Tracked):
        pass

    inner_a, inner_b = make_neuron(), make_neuron()
    sub_neuron = make_neuron(cls=SubNeuron)
    sub_neuron.main_module = inner_a
    sub_tracked = SubTracked(inner_b)
    root = holder(n=sub_neuron, t=sub_tracked, s=nn.Sequential(SubTracked(nn.Linear(1, 1))))
    converted = []
    bw.optimize_module(root, 0, "", converted)
    assert root.n is sub_neuron and root.t is sub_tracked and type(root.s[0]) is SubTracked
    assert type(sub_neuron.main_module) is bw.NUVLayer and type(sub_tracked.main_module) is bw.NUVLayer
    assert {".n", ".t", ".s", ".s[0]"} <= set(converted)


def test_neuron_class_is_read_from_the_sibling_module_at_each_test(monkeypatch, make_neuron):
    class Other(nn.Module):
        pass

    neuron = make_neuron()
    monkeypatch.setattr(modules_velmora, "NUVNeuronModule", Other)
    made = []
    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", lambda m: made.append(m) or nn.Identity())
    other = Other()
    net = nn.Sequential(other, neuron)
    bw.blockwise_network(net)
    assert made == [other] and net[1] is neuron


@pytest.mark.parametrize("kind", ["neuron", "tracked"])
def test_root_is_never_replaced(make_neuron, kind):
    if kind == "neuron":
        root = make_neuron()
        inner = root.main_module
        root.main_module = Tracked(inner)
    else:
        inner = make_neuron()
        root = Tracked(inner)
    assert bw.blockwise_network(root) is root
    if kind == "neuron":
        assert root.main_module is inner
    else:
        assert type(root.main_module) is bw.NUVLayer


def test_neuron_under_two_names_becomes_two_blocks(make_neuron):
    neuron = make_neuron()
    root = holder(a=neuron, b=neuron)
    bw.blockwise_network(root)
    assert type(root.a) is bw.NUVLayer and type(root.b) is bw.NUVLayer and root.a is not root.b
    assert root.a.layer_array[-1] is root.b.layer_array[-1] is neuron.main_module


def test_members_added_during_the_walk_are_not_visited(monkeypatch, make_neuron):
    root = holder(a=make_neuron())
    late = make_neuron()
    real = bw.convert_to_nuv_layer_block

    def convert_and_add(module):
        root.zz = late
        return real(module)

    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", convert_and_add)
    bw.blockwise_network(root)
    assert type(root.a) is bw.NUVLayer and root.zz is late


# --- names not to save and the list of paths ----------------------------------------------


@pytest.mark.parametrize(
    "names, untouched, skipped",
    [
        ([], [], []),
        ([".fc"], ["fc"], [".fc"]),
        (["fc"], [], []),
        ([".features[0]"], [], []),
        ([".features"], ["features"], [".features"]),
        ([".enc"], ["enc"], [".enc"]),
        ([".enc.block"], ["enc"], [".enc.block"]),
    ],
)
def test_names_not_to_save(make_neuron, config, capsys, names, untouched, skipped):
    config.answers["get_module_names_to_not_save"] = names
    config.answers["get_extra_verbose"] = True
    root = holder(enc=holder(block=make_neuron()), fc=make_neuron(), features=nn.Sequential(make_neuron()))
    before = {"enc": root.enc.block, "fc": root.fc, "features": root.features[0]}
    bw.blockwise_network(root)
    after = {"enc": root.enc.block, "fc": root.fc, "features": root.features[0]}
    for key in before:
        assert (after[key] is before[key]) == (key in untouched), key
        if key not in untouched:
            assert type(after[key]) is bw.NUVLayer
    assert [line for line in printed(capsys) if line.startswith("Skipping")] == [
        f"Skipping {name} during save" for name in skipped
    ]


class RecordingList(list):
    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def __contains__(self, item):
        self.log.append(item)
        return super().__contains__(item)


def test_prefilled_list_is_honoured_and_extended(make_neuron, config, capsys):
    config.answers["get_module_names_to_not_save"] = [".a"]
    config.answers["get_extra_verbose"] = True
    asked = []
    root = Listed(
        ["a", "b", "c", "d"], a=make_neuron(), b=make_neuron(), c=nn.Sequential(make_neuron()), d=nn.Linear(1, 1)
    )
    kept_a, kept_b = root.a, root.b
    paths = RecordingList([".b", ".c[0]"], asked)
    assert bw.optimize_module(root, 0, "", paths) is root
    assert root.a is kept_a and root.b is kept_b
    # Container children are never checked against the list.
    assert type(root.c[0]) is bw.NUVLayer
    assert list(paths) == [".b", ".c[0]", ".c", ".d"]
    # The list is consulted only where the names-not-to-save test was false.
    assert asked[:3] == [".b", ".c", ".d"]
    assert printed(capsys)[:2] == ["Skipping .a during save", "Skipping .b during save"]


# --- what the member probe skips -----------------------------------------------------------


class Probed(Listed):
    getter_runs = 0

    @property
    def prop(self):
        type(self).getter_runs += 1
        return self._neuron

    def __getattr__(self, name):
        if name == "boom":
            raise self._boom
        return super().__getattr__(name)


def probed(make_neuron, exc, listing=("prop", "boom", "missing", "later")):
    module = Probed(list(listing), later=make_neuron())
    object.__setattr__(module, "_neuron", make_neuron())
    object.__setattr__(module, "_boom", exc)
    return module


@pytest.mark.parametrize("exc", [RuntimeError("hook"), ValueError("hook"), type("Custom", (Exception,), {})()])
def test_probe_skips_exceptions_properties_but_not_missing_members(make_neuron, config, capsys, exc):
    config.answers["get_module_names_to_not_save"] = [".prop", ".boom", ".missing"]
    config.answers["get_extra_verbose"] = True
    module = probed(make_neuron, exc)
    Probed.getter_runs = 0
    bw.optimize_module(module, 0, "", [])
    assert Probed.getter_runs == 0
    assert type(module.later) is bw.NUVLayer
    # A missing member reads as None and still reaches the names-not-to-save test.
    assert printed(capsys) == [
        "Skipping .missing during save",
        "Sub is in conversion list so initiating optimization for: .later",
    ]
    assert config.count("get_module_names_to_not_save") == 2


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), type("Stop", (BaseException,), {})()])
def test_probe_lets_base_exceptions_through_and_keeps_earlier_work(make_neuron, exc):
    module = probed(make_neuron, exc, listing=("first", "boom", "later"))
    module.first = make_neuron()
    later = module.later
    with pytest.raises(type(exc)):
        bw.blockwise_network(module)
    assert type(module.first) is bw.NUVLayer and module.later is later


class ClassRead:
    """A class attribute whose read on the class raises; read on an instance it is a module."""

    def __init__(self, exc):
        self.exc = exc
        self.instance_reads = 0

    def __get__(self, obj, owner=None):
        if obj is None:
            raise self.exc
        self.instance_reads += 1
        return nn.Identity()


@pytest.mark.parametrize(
    "exc, propagates", [(AttributeError("x"), False), (RuntimeError("x"), True), (KeyboardInterrupt(), True)]
)
def test_class_attribute_read_is_outside_the_probe(exc, propagates):
    descriptor = ClassRead(exc)
    cls = type("WithClassAttr", (nn.Module,), {"odd": descriptor})
    module = cls()
    if propagates:
        with pytest.raises(type(exc)):
            bw.blockwise_network(module)
        assert descriptor.instance_reads == 0
    else:
        bw.blockwise_network(module)
        assert descriptor.instance_reads > 0


# --- self pointers and inequality --------------------------------------------------------


class EqualToAll(nn.Module):
    __hash__ = nn.Module.__hash__

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def __eq__(self, other):
        return True


class UnequalOnce(nn.Module):
    __hash__ = nn.Module.__hash__
    answers = 1

    def __ne__(self, other):
        type(self).answers -= 1
        return type(self).answers >= 0


def test_self_pointers_are_skipped_with_a_message(config, capsys):
    config.answers["get_extra_verbose"] = True
    root = nn.Module()
    root.me = root
    seq = nn.Sequential(nn.Linear(1, 1))
    seq.append(seq)
    root.seq = seq
    converted = []
    bw.optimize_module(root, 0, "", converted)
    assert printed(capsys) == [".me is a self pointer so skipping", ".seq[1] is a self pointer so skipping"]
    assert converted == [".seq", ".seq[0]"]


@pytest.mark.parametrize("in_container", [False, True])
def test_a_child_equal_to_its_parent_is_not_descended_into(make_neuron, config, capsys, in_container):
    config.answers["get_extra_verbose"] = True
    neuron = make_neuron()
    child = EqualToAll(neuron)
    parent = nn.Sequential(child) if in_container else holder(child=child)
    converted = []
    bw.optimize_module(parent, 0, ".p", converted)
    assert child.inner is neuron and converted == []
    path = ".p[0]" if in_container else ".p.child"
    assert printed(capsys) == [f"{path} is a self pointer so skipping"]


def test_inequality_is_asked_even_for_the_same_object(config, capsys):
    # No identity short-cut: `net != net` is whatever __ne__ answers.
    config.answers["get_extra_verbose"] = True
    UnequalOnce.answers = 1
    root = UnequalOnce()
    root.me = root
    converted = []
    bw.optimize_module(root, 0, "", converted)
    assert converted == [".me"]
    assert printed(capsys) == [".me.me is a self pointer so skipping"]


# --- failures ---------------------------------------------------------------------------


def _fail_on_second_conversion(monkeypatch):
    real = bw.convert_to_nuv_layer_block
    calls = []

    def convert(module):
        calls.append(module)
        if len(calls) == 2:
            raise RuntimeError("conversion failed")
        return real(module)

    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", convert)


@pytest.mark.parametrize(
    "arrange, error",
    [
        (lambda mp, cfg, root: _fail_on_second_conversion(mp), RuntimeError),
        (
            lambda mp, cfg, root: (
                cfg.script("get_extra_verbose", [False]),
                cfg.fail("get_extra_verbose", OSError("verbose")),
            ),
            OSError,
        ),
        (lambda mp, cfg, root: delattr(root.a.seq[1], "main_module"), AttributeError),
    ],
    ids=["conversion", "verbose-getter", "tracked-without-main-module"],
)
def test_failure_ends_the_walk_and_keeps_earlier_work(monkeypatch, make_neuron, config, arrange, error):
    first, third = make_neuron(), make_neuron()
    second = make_neuron() if error is not AttributeError else Tracked(nn.Linear(1, 1))
    root = holder(a=holder(seq=nn.Sequential(first, second, third)))
    arrange(monkeypatch, config, root)
    converted = []
    with pytest.raises(error):
        bw.optimize_module(root, 0, "", converted)
    assert type(root.a.seq[0]) is bw.NUVLayer and root.a.seq[2] is third
    assert converted == [".a", ".a.seq"]


@pytest.mark.parametrize("entry", ["blockwise_network", "optimize_module"])
def test_exceptions_propagate_with_one_note_naming_the_path(monkeypatch, make_neuron, entry):
    error = RuntimeError("conversion failed")

    def convert(module):
        raise error

    monkeypatch.setattr(bw, "convert_to_nuv_layer_block", convert)
    root = holder(a=holder(b=make_neuron()))
    with pytest.raises(RuntimeError) as info:
        if entry == "blockwise_network":
            bw.blockwise_network(root)
        else:
            bw.optimize_module(root, 0, "", [])
    # The same object, type and message; the only addition is one note saying where, added by
    # the level that met the error and not again by the levels above it.
    assert info.value is error and info.value.args == ("conversion failed",)
    assert info.value.__notes__ == ["velmora: optimize_module failed at module path '.a.b'"]


def test_names_getter_failure_propagates(config, make_neuron):
    config.fail("get_module_names_to_not_save", LookupError("names"))
    with pytest.raises(LookupError, match="names"):
        bw.blockwise_network(holder(a=make_neuron()))


# --- RecursionError instead of a crash, in a subprocess --------------------------------------

RECURSION_SCRIPT = textwrap.dedent("""
    import sys
    from torch import nn
    import velmora.blockwise_velmora as bw
    from velmora import modules_velmora

    class Neuron(nn.Module):
        pass

    class Converted(nn.Module):
        pass

    modules_velmora.NUVNeuronModule = Neuron
    bw.convert_to_nuv_layer_block = lambda module: Converted()
    deep = 4 * max(sys.getrecursionlimit(), 10000)

    def chain(container):
        top = node = nn.Sequential() if container else nn.Module()
        for _ in range(deep):
            nxt = nn.Sequential() if container else nn.Module()
            if container:
                node.append(nxt)
            else:
                node.inner = nxt
            node = nxt
        return top

    case = sys.argv[1]
    root = nn.Module()
    root.a = Neuron()
    if case == "member-cycle":
        root.child = nn.Module()
        root.child.back = root
    elif case == "container-cycle":
        root.child = nn.Sequential(nn.Module())
        root.child[0].back = root.child
    else:
        root.chain = chain(container=case == "deep-containers")
    limit = sys.getrecursionlimit()
    try:
        bw.blockwise_network(root)
    except RecursionError:
        pass
    else:
        raise SystemExit("no RecursionError")
    assert type(root.a) is Converted, "an earlier replacement was lost"
    assert sys.getrecursionlimit() == limit
    net = nn.Sequential(Neuron(), nn.Sequential(Neuron()))
    bw.blockwise_network(net)
    assert type(net[0]) is Converted and type(net[1][0]) is Converted
    print("usable")
""")


@pytest.mark.parametrize("case", ["member-cycle", "container-cycle", "deep-members", "deep-containers"])
def test_unbounded_walks_end_in_recursion_error(case):
    done = subprocess.run([sys.executable, "-c", RECURSION_SCRIPT, case], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.strip() == "usable"


# --- the two lookups ----------------------------------------------------------------------


class EqualsNone(nn.Module):
    def __eq__(self, other):
        return other is None

    __hash__ = nn.Module.__hash__


@pytest.mark.parametrize("key", ["weight", 0, object(), None])
def test_lookups_on_none_return_none(key):
    assert bw.get_pretrained_nuv_attr(None, key) is None
    assert bw.get_pretrained_nuv_var(None, key) is None


def test_attr_lookup():
    linear = nn.Linear(1, 1)
    assert bw.get_pretrained_nuv_attr(linear, "weight") is linear.weight
    odd = EqualsNone()
    odd.x = nn.Identity()
    assert bw.get_pretrained_nuv_attr(odd, "x") is odd.x  # identity test, not ==
    with pytest.raises(AttributeError):
        bw.get_pretrained_nuv_attr(linear, "nothing")
    with pytest.raises(TypeError):
        bw.get_pretrained_nuv_attr(linear, 3)


def test_var_lookup_is_subscription():
    seq = nn.Sequential(nn.Linear(1, 1), nn.ReLU())
    assert bw.get_pretrained_nuv_var(seq, 1) is seq[1]
    assert bw.get_pretrained_nuv_var(seq, -1) is seq[1]
    mdict = nn.ModuleDict({"a": nn.ReLU()})
    assert bw.get_pretrained_nuv_var(mdict, "a") is mdict["a"]
    for source, key, error in [(seq, 5, IndexError), (seq, "0", TypeError), (nn.Linear(1, 1), 0, TypeError)]:
        with pytest.raises(error):
            bw.get_pretrained_nuv_var(source, key)
