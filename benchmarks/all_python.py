"""The two walks with their per-module work in plain Python too, as a user without the native core has them.

``reference.py`` times only the walk glue: its walks call the native conversion and wrapper.
Here the per-module work is Python as well: ``unWrap_params``, ``convert_to_nuv_layer_block``,
the block ``NUVLayer`` and the wrapper ``NUVModulePyThread`` (whose forward is the one of
``reference.NUVModulePyThreadReference``). The walks are the very functions of ``reference.py``
with their module-level names read from this module instead, so the two renderings differ
only in the per-module work. The refresh walk recognises a block by its class name, so it
takes the ``NUVLayer`` below for one. Each function's docstring is its native counterpart's.
"""

from __future__ import annotations

import types

import torch
from torch import nn

# modules_velmora and NUVTrackedModule are read by the walks below, through this namespace.
from velmora import blockwise_velmora, clean_velmora, globals_velmora, modules_velmora  # noqa: F401
from velmora.network_velmora import NUVTrackedModule  # noqa: F401

import reference
from reference import same_doc


class NUVLayer(nn.Module):
    @same_doc(blockwise_velmora.NUVLayer.__init__)
    def __init__(
        self, layer_array, processor_array, dendrites_to_top, dendrites_to_dendrites, node_index, num_cycles, view_tuple
    ):
        super().__init__()
        self.layer_array = layer_array
        self.register_buffer("num_cycles", num_cycles)
        self.register_buffer("view_tuple", torch.tensor(view_tuple))
        self.processor_array = processor_array
        if dendrites_to_dendrites:
            self.skip_weights = dendrites_to_dendrites
        else:
            self.skip_weights = nn.ParameterList()
        if dendrites_to_top:
            self.skip_weights.append(dendrites_to_top[len(dendrites_to_top) - 1])
        else:
            self.skip_weights = nn.ParameterList()
        if len(self.skip_weights) == 0:
            del self.skip_weights
        self.node_index = node_index
        self.internal_nonlinearity = globals_velmora.pc.get_nuv_forward_function()


@same_doc(blockwise_velmora.unWrap_params)
def unWrap_params(model):
    for p in model.parameters():
        # The method, not the builtin dir(): what a user's code calls, at Tensor.__dir__'s cost.
        if "wrapped" in p.__dir__():
            del p.wrapped


@same_doc(blockwise_velmora.convert_to_nuv_layer_block)
def convert_to_nuv_layer_block(pretrained_dendrite):
    unWrap_params(pretrained_dendrite)
    layer_array = []
    processor_array = []
    for i in range(0, len(pretrained_dendrite.dendrite_module.layers)):
        layer_array.append(pretrained_dendrite.dendrite_module.layers[i])
        if pretrained_dendrite.dendrite_module.processors == []:
            processor_array.append(None)
            continue
        if pretrained_dendrite.dendrite_module.processors[i] is not None:
            pretrained_dendrite.dendrite_module.processors[i].pre = pretrained_dendrite.dendrite_module.processors[
                i
            ].pre_d
            pretrained_dendrite.dendrite_module.processors[i].post = pretrained_dendrite.dendrite_module.processors[
                i
            ].post_d
        processor_array.append(pretrained_dendrite.dendrite_module.processors[i])
    layer_array.append(pretrained_dendrite.main_module)
    if pretrained_dendrite.processor is not None:
        pretrained_dendrite.processor.pre = pretrained_dendrite.processor.post_n1
        pretrained_dendrite.processor.post = pretrained_dendrite.processor.post_n2
    processor_array.append(pretrained_dendrite.processor)
    view_tuple = []
    for j in range(0, len(pretrained_dendrite.dendrite_module.dendrite_values[0].this_output_dimensions)):
        if j == pretrained_dendrite.dendrite_module.dendrite_values[0].this_node_index:
            view_tuple.append(-1)
        else:
            view_tuple.append(1)
    return NUVLayer(
        nn.Sequential(*layer_array),
        processor_array,
        pretrained_dendrite.dendrites_to_top,
        pretrained_dendrite.dendrite_module.dendrites_to_dendrites,
        pretrained_dendrite.this_node_index,
        pretrained_dendrite.dendrite_module.num_cycles,
        view_tuple,
    )


class NUVModulePyThread(nn.Module):
    @same_doc(clean_velmora.NUVModulePyThread.__init__)
    def __init__(self, original_module):
        super().__init__()
        self.layer_array = original_module.layer_array
        self.processor_array = original_module.processor_array
        if hasattr(original_module, "skip_weights"):
            if len(original_module.skip_weights) > 1:
                self.skip_weights = original_module.skip_weights[1:]
        self.register_buffer("node_index", original_module.node_index.clone().detach())
        self.register_buffer("num_cycles", original_module.num_cycles)
        self.register_buffer("view_tuple", original_module.view_tuple)

    # The forward and its workers are the plain-Python ones the forward benchmark measures.
    process_and_forward = reference.NUVModulePyThreadReference.process_and_forward
    process_and_pre = reference.NUVModulePyThreadReference.process_and_pre
    forward = reference.NUVModulePyThreadReference.forward


ModuleType = NUVModulePyThread


@same_doc(clean_velmora.make_module)
def make_module(module):
    return ModuleType(module)


def _here(fn):
    """``fn`` of reference.py with its module-level names read from this module."""
    copy = types.FunctionType(fn.__code__, globals(), fn.__name__, fn.__defaults__, fn.__closure__)
    copy.__doc__ = fn.__doc__
    copy.__kwdefaults__ = fn.__kwdefaults__
    return copy


get_pretrained_nuv_attr = _here(reference.get_pretrained_nuv_attr)
get_pretrained_nuv_var = _here(reference.get_pretrained_nuv_var)
optimize_module = _here(reference.optimize_module)
blockwise_network = _here(reference.blockwise_network)
refresh_nuv = _here(reference.refresh_nuv)
refresh_net = _here(reference.refresh_net)
