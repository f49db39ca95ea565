"""Type stubs for the package itself: its version and the one call that converts a network."""

from typing import Any, TypeVar, overload

from torch import nn

from velmora.blockwise_velmora import NUVLayer
from velmora.modules_velmora import NUVNeuronModule

_ModuleT = TypeVar("_ModuleT", bound=nn.Module)

__version__: str
__all__ = ["convert"]

# A neuron or a block at the root comes back as a new wrapper (of the class bound to
# clean_velmora.ModuleType); any other module is changed in place and returned itself.
@overload
def convert(net: NUVNeuronModule | NUVLayer, *, strict: bool = True) -> nn.Module:
    """Convert a trained network to its inference form: both passes, in order.

    Runs ``blockwise_velmora.blockwise_network`` and then ``clean_velmora.refresh_net`` on
    ``net``, which changes the tree in place. A neuron module at the root, which the walks
    cannot replace, is converted too: its wrapper is returned.

    Parameters
    ----------
    net : nn.Module
        The trained network, or a single ``NUVNeuronModule``.
    strict : bool, optional
        When true (the default), refuse what would come back unconverted: raise TypeError for
        an argument that is not an ``nn.Module`` (a state dict, for one) before anything is
        done, and ValueError, after the conversion, if the result still holds a training-time
        neuron module or an unwrapped ``NUVLayer`` block, naming their paths and why. When
        false, return whatever the two passes return.

    Returns
    -------
    nn.Module
        The converted root: ``net`` itself, or a new wrapper when ``net`` was a neuron module.

    Raises
    ------
    TypeError
        With ``strict``, when ``net`` is not an ``nn.Module``.
    ValueError
        With ``strict``, when modules were left unconverted; the rest of the network has been
        converted in place.
    """

@overload
def convert(net: _ModuleT, *, strict: bool = True) -> _ModuleT:
    """Convert a trained network to its inference form: both passes, in order.

    Runs ``blockwise_velmora.blockwise_network`` and then ``clean_velmora.refresh_net`` on
    ``net``, which changes the tree in place. A neuron module at the root, which the walks
    cannot replace, is converted too: its wrapper is returned.

    Parameters
    ----------
    net : nn.Module
        The trained network, or a single ``NUVNeuronModule``.
    strict : bool, optional
        When true (the default), refuse what would come back unconverted: raise TypeError for
        an argument that is not an ``nn.Module`` (a state dict, for one) before anything is
        done, and ValueError, after the conversion, if the result still holds a training-time
        neuron module or an unwrapped ``NUVLayer`` block, naming their paths and why. When
        false, return whatever the two passes return.

    Returns
    -------
    nn.Module
        The converted root: ``net`` itself, or a new wrapper when ``net`` was a neuron module.

    Raises
    ------
    TypeError
        With ``strict``, when ``net`` is not an ``nn.Module``.
    ValueError
        With ``strict``, when modules were left unconverted; the rest of the network has been
        converted in place.
    """

@overload
def convert(net: Any, *, strict: bool = True) -> Any:
    """Convert a trained network to its inference form: both passes, in order.

    Runs ``blockwise_velmora.blockwise_network`` and then ``clean_velmora.refresh_net`` on
    ``net``, which changes the tree in place. A neuron module at the root, which the walks
    cannot replace, is converted too: its wrapper is returned.

    Parameters
    ----------
    net : nn.Module
        The trained network, or a single ``NUVNeuronModule``.
    strict : bool, optional
        When true (the default), refuse what would come back unconverted: raise TypeError for
        an argument that is not an ``nn.Module`` (a state dict, for one) before anything is
        done, and ValueError, after the conversion, if the result still holds a training-time
        neuron module or an unwrapped ``NUVLayer`` block, naming their paths and why. When
        false, return whatever the two passes return.

    Returns
    -------
    nn.Module
        The converted root: ``net`` itself, or a new wrapper when ``net`` was a neuron module.

    Raises
    ------
    TypeError
        With ``strict``, when ``net`` is not an ``nn.Module``.
    ValueError
        With ``strict``, when modules were left unconverted; the rest of the network has been
        converted in place.
    """
