"""``velmora.cached(net)``: while the promise holds, results bit for bit those of the default
forward; broken, stale numbers and no fault; every way out of the promise still takes the default
forward; leaving drops what was kept."""

from __future__ import annotations

import copy
import gc
import threading
import warnings
import weakref
from pathlib import Path

import pytest
import torch
import torch.autograd.forward_ad as fwAD
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode

import velmora
import velmora._cached as vc
import velmora.clean_velmora as cv
from velmora.modules_velmora import NUVNeuronModule

from clean_support import (
    IN_FEATURES,
    NODES,
    SubclassOutput,
    hooks_for,
    make_block,
    needs_jit_trace,
    run_python,
    sample_input,
)

# What sends a call down the ordinary forward is read through torch's internal probes.
pytestmark = pytest.mark.torch_internals

WRAPPER = cv.NUVModulePyThread
X = torch.randn(NODES, IN_FEATURES)


# --- networks --------------------------------------------------------------------------------


def block(n=3, **kwargs):
    torch.manual_seed(n)
    return WRAPPER(make_block(n, **kwargs)), X


def conv_block():
    torch.manual_seed(0)
    return WRAPPER(make_block(3, conv=True)), sample_input(conv=True)


def block_with(change):
    """A three-layer wrapper whose weights are then changed by `change`, and an input to match."""

    def make():
        net, x = block()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # torch warns that complex modules are new
            change(net)
        return net, x.to(net.skip_weights[0].dtype)

    return make


def negative_bit(net):
    weight = net.skip_weights[-1]
    weight.data = torch._neg_view(weight.data)


def other_strides(net):
    weight = net.skip_weights[-1]
    rows, nodes = weight.shape
    weight.data = weight.data.clone().view(nodes, rows).t()


def conjugate_bit(net):
    net.to(torch.complex64)
    weight = net.skip_weights[-1]
    weight.data = torch.conj(weight.data)


def training_network():
    """Two neurons of Linear dendrites, as a user builds them before converting."""
    torch.manual_seed(0)

    def neuron(width, dendrites):
        return NUVNeuronModule(
            nn.Linear(width, NODES), [nn.Linear(width, NODES) for _ in range(dendrites)], num_nodes=NODES
        )

    return nn.Sequential(neuron(IN_FEATURES, 2), nn.ReLU(), neuron(NODES, 3))


def network():
    return velmora.convert(training_network()), X


NETWORKS = {
    "one layer": lambda: block(1),
    "two layers": lambda: block(2),
    "three layers": block,
    "four layers": lambda: block(4),
    "no skip weights": lambda: block(3, skip=False),
    "dendrite processors present": lambda: block(3, processors=hooks_for(3)),
    "conv layers": conv_block,
    "float64": block_with(lambda net: net.double()),
    "a weight with the negative bit": block_with(negative_bit),
    "a complex weight with the conjugate bit": block_with(conjugate_bit),
    "a weight of other strides": block_with(other_strides),
    "a network of several wrappers": network,
}


def wrappers(net):
    return [m for m in net.modules() if isinstance(m, WRAPPER)]


def default_forward(net, x):
    """The default forward: a copy is in no cached() context."""
    with torch.no_grad():
        return copy.deepcopy(net)(x)


def change_a_weight(net):
    with torch.no_grad():
        wrappers(net)[0].skip_weights[-1].mul_(2)


def assert_equal(a, b):
    assert (type(a), a.dtype, a.shape) == (type(b), b.dtype, b.shape)
    assert torch.equal(a, b)


@pytest.fixture(autouse=True)
def nothing_kept_after():
    grad = torch.is_grad_enabled()
    yield
    left = list(vc.promises), torch.is_grad_enabled()
    # So that one test's leftovers fail it alone, not the tests after it.
    vc.promises.clear()
    torch.set_grad_enabled(grad)
    assert left == ([], grad)


# --- the promise kept: bit for bit the default forward ----------------------------------------


def plain(net, run):
    with velmora.cached(net):
        return run()


def nested(net, run):
    with velmora.cached(net):
        with velmora.cached(net):
            inner = run()
        return inner + run()  # the outer context still keeps


def re_entered(net, run):
    context = velmora.cached(net)
    with context:
        with context:
            inner = run()
        return inner + run()


def per_wrapper_inside_the_network(net, run):
    with velmora.cached(net):
        with velmora.cached(wrappers(net)[0]):
            inner = run()
        return inner + run()


def decorator(net, run):
    return velmora.cached(net)(run)()


USES = {
    "with": plain,
    "nested": nested,
    "the same object re-entered": re_entered,
    "a wrapper's own context inside the network's": per_wrapper_inside_the_network,
    "decorator": decorator,
}


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
@pytest.mark.parametrize("use", USES.values(), ids=USES.keys())
@pytest.mark.parametrize("make", NETWORKS.values(), ids=NETWORKS.keys())
def test_results_are_those_of_the_default_forward(make, use, threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    net, x = make()
    expected = default_forward(net, x)

    def run():
        with torch.no_grad():
            return [net(x) for _ in range(3)]

    for got in use(net, run):
        assert_equal(got, expected)
    assert vc.promises == {}
    with torch.no_grad():
        assert_equal(net(x), expected)


GRAD_OFF = {
    "no_grad": torch.no_grad,
    "inference_mode": torch.inference_mode,
    "autocast to bfloat16": lambda: torch.autocast("cpu", dtype=torch.bfloat16),
}


@pytest.mark.parametrize("later", GRAD_OFF.values(), ids=[f"then {k}" for k in GRAD_OFF])
@pytest.mark.parametrize("first", GRAD_OFF.values(), ids=GRAD_OFF.keys())
def test_copies_made_under_one_grad_off_mode_serve_another(first, later):
    net, x = block(4)

    def under(mode):
        with torch.no_grad(), mode():
            return net(x)

    expected = [under(first), under(later)]
    with velmora.cached(net):
        got = [under(first), under(later), under(later)]
    for result, want in zip(got, expected + expected[1:], strict=True):
        assert_equal(result, want)
        assert result.is_inference() == want.is_inference()


# torch compiles its forward-AD decompositions with TorchScript at the first dual tensor.
@pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:DeprecationWarning")
def test_forward_ad_tangents_are_those_of_the_default_forward():
    net, x = block(4)
    tangent = torch.randn_like(x)

    def jvp(module):
        with torch.no_grad(), fwAD.dual_level():
            primal, out_tangent = fwAD.unpack_dual(module(fwAD.make_dual(x, tangent)))
            return primal.clone(), out_tangent.clone()

    expected = jvp(copy.deepcopy(net))
    with velmora.cached(net):
        got = [jvp(net) for _ in range(2)]
    for primal, out_tangent in got:
        assert_equal(primal, expected[0])
        assert_equal(out_tangent, expected[1])


def test_the_copies_are_in_use_inside():
    """What the other tests of the promise kept rely on: inside, a call after the first one uses
    the copies (a weight changed in place does not show), so their equality means something."""
    net, x = network()
    before = default_forward(net, x)
    with torch.no_grad(), velmora.cached(net):
        net(x)
        change_a_weight(net)
        assert_equal(net(x), before)


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
def test_threads_calling_inside_one_context(threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    net, x = block(4)
    expected = default_forward(net, x)
    results, start = [[], []], threading.Barrier(2)

    def calls(seen):
        start.wait()
        with torch.no_grad():
            seen.extend(net(x) for _ in range(50))

    with velmora.cached(net):
        threads = [threading.Thread(target=calls, args=(seen,)) for seen in results]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    for got in results[0] + results[1]:
        assert_equal(got, expected)
    assert len(results[0]) == len(results[1]) == 50


def entered(context, body):
    with context:
        body()


def decorated(context, body):
    context(body)()


@pytest.mark.parametrize("enter", [entered, decorated], ids=["with", "decorator"])
def test_threads_entering_the_same_object(enter):
    net, x = block(4)
    expected = default_forward(net, x)
    context = velmora.cached(net)
    results, inside, errors = [[], []], threading.Barrier(2), []

    def calls(seen):
        def body():
            inside.wait()  # both inside at once
            with torch.no_grad():
                seen.extend(net(x) for _ in range(20))
            inside.wait()  # and both leave after both called

        try:
            enter(context, body)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=calls, args=(seen,)) for seen in results]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for got in results[0] + results[1]:
        assert_equal(got, expected)


# --- what a profile shows inside -------------------------------------------------------------


def aten_counts(fn):
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
        fn()
    return {e.key: e.count for e in prof.key_averages() if e.key.startswith("aten::")}


@pytest.mark.parametrize("n", [3, 4])
def test_inside_a_call_makes_no_row_and_one_product_and_sum_per_contribution(n):
    net, x = block(n)
    contributions = n * (n - 1) // 2
    with torch.no_grad():
        default = aten_counts(lambda: net(x))
        with velmora.cached(net):
            net(x)
            inside = aten_counts(lambda: net(x))
    # The default forward makes each row: a select, a view and a to per contribution.
    assert all(default.get(op, 0) >= contributions for op in ("aten::select", "aten::view", "aten::to"))
    assert not {"aten::select", "aten::view", "aten::to"} & inside.keys()
    assert (inside["aten::mul"], inside["aten::add"]) == (contributions, contributions)


# --- errors, with the promise kept: those of the default forward ------------------------------


def float_view_tuple(net, config):
    net.view_tuple = torch.tensor([1.0, -1.0])


def no_view_tuple(net, config):
    del net.view_tuple


def view_tuple_of_another_size(net, config):
    net.view_tuple = torch.tensor([2, -1, 3])


def no_row_for_output_2(net, config):
    net.skip_weights[1] = nn.Parameter(torch.randn(0, NODES))


def raising_function_then_no_row(net, config):
    """The default forward applies the function to output 0 before it takes output 2's row."""

    def forward_function(y):
        raise ValueError("the forward function")

    config.set_nuv_forward_function(forward_function)
    no_row_for_output_2(net, config)


ERRORS = {
    "a float view_tuple": float_view_tuple,
    "no view_tuple": no_view_tuple,
    "a view_tuple of another size": view_tuple_of_another_size,
    "no row for output 2": no_row_for_output_2,
    "a forward function that raises, then no row for output 2": raising_function_then_no_row,
}


def outcome(fn):
    try:
        return fn()
    except Exception as error:  # compared below
        return type(error), str(error)


@pytest.mark.parametrize("misbuilt", ERRORS.values(), ids=ERRORS.keys())
def test_errors_are_those_of_the_default_forward(misbuilt, config):
    net, x = block()
    misbuilt(net, config)
    expected = outcome(lambda: default_forward(net, x))
    assert isinstance(expected, tuple)
    with torch.no_grad(), velmora.cached(net):
        assert [outcome(lambda: net(x)) for _ in range(2)] == [expected] * 2


# --- the promise broken: stale numbers, never a fault ----------------------------------------


def in_place(net):
    change_a_weight(net)


def data_assigned(net):
    weight = wrappers(net)[0].skip_weights[-1]
    weight.data = torch.randn_like(weight)


def view_tuple_rebound(net):
    wrappers(net)[0].view_tuple = torch.tensor([-1, 1])  # X has as many rows as nodes: still broadcasts


def set_to_fewer_rows(net):
    weight = wrappers(net)[0].skip_weights[-1]
    with torch.no_grad():
        weight.set_(torch.randn(weight.shape[0] - 1, NODES))


def swapped(net):
    weight = wrappers(net)[0].skip_weights[-1]
    torch.utils.swap_tensors(weight, nn.Parameter(torch.randn_like(weight)))


BROKEN = {
    "a weight changed in place": in_place,
    "a weight's .data assigned": data_assigned,
    "a weight set_ to one row fewer": set_to_fewer_rows,
    "a weight swapped": swapped,
    "view_tuple rebound": view_tuple_rebound,
}


@pytest.mark.parametrize("threaded", [False, True], ids=["sequential", "threaded"])
@pytest.mark.parametrize("break_promise", BROKEN.values(), ids=BROKEN.keys())
def test_a_broken_promise_gives_the_numbers_from_before(break_promise, threaded, monkeypatch):
    monkeypatch.setattr(cv, "doing_threading", threaded)
    net, x = block()
    before = default_forward(net, x)
    with torch.no_grad(), velmora.cached(net):
        net(x)
        break_promise(net)
        fresh = outcome(lambda: default_forward(net, x))  # the change shows outside
        assert not (isinstance(fresh, torch.Tensor) and torch.equal(fresh, before))
        assert_equal(net(x), before)


def test_a_forward_function_changed_inside_is_not_seen():
    net, x = block()
    before = default_forward(net, x)
    configuration = velmora.globals_velmora.pc
    original = configuration.get_nuv_forward_function()
    try:
        with torch.no_grad(), velmora.cached(net):
            net(x)
            configuration.set_nuv_forward_function(torch.tanh)
            assert_equal(net(x), before)
        with torch.no_grad():
            assert not torch.equal(net(x), before)
    finally:
        configuration.set_nuv_forward_function(original)


@pytest.mark.parametrize("nbytes", [0, 16], ids=["freed", "shrunk"])
def test_storage_resized_in_place_inside_gives_the_numbers_from_before(nbytes):
    # A read of freed memory would take the interpreter down: run it in a fresh one.
    result = run_python(f"""
        import torch, velmora, velmora.clean_velmora as cv, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from clean_support import make_block, NODES, IN_FEATURES
        torch.manual_seed(0)
        wrapper = cv.NUVModulePyThread(make_block(3))
        x = torch.randn(NODES, IN_FEATURES)
        with torch.no_grad(), velmora.cached(wrapper):
            before = wrapper(x)
            wrapper.skip_weights[1].untyped_storage().resize_({nbytes})
            print([torch.equal(wrapper(x), before) for _ in range(2)])
        try:  # outside, the rows are read again: torch's error
            with torch.no_grad():
                wrapper(x)
        except RuntimeError as error:
            print(str(error).split(":")[0])
    """)
    assert (result.returncode, result.stdout) == (0, "[True, True]\nsetStorage\n"), result.stderr


# --- each way out of the promise still takes the default forward -----------------------------


class NoOpFunctionMode(TorchFunctionMode):
    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


class NoOpDispatchMode(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


class Marked(torch.Tensor):
    pass


def under(mode):
    def run(net, x):
        with mode():
            return net(x)

    return run


def traced(net, x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the tracer warns that view_tuple's values become constants
        return torch.jit.trace(net, x, check_trace=False)(x)


def vmapped(net, x):
    return torch.func.vmap(net)(x.unsqueeze(0))[0]


def marked_output(net):
    net.layer_array[0] = SubclassOutput(net.layer_array[0], Marked)


def compiled(net, x):
    return torch.compile(net, backend="eager", fullgraph=True)(x)


def exported(net, x):
    return torch.export.export(net, (x,), strict=False).module()(x)


# name: (done to the network before entering, the call under the way out)
WAYS_OUT = [
    pytest.param(None, lambda net, x: under(torch.enable_grad)(net, x).detach(), id="grad mode"),
    pytest.param(None, under(NoOpFunctionMode), id="a no-op TorchFunctionMode"),
    pytest.param(None, under(NoOpDispatchMode), id="a TorchDispatchMode"),
    pytest.param(None, traced, id="torch.jit.trace", marks=needs_jit_trace),
    pytest.param(None, vmapped, id="torch.func.vmap"),
    pytest.param(marked_output, lambda net, x: net(x), id="an output tensor subclass"),
    # In a fresh interpreter: the compiler leaves names in the modules whose code it traced.
    pytest.param(None, compiled, id="compiled", marks=pytest.mark.slow),
    pytest.param(None, exported, id="torch.export", marks=pytest.mark.slow),
]


@pytest.mark.parametrize(("prepare", "run"), WAYS_OUT)
def test_each_way_out_takes_the_default_forward(prepare, run):
    if run in (compiled, exported):
        result = run_python(f"""
            import sys
            sys.path.insert(0, {str(Path(__file__).parent)!r})
            import test_cached
            test_cached.check_way_out(None, test_cached.{run.__name__})
            print("checked")
        """)
        assert (result.returncode, result.stdout) == (0, "checked\n"), result.stderr
    else:
        check_way_out(prepare, run)


def check_way_out(prepare, run):
    net, x = block()
    if prepare is not None:
        prepare(net)
    with torch.no_grad(), velmora.cached(net):
        before = net(x)
        net(x)
        change_a_weight(net)  # the copies are stale from here on
        got = run(net, x)
    expected = default_forward(net, x)
    assert not torch.equal(expected, before)
    assert_equal(got, expected)


def test_under_grad_mode_gradients_are_those_of_the_default_forward():
    net, x = block(4)
    reference = copy.deepcopy(net)
    with velmora.cached(net):
        with torch.no_grad():
            net(x)
            net(x)
        inputs = [x.clone().requires_grad_() for _ in range(2)]
        for module, inp in zip((net, reference), inputs, strict=True):
            module(inp).square().sum().backward()
    assert torch.equal(inputs[0].grad, inputs[1].grad)
    for (name, p), q in zip(net.named_parameters(), reference.parameters(), strict=True):
        assert q.grad is not None, name
        assert torch.equal(p.grad, q.grad), name


# --- leaving drops everything ------------------------------------------------------------------


def tensors_in(value):
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [t for v in value for t in tensors_in(v)]
    return []


def plain_tensors_shaped(shape):
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o) is torch.Tensor and o.shape == shape)


def test_leaving_frees_the_copies_and_a_change_shows_at_once():
    net, x = block(4)
    row_shape = (1, NODES)  # a row viewed with view_tuple
    users = plain_tensors_shaped(row_shape)
    with torch.no_grad(), velmora.cached(net):
        before = net(x)
        (entry,) = vc.promises.values()
        kept = [weakref.ref(t) for t in tensors_in(entry[2])]
        del entry
        assert kept
        assert plain_tensors_shaped(row_shape) > users
    assert vc.promises == {}
    gc.collect()
    assert [r() for r in kept] == [None] * len(kept)
    assert plain_tensors_shaped(row_shape) == users
    change_a_weight(net)
    with torch.no_grad():
        after = net(x)
    assert not torch.equal(after, before)
    assert_equal(after, default_forward(net, x))


def in_another_thread(fn):
    errors = []

    def run():
        try:
            fn()
        except BaseException as error:  # reported in the test's thread
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert errors == []


def closed(outputs):
    in_another_thread(outputs.close)


def finished(outputs):
    in_another_thread(lambda: list(outputs))


@pytest.mark.parametrize("leave", [closed, finished], ids=["closed", "run to its end"])
def test_a_generator_left_in_another_thread_drops_everything(leave):
    """A generator's frame resumes in whichever thread asks for the next value (a server's thread
    pool streaming a response, say): its context may be entered in one thread and left in another."""
    net, x = block()

    # Grad mode is the consumer's: no_grad inside would be left in the other thread's state.
    def outputs(count):
        with velmora.cached(net):
            for _ in range(count):
                yield net(x)

    stream = outputs(3)
    with torch.no_grad():
        before = next(stream)
        next(stream)
    leave(stream)
    assert vc.promises == {}
    change_a_weight(net)
    with torch.no_grad():
        assert not torch.equal(net(x), before)


def test_a_network_converted_inside_takes_the_default_forward():
    net = training_network()
    with torch.no_grad(), velmora.cached(net):
        velmora.convert(net)
        first = net(X)
        assert_equal(first, default_forward(net, X))
        change_a_weight(net)
        assert_equal(net(X), default_forward(net, X))
        assert not torch.equal(net(X), first)


def raising_inside(net, x):
    with velmora.cached(net):
        net(x)
        net(x[:, :1])  # too few features: the first layer raises


def raising_in_a_decorated_function(net, x):
    @velmora.cached(net)
    def run():
        net(x)
        net(x[:, :1])

    run()


@pytest.mark.parametrize("leave", [raising_inside, raising_in_a_decorated_function], ids=["with", "decorator"])
def test_an_exception_inside_still_leaves(leave):
    net, x = network()
    expected = default_forward(net, x)
    with torch.no_grad():
        with pytest.raises(RuntimeError):
            leave(net, x)
        assert vc.promises == {}
        change_a_weight(net)
        assert_equal(net(x), default_forward(net, x))
        assert not torch.equal(net(x), expected)
