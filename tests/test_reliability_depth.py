"""Trees deeper than any interpreter's recursion limit and graphs that point back at an
ancestor end in RecursionError, never in a crash; an interrupt from a probed member ends a walk; the interpreter and the
network stay sound afterwards."""

from __future__ import annotations

import sys
import textwrap

import pytest
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora, modules_velmora

from reliability_support import (
    assert_complete_block,
    assert_complete_wrapper,
    block,
    describe,
    neuron,
    run_child,
)

pytestmark = pytest.mark.torch_independent


# A lower limit for these tests: on 3.11, where it bounds the walks, the same orderly end at a
# third of the depth and time. 3.12 and later bound native recursion by a C limit of their own.
LOW_LIMIT = 400


@pytest.fixture(autouse=True)
def plain_config(monkeypatch):
    monkeypatch.setattr(globals_velmora, "pc", globals_velmora.Config())
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(LOW_LIMIT)
    yield
    sys.setrecursionlimit(limit)


def python_depth() -> int:
    """How deep plain Python recursion gets from here: shrinks if a walk left a recursion
    guard entered."""

    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n

    return down(0)


def is_neuron(m) -> bool:
    return type(m) is modules_velmora.NUVNeuronModule


def is_block(m) -> bool:
    return type(m) is bw.NUVLayer


# What each walk replaces, what it replaces it with, and how to check a replacement.
WALKS = {
    "blockwise": (lambda: neuron(1, processors=False), bw.blockwise_network, is_neuron, assert_complete_block),
    "refresh": (lambda: block(1, processors=False), cv.refresh_net, is_block, assert_complete_wrapper),
}


# Far beyond the depth at which any supported interpreter stops a walk: the recursion limit on
# 3.11, the interpreter's own C recursion limit on 3.12 and 3.13 (some 1,500 and 10,000 levels),
# whatever sys.getrecursionlimit() says there.
DEEP = 100_000


def has_leaf(level: int) -> bool:
    """Levels 0, 1, 2, 4, 8, ...: leaves on both sides of wherever a walk stops, few enough that
    the chain builds in seconds."""
    return level & (level - 1) == 0


def chain(shape: str, depth: int, make_leaf):
    """`depth` levels, a leaf ahead of the next level at each level `has_leaf` picks; returns
    the root and the (parent, key) of every leaf, outermost first."""
    leaves = []
    if shape == "members":
        root = nn.Module()
        level = root
        for i in range(depth):
            if has_leaf(i):
                level.a_leaf = make_leaf()  # ahead of `inner` in the walks' member order
                leaves.append((level, "a_leaf"))
            level.inner = nn.Module()
            level = level.inner
    else:
        root = level = nn.Sequential()
        for i in range(depth):
            if has_leaf(i):
                level.append(make_leaf())
                leaves.append((level, str(len(level) - 1)))
            level.append(nn.Sequential())
            level = level[-1]
    return root, leaves


def check_deeper_than_any_limit(walk: str, shape: str) -> None:
    """The walk over a DEEP chain ends in RecursionError; run in a child interpreter, which a
    failing guard would crash."""
    sys.setrecursionlimit(LOW_LIMIT)
    make_leaf, run, is_original, assert_replacement = WALKS[walk]
    depth_before = python_depth()
    root, leaves = chain(shape, DEEP, make_leaf)
    originals = [parent._modules[key] for parent, key in leaves]

    try:
        run(root)
    except RecursionError:
        pass
    else:
        raise AssertionError(f"a walk of {DEEP} levels ended without RecursionError")

    # The replacements made before the limit stay, each whole; nothing below them changed.
    now = [parent._modules[key] for parent, key in leaves]
    done = sum(1 for m in now if not is_original(m))
    assert 0 < done < len(leaves), (done, len(leaves))
    for original, current in zip(originals[:done], now[:done], strict=True):
        assert_replacement(current, original)
    assert all(a is b for a, b in zip(originals[done:], now[done:], strict=True))

    # The interpreter is whole: every recursion guard was left, and walks work again.
    assert python_depth() == depth_before
    small = nn.Sequential(make_leaf())
    run(small)
    assert not is_original(small[0])


@pytest.mark.parametrize("shape", ["members", "containers"])
@pytest.mark.parametrize("walk", list(WALKS))
def test_deeper_than_any_recursion_limit(walk, shape):
    code = textwrap.dedent("""
        import sys
        from test_reliability_depth import check_deeper_than_any_limit
        check_deeper_than_any_limit(sys.argv[1], sys.argv[2])
        print("whole")
    """)
    result = run_child(code, walk, shape)
    assert result.returncode == 0, describe(result)
    assert result.stdout.split() == ["whole"], describe(result)


def cyclic(shape: str, make_leaf):
    """A graph in which a descendant refers back to an ancestor, with a leaf the walk meets
    first; returns the root and the leaf's (parent, key)."""
    if shape == "attribute":
        root = nn.Module()
        root.a_leaf = make_leaf()
        root.b = nn.Module()
        root.b.c = nn.Module()
        root.b.c.back = root
        return root, (root, "a_leaf")
    if shape == "container":
        root = nn.Sequential(make_leaf(), nn.ModuleList([nn.Module()]))
        root[1][0].up = root
        return root, (root, "0")
    root = nn.Module()  # through a container to an attribute and back
    root.a_leaf = make_leaf()
    root.items = nn.ModuleList([nn.Sequential(nn.Linear(2, 2))])
    root.items[0].append(root)
    return root, (root, "a_leaf")


@pytest.mark.parametrize("shape", ["attribute", "container", "mixed"])
@pytest.mark.parametrize("walk", list(WALKS))
def test_back_reference_to_an_ancestor(walk, shape):
    make_leaf, run, _, assert_replacement = WALKS[walk]
    depth_before = python_depth()
    root, (parent, key) = cyclic(shape, make_leaf)
    original = parent._modules[key]

    with pytest.raises(RecursionError):
        run(root)

    assert_replacement(parent._modules[key], original)
    assert python_depth() == depth_before


class Probed(nn.Module):
    """A module with one extra member, `m_probe`, whose lookup raises `error`."""

    def __init__(self, error: type[BaseException]):
        super().__init__()
        self.error = error

    def __dir__(self):
        return sorted([*super().__dir__(), "m_probe"])

    def __getattr__(self, name):
        if name == "m_probe":
            raise self.error("raised by the probe")
        return super().__getattr__(name)


@pytest.mark.parametrize(
    "error, stops",
    [(KeyboardInterrupt, True), (SystemExit, True), (RuntimeError, False)],
    ids=["KeyboardInterrupt", "SystemExit", "RuntimeError"],
)
@pytest.mark.parametrize("walk", list(WALKS))
def test_interrupt_from_a_probed_member(walk, error, stops):
    make_leaf, run, _, assert_replacement = WALKS[walk]
    root = nn.Module()
    root.a_leaf = make_leaf()
    root.b = nn.Module()
    root.b.probed = Probed(error)  # two levels down
    root.b.probed.a_leaf = make_leaf()
    root.b.probed.z_leaf = make_leaf()
    root.z_leaf = make_leaf()
    before = {
        name: m
        for name, m in [
            ("a", root.a_leaf),
            ("inner a", root.b.probed.a_leaf),
            ("inner z", root.b.probed.z_leaf),
            ("z", root.z_leaf),
        ]
    }

    if stops:
        with pytest.raises(error, match="raised by the probe"):
            run(root)
        # Everything met before the probe is replaced, nothing after it.
        assert_replacement(root.a_leaf, before["a"])
        assert_replacement(root.b.probed._modules["a_leaf"], before["inner a"])
        assert root.b.probed._modules["z_leaf"] is before["inner z"]
        assert root.z_leaf is before["z"]
    else:
        # An ordinary error only skips that member; the walk goes on to the end.
        run(root)
        assert_replacement(root.z_leaf, before["z"])
        assert_replacement(root.b.probed._modules["z_leaf"], before["inner z"])


# The recursion limit alone does not bound the native stack: at several hundred bytes of C
# stack per level a small thread stack runs out first, unless the guard watches the stack.
def test_recursion_error_on_a_small_thread_stack():
    code = textwrap.dedent("""
        import threading
        from torch import nn
        import velmora.blockwise_velmora as bw, velmora.clean_velmora as cv

        def walk():
            root = nn.Module()
            root.a = nn.Module()
            root.a.back = root
            for run in (bw.blockwise_network, cv.refresh_net):
                try:
                    run(root)
                except RecursionError:
                    print("RecursionError")

        threading.stack_size(512 * 1024)
        t = threading.Thread(target=walk)
        t.start()
        t.join()
    """)
    result = run_child(code)
    assert result.returncode == 0, describe(result)
    assert result.stdout.split() == ["RecursionError", "RecursionError"], describe(result)
