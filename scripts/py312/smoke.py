"""Drives the extensions built for this interpreter through their interpreter-facing paths:
import, the function objects, argument binding, name lookup, both walks with the error notes,
and a threaded forward whose worker fails. Run by `make check-312` with a stand-in torch."""

import inspect
import pickle
import sys
import threading

import torch
from torch import nn

from velmora import blockwise_velmora as bw
from velmora import clean_velmora as cv
from velmora import modules_velmora


def expect(exc_type, call, text=None):
    try:
        call()
    except exc_type as exc:
        assert text is None or str(exc) == text, (str(exc), text)
        return exc
    raise AssertionError(f"{call} did not raise {exc_type.__name__}")


assert sys.version_info[:2] == (3, 12), sys.version
assert [k for k in vars(bw) if not k.startswith("__")][-7:] == [
    "NUVLayer", "unWrap_params", "convert_to_nuv_layer_block", "get_pretrained_nuv_attr",
    "get_pretrained_nuv_var", "optimize_module", "blockwise_network"]
assert cv.ModuleType is cv.NUVModulePyThread and cv.doing_threading is False
assert str(inspect.signature(bw.optimize_module)) == "(net, depth, name_so_far, converted_list)"
assert str(inspect.signature(cv.NUVModulePyThread.forward)) == "(self, *args, **kwargs)"
assert pickle.loads(pickle.dumps(bw.NUVLayer.__init__)) is bw.NUVLayer.__init__
expect(TypeError, lambda: bw.blockwise_network(), "blockwise_network() missing 1 required positional argument: 'net'")
expect(TypeError, lambda: bw.optimize_module(1, 2, 3, 4, 5),
       "optimize_module() takes 4 positional arguments but 5 were given")
expect(TypeError, lambda: cv.refresh_nuv(1, 2, 3, 4, net=1), "refresh_nuv() got multiple values for argument 'net'")
expect(TypeError, lambda: cv.make_module(x=1), "make_module() got an unexpected keyword argument 'x'")
expect(TypeError, lambda: cv.NUVModulePyThread.forward(), "NUVModulePyThread.forward() missing 1 required positional argument: 'self'")


class Leaf(nn.Module):
    def forward(self, x):
        return x + 1


class Holder(nn.Module):
    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            setattr(self, name, child)


# Names are read at call time; a deleted one is a NameError.
saved = cv.make_module
del cv.make_module
expect(NameError, lambda: cv.refresh_net(Holder(block=bw.NUVLayer(nn.Sequential(Leaf()), [None], None, None,
                                                                  torch.Tensor(0), None, [1]))),
       "name 'make_module' is not defined")
cv.make_module = saved


# Both walks, and the note a failing walk adds (the 3.12 raised-exception API).
class DirFails(nn.Module):
    def __dir__(self):
        raise LookupError("no listing")


for walk in (bw.blockwise_network, cv.refresh_net):
    exc = expect(LookupError, lambda: walk(Holder(a=Holder(b=DirFails()))))
    assert len(exc.__notes__) == 1 and exc.__notes__[0].endswith("failed at module path '.a.b'"), exc.__notes__

root = Holder(block=bw.NUVLayer(nn.Sequential(Leaf(), Leaf()), [None, None], None, None, torch.Tensor(0), None, [1]))
assert bw.blockwise_network(root) is root
assert cv.refresh_net(root) is root and type(root.block) is cv.NUVModulePyThread
for threaded in (False, True):
    cv.doing_threading = threaded
    assert root.block(1) == 2


# A worker's exception is raised in the caller, once, the same object in both modes.
class Fails(nn.Module):
    def forward(self, x):
        raise ValueError("worker failed")


hook_calls = []
threading.excepthook = hook_calls.append
wrapper = cv.make_module(bw.NUVLayer(nn.Sequential(Fails(), Leaf()), [None, None], None, None, torch.Tensor(0), None, [1]))
for threaded in (False, True):
    cv.doing_threading = threaded
    exc = expect(ValueError, lambda: wrapper(1), "worker failed")
    assert exc.__traceback__ is not None
assert hook_calls == []
# A descendant that refers back to an ancestor ends in RecursionError, not a crash.
cycle = Holder()
cycle.a = Holder()
cycle.a.b = Holder()
cycle.a.b._modules["back"] = cycle
for walk in (bw.blockwise_network, cv.refresh_net):
    expect(RecursionError, lambda: walk(cycle))
print(f"python {sys.version.split()[0]}: native modules behave")
