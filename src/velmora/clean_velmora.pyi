"""Type stubs for the native module that wraps ``NUVLayer`` blocks in threaded inference modules."""

import copy as copy
import pdb as pdb
from threading import Thread as Thread
from typing import Any, TypeVar, overload

import torch as torch
from torch import nn as nn

from velmora import globals_velmora as globals_velmora

# Not part of this module: the walks recognise a block by its class name, "NUVLayer", and this
# is the class of that name the package makes.
from velmora.blockwise_velmora import NUVLayer

_ModuleT = TypeVar("_ModuleT", bound=nn.Module)

# Read by every wrapper's forward at each call; rebind it on the module to switch modes.
doing_threading: bool
# The class make_module builds and refresh_nuv recognises as already wrapped.
ModuleType: type[nn.Module]

class NUVModulePyThread(nn.Module):
    layer_array: nn.Module
    processor_array: list[Any]
    skip_weights: nn.ParameterList  # absent unless the block had more than one entry
    node_index: torch.Tensor
    num_cycles: torch.Tensor | None
    view_tuple: torch.Tensor
    def __init__(self, original_module: nn.Module) -> None:
        """Initialize a threaded inference wrapper from an existing NUV module.

        Parameters
        ----------
        original_module : nn.Module
            Existing NUV module that provides layers, processors, and buffers.
        """
    def process_and_forward(self, *args2: Any, **kwargs2: Any) -> None:
        """Run one dendrite layer forward pass and store its output.

        Parameters
        ----------
        *args2 : tuple
            Positional values where the first two entries are layer index and
            shared output buffer.
        **kwargs2 : dict
            Keyword arguments forwarded to the wrapped layer.

        Returns
        -------
        None
            This function does not return a value.
        """
    def process_and_pre(self, *args: Any, **kwargs: Any) -> None:
        """Run the final layer pre-pass used before skip accumulation.

        Parameters
        ----------
        *args : tuple
            Positional values where the first entry is the shared output
            buffer and the remaining values are layer inputs.
        **kwargs : dict
            Keyword arguments forwarded to the wrapped layer.

        Returns
        -------
        None
            This function does not return a value.
        """
    def forward(self, *args: Any, **kwargs: Any) -> Any:
        """Compute module output with optional threaded dendrite evaluation.

        Parameters
        ----------
        *args : tuple
            Positional arguments passed into each wrapped layer.
        **kwargs : dict
            Keyword arguments passed into each wrapped layer.

        Returns
        -------
        Any
            Final module output after skip connections and post-processing.
        """

def get_pretrained_nuv_attr(pretrained_dendrite: nn.Module | None, member: str) -> Any:
    """Safely get an attribute from a possibly missing module.

    Parameters
    ----------
    pretrained_dendrite : nn.Module or None
        Source module that may be ``None``.
    member : str
        Attribute name to retrieve.

    Returns
    -------
    Any
        Requested attribute value, or ``None`` if source module is ``None``.
    """

def get_pretrained_nuv_var(pretrained_dendrite: nn.Module | None, submodule_id: str) -> nn.Module | None:
    """Safely get a named child module from a possibly missing module.

    Parameters
    ----------
    pretrained_dendrite : nn.Module or None
        Source module that may be ``None``.
    submodule_id : str
        Submodule identifier passed to ``get_submodule``.

    Returns
    -------
    nn.Module or None
        Retrieved submodule, or ``None`` when source module is ``None``.
    """

def make_module(module: nn.Module) -> nn.Module:
    """Create the configured wrapper module type for a module.

    Parameters
    ----------
    module : nn.Module
        Module to wrap.

    Returns
    -------
    nn.Module
        Wrapped module instance.
    """

# A block is replaced by a new wrapper (of the class bound to ModuleType); any other module is
# changed in place and returned itself.
@overload
def refresh_nuv(net: NUVLayer, depth: int, name_so_far: str, converted_list: list[str]) -> nn.Module:
    """Recursively replace NUVLayer instances with threaded inference wrappers.

    Parameters
    ----------
    net : nn.Module
        Module tree to update.
    depth : int
        Current recursion depth.
    name_so_far : str
        Dotted/indexed path to the current module.
    converted_list : list
        Mutable list of module names already visited.

    Returns
    -------
    nn.Module
        Updated module tree.
    """

@overload
def refresh_nuv(net: _ModuleT, depth: int, name_so_far: str, converted_list: list[str]) -> _ModuleT:
    """Recursively replace NUVLayer instances with threaded inference wrappers.

    Parameters
    ----------
    net : nn.Module
        Module tree to update.
    depth : int
        Current recursion depth.
    name_so_far : str
        Dotted/indexed path to the current module.
    converted_list : list
        Mutable list of module names already visited.

    Returns
    -------
    nn.Module
        Updated module tree.
    """

# The root of the result: the argument, changed in place, unless the root itself is a block.
@overload
def refresh_net(pretrained_dendrite: NUVLayer) -> nn.Module:
    """Refresh a network by converting eligible modules to threaded wrappers.

    Parameters
    ----------
    pretrained_dendrite : nn.Module
        Network or module tree to refresh.

    Returns
    -------
    nn.Module
        Refreshed network.
    """

@overload
def refresh_net(pretrained_dendrite: _ModuleT) -> _ModuleT:
    """Refresh a network by converting eligible modules to threaded wrappers.

    Parameters
    ----------
    pretrained_dendrite : nn.Module
        Network or module tree to refresh.

    Returns
    -------
    nn.Module
        Refreshed network.
    """
