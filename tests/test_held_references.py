"""Reads of module state hold what they read the way the interpreter does: a dict or an MRO
stays alive while a lookup in it can run a key's ``__eq__``, and that code may replace it.
The faults these guard against read freed memory quietly in a release build; ``make
test-asan`` runs them where the sanitizer sees it. The second half checks that the shortcuts
apply only where a class reads ``__dict__`` the standard way."""

from __future__ import annotations

import warnings

import pytest
import torch
from torch import nn

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora.modules_velmora import NUVNeuronModule


def converted(in_features: int = 8) -> nn.Sequential:
    return cv.refresh_net(
        bw.blockwise_network(
            nn.Sequential(NUVNeuronModule(nn.Linear(in_features, 4), [nn.Linear(in_features, 4)], num_nodes=4))
        )
    )


class CollidingKey:
    """A non-str dict key whose hash equals a name's, so a lookup of that name runs ``__eq__``."""

    def __init__(self, name: str, when_compared) -> None:
        self.name, self.when_compared, self.armed = name, when_compared, False

    def __hash__(self) -> int:
        return hash(self.name)

    def __eq__(self, other) -> bool:
        if self.armed:
            self.armed = False
            self.when_compared()
        return False


class OwnDict(dict):
    """Not on the dict free list: its freeing is plain to the sanitizer."""


def test_an_instance_dict_replaced_during_a_lookup():
    net = converted()
    wrapper = net[0]
    x = torch.randn(3, 8)
    expected = wrapper(x)

    def rebind_instance_dict():
        old = object.__getattribute__(wrapper, "__dict__")
        new = dict(old)
        new["_buffers"] = dict(old["_buffers"])  # the old buffers dict dies with the old dict
        object.__setattr__(wrapper, "__dict__", new)

    state = object.__getattribute__(wrapper, "__dict__")
    state["_buffers"] = OwnDict(state["_buffers"])
    key = CollidingKey("layer_array", rebind_instance_dict)
    wrapper._parameters[key] = None
    key.armed = True
    torch.testing.assert_close(wrapper(x), expected)  # reading layer_array meets the key first
    assert not key.armed


def test_an_instance_dict_replaced_while_asked_for_a_method_name():
    holder = nn.Module()
    holder.child = nn.Linear(2, 2)

    def rebind_instance_dict():
        old = object.__getattribute__(holder, "__dict__")
        object.__setattr__(holder, "__dict__", OwnDict(old))

    key = CollidingKey("__dir__", rebind_instance_dict)  # the listing asks whether __dir__ is shadowed
    object.__getattribute__(holder, "__dict__")[key] = None
    key.armed = True
    with pytest.raises(TypeError):  # Module.__dir__ itself fails on a key that is not a str
        cv.refresh_nuv(holder, 0, "", [])
    assert not key.armed


def test_an_mro_replaced_during_a_listing():
    class Key(CollidingKey):
        pass

    key = Key("__dir__", lambda: setattr(Listed, "__bases__", (nn.Sequential,)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # 3.13 warns of a class dict key that is not a str
        Colliding = type("Colliding", (nn.Module,), {key: 1})
    mixins = [type(f"Mixin{i}", (), {}) for i in range(18)]  # an MRO too long for the tuple free list
    Listed = type("Listed", (nn.Sequential, Colliding, *mixins), {})
    holder = Listed(nn.Linear(2, 2))
    key.armed = True
    assert cv.refresh_net(holder) is holder
    assert not key.armed


def test_a_parameter_dict_replaced_during_unwrapping():
    model = nn.Linear(2, 2)
    weight = model.weight

    def rebind():
        weight.__dict__ = {}

    key = CollidingKey("__dir__", rebind)
    weight.__dict__[key] = 1
    weight.wrapped = True
    key.armed = True
    assert bw.unWrap_params(model) is None
    # The listing was of the dict the parameter had when it was asked: the real call now
    # lists the new, empty one.
    assert "wrapped" not in weight.__dir__()


# --- classes whose __dict__ is their own ---------------------------------------------------


class ViewedModule(nn.Module):
    """``self.__dict__`` is a property that shows another module's state."""

    def __init__(self, shown: nn.Module) -> None:
        super().__init__()
        object.__setattr__(self, "_shown", shown)

    @property
    def __dict__(self):  # type: ignore[override]
        return object.__getattribute__(self, "_shown").__dict__


def viewed_pair():
    real, alias = nn.Linear(2, 2), nn.Identity()
    holder = ViewedModule(nn.Module())
    object.__getattribute__(holder, "_shown")._modules["child"] = alias
    holder._modules["child"] = real  # the real _modules, which nn.Module.__getattr__ does not read
    return holder, alias


def test_submodule_lookups_read_self_dict_as_torch_does():
    holder, alias = viewed_pair()
    assert nn.Module.get_submodule(holder, "child") is alias
    assert cv.get_pretrained_nuv_var(holder, "child") is alias
    assert cv.get_pretrained_nuv_attr(holder, "child") is alias


def test_listings_read_self_dict_as_torch_does():
    holder, _ = viewed_pair()
    assert "child" in holder.__dir__()
    walked = []
    cv.refresh_nuv(holder, 0, "", walked)
    assert walked == [".child"]


def test_a_wrapper_whose_dict_is_a_property_reads_its_layers_through_it():
    wrapper, shown = converted()[0], converted()[0]

    class Viewed(cv.NUVModulePyThread):
        @property
        def __dict__(self):  # type: ignore[override]
            return shown.__dict__

    wrapper.__class__ = Viewed
    x = torch.randn(3, 8)
    # layer_array, skip_weights and view_tuple fall through to nn.Module.__getattr__, which
    # finds them in `shown`'s state.
    torch.testing.assert_close(wrapper(x), shown(x))


class ViewedParameter(nn.Parameter):
    @property
    def __dict__(self):  # type: ignore[override]
        return {"wrapped": True}


def test_parameter_listings_read_self_dict_as_torch_does():
    model = nn.Linear(2, 2)
    model.weight = ViewedParameter(model.weight.detach())
    assert "wrapped" in model.weight.__dir__()
    with pytest.raises(AttributeError):  # the listing says "wrapped"; there is none to delete
        bw.unWrap_params(model)
