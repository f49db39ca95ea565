"""The refresh walk: what it visits, records, skips, prints and replaces."""

from __future__ import annotations

import re

import pytest
import torch
from torch import nn

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import NUVLayer

from clean_support import make_block, run_python

WRAPPER = cv.NUVModulePyThread
DUPLICATE = (
    "this is only being called because something in your model is pointed to twice by two different "
    "variables.  Highest thing on the list is one of the duplicates"
)
ENTRY = re.compile(r"^CL calling convert on (\S*): (\w+), depth (\d+)$")


class Holder(nn.Module):
    """A plain module whose members are given by keyword."""

    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)


def printed(capsys):
    return capsys.readouterr().out.splitlines()


def visits(lines):
    """(path, class, depth) of every module the walk entered, from its second entry line."""
    return [m.groups() for m in map(ENTRY.match, lines) if m]


# --- paths, records and replacement --------------------------------------------------------


def test_container_root_records_each_child_then_what_its_walk_records(config, capsys):
    root = nn.Sequential(make_block(1), nn.Linear(3, 4), make_block(2))
    linear = root[1]
    converted = []
    assert cv.refresh_nuv(root, 0, "", converted) is root
    assert converted == [
        "[0]",
        "[0].layer_array",
        "[0].layer_array[0]",
        "[1]",
        "[2]",
        "[2].layer_array",
        "[2].layer_array[0]",
        "[2].layer_array[1]",
        "[2].skip_weights",
    ]
    assert [type(m) for m in root] == [WRAPPER, nn.Linear, WRAPPER] and root[1] is linear
    assert printed(capsys) == []


def test_paths_depths_and_entry_messages_through_attributes_and_containers(config, capsys):
    config.answers["get_extra_verbose"] = True
    inner = make_block(1)
    root = Holder(head=nn.ModuleList([nn.Sequential(inner)]), blk=make_block(1))
    assert cv.refresh_net(root) is root
    assert visits(printed(capsys)) == [
        ("", "Holder", "0"),
        (".blk", "NUVLayer", "1"),
        (".blk.layer_array", "Sequential", "2"),
        (".blk.layer_array[0]", "Linear", "3"),
        (".head", "ModuleList", "1"),
        (".head[0]", "Sequential", "2"),
        (".head[0][0]", "NUVLayer", "3"),
        (".head[0][0].layer_array", "Sequential", "4"),
        (".head[0][0].layer_array[0]", "Linear", "5"),
    ]
    assert type(root.blk) is WRAPPER and type(root.head[0][0]) is WRAPPER
    assert root.head[0][0].layer_array is inner.layer_array


@pytest.mark.parametrize("depth,shown", [(5, "5"), (2.7, "2"), (True, "1")])
def test_entry_messages_are_exact(depth, shown, config, capsys):
    config.answers["get_extra_verbose"] = True
    cv.refresh_nuv(nn.ReLU(), depth, "x.y", [])
    assert printed(capsys) == [
        f"CL calling convert on ReLU() depth {shown}",
        f"CL calling convert on x.y: ReLU, depth {shown}",
    ]


def test_replacement_is_bottom_up_and_a_root_block_becomes_a_new_wrapper(monkeypatch, config):
    inner = make_block(1)
    outer = make_block(layers=[inner, nn.Linear(3, 4)])
    made = []
    original = cv.make_module

    def recording(module):
        made.append(module)
        return original(module)

    monkeypatch.setattr(cv, "make_module", recording)
    result = cv.refresh_net(outer)
    assert type(result) is WRAPPER and result is not outer
    assert made == [inner, outer]
    assert result.layer_array is outer.layer_array and type(result.layer_array[0]) is WRAPPER


def test_a_wrapper_root_is_returned_as_is(config, capsys):
    wrapper = WRAPPER(make_block(2))
    config.answers["get_extra_verbose"] = True
    assert cv.refresh_net(wrapper) is wrapper
    assert capsys.readouterr().out == (
        f"CL calling convert on {wrapper} depth 0\nCL calling convert on : NUVModulePyThread, depth 0\n{DUPLICATE}\n"
    )


def test_a_second_refresh_finds_only_wrappers(config, capsys):
    root = Holder(a=make_block(2), b=nn.Sequential(nn.ReLU(), make_block(1)))
    cv.refresh_net(root)
    before = (root.a, root.b, root.b[1])
    config.answers["get_extra_verbose"] = True
    capsys.readouterr()
    assert cv.refresh_net(root) is root
    assert (root.a, root.b, root.b[1]) == before
    assert printed(capsys).count(DUPLICATE) == 2


def test_duplicates(config, capsys):
    shared_block = make_block(2)
    shared_seq = nn.Sequential(make_block(1))
    root = Holder(x=shared_block, y=shared_block, p=shared_seq, q=shared_seq)
    config.answers["get_extra_verbose"] = True
    cv.refresh_net(root)
    # One block under two names: one wrapper per name, both over the block's own layers.
    assert type(root.x) is WRAPPER and type(root.y) is WRAPPER and root.x is not root.y
    assert root.x.layer_array is root.y.layer_array is shared_block.layer_array
    # One container under two names: its block is wrapped on the first visit, met again on the second.
    assert root.p is root.q is shared_seq and type(shared_seq[0]) is WRAPPER
    assert printed(capsys).count(DUPLICATE) == 1


# --- what the walk skips -------------------------------------------------------------------


@pytest.mark.parametrize("name", ["device", "dtype"])
def test_device_and_dtype_members_are_never_walked(name, config):
    inner = make_block(1)
    root = Holder(**{name: inner, "other": make_block(1)})
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert getattr(root, name) is inner and type(root.other) is WRAPPER
    assert not any(p.startswith("." + name) for p in converted)


@pytest.mark.parametrize(
    "names,kept",
    [
        ([".keep"], True),
        (["keep"], False),  # paths of root members begin with a full stop
        ([".keep.layer_array"], False),
    ],
)
def test_names_not_to_save_skip_a_member_silently(names, kept, config, capsys):
    config.answers["get_module_names_to_not_save"] = names
    config.answers["get_extra_verbose"] = True
    blk = make_block(1)
    root = Holder(keep=blk)
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert (root.keep is blk) is kept
    assert (".keep" in converted) is not kept
    assert not any(line.startswith("Skipping") for line in printed(capsys))


def test_names_not_to_save_never_stop_a_container_child(config):
    config.answers["get_module_names_to_not_save"] = ["[0]", ".0"]
    root = nn.Sequential(make_block(1))
    cv.refresh_net(root)
    assert type(root[0]) is WRAPPER


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("name_so_far,skipped", [("", True), (".a", False)])
def test_converted_list_is_consulted_for_root_members_only(name_so_far, skipped, verbose, config, capsys):
    config.answers["get_extra_verbose"] = verbose
    blk = make_block(1)
    root = Holder(keep=blk)
    cv.refresh_nuv(root, 0, name_so_far, [name_so_far + ".keep"])
    assert (root.keep is blk) is skipped
    messages = [line for line in printed(capsys) if line.startswith("Skipping")]
    assert messages == (["Skipping .keep during save"] if skipped and verbose else [])


class ListedTwice(Holder):
    def __dir__(self):
        return ["keep", "keep"]


def test_a_root_member_listed_twice_is_walked_once(config, capsys):
    config.answers["get_extra_verbose"] = True
    root = ListedTwice(keep=make_block(1))
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    lines = printed(capsys)
    assert converted.count(".keep") == 1 and lines.count("Skipping .keep during save") == 1
    assert DUPLICATE not in lines
    # Below the root the list is not consulted: the second visit meets the wrapper.
    inner = ListedTwice(keep=make_block(1))
    cv.refresh_nuv(nn.Sequential(inner), 0, "", [])
    assert printed(capsys).count(DUPLICATE) == 1 and type(inner.keep) is WRAPPER


class WithProperty(nn.Module):
    reads = 0

    @property
    def prop(self):
        type(self).reads += 1
        return make_block(1)


class Broken(nn.Module):
    """Lists a member whose every read raises ``error``, and one that only its attribute hook knows."""

    def __init__(self, error):
        super().__init__()
        self.error = error
        self.after = make_block(1)

    def __dir__(self):
        return ["a_broken", "virtual", *super().__dir__()]

    def __getattr__(self, name):
        if name == "a_broken":
            raise self.error
        if name == "virtual":
            return self.__dict__.setdefault("_virtual", nn.Sequential(make_block(1)))
        return super().__getattr__(name)


def test_class_properties_are_never_evaluated(config):
    root = WithProperty()
    cv.refresh_net(root)
    assert WithProperty.reads == 0


def test_a_member_whose_read_raises_is_skipped_silently(config, capsys):
    config.answers["get_extra_verbose"] = True
    root = Broken(RuntimeError("unreadable"))
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert type(root.after) is WRAPPER
    assert not any(p.startswith(".a_broken") for p in converted)
    assert ".virtual[0]" in converted and type(root.virtual[0]) is WRAPPER  # read through the hook
    assert not any("a_broken" in line for line in printed(capsys))


class Abort(BaseException):
    pass


@pytest.mark.parametrize("error", [Abort(), KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_a_member_read_that_raises_a_base_exception_stops_the_walk(config, error):
    # The guarded read swallows Exception subclasses only, so a user can interrupt a walk.
    root = Broken(error)
    with pytest.raises(type(error)) as caught:
        cv.refresh_net(root)
    assert caught.value is error
    assert type(root.after) is not WRAPPER  # "a_broken" is listed first: nothing after it ran


# --- tracked types, class names and ModuleType ------------------------------------------------


class Tracked(nn.Module):
    def __init__(self, child):
        super().__init__()
        self.child = child


def test_tracked_types_are_returned_unwalked(config):
    config.answers["get_modules_to_track"] = [Tracked]
    inner = make_block(1)
    tracked = Tracked(inner)
    converted = []
    assert cv.refresh_nuv(tracked, 0, "", converted) is tracked
    assert tracked.child is inner and converted == []
    # Below an untracked parent: recorded, still not walked.
    root = Holder(t=tracked)
    cv.refresh_nuv(root, 0, "", converted)
    assert converted == [".t"] and tracked.child is inner


def test_a_tracked_block_is_wrapped_by_its_parent_but_not_as_root(config):
    config.answers["get_modules_to_track"] = [NUVLayer]
    nested = make_block(1)
    blk = make_block(layers=[nested, nn.Linear(3, 4)])
    assert cv.refresh_net(blk) is blk
    root = Holder(b=blk)
    cv.refresh_net(root)
    assert type(root.b) is WRAPPER and root.b.layer_array[0] is nested  # its members were not walked


def test_blocks_are_recognised_by_the_name_of_their_exact_class(config):
    class Derived(NUVLayer):
        pass

    named = type("NUVLayer", (nn.Module,), {})()
    named.layer_array = nn.Sequential(nn.Linear(3, 4))
    named.processor_array = [None]
    named.node_index = torch.tensor(1)
    named.register_buffer("num_cycles", torch.tensor(0))
    named.register_buffer("view_tuple", torch.tensor([1, -1]))
    nested = make_block(1)
    derived = Derived(
        nn.Sequential(nested, nn.Linear(3, 4)), [None, None], None, None, torch.tensor(1), torch.tensor(1), [1, -1]
    )
    root = Holder(named=named, derived=derived)
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert type(root.named) is WRAPPER
    assert root.derived is derived and type(derived.layer_array[0]) is WRAPPER
    assert ".derived.layer_array" in converted


def test_module_type_decides_what_is_built_and_what_counts_as_built(monkeypatch, config):
    class Marker(nn.Module):
        def __init__(self, block):
            super().__init__()
            self.block = block

    class SubWrapper(WRAPPER):
        pass

    converted = []
    cv.refresh_nuv(Holder(s=SubWrapper(make_block(1))), 0, "", converted)
    assert ".s.layer_array" in converted  # exact type only: a subclass is walked

    monkeypatch.setattr(cv, "ModuleType", Marker)
    kept = make_block(1)
    old_wrapper = WRAPPER(make_block(layers=[make_block(1), nn.Linear(3, 4)]))
    root = Holder(a=make_block(1), m=Marker(kept), w=old_wrapper)
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert type(root.a) is Marker
    assert root.m.block is kept  # already "built": not walked
    assert ".m.block" not in converted
    assert type(old_wrapper.layer_array[0]) is Marker  # no longer recognised: walked


# --- self references and cycles ----------------------------------------------------------------


def test_self_references_are_not_walked(config):
    seq = nn.Sequential(make_block(1))
    seq.add_module("1", seq)
    holder = Holder(blk=make_block(1))
    holder.me = holder
    converted = []
    cv.refresh_nuv(nn.Sequential(seq, holder), 0, "", converted)
    assert type(seq[0]) is WRAPPER and type(holder.blk) is WRAPPER
    assert "[0][1]" not in converted  # a container child that is the container: not even recorded
    assert "[1].me" in converted  # an attribute that is the module: recorded only
    assert not any(p.startswith("[1].me.") for p in converted)


class EqualToAll(nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = make_block(1)

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = nn.Module.__hash__


def test_self_reference_is_tested_with_inequality(config):
    seq_child, attr_child = EqualToAll(), EqualToAll()
    root = nn.Sequential(seq_child, Holder(m=attr_child))
    converted = []
    cv.refresh_nuv(root, 0, "", converted)
    assert "[0]" not in converted  # not recorded, not walked
    assert "[1].m" in converted and "[1].m.inner" not in converted  # recorded, not walked
    assert type(seq_child.inner).__name__ == type(attr_child.inner).__name__ == "NUVLayer"


def test_a_cycle_below_the_root_raises_recursion_error():
    result = run_python("""
        from torch import nn
        import velmora.clean_velmora as cv
        a, b = nn.Module(), nn.Module()
        a.b = b
        b.a = a
        try:
            cv.refresh_net(nn.Sequential(a))
        except RecursionError:
            print("RecursionError")
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "RecursionError"


# --- errors --------------------------------------------------------------------------------------


class ListedButMissing(nn.Module):
    def __dir__(self):
        return ["layer_array"]


class PlainList(list):
    pass


class Fail(Exception):
    pass


class SequentialWithoutDir(nn.Sequential):
    def __dir__(self):
        raise Fail()


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: cv.refresh_nuv(PlainList(), 0, "", []), AttributeError),  # container branch
        (lambda: cv.refresh_nuv(SequentialWithoutDir(), 0, "", []), Fail),  # members listed for containers too
        (lambda: cv.refresh_nuv(ListedButMissing(), 0, "", []), AttributeError),  # read without default
        (lambda: cv.refresh_nuv(Holder(m=nn.ReLU()), 0, 7, []), TypeError),  # path concatenation
        (lambda: cv.refresh_nuv(Holder(m=nn.ReLU()), "3", "", []), TypeError),  # depth + 1
        (lambda: cv.refresh_nuv(Holder(layer_array=[nn.ReLU()]), 0, "", []), AttributeError),  # a plain list
    ],
)
def test_walk_errors(call, error, config):
    with pytest.raises(error):
        call()


def test_verbose_depth_must_be_a_number(config):
    config.answers["get_extra_verbose"] = True
    with pytest.raises(TypeError):
        cv.refresh_nuv(nn.ReLU(), object(), "", [])


def test_a_failure_keeps_earlier_replacements(config):
    broken = type("NUVLayer", (nn.Module,), {})()  # recognised as a block, but has nothing to wrap
    root = Holder(a=make_block(1), b=broken)
    converted = []
    with pytest.raises(AttributeError):
        cv.refresh_nuv(root, 0, "", converted)
    assert type(root.a) is WRAPPER and root.b is broken and converted[-1] == ".b"


def test_configuration_errors_propagate(config):
    error = Fail()
    config.fail("get_modules_to_track", error)
    with pytest.raises(Fail) as caught:
        cv.refresh_net(Holder(a=make_block(1)))
    assert caught.value is error


@pytest.mark.parametrize(
    "where, note",
    [
        ("root", "velmora: refresh_nuv failed at the root module"),
        ("below", "velmora: refresh_nuv failed at module path '.a'"),
    ],
)
def test_exceptions_pass_through_the_walk_with_one_note_naming_the_path(where, note, config):
    error = Fail()

    class DirFails(nn.Module):
        def __dir__(self):
            raise error

    with pytest.raises(Fail) as caught:
        cv.refresh_net(Holder(a=DirFails()) if where == "below" else DirFails())
    # Same object and type; one note, from the level that met the error, none from those above.
    assert caught.value is error
    assert caught.value.__notes__ == [note]


def test_tracked_types_are_asked_once_per_module_walked_by_attributes(config):
    cv.refresh_net(nn.Sequential(nn.Linear(3, 4), nn.ModuleList([nn.ReLU()])))
    assert config.count("get_modules_to_track") == 2  # the Linear and the ReLU, not the containers


# --- entry point and lookups ---------------------------------------------------------------------


def test_refresh_net_starts_the_current_walk_with_a_new_list_each_time(monkeypatch):
    calls = []

    def fake(*args):
        calls.append(args)
        return "result"

    monkeypatch.setattr(cv, "refresh_nuv", fake)
    net = nn.ReLU()
    assert cv.refresh_net(net) == "result" and cv.refresh_net(net) == "result"
    assert [(a[0], a[1], a[2], a[3]) for a in calls] == [(net, 0, "", [])] * 2
    assert type(calls[0][1]) is int and calls[0][3] is not calls[1][3]


def test_lookups(config):
    blk = make_block(2)
    holder = nn.Sequential(blk)
    assert cv.get_pretrained_nuv_attr(None, 12) is None and cv.get_pretrained_nuv_var(None, object()) is None
    assert cv.get_pretrained_nuv_attr(blk, "layer_array") is blk.layer_array
    assert cv.get_pretrained_nuv_var(holder, "0") is blk
    with pytest.raises(AttributeError):
        cv.get_pretrained_nuv_attr(blk, "missing")
    with pytest.raises(TypeError):
        cv.get_pretrained_nuv_attr(blk, 3)
    with pytest.raises(AttributeError):
        cv.get_pretrained_nuv_var(holder, "5")
