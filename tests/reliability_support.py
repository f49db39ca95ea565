"""Shared helpers of the reliability tests: run lengths, fault injection, hostile objects,
leak measurement, small real networks and running code in a child interpreter.

Fault injection works by countdown: every hostile object reports each operation it is put
through as one *step*; while `FAULTS` is armed at k, the k-th step raises. Running a call once
per k from 1 to the number of steps of a clean run takes every error path that those
operations can raise, in the order the call meets them.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gc
import os
import subprocess
import sys
import sysconfig
import threading
import tracemalloc
from collections.abc import Callable, Iterable
from typing import Any

import torch
from torch import nn
from torch.nn.modules import module as torch_module

from velmora import globals_velmora, modules_velmora, network_velmora

# make test runs the short forms; make soak (VELMORA_SOAK=1) the long ones.
SOAK = os.environ.get("VELMORA_SOAK", "") not in ("", "0")


def length(short: int, soak: int) -> int:
    return soak if SOAK else short


# --- fault injection ------------------------------------------------------------------


class Injected(Exception):
    """An ordinary error raised by a hostile step."""


class InjectedAttributeError(AttributeError):
    """What lookups with a default turn into None."""


class InjectedInterrupt(BaseException):
    """Not an Exception: nothing in the native code may swallow or replace it."""


FAULT_KINDS = (Injected, InjectedAttributeError, InjectedInterrupt)


class Faults:
    """Counts hostile steps while armed; the step numbered `at` raises `kind`."""

    def __init__(self) -> None:
        self._lock = threading.Lock()  # worker threads of a threaded forward step too
        self.active = False
        self.steps = 0
        self.at = 0
        self.kind: type[BaseException] = Injected
        self.raised: BaseException | None = None
        self.log: list[str] | None = None

    @contextlib.contextmanager
    def armed(self, at: int = 0, kind: type[BaseException] = Injected, log: list[str] | None = None):
        self.steps, self.at, self.kind, self.raised, self.log = 0, at, kind, None, log
        self.active = True
        try:
            yield self
        finally:
            # Drop the exception: its traceback holds frames that hold the arguments.
            self.active, self.raised, self.log = False, None, None

    def step(self, what: str) -> None:
        if not self.active:
            return
        with self._lock:
            self.steps += 1
            fire = self.steps == self.at
            if self.log is not None:
                self.log.append(what)
        if fire:
            exc = self.kind(what)
            self.raised = exc
            raise exc


FAULTS = Faults()
step = FAULTS.step


def attempt(call: Callable[[], Any], at: int, kind: type[BaseException]) -> str:
    """Runs `call` with step `at` raising `kind`; returns how it ended.

    Whatever comes out must be an ordinary Python exception: never SystemError (the mark of
    a native error path that lost or invented an exception), and an injected BaseException
    must come out as the very object raised.
    """
    with FAULTS.armed(at, kind):
        try:
            call()
        except BaseException as exc:
            raised = FAULTS.raised
            if isinstance(exc, SystemError):
                raise AssertionError(f"SystemError at step {at} ({kind.__name__}): {exc!r}") from exc
            if isinstance(raised, InjectedInterrupt) and exc is not raised:
                raise AssertionError(f"{raised!r} came out as {exc!r}") from exc
            if not isinstance(exc, Exception) and not isinstance(exc, InjectedInterrupt):
                raise
            return "fault" if exc is raised else type(exc).__name__
        return "ok"


def choose_points(log: list[str], most: int) -> list[int]:
    """All steps of a clean run (`log` names them), or, for a long run, the first step of every
    distinct pair of consecutive step kinds (one error path per kind of place), at most
    `most` of them, spread evenly."""
    if len(log) <= most:
        return list(range(1, len(log) + 1))
    points, seen = [], set()
    for i, what in enumerate(log):
        pair = (log[i - 1] if i else None, what)
        if pair not in seen:
            seen.add(pair)
            points.append(i + 1)
    if len(points) > most:
        points = points[:: -(-len(points) // most)]
    return points


def fault_plan(points: list[int], kinds: Iterable[type[BaseException]] = FAULT_KINDS) -> list[tuple[int, type]]:
    """(step, kind) pairs: in the soak every kind at every point, in the short form one kind
    per point, in turn."""
    kinds = list(kinds)
    if SOAK:
        return [(k, kind) for kind in kinds for k in points]
    return [(k, kinds[i % len(kinds)]) for i, k in enumerate(points)]


# --- hostile objects ------------------------------------------------------------------


class HostileStr(str):
    """A path string whose concatenation, comparison and str() are hostile steps."""

    def __add__(self, other):
        step("path +")
        return HostileStr(str.__add__(self, other))

    def __eq__(self, other):
        step("path ==")
        return str.__eq__(self, other)

    __hash__ = str.__hash__

    def __str__(self):
        step("str(path)")
        return str.__str__(self)


class HostileInt(int):
    """A depth whose addition and int() are hostile steps."""

    def __add__(self, other):
        step("depth +")
        return HostileInt(int.__add__(self, other))

    def __int__(self):
        step("int(depth)")
        return int.__int__(self)


class HostileList(list):
    """A converted_list whose `+=` and `in` are hostile steps."""

    def __iadd__(self, other):
        step("list +=")
        return list.__iadd__(self, other)

    def __contains__(self, item):
        step("in list")
        return list.__contains__(self, item)


class HostileSeq(list):
    """A sequence whose length, items, equality, truth and iteration are hostile steps."""

    def __len__(self):
        step("len")
        return list.__len__(self)

    def __getitem__(self, index):
        step("getitem")
        return list.__getitem__(self, index)

    def __eq__(self, other):
        step("==")
        return list.__eq__(self, other)

    def __ne__(self, other):
        step("!=")
        return list.__ne__(self, other)

    __hash__ = None  # type: ignore[assignment]

    def __bool__(self):
        step("bool")
        return list.__len__(self) > 0

    def __iter__(self):
        step("iter")
        return list.__iter__(self)

    def append(self, item):
        step("append")
        list.append(self, item)


class Hooked:
    """A plain object whose reads and writes of public attributes are hostile steps."""

    def __init__(self, **attrs: Any) -> None:
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def __getattribute__(self, name):
        if not name.startswith("__"):
            step("get ." + name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        step("set ." + name)
        object.__setattr__(self, name, value)


class HostileParameter(nn.Parameter):
    """A parameter whose `__dir__`, attribute deletion and row indexing are hostile steps."""

    def __dir__(self):
        step("parameter.__dir__")
        return super().__dir__()

    def __delattr__(self, name):
        step("del parameter." + name)
        super().__delattr__(name)

    def __getitem__(self, index):
        step("parameter[]")
        return super().__getitem__(index)


class HostileParameterList(nn.ParameterList):
    def __len__(self):
        step("len(parameter list)")
        return super().__len__()

    def __bool__(self):
        step("bool(parameter list)")
        return super().__len__() > 0

    def __getitem__(self, index):
        step("parameter list[]")
        return super().__getitem__(index)


# Names nn.Module answers for every module; hostile modules step only for the others and for
# the operations the walks use, so a walk meets a few dozen steps rather than hundreds.
_MODULE_NAMES = frozenset(dir(nn.Module))
_WALK_OPERATIONS = frozenset({"__dir__", "named_children", "get_submodule", "main_module", "forward"})


def _watched(name: str) -> bool:
    return name in _WALK_OPERATIONS or not (name.startswith("_") or name in _MODULE_NAMES)


class HostileMeta(type):
    """Reading a member on the class (the walks' property test, `__name__`) is a hostile step."""

    def __getattribute__(cls, name):
        if name == "__name__" or _watched(name):
            step("class ." + name)
        return super().__getattribute__(name)


class _HostileModuleOps:
    """Every operation a walk applies to a module, as hostile steps."""

    def __getattribute__(self, name):
        if _watched(name):
            step("get ." + name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        if _watched(name):
            step("set ." + name)
        super().__setattr__(name, value)

    def __dir__(self):
        step("__dir__()")
        return super().__dir__()

    def __eq__(self, other):
        step("==")
        return self is other

    def __ne__(self, other):
        step("!=")
        return self is not other

    __hash__ = nn.Module.__hash__

    def named_children(self):
        step("named_children()")
        for pair in super().named_children():
            step("next child")
            yield pair

    def get_submodule(self, target):
        step("get_submodule()")
        return super().get_submodule(target)

    def __repr__(self):
        step("repr")
        return f"<{type(self).__name__}>"


class HostileModule(_HostileModuleOps, nn.Module, metaclass=HostileMeta):
    pass


class HostileSequential(_HostileModuleOps, nn.Sequential, metaclass=HostileMeta):
    pass


class HostileLinear(nn.Linear):
    """A layer whose forward is a hostile step."""

    def forward(self, x):
        step("layer forward")
        return super().forward(x)


class HostileDendriteProcessor(modules_velmora.ScalingDendriteProcessor):
    def pre_d(self, *args, **kwargs):
        step("pre_d")
        return super().pre_d(*args, **kwargs)

    def post_d(self, output):
        step("post_d")
        return super().post_d(output)

    def __ne__(self, other):
        step("processor !=")
        return self is not other

    __hash__ = object.__hash__


class HostileNeuronProcessor(modules_velmora.ScalingNeuronProcessor):
    def post_n1(self, output):
        step("post_n1")
        return super().post_n1(output)

    def post_n2(self, output):
        step("post_n2")
        return super().post_n2(output)


class HostileFlag:
    """A `doing_threading` value whose truth test is a hostile step."""

    def __init__(self, value: bool) -> None:
        self.value = value

    def __bool__(self):
        step("bool(doing_threading)")
        return self.value


class HostileThread(threading.Thread):
    """A thread class whose construction, start and join are hostile steps."""

    def __init__(self, *args, **kwargs):
        step("Thread()")
        super().__init__(*args, **kwargs)

    def start(self):
        step("start()")
        super().start()

    def join(self, timeout=None):
        step("join()")
        super().join(timeout)


def hostile_forward_function(x):
    step("forward function")
    return torch.sigmoid(x)


class HostileConfig(globals_velmora.Config):
    """The configuration object, each getter a hostile step."""

    def __init__(self, **kwargs: Any) -> None:
        kwargs.setdefault("nuv_forward_function", hostile_forward_function)
        super().__init__(**kwargs)

    def get_extra_verbose(self):
        step("get_extra_verbose()")
        return super().get_extra_verbose()

    def get_module_names_to_not_save(self):
        step("get_module_names_to_not_save()")
        return super().get_module_names_to_not_save()

    def get_modules_to_track(self):
        step("get_modules_to_track()")
        return super().get_modules_to_track()

    def get_nuv_forward_function(self):
        step("get_nuv_forward_function()")
        return super().get_nuv_forward_function()


def hostile_print(*args: Any) -> None:
    """Stands in for the walks' `print`: a hostile step that keeps nothing."""
    step("print")


@contextlib.contextmanager
def hostile_registration(parameters: bool = True):
    """Makes registering a child, a buffer and (unless told not to) a parameter on any module
    (setattr, register_buffer) a hostile step."""

    def hook(module, name, value):
        step("register " + name)

    handles = [
        torch_module.register_module_module_registration_hook(hook),
        torch_module.register_module_buffer_registration_hook(hook),
    ]
    if parameters:
        handles.append(torch_module.register_module_parameter_registration_hook(hook))
    try:
        yield
    finally:
        for handle in handles:
            handle.remove()


# --- small real networks --------------------------------------------------------------


def neuron(
    n_dendrites: int = 2, *, hostile: bool = False, in_features: int = 3, out_features: int = 2, processors: bool = True
) -> modules_velmora.NUVNeuronModule:
    """A training-time neuron module with well-scaled random connection weights."""
    layer = HostileLinear if hostile else nn.Linear
    dendrite_processor = HostileDendriteProcessor if hostile else modules_velmora.ScalingDendriteProcessor
    neuron_processor = HostileNeuronProcessor if hostile else modules_velmora.ScalingNeuronProcessor
    procs = None
    if processors:
        procs = [dendrite_processor(0.5 + k, 1.5 - 0.25 * k) if k % 2 == 0 else None for k in range(n_dendrites)]
    module = modules_velmora.NUVNeuronModule(
        layer(in_features, out_features),
        [layer(in_features, out_features) for _ in range(n_dendrites)],
        num_nodes=out_features,
        processors=procs,
        main_processor=neuron_processor(1.25, 0.75) if processors else None,
    )
    with torch.no_grad():
        # The default connection weights are tiny; make the cascade visible in the results.
        for p in [*module.dendrite_module.dendrites_to_dendrites, *module.dendrites_to_top]:
            p.normal_()
    return module


def block(n_dendrites: int = 2, **kwargs: Any):
    from velmora import blockwise_velmora

    return blockwise_velmora.convert_to_nuv_layer_block(neuron(n_dendrites, **kwargs))


def wrapper(n_dendrites: int = 2, **kwargs: Any):
    from velmora import clean_velmora

    return clean_velmora.make_module(block(n_dendrites, **kwargs))


def tracked(in_features: int = 3, out_features: int = 2) -> network_velmora.NUVTrackedModule:
    return network_velmora.NUVTrackedModule(nn.Linear(in_features, out_features))


def assert_complete_block(block: Any, source: Any = None) -> None:
    """`block` is a whole NUVLayer (built from the neuron `source`, when given)."""
    from velmora import blockwise_velmora

    assert type(block) is blockwise_velmora.NUVLayer, type(block).__name__
    assert isinstance(block._modules.get("layer_array"), nn.Sequential)
    assert {"num_cycles", "view_tuple"} <= set(block._buffers)
    assert {"processor_array", "node_index"} <= set(vars(block))
    assert "internal_nonlinearity" in vars(block) or "internal_nonlinearity" in block._modules
    assert len(block.processor_array) == len(block.layer_array)
    if source is not None:
        stack = [*source.dendrite_module.layers, source.main_module]
        assert len(block.layer_array) == len(stack)
        assert all(a is b for a, b in zip(block.layer_array, stack, strict=True))
        assert block.processor_array[-1] is source.processor
        assert block.num_cycles is source.dendrite_module.num_cycles


def assert_complete_wrapper(wrapped: Any, source: Any = None) -> None:
    """`wrapped` is a whole NUVModulePyThread (built from the block `source`, when given)."""
    from velmora import clean_velmora

    assert type(wrapped) is clean_velmora.NUVModulePyThread, type(wrapped).__name__
    assert "layer_array" in wrapped._modules
    assert "processor_array" in vars(wrapped)
    assert {"node_index", "num_cycles", "view_tuple"} <= set(wrapped._buffers)
    if source is not None:
        assert wrapped.layer_array is source.layer_array
        assert wrapped.processor_array is source.processor_array
        assert wrapped.view_tuple is source.view_tuple
        has_weights = "skip_weights" in source._modules and len(source.skip_weights) > 1
        assert ("skip_weights" in wrapped._modules) == has_weights


# --- leak measurement -----------------------------------------------------------------


@dataclasses.dataclass
class Figures:
    name: str
    calls: int
    refs_before: list[int]
    refs_after: list[int]
    objects_before: int
    objects_after: int
    traced_growth: int

    def line(self) -> str:
        return (
            f"{self.name}: {self.calls} calls; refcounts of {len(self.refs_before)} argument objects "
            f"before {sum(self.refs_before)} after {sum(self.refs_after)}; live objects "
            f"{self.objects_before} -> {self.objects_after}; traced memory growth {self.traced_growth} bytes "
            f"({self.traced_growth / max(self.calls, 1):.2f} per call)"
        )


# On a free-threaded build, memory that another thread may still be reading (a dict's table
# after a resize, the items of a list or dict that was shared) is freed late: queued, and handed
# back only once every thread has passed a quiescent point since. A collection frees what was
# queued before the last such point, and stops the world, which is one: what the calls just
# measured queued stays allocated in tracemalloc's view until the next collection.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# 3.13 clears the type cache with the other internal caches; 3.14 deprecates the older call.
clear_internal_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def settle() -> None:
    gc.collect()
    if FREE_THREADED:
        gc.collect()
    # The type attribute cache keeps the last name string looked up in each of its slots,
    # keyed by the string's address: fresh equal strings fill it up to its size.
    clear_internal_caches()


def measure(name: str, run: Callable[[int], Any], watch: list[Any], calls: int, warmup: int) -> Figures:
    """Runs `run(i)` `warmup` times, then `calls` times between two measurements."""
    # The warm-up is traced too: objects that go to the interpreter's free lists stay
    # allocated in tracemalloc's view, and those lists (and caches) fill once per path.
    tracemalloc.start()
    for i in range(warmup):
        run(i)
    settle()
    refs_before = [sys.getrefcount(o) for o in watch]
    objects_before = len(gc.get_objects())
    traced_before = tracemalloc.get_traced_memory()[0]
    for i in range(calls):
        run(i)
    settle()
    traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    tracemalloc.stop()
    objects_after = len(gc.get_objects())
    refs_after = [sys.getrefcount(o) for o in watch]
    figures = Figures(name, calls, refs_before, refs_after, objects_before, objects_after, traced_growth)
    path = os.environ.get("VELMORA_FIGURES")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(figures.line() + "\n")
    return figures


# A leak of one object or one reference per call shows far above these: they only absorb
# what the interpreter itself settles once (a cache filled, a free list grown).
OBJECT_SLACK = 8
TRACED_SLACK_BYTES = 2048
TRACED_BYTES_PER_CALL = 2


def assert_no_growth(figures: Figures, watch: list[Any]) -> None:
    changed = [
        (type(o).__name__, b, a)
        for o, b, a in zip(watch, figures.refs_before, figures.refs_after, strict=True)
        if a != b
    ]
    assert not changed, f"{figures.name}: reference counts changed (type, before, after): {changed}"
    grown = figures.objects_after - figures.objects_before
    assert grown <= OBJECT_SLACK, f"{figures.name}: {grown} more live objects after {figures.calls} calls"
    budget = TRACED_SLACK_BYTES + TRACED_BYTES_PER_CALL * figures.calls
    assert figures.traced_growth <= budget, (
        f"{figures.name}: traced memory grew by {figures.traced_growth} bytes over {figures.calls} calls"
    )


def measure_and_check(name: str, run: Callable[[int], Any], watch: list[Any], calls: int, warmup: int) -> Figures:
    """measure() then assert_no_growth(). The interpreter may still settle once inside the
    measured window (a dict of the threading module growing, say): a window whose traced
    memory is over budget is measured once more, right after it, since a leak grows in every
    window and a one-off does not."""
    figures = measure(name, run, watch, calls, warmup)
    if figures.traced_growth > TRACED_SLACK_BYTES + TRACED_BYTES_PER_CALL * figures.calls:
        figures = measure(name, run, watch, calls, warmup=0)
    assert_no_growth(figures, watch)
    return figures


def slots_of(root: nn.Module) -> list[tuple[nn.Module, str, nn.Module]]:
    """Every (parent, name, child) of the tree, each parent once."""
    slots, seen = [], set()

    def visit(m):
        if id(m) in seen:
            return
        seen.add(id(m))
        for name, child in m._modules.items():
            slots.append((m, name, child))
            visit(child)

    visit(root)
    return slots


def objects_of(*roots: Any) -> list[Any]:
    """The modules, parameters and buffers reachable from `roots`, each once, roots first."""
    seen: dict[int, Any] = {}
    for root in roots:
        seen.setdefault(id(root), root)
        if isinstance(root, nn.Module):
            for m in root.modules():
                seen.setdefault(id(m), m)
            for t in [*root.parameters(), *root.buffers()]:
                seen.setdefault(id(t), t)
    return list(seen.values())


# --- child interpreters ---------------------------------------------------------------


def _child_env() -> dict[str, str]:
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([*filter(None, [env.get("PYTHONPATH")]), here])
    return env


def start_child(code: str, *args: str) -> subprocess.Popen:
    """Starts `code` in a new interpreter with this directory importable and the same
    environment otherwise (so a sanitizer preload carries over)."""
    return subprocess.Popen(
        [sys.executable, "-X", "faulthandler", "-c", code, *args],
        env=_child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish_child(child: subprocess.Popen, timeout: float = 600) -> subprocess.CompletedProcess:
    """Waits for a child; a crash shows as a negative return code (the signal)."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        err += f"\n(killed after {timeout} s)"
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def run_child(code: str, *args: str, timeout: float = 600) -> subprocess.CompletedProcess:
    return finish_child(start_child(code, *args), timeout)


def describe(result: subprocess.CompletedProcess) -> str:
    return f"exit status {result.returncode}\n--- stdout\n{result.stdout[-6000:]}\n--- stderr\n{result.stderr[-6000:]}"
