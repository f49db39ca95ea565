"""A wrapper's ordinary forward, with its cheaper glue, must not be told from the exact steps,
which any torch function mode forces. Each case does the same things to two wrappers built alike,
one called plainly and one under a no-op mode, and what it saw there (results, gradients, errors,
Python-visible calls, profiler operators, use counts, the calls after) must be the same, bit for
bit."""

from __future__ import annotations

import contextlib
import gc
import warnings
import weakref
from pathlib import Path
from typing import ClassVar

import numpy as np
import pytest
import torch
from torch import nn
from torch._C import DispatchKey, DispatchKeySet
from torch._dispatch.python import enable_python_dispatcher
from torch.overrides import TorchFunctionMode
from torch.profiler import ProfilerActivity, profile

import velmora.clean_velmora as cv

from clean_support import IN_FEATURES, NODES, SubclassOutput, make_block, run_python

pytestmark = pytest.mark.torch_internals

WRAPPER = cv.NUVModulePyThread
# Batch = nodes, so a view_tuple of [-1, 1] broadcasts as well as [1, -1], to another result.
X = torch.randn(NODES, IN_FEATURES)


class Exact(TorchFunctionMode):
    """Changes nothing; while it is on, the wrapper takes the exact steps."""

    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


def outcome(fn):
    try:
        return fn()
    except Exception as error:
        return error


def call(wrapper, steps, x=X, grad=False):
    """The wrapper's result or error, under no_grad unless `grad`."""

    def forward():
        with torch.set_grad_enabled(grad), steps():
            return wrapper(x)

    return outcome(forward)


def warm(wrapper, steps, x=X):
    for _ in range(2):
        call(wrapper, steps, x)


def assert_same(fast, exact, where="seen"):
    assert type(fast) is type(exact), where
    if isinstance(fast, torch.Tensor):
        assert (fast.dtype, fast.shape, fast.requires_grad) == (exact.dtype, exact.shape, exact.requires_grad), where
        assert torch.equal(fast, exact), where
    elif isinstance(fast, BaseException):
        assert str(fast) == str(exact), where
    elif isinstance(fast, (list, tuple)):
        assert len(fast) == len(exact), where
        for j, (a, b) in enumerate(zip(fast, exact, strict=True)):
            assert_same(a, b, f"{where}[{j}]")
    elif isinstance(fast, dict):
        assert fast.keys() == exact.keys(), where
        for key in fast:
            assert_same(fast[key], exact[key], f"{where}[{key!r}]")
    else:
        assert fast == exact, where


# --- a block freed and handed out again at the same address -------------------------------
# Whether the allocator hands the block out again is its own affair: each case makes that
# likely (a few rounds, each freeing a block of the size asked for next), and what it asserts
# holds whether or not it happened.


def view_tuple_from_numpy(wrapper, steps):
    seen = []
    for shape in [[1, -1], [-1, 1]] * 3:
        # `.data =` keeps the version counter; the second array gets the block the first one's
        # predecessor just freed.
        for _ in range(2):
            wrapper.view_tuple.data = torch.from_numpy(np.array(shape))
        seen.append(call(wrapper, steps))
    return seen


def weight_moved(move):
    def case(wrapper, steps):
        rng = np.random.default_rng(0)
        weight = wrapper.skip_weights[1]
        seen = []
        for _ in range(3):
            # Blocks from numpy, which hands a freed one of the same size out again.
            weight.data = numpy_values(rng, weight)
            seen.append(call(wrapper, steps))
            move(weight, rng)  # the old block is freed, unless something still holds it
            weight.data = numpy_values(rng, weight)  # new values, perhaps at the old address
            seen.append(call(wrapper, steps))
        return seen

    return case


def numpy_values(rng, like):
    return torch.from_numpy(rng.standard_normal(tuple(like.shape), dtype=np.float32))


def share_memory(weight, rng):
    weight.share_memory_()


def assign_data(weight, rng):
    weight.data = numpy_values(rng, weight)


# --- what a call hands out: the tensors its graph saved ------------------------------------


def saved_tensors(out):
    """Every saved tensor in out's graph that needs no grad (the rows, the weights' views)."""
    found, stack, visited = [], [out.grad_fn], set()
    while stack:
        node = stack.pop()
        if node is None or node in visited:
            continue
        visited.add(node)
        for name in dir(node):
            value = getattr(node, name) if name.startswith("_saved_") else None
            if isinstance(value, torch.Tensor) and not value.requires_grad:
                found.append(value)
        stack.extend(f for f, _ in node.next_functions)
    return found


def saved_tensor_changed(change):
    def case(wrapper, steps):
        wrapper.requires_grad_(False)
        warm(wrapper, steps)
        out = call(wrapper, steps, X.clone().requires_grad_(), grad=True)
        changed = [outcome(lambda t=t: change(t)) for t in saved_tensors(out)]
        x = X.clone().requires_grad_()
        later = call(wrapper, steps, x, grad=True)
        backward = outcome(lambda: later.square().sum().backward())
        # Frozen weights and a plain input under grad mode: an output that needs no grad.
        plain = call(wrapper, steps, grad=True)
        return changed, later, backward, x.grad, plain, call(wrapper, steps)

    return case


def zero_data(t):
    t.data = torch.zeros_like(t)


def require_grad(t):
    t.requires_grad_()


# --- tensor bits that the layout does not show --------------------------------------------


def flag_weight(flip, dtype=None):
    def case(wrapper, steps):
        x = X
        if dtype is not None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # torch warns that complex modules are new
                wrapper.to(dtype)
            x = X.to(dtype)
        warm(wrapper, steps, x)
        weight = wrapper.skip_weights[-1]
        weight.data = flip(weight.data)
        return [call(wrapper, steps, x) for _ in range(2)]

    return case


def negated_view_tuple(wrapper, steps):
    warm(wrapper, steps)
    wrapper.view_tuple.data = torch._neg_view(wrapper.view_tuple.data)  # [1, -1] reads as [-1, 1]
    return [call(wrapper, steps) for _ in range(2)]


# --- Python code that runs inside torch's own operators -----------------------------------


def python_kernels(wrapper, steps):
    """Kernels registered from Python for mul and view: the second product (the first
    contribution to output 2) replaces the entry that the second contribution reads."""
    warm(wrapper, steps)
    counts = {"mul": 0, "view": 0}

    def mul(a, b):
        counts["mul"] += 1
        if counts["mul"] == 2:
            wrapper.skip_weights[1] = nn.Parameter(torch.ones(2, NODES))
        with torch._C._AutoDispatchBelowAutograd():
            return torch.ops.aten.mul.Tensor(a, b)

    def view(a, size):
        counts["view"] += 1
        with torch._C._AutoDispatchBelowAutograd():
            return torch.ops.aten.view.default(a, size)

    library = torch.library.Library("aten", "IMPL")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # torch warns that aten's own kernel is overridden
            library.impl("mul.Tensor", mul, "AutogradCPU")
            library.impl("view", view, "AutogradCPU")
        out = call(wrapper, steps)
    finally:
        library._destroy()
    return out, counts


def grad_switched_inside_a_contribution(wrapper, steps):
    """The first contribution to output 2 turns grad mode on (a subclass's __torch_function__,
    handing back plain tensors): the second one's row, of weights that require grad, must carry
    their history, so they get a gradient."""
    warm(wrapper, steps)
    products = [0]

    class GradOn(torch.Tensor):
        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            if getattr(func, "__name__", "") != "mul":
                return super().__torch_function__(func, types, args, kwargs or {})
            products[0] += 1
            if products[0] == 2:
                torch.set_grad_enabled(True)  # undone as the call's no_grad exits
            with torch._C.DisableTorchFunctionSubclass():
                return func(*args, **(kwargs or {}))

    wrapper.layer_array[0] = SubclassOutput(wrapper.layer_array[0], GradOn)
    out = call(wrapper, steps)
    backward = outcome(lambda: out.sum().backward())
    return out, backward, [p.grad for p in wrapper.parameters()]


def saved_tensor_hook_replaces_an_entry(wrapper, steps):
    """Under grad mode a saved-tensor hook runs inside the products: when the first contribution
    to output 2 saves its row, the hook replaces the entry that the second contribution reads."""
    warm(wrapper, steps)
    replaced = []

    def pack(t):
        if not replaced and t._base is wrapper.skip_weights[1]:
            replaced.append(wrapper.skip_weights[1])
            wrapper.skip_weights[1] = nn.Parameter(torch.ones(2, NODES))
        return t

    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        out = call(wrapper, steps, grad=True)
    return out, len(replaced)


def python_code_between_outputs(change):
    """A configuration getter or forward function of the user's own runs Python code between
    two outputs; what it changes must show in the next output."""

    def case(wrapper, steps):
        warm(wrapper, steps)
        configuration = cv.globals_velmora.pc
        original = configuration.get_nuv_forward_function()

        class Changing(type(configuration)):
            def get_nuv_forward_function(self):
                return change(wrapper, original)

        changing = Changing()
        changing.__dict__.update(configuration.__dict__)
        cv.globals_velmora.pc = changing
        try:
            return [call(wrapper, steps) for _ in range(2)]
        finally:
            cv.globals_velmora.pc = configuration

    return case


def getter_replaces_view_tuple(wrapper, original):
    wrapper.view_tuple = torch.tensor([-1, 1]) if wrapper.view_tuple.tolist() == [1, -1] else torch.tensor([1, -1])
    return original


def function_changes_view_tuple_in_place(wrapper, original):
    def forward_function(y):
        wrapper.view_tuple.data.mul_(-1)  # no version bump through .data: only a fresh read sees it
        return original(y)

    return forward_function


# --- use counts: what is kept holds no reference to a user's tensor -------------------------


@contextlib.contextmanager
def swapping_params():
    before = torch.__future__.get_swap_module_params_on_conversion()
    torch.__future__.set_swap_module_params_on_conversion(True)
    try:
        yield
    finally:
        torch.__future__.set_swap_module_params_on_conversion(before)


def swap_every_weight(wrapper):
    for weight in wrapper.skip_weights:
        torch.utils.swap_tensors(weight, nn.Parameter(weight.detach() * 2))


def swapped(convert):
    def act(wrapper):
        with swapping_params():
            convert(wrapper)

    return act


def doubled_state(wrapper):
    wrapper.load_state_dict({k: v * 2 if v.is_floating_point() else v for k, v in wrapper.state_dict().items()})


def after_calls(act):
    def case(wrapper, steps):
        warm(wrapper, steps)
        wrapper.requires_grad_(False)
        call(wrapper, steps, X.clone().requires_grad_(), grad=True)  # its graph is gone at once
        wrapper.requires_grad_(True)
        tensors = [*wrapper.parameters(), *wrapper.buffers()]
        counts = [t._use_count() for t in tensors]
        done = outcome(lambda: act(wrapper))
        out = call(wrapper, steps, X.to(wrapper.skip_weights[0].dtype))
        return done, counts, out, [t._use_count() for t in tensors]

    return case


# --- a weight's storage changed in place: run in a fresh interpreter, as a read of freed -----
# --- memory may take the process down -----------------------------------------------------


def described(value):
    """What a subprocess prints of an outcome, exact enough to compare bit for bit."""
    if isinstance(value, torch.Tensor):
        return (str(value.dtype), tuple(value.shape), value.requires_grad, value.tolist())
    if isinstance(value, BaseException):
        return (type(value).__name__, str(value))
    if isinstance(value, (list, tuple)):
        return [described(v) for v in value]
    return value


STEPS = {"nullcontext": contextlib.nullcontext, "Exact": Exact}


def in_a_subprocess(body):
    """Runs ``body(wrapper, steps)``, a function of this module, on a wrapper built alike in a
    fresh interpreter; what it printed and how the interpreter ended are what it saw."""

    def case(wrapper, steps):
        result = run_python(f"""
            import sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import torch
            torch.manual_seed(0)  # X, drawn as the module is imported
            import test_fast_path as t
            torch.manual_seed(0)
            wrapper = t.WRAPPER(t.make_block(3))
            print(repr(t.described(t.{body.__name__}(wrapper, t.STEPS[{steps.__name__!r}]))))
        """)
        # Every outcome of the body is caught: a traceback is a fault of the case, not a result.
        assert result.returncode != 1, result.stderr
        return result.returncode, result.stdout

    return case


def storage_resized(wrapper, steps, nbytes):
    warm(wrapper, steps)
    wrapper.skip_weights[1].untyped_storage().resize_(nbytes)
    return [call(wrapper, steps) for _ in range(2)]


def storage_freed(wrapper, steps):
    return storage_resized(wrapper, steps, 0)  # as sharded data-parallel training does between uses


def storage_shrunk(wrapper, steps):
    return storage_resized(wrapper, steps, 16)  # 4 floats of 8: the second row lies past the end


def weight_set_to(make):
    def case(wrapper, steps):
        warm(wrapper, steps)
        weight = wrapper.skip_weights[1]
        with torch.no_grad():
            weight.set_(make(weight))
        return [call(wrapper, steps) for _ in range(2)]

    return case


def float_view_tuple(wrapper, steps):
    # view() takes no floats, though [1.0, -1.0] == [1, -1].
    warm(wrapper, steps)
    wrapper.view_tuple = torch.tensor([1.0, -1.0])
    return [call(wrapper, steps) for _ in range(2)]


# --- Python code run as the cascade drops a dendrite output --------------------------------


class Finalized(nn.Module):
    """A layer whose output, once armed, runs `action` when it is freed (a weakref finalizer, as
    memory trackers attach): the cascade frees it as it replaces the output by the combined one."""

    def __init__(self, inner, action):
        super().__init__()
        self.inner = inner
        self.action = action
        self.armed = False

    def forward(self, x):
        out = self.inner(x)
        if self.armed:
            weakref.finalize(out, self.action)
        return out


def on_drop(action, which):
    def case(wrapper, steps):
        layer = Finalized(wrapper.layer_array[which], lambda: action(wrapper))
        wrapper.layer_array[which] = layer
        warm(wrapper, steps)
        layer.armed = True
        first = call(wrapper, steps)
        layer.armed = False
        return first, call(wrapper, steps)

    return case


def rebind_view_tuple(wrapper):
    wrapper.view_tuple = torch.tensor([-1, 1])


def delete_skip_weights(wrapper):
    del wrapper.skip_weights


def append_layer(wrapper):
    wrapper.layer_array.append(nn.Linear(IN_FEATURES, NODES))


def grad_on_at_drop(wrapper, steps):
    """Grad mode switched on as output 0 is dropped: the later contributions must record their
    rows, so that the skip weights get their gradients."""
    layer = Finalized(wrapper.layer_array[0], lambda: torch.set_grad_enabled(True))  # undone as no_grad exits
    wrapper.layer_array[0] = layer
    warm(wrapper, steps)
    layer.armed = True
    out = call(wrapper, steps)
    layer.armed = False
    backward = outcome(lambda: out.sum().backward())
    return out, backward, [p.grad for p in wrapper.skip_weights]


# --- Python that torch runs: the dispatcher's kernels, replaced tensor methods --------------


def python_dispatcher_view(wrapper, steps):
    warm(wrapper, steps)
    op = torch.ops.aten.view.default
    runs = [0]

    def view(a, size):
        runs[0] += 1
        return op.redispatch(DispatchKeySet(DispatchKey.CPU), a, size)

    assert DispatchKey.CPU not in op.py_kernels
    op.py_impl(DispatchKey.CPU)(view)
    try:
        with enable_python_dispatcher():
            out = call(wrapper, steps)
    finally:
        del op.py_kernels[DispatchKey.CPU]
        op._dispatch_cache.clear()
    return out, runs[0]


def tensor_to_replaced(wrapper, steps):
    warm(wrapper, steps)
    original = torch.Tensor.to
    seen = {"calls": 0, "depth": 0}

    def to(self, *args, **kwargs):
        seen["calls"] += seen["depth"] == 0  # a mode's handler calls it again, one level down
        seen["depth"] += 1
        try:
            return original(self, *args, **kwargs)
        finally:
            seen["depth"] -= 1

    torch.Tensor.to = to
    try:
        out = call(wrapper, steps)
    finally:
        torch.Tensor.to = original
    return out, seen["calls"]


# --- what a call leaves behind and what a profile shows -------------------------------------


def left_behind(wrapper, steps):
    for _ in range(3):
        call(wrapper, steps)
        call(wrapper, steps, grad=True)
    weight = wrapper.skip_weights[1]
    gc.collect()
    aliases = sum(
        1
        for o in gc.get_objects()
        if type(o) in (torch.Tensor, nn.Parameter) and o is not weight and torch._C._is_alias_of(o, weight)
    )
    return aliases, torch._C._storage_Use_Count(weight.untyped_storage()._cdata)


def aten_ops(fn):
    """What fn gives, with the aten operators torch.profiler records meanwhile: {name: count}
    and the names in the order they started."""
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        seen = fn()
    counts = {e.key: e.count for e in prof.key_averages() if e.key.startswith("aten::")}
    # An operator before those it calls, should both start within the clock's resolution.
    started = sorted(prof.events(), key=lambda e: (e.time_range.start, -e.time_range.end))
    order = [e.name for e in started if e.name.startswith("aten::")]
    return seen, counts, order


def profiled(case):
    return lambda wrapper, steps: aten_ops(lambda: case(wrapper, steps))


def calls(grad=False):
    def case(wrapper, steps):
        return [call(wrapper, steps, grad=grad) for _ in range(3)]

    return case


# --- errors, in the order the exact steps raise them ----------------------------------------


def no_row_and_no_view_tuple(wrapper, steps):
    warm(wrapper, steps)
    wrapper.skip_weights[0] = nn.Parameter(torch.randn(0, NODES))
    del wrapper.view_tuple
    return call(wrapper, steps)  # the row is taken first: IndexError


# --- how a row is taken and viewed: what each call is given ----------------------------------


def tensor_method_recorded(name):
    """torch.Tensor's `name` replaced by a Python function that records what it is given, as a
    device plug-in or a tracer of calls does."""

    def case(wrapper, steps):
        warm(wrapper, steps)
        original = getattr(torch.Tensor, name)
        given = []
        depth = [0]

        def recorder(self, *args, **kwargs):
            if depth[0] == 0:  # a mode's handler calls it again, one level down
                given.append(repr((args, kwargs)))
            depth[0] += 1
            try:
                return original(self, *args, **kwargs)
            finally:
                depth[0] -= 1

        setattr(torch.Tensor, name, recorder)
        try:
            out = call(wrapper, steps)
        finally:
            setattr(torch.Tensor, name, original)
        return out, given

    return case


class RecordingParameter(nn.Parameter):
    """A weight whose own __torch_function__ records each call and its arguments."""

    seen: ClassVar[list[str]] = []

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(f"{getattr(func, '__name__', func)}{args[1:]!r}")
        with torch._C.DisableTorchFunctionSubclass():
            return func(*args, **(kwargs or {}))


def recording_weight_subclass(wrapper, steps):
    warm(wrapper, steps)
    RecordingParameter.seen = []
    wrapper.skip_weights[1] = RecordingParameter(wrapper.skip_weights[1].detach().clone())
    return call(wrapper, steps), call(wrapper, steps, grad=True), RecordingParameter.seen


def weight_entry_of(make):
    def case(wrapper, steps):
        warm(wrapper, steps)
        wrapper.skip_weights[1] = nn.Parameter(make(wrapper.skip_weights[1]))
        return [call(wrapper, steps, grad=grad) for grad in (False, True)]

    return case


def nested_weight(weight):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # nested tensors' prototype notice
        return torch.nested.nested_tensor(list(weight.detach()))


def view_tuple_of(values):
    def case(wrapper, steps):
        warm(wrapper, steps)
        wrapper.view_tuple = torch.tensor(values)
        return [call(wrapper, steps) for _ in range(2)]

    return case


def first_line(outcome):
    return (type(outcome), str(outcome).splitlines()[0]) if isinstance(outcome, BaseException) else outcome


class Listing(torch.Tensor):
    """A view_tuple whose tolist() gives what the case says."""

    listed: object = None

    def tolist(self):
        return type(self).listed


def view_tuple_listing(listed):
    def case(wrapper, steps):
        warm(wrapper, steps)
        Listing.listed = listed
        wrapper.view_tuple = torch.tensor([1, -1]).as_subclass(Listing)
        # An error's first line: under a mode, torch adds its C++ frames to the text.
        return [first_line(call(wrapper, steps)) for _ in range(2)]

    return case


def jit_traced(wrapper, steps):
    if not hasattr(torch.jit, "trace"):
        pytest.skip("this torch has no torch.jit.trace")
    warm(wrapper, steps)
    with torch.no_grad(), steps(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracer's notes on tolist()
        traced = torch.jit.trace(wrapper, X, check_trace=False)
    return [node.kind() for node in traced.graph.nodes()], call(traced, contextlib.nullcontext)


def vmapped(wrapper, steps):
    warm(wrapper, steps)
    return call(lambda x: torch.func.vmap(wrapper)(x.unsqueeze(0))[0], steps)


CASES = {
    "view_tuple.data = at a freed address": view_tuple_from_numpy,
    "weight share_memory_() then a new block": weight_moved(share_memory),
    "weight .data = then a new block": weight_moved(assign_data),
    "saved row .data =": saved_tensor_changed(zero_data),
    "saved row requires_grad_()": saved_tensor_changed(require_grad),
    "negative bit on a weight": flag_weight(torch._neg_view),
    "conjugate bit on a complex weight": flag_weight(torch.conj, torch.complex64),
    "negative bit on view_tuple": negated_view_tuple,
    "Python kernels for mul and view": python_kernels,
    "grad mode switched inside a contribution": grad_switched_inside_a_contribution,
    "a saved-tensor hook replaces an entry": saved_tensor_hook_replaces_an_entry,
    "a configuration getter replaces view_tuple": python_code_between_outputs(getter_replaces_view_tuple),
    "a forward function changes view_tuple in place": python_code_between_outputs(function_changes_view_tuple_in_place),
    "swap_tensors on every weight": after_calls(swap_every_weight),
    "swapping .double()": after_calls(swapped(lambda m: m.double())),
    "swapping .to(float64)": after_calls(swapped(lambda m: m.to(torch.float64))),
    "swapping load_state_dict": after_calls(swapped(doubled_state)),
    "no row to take and no view_tuple": no_row_and_no_view_tuple,
    "storage freed in place": in_a_subprocess(storage_freed),
    "storage shrunk in place": in_a_subprocess(storage_shrunk),
    "set_ to a storage of other values": weight_set_to(lambda w: torch.randn_like(w)),
    "set_ to one row fewer": weight_set_to(lambda w: torch.randn(w.shape[0] - 1, NODES)),
    "set_ to a transposed storage": weight_set_to(lambda w: torch.randn(NODES, w.shape[0]).t()),
    "a float view_tuple of the same values": float_view_tuple,
    "a finalizer on a dropped output rebinds view_tuple": on_drop(rebind_view_tuple, 1),
    "a finalizer on a dropped output deletes skip_weights": on_drop(delete_skip_weights, 0),
    "a finalizer on a dropped output appends a layer": on_drop(append_layer, 1),
    "a finalizer on a dropped output switches grad mode on": grad_on_at_drop,
    "a Python dispatcher kernel for view": python_dispatcher_view,
    "torch.Tensor.to replaced by a Python function": tensor_to_replaced,
    "tensors and use counts left behind": left_behind,
    "profiler operators, no_grad": profiled(calls()),
    "profiler operators, grad mode": profiled(calls(grad=True)),
    "profiler operators, negative bit on a weight": profiled(flag_weight(torch._neg_view)),
    "profiler operators, negative bit on view_tuple": profiled(negated_view_tuple),
    "torch.Tensor.view replaced by a recording function": tensor_method_recorded("view"),
    "torch.Tensor.__getitem__ replaced by a recording function": tensor_method_recorded("__getitem__"),
    "a weight subclass that records its calls": recording_weight_subclass,
    "a weight entry of one dimension": profiled(weight_entry_of(lambda w: w.detach()[0].clone())),
    "a weight entry of three dimensions": profiled(weight_entry_of(lambda w: w.detach().unsqueeze(1).clone())),
    "a nested weight entry": profiled(weight_entry_of(nested_weight)),
    "a view_tuple of bools": view_tuple_of([True, True]),
    "a view_tuple of nine sizes": view_tuple_of([1] * 8 + [-1]),
    "a view_tuple whose tolist() gives a size past int64": view_tuple_listing([1, 2**64]),
    "a view_tuple whose tolist() gives a tuple": view_tuple_listing((1, -1)),
    "traced by torch.jit.trace": jit_traced,
    "under torch.func.vmap": vmapped,
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_an_ordinary_call_cannot_be_told_from_the_exact_steps(case):
    # Built alike: the same weights, and the same draws after them.
    seen = []
    for steps in (contextlib.nullcontext, Exact):
        torch.manual_seed(0)
        seen.append(case(WRAPPER(make_block(3)), steps))
    assert_same(*seen)


class Recording(TorchFunctionMode):
    """Records the row's indexing keys and view sizes it is given."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if func in (torch.Tensor.__getitem__, torch.Tensor.view):
            self.seen.append((func.__name__, args[1:]))
        return func(*args, **(kwargs or {}))


def test_a_torch_function_mode_is_given_the_row_key_and_the_view_list_as_written():
    wrapper = WRAPPER(make_block(3))
    warm(wrapper, contextlib.nullcontext)
    with Recording() as recording:
        call(wrapper, contextlib.nullcontext)
    rows = [(k, i) for k in range(1, 3) for i in range(k)]
    expected = [entry for _, i in rows for entry in (("__getitem__", ((i, slice(None)),)), ("view", ([1, -1],)))]
    assert recording.seen == expected
