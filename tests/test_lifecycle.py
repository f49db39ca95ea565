"""The extension modules' lifecycle: threads still inside a forward call when the interpreter
exits, module objects that are imported again or reloaded, interpreters the modules refuse, and
the first walks of a process racing each other."""

from __future__ import annotations

import gc
import importlib
import pickle
import sys
import weakref

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora.modules_velmora import NUVNeuronModule

from reliability_support import FREE_THREADED, describe, run_child

# --- threads ended at interpreter exit ---------------------------------------------------

# A daemon thread serves the network; a hook keeps it running Python code inside the native
# forward, so the interpreter's exit ends the thread there (with pthread_exit, whose unwind
# passes through the native frames).
DAEMON_AT_EXIT = """
import sys, threading, time, torch
from torch import nn
import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule

cv.doing_threading = sys.argv[1] == "threaded"
net = cv.refresh_net(blockwise_network(nn.Sequential(
    NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4), nn.Linear(8, 4)], num_nodes=4))))
inside = threading.Event()

def busy(*_):
    inside.set()
    while True:                      # Python code: the thread gives the GIL up regularly
        pass

net[0].layer_array[int(sys.argv[2])].register_forward_hook(busy)
x = torch.randn(2, 8)
threading.Thread(target=lambda: net(x), daemon=True).start()
inside.wait()
time.sleep(0.05)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("mode,layer", [("sequential", 0), ("threaded", 0), ("threaded", 1)])
def test_a_thread_inside_forward_at_exit_lets_the_interpreter_exit(mode, layer):
    result = run_child(DAEMON_AT_EXIT, mode, str(layer), timeout=120)
    assert result.returncode == 0, describe(result)
    assert result.stdout.strip() == "exiting"


# --- module objects ----------------------------------------------------------------------


def fresh_import(name: str):
    """What `import name` gives after the module was dropped from sys.modules."""
    saved = sys.modules.pop(name)
    try:
        return importlib.import_module(name), saved
    except BaseException:
        restore(name, saved)
        raise


def restore(name: str, module) -> None:
    sys.modules[name] = module
    package, _, attribute = name.rpartition(".")
    setattr(sys.modules[package], attribute, module)


@pytest.fixture
def second_clean():
    module, first = fresh_import("velmora.clean_velmora")
    yield module, first
    restore("velmora.clean_velmora", first)


def small_net(module):
    return module.refresh_net(
        bw.blockwise_network(nn.Sequential(NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4)))
    )


def thread_names(net, module, x):
    seen = []
    net[0].layer_array[0].register_forward_hook(lambda *a: seen.append(__import__("threading").current_thread().name))
    net(x)
    return seen


def test_a_second_import_makes_functions_of_its_own(second_clean):
    second, first = second_clean
    assert second is not first
    for name in ("refresh_net", "refresh_nuv", "make_module", "get_pretrained_nuv_attr"):
        assert getattr(second, name) is not getattr(first, name)
        assert getattr(second, name).__globals__ is vars(second)
    assert second.NUVModulePyThread is not first.NUVModulePyThread
    assert second.NUVModulePyThread.forward.__globals__ is vars(second)


def test_each_module_object_reads_its_own_globals(second_clean):
    second, first = second_clean
    net = small_net(second)
    assert type(net[0]) is second.NUVModulePyThread
    x = torch.randn(2, 8)
    second.doing_threading = True
    try:
        assert thread_names(net, second, x) != ["MainThread"]
        first.doing_threading = False  # the other module object's setting is not this one's
        assert thread_names(net, second, x)[-1] != "MainThread"
    finally:
        second.doing_threading = False
    assert thread_names(net, second, x)[-1] == "MainThread"


def test_blocks_of_a_second_blockwise_import_are_wrapped():
    second, first = fresh_import("velmora.blockwise_velmora")
    try:
        net = second.blockwise_network(nn.Sequential(NUVNeuronModule(nn.Linear(3, 2), [nn.Linear(3, 2)], num_nodes=2)))
        assert type(net[0]) is second.NUVLayer and second.NUVLayer is not first.NUVLayer
        assert type(cv.refresh_net(net)[0]) is cv.NUVModulePyThread  # blocks are known by their class's name
    finally:
        restore("velmora.blockwise_velmora", first)


def test_functions_of_a_second_import_pickle_by_their_name(second_clean):
    second, _ = second_clean
    for f in (second.refresh_net, second.NUVModulePyThread.forward, second.NUVModulePyThread.__init__):
        assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.skipif(
    FREE_THREADED and sys.version_info < (3, 14),
    reason="3.13t makes functions and module objects immortal once a second thread has started",
)
def test_a_module_object_dropped_after_use_is_collected_with_its_state():
    # The module's state holds its class's methods, which hold the module's namespace, whose
    # functions hold the module: the collector sees through the state and frees the cycle.
    second, first = fresh_import("velmora.clean_velmora")
    try:
        net = small_net(second)
        second.doing_threading = True
        assert thread_names(net, second, torch.randn(2, 8))[-1] != "MainThread"
    finally:
        restore("velmora.clean_velmora", first)
    collected = weakref.ref(second)
    del second, net
    gc.collect()
    assert collected() is None


@pytest.mark.parametrize("module", [bw, cv])
def test_reload_keeps_the_module_object_and_its_settings(module):
    # The import system executes an extension module once per module object; a reload
    # refreshes its import attributes only, so settings made on the module stay in force.
    functions = {k: v for k, v in vars(module).items() if callable(v) and not k.startswith("__")}
    cv.doing_threading = True
    try:
        assert importlib.reload(module) is module
        assert {k: v for k, v in vars(module).items() if callable(v) and not k.startswith("__")} == functions
        assert cv.doing_threading is True
        net = small_net(cv)
        assert thread_names(net, cv, torch.randn(2, 8))[-1] != "MainThread"
    finally:
        cv.doing_threading = False


SUBINTERPRETER = """
import sys
try:
    import _interpreters as interpreters          # 3.13
except ImportError:
    try:
        import _xxsubinterpreters as interpreters  # 3.11, 3.12
    except ImportError:
        print("no subinterpreters"); sys.exit(0)
import velmora.clean_velmora  # fine in the main interpreter
code = '''
try:
    import velmora.{name}
except ImportError as error:
    assert "subinterpreters" in str(error), error
else:
    raise SystemExit("imported in a subinterpreter")
'''
for name in ("blockwise_velmora", "clean_velmora"):
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, code.format(name=name))
        if failure is not None:
            raise SystemExit(str(failure))
    finally:
        interpreters.destroy(interp)
print("refused")
"""


def test_a_subinterpreter_is_refused_with_an_import_error():
    result = run_child(SUBINTERPRETER, timeout=300)
    assert result.returncode == 0, describe(result)
    assert result.stdout.strip().splitlines()[-1] in ("refused", "no subinterpreters")


# --- the first walks of a process --------------------------------------------------------

# Two threads start their first walk while a finalizer that releases the GIL runs inside the
# first one's first member test: nothing the walks need may still be waiting to be made.
FIRST_WALKS = """
import faulthandler, gc, sys, threading, time
from torch import nn
import velmora.globals_velmora as g
from velmora.clean_velmora import refresh_net

go = threading.Event()
class Sleeper:
    def __init__(self):
        self.me = self
    def __del__(self):
        go.set()
        time.sleep(0.3)

original = g.pc.get_modules_to_track
def get_modules_to_track():
    if threading.current_thread().name == "second":
        go.wait()
        return original()
    gc.collect()
    Sleeper()
    gc.set_threshold(gc.get_count()[0] + int(sys.argv[1]))
    return original()
g.pc.get_modules_to_track = get_modules_to_track

faulthandler.dump_traceback_later(30, exit=True)
second = threading.Thread(target=refresh_net, args=(nn.Linear(2, 2),), name="second")
second.start()
time.sleep(0.2)
first = threading.Thread(target=refresh_net, args=(nn.Linear(2, 2),), name="first")
first.start()
first.join(); go.set(); second.join()
gc.set_threshold(700)
print("finished")
"""


@pytest.mark.parametrize("offset", [1, 2, 3])
def test_first_walks_in_two_threads_finish(offset):
    result = run_child(FIRST_WALKS, str(offset), timeout=120)
    assert result.returncode == 0, describe(result)
    assert result.stdout.strip() == "finished"
