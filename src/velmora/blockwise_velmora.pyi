"""Type stubs for the native module that turns training-time neuron modules into ``NUVLayer`` blocks."""

import copy as copy
import pdb as pdb
import string as string
from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import numpy
import torch as torch
from torch import nn as nn

from velmora import globals_velmora as globals_velmora
from velmora import modules_velmora as modules_velmora
from velmora import utils_velmora as utils_velmora
from velmora.network_velmora import NUVTrackedModule as NUVTrackedModule

np = numpy

_ModuleT = TypeVar("_ModuleT", bound=nn.Module)

class NUVLayer(nn.Module):
    layer_array: nn.Module
    processor_array: list[Any]
    skip_weights: nn.ParameterList  # absent when there are no connection weights
    node_index: int | torch.Tensor
    num_cycles: torch.Tensor | None
    view_tuple: torch.Tensor
    internal_nonlinearity: Callable[[torch.Tensor], torch.Tensor]
    def __init__(
        self,
        layer_array: nn.Module,
        processor_array: list[Any],
        dendrites_to_top: nn.ParameterList | None,
        dendrites_to_dendrites: nn.ParameterList | None,
        node_index: int | torch.Tensor,
        num_cycles: torch.Tensor | None,
        view_tuple: Sequence[int],
    ) -> None:
        """Initialize an inference-time NUV layer block.
        This functionaly is the same but has dendritic scaffolding cleaned up
        for faster infrance and smaller memory footprint.

        Parameters
        ----------
        layer_array : nn.Module
            Ordered module stack used for dendrite and neuron modules.
        processor_array : list
            Processor objects aligned with ``layer_array``.
        dendrites_to_top : nn.ParameterList or None
            Connection weights from dendrites to the top module.
        dendrites_to_dendrites : nn.ParameterList or None
            Connection weights between dendrite modules.
        node_index : int
            Index of the feature dimension that corresponds to nodes.
        num_cycles : torch.Tensor
            Number of dendrite cycles simulate to simulate in order to set up architecture..
        view_tuple : tuple
            Broadcast shape used for dendrite weights.
        """

def unWrap_params(model: nn.Module) -> None:
    """Remove wrapped parameter attributes from a model in-place.

    Parameters
    ----------
    model : nn.Module
        Model whose parameters may contain a temporary ``wrapped`` attribute.

    Returns
    -------
    None
        This function does not return a value.
    """

def convert_to_nuv_layer_block(pretrained_dendrite: modules_velmora.NUVNeuronModule) -> NUVLayer:
    """Convert a training-time NUV neuron module to an inference NUV layer.

    Parameters
    ----------
    pretrained_dendrite : NUVNeuronModule
        Trained neuron module containing dendrite layers and processors.

    Returns
    -------
    NUVLayer
        Inference-ready wrapper with converted processors and dendrite connections.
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
        Requested attribute value, or ``None`` when the module is ``None``.
    """

def get_pretrained_nuv_var(pretrained_dendrite: nn.Module | None, submodule_id: str | int) -> nn.Module | None:
    """Safely get a submodule by index/key from a possibly missing module.

    Parameters
    ----------
    pretrained_dendrite : nn.Module or None
        Source module that may be ``None``.
    submodule_id : str or int
        Submodule identifier to retrieve.

    Returns
    -------
    nn.Module or None
        Retrieved submodule, or ``None`` when the source module is ``None``.
    """

def optimize_module(net: _ModuleT, depth: int, name_so_far: str, converted_list: list[str]) -> _ModuleT:
    """Recursively replace training NUV modules with inference NUV layers.

    Parameters
    ----------
    net : nn.Module
        Module tree to traverse and optimize.
    depth : int
        Current recursion depth.
    name_so_far : str
        Dotted/Indexed path to the current module.
    converted_list : list
        Mutable list of module names already converted.

    Returns
    -------
    nn.Module
        Updated module tree with converted inference modules.
    """

def blockwise_network(net: _ModuleT) -> _ModuleT:
    """Convert all eligible modules in a network to blockwise inference form.

    Parameters
    ----------
    net : nn.Module
        Input model.

    Returns
    -------
    nn.Module
        Converted model.
    """
