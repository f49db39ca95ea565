"""A stand-in for torch, just large enough to import and drive the native modules on an
interpreter for which no torch build is at hand. Module attribute hooks follow torch's."""

import contextlib

from . import nn  # noqa: F401
from . import _C  # noqa: F401


class Tensor:
    def __init__(self, data=None):
        self.data = data

    def __dir__(self):
        return sorted(list(dir(type(self))) + list(self.__dict__))

    def clone(self):
        return Tensor(self.data)

    def detach(self):
        return self

    def tolist(self):
        return self.data


Tensor.__torch_function__ = _C._disabled_torch_function_impl


def tensor(data):
    return Tensor(list(data))


def sigmoid(x):
    return x


_state = {"grad": True, "inference": False, "autocast": False}


def is_grad_enabled():
    return _state["grad"]


def is_inference_mode_enabled():
    return _state["inference"]


def is_autocast_enabled(device):
    return _state["autocast"]


def get_autocast_dtype(device):
    return None


@contextlib.contextmanager
def _setting(key, value):
    old, _state[key] = _state[key], value
    try:
        yield
    finally:
        _state[key] = old


def set_grad_enabled(mode):
    return _setting("grad", mode)


def inference_mode(mode=True):
    return _setting("inference", mode)


def autocast(device, dtype=None, enabled=True):
    return _setting("autocast", enabled)
