"""Plain-Python renderings of the native wrapper forward and of the two conversion walks.

These are the baseline a user would otherwise have: the same steps, the same attribute reads,
the same torch calls in the same order as ``velmora.clean_velmora`` and
``velmora.blockwise_velmora``, written as ordinary Python. The per-module work of the walks
(``convert_to_nuv_layer_block``, ``make_module``) is the native one, so a walk benchmark
compares only the walk glue.

Module-level names are read from this module's namespace when the statement runs, as the
native functions read theirs; ``doing_threading`` steers ``NUVModulePyThreadReference``. Each
function's docstring is its native counterpart's (``same_doc``).
"""

from __future__ import annotations

from threading import Thread

from torch import nn

from velmora import blockwise_velmora, clean_velmora, globals_velmora, modules_velmora
from velmora.network_velmora import NUVTrackedModule

doing_threading = False

# Per-module work of the walks: the native functions themselves.
convert_to_nuv_layer_block = blockwise_velmora.convert_to_nuv_layer_block
make_module = clean_velmora.make_module
ModuleType = clean_velmora.ModuleType


def same_doc(native):
    """Gives the decorated function the docstring of ``native``: the text is written once, in the C++ source."""

    def give(function):
        function.__doc__ = native.__doc__
        return function

    return give


class NUVModulePyThreadReference(nn.Module):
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

    @same_doc(clean_velmora.NUVModulePyThread.process_and_forward)
    def process_and_forward(self, *args2, **kwargs2):
        c = args2[0]
        dendrite_outs = args2[1]
        args = args2[2:]
        # `!= None` on purpose: a dendrite processor counts as present by the inequality operator.
        if self.processor_array[c] != None:  # noqa: E711
            args, kwargs2 = self.processor_array[c].pre(*args, **kwargs2)
        out = self.layer_array[c](*args, **kwargs2)
        if self.processor_array[c] != None:  # noqa: E711
            out = self.processor_array[c].post(out)
        dendrite_outs[c] = out

    @same_doc(clean_velmora.NUVModulePyThread.process_and_pre)
    def process_and_pre(self, *args, **kwargs):
        dendrite_outs = args[0]
        args = args[1:]
        out = self.layer_array[-1].forward(*args, **kwargs)
        if self.processor_array[-1] is not None:
            out = self.processor_array[-1].pre(out)
        dendrite_outs[len(self.layer_array) - 1] = out

    @same_doc(clean_velmora.NUVModulePyThread.forward)
    def forward(self, *args, **kwargs):
        doing_multi = doing_threading
        dendrite_outs = [None] * len(self.layer_array)
        threads = {}
        for c in range(0, len(self.layer_array) - 1):
            if doing_multi:
                threads[c] = Thread(target=self.process_and_forward, args=(c, dendrite_outs, *args), kwargs=kwargs)
            else:
                self.process_and_forward(c, dendrite_outs, *args, **kwargs)
        if doing_multi:
            thread = Thread(target=self.process_and_pre, args=(dendrite_outs, *args), kwargs=kwargs)
            threads[len(self.layer_array) - 1] = thread
        else:
            self.process_and_pre(dendrite_outs, *args, **kwargs)
        if doing_multi:
            for i in range(0, len(dendrite_outs)):
                threads[i].start()
            for i in range(0, len(dendrite_outs)):
                threads[i].join()
        for out_index in range(0, len(self.layer_array)):
            y = dendrite_outs[out_index]
            if len(self.layer_array) > 1 and hasattr(self, "skip_weights"):
                for in_index in range(0, out_index):
                    y = (
                        y
                        + self.skip_weights[out_index - 1][in_index, :].view(self.view_tuple.tolist()).to(y.device)
                        * dendrite_outs[in_index]
                    )
                if out_index < len(self.layer_array) - 1:
                    y = globals_velmora.pc.get_nuv_forward_function()(y)
            dendrite_outs[out_index] = y
        if self.processor_array[-1] is not None:
            y = self.processor_array[-1].post(y)
        return y


# --- the blockwise walk -----------------------------------------------------------------------


@same_doc(blockwise_velmora.blockwise_network)
def blockwise_network(net):
    return optimize_module(net, 0, "", [])


@same_doc(blockwise_velmora.optimize_module)
def optimize_module(net, depth, name_so_far, converted_list):
    if issubclass(type(net), nn.Sequential) or issubclass(type(net), nn.ModuleList):
        for submodule_id, child in net.named_children():
            if type(net.get_submodule(submodule_id)) is modules_velmora.NUVNeuronModule:
                if globals_velmora.pc.get_extra_verbose():
                    print(("Seq sub is NUV so optimizing: %s" % name_so_far) + "[" + str(submodule_id) + "]")
                setattr(net, submodule_id, convert_to_nuv_layer_block(net.get_submodule(submodule_id)))
            elif type(net.get_submodule(submodule_id)) is NUVTrackedModule:
                if globals_velmora.pc.get_extra_verbose():
                    print(("Seq sub is NUVTracked so unwrapping: %s" % name_so_far) + "[" + str(submodule_id) + "]")
                setattr(net, submodule_id, net.get_submodule(submodule_id).main_module)
            else:
                path = name_so_far + "[" + str(submodule_id) + "]"
                if net != net.get_submodule(submodule_id):
                    converted_list += [path]
                    setattr(
                        net,
                        submodule_id,
                        optimize_module(net.get_submodule(submodule_id), depth + 1, path, converted_list),
                    )
                elif globals_velmora.pc.get_extra_verbose():
                    print("%s is a self pointer so skipping" % path)
    else:
        all_members = net.__dir__()
        for member in all_members:
            if isinstance(getattr(type(net), member, None), property):
                continue
            try:
                getattr(net, member, None)
            except Exception:
                continue
            sub_name = name_so_far + "." + member
            if sub_name in globals_velmora.pc.get_module_names_to_not_save() or sub_name in converted_list:
                if globals_velmora.pc.get_extra_verbose():
                    print("Skipping %s during save" % sub_name)
                continue
            if type(getattr(net, member, None)) is modules_velmora.NUVNeuronModule:
                if globals_velmora.pc.get_extra_verbose():
                    print(("Sub is in conversion list so initiating optimization for: %s" % name_so_far) + "." + member)
                setattr(net, member, convert_to_nuv_layer_block(getattr(net, member)))
            elif type(getattr(net, member, None)) is NUVTrackedModule:
                if globals_velmora.pc.get_extra_verbose():
                    print(("Sub is NUVTracked so unwrapping: %s" % name_so_far) + "." + member)
                setattr(net, member, getattr(net, member).main_module)
            elif issubclass(type(getattr(net, member, None)), nn.Module):
                if net != getattr(net, member):
                    converted_list += [sub_name]
                    setattr(net, member, optimize_module(getattr(net, member), depth + 1, sub_name, converted_list))
                elif globals_velmora.pc.get_extra_verbose():
                    print("%s is a self pointer so skipping" % sub_name)
    return net


# --- the refresh walk -------------------------------------------------------------------------


@same_doc(clean_velmora.get_pretrained_nuv_attr)
def get_pretrained_nuv_attr(pretrained_dendrite, member):
    if pretrained_dendrite is None:
        return None
    return getattr(pretrained_dendrite, member)


@same_doc(clean_velmora.get_pretrained_nuv_var)
def get_pretrained_nuv_var(pretrained_dendrite, submodule_id):
    if pretrained_dendrite is None:
        return None
    return pretrained_dendrite.get_submodule(submodule_id)


@same_doc(clean_velmora.refresh_net)
def refresh_net(pretrained_dendrite):
    return refresh_nuv(pretrained_dendrite, 0, "", [])


@same_doc(clean_velmora.refresh_nuv)
def refresh_nuv(net, depth, name_so_far, converted_list):
    if globals_velmora.pc.get_extra_verbose():
        print("CL calling convert on " + str(net) + " depth " + str(int(depth)))
        print("CL calling convert on " + str(name_so_far) + ": " + type(net).__name__ + ", depth " + str(int(depth)))
    if type(net) is ModuleType:
        if globals_velmora.pc.get_extra_verbose():
            print(
                "this is only being called because something in your model is pointed to twice by two different "
                "variables.  Highest thing on the list is one of the duplicates"
            )
        return net
    all_members = net.__dir__()
    if issubclass(type(net), nn.Sequential) or issubclass(type(net), nn.ModuleList) or issubclass(type(net), list):
        for submodule_id, child in net.named_children():
            if net != net.get_submodule(submodule_id):
                path = name_so_far + "[" + str(submodule_id) + "]"
                converted_list += [path]
                setattr(
                    net, submodule_id, refresh_nuv(net.get_submodule(submodule_id), depth + 1, path, converted_list)
                )
            if type(net.get_submodule(submodule_id)).__name__ == "NUVLayer":
                setattr(net, submodule_id, make_module(get_pretrained_nuv_var(net, submodule_id)))
    else:
        if type(net) in globals_velmora.pc.get_modules_to_track():
            return net
        for member in all_members:
            if isinstance(getattr(type(net), member, None), property):
                continue
            try:
                getattr(net, member, None)
            except Exception:
                continue
            sub_name = name_so_far + "." + member
            if member == "device" or member == "dtype":
                continue
            if sub_name in globals_velmora.pc.get_module_names_to_not_save():
                continue
            if name_so_far == "":
                if sub_name in converted_list:
                    if globals_velmora.pc.get_extra_verbose():
                        print("Skipping %s during save" % sub_name)
                    continue
            if issubclass(type(getattr(net, member, None)), nn.Module) or member == "layer_array":
                converted_list += [sub_name]
                if net != getattr(net, member):
                    setattr(net, member, refresh_nuv(getattr(net, member), depth + 1, sub_name, converted_list))
            if type(getattr(net, member, None)).__name__ == "NUVLayer":
                setattr(net, member, make_module(get_pretrained_nuv_attr(net, member)))
    if type(net).__name__ == "NUVLayer":
        net = make_module(net)
    return net
