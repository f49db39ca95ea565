"""What ``torch.load(..., weights_only=True)`` must be allowed to build for a network of this package."""

from __future__ import annotations

import json
import os
from typing import Any

import torch
from torch import nn

from . import blockwise_velmora, clean_velmora, modules_velmora, network_velmora


def weights_only_globals() -> list[type]:
    """The classes of this package, and the torch containers it builds, that a saved network may hold.

    Pass them, together with the classes of your own network, to
    ``torch.serialization.safe_globals`` (or ``add_safe_globals``) so that ``torch.load`` with
    ``weights_only=True`` can rebuild a whole network saved with ``torch.save(net, path)``.

    The list holds the wrapper ``NUVModulePyThread`` and the block ``NUVLayer``; the
    training-time modules ``NUVNeuronModule``, ``DendriteModule``, ``DendriteValues`` and
    ``NUVTrackedModule``; the processors ``DendriteProcessor``, ``NeuronProcessor``,
    ``ScalingDendriteProcessor`` and ``ScalingNeuronProcessor``; and ``nn.Sequential``,
    ``nn.ModuleList`` and ``nn.ParameterList``, which hold a block's layer stack, a neuron's
    dendrite modules and the connection weights in every such network.

    What it leaves to you: your own module classes, every other ``torch.nn`` class your network
    uses (``nn.Linear``, ``nn.Conv2d``, ``nn.ReLU``, ...), and processor classes of your own
    (subclass ``DendriteProcessor`` or ``NeuronProcessor`` so that their inference hooks are
    saved by name). A network saved after ``blockwise_network`` but before ``refresh_net`` also
    holds each block's nonlinearity, which for the default ``torch.sigmoid`` pickles as a call of
    ``getattr``; this list does not allow that, so save the network after ``refresh_net``.
    ``torch.serialization.get_unsafe_globals_in_checkpoint(path)`` names what a saved file needs
    beyond what torch allows by default, without loading it.

    Returns
    -------
    list of type
        A new list on every call.
    """
    return [
        clean_velmora.NUVModulePyThread,
        blockwise_velmora.NUVLayer,
        modules_velmora.NUVNeuronModule,
        modules_velmora.DendriteModule,
        modules_velmora.DendriteValues,
        network_velmora.NUVTrackedModule,
        modules_velmora.DendriteProcessor,
        modules_velmora.NeuronProcessor,
        modules_velmora.ScalingDendriteProcessor,
        modules_velmora.ScalingNeuronProcessor,
        nn.Sequential,
        nn.ModuleList,
        nn.ParameterList,
    ]


# What a file of save_dendrites says it is, and the layout of its metadata this code writes.
_FORMAT = "velmora.dendrites"
_FORMAT_VERSION = "1"


def _safetensors() -> Any:
    try:
        import safetensors.torch
    except ImportError:
        raise ImportError(
            "velmora.save_dendrites and load_dendrites write and read safetensors files: pip install safetensors "
            "(transformers installs it too)"
        ) from None
    return safetensors


def _class_name(obj: object) -> str:
    return f"{type(obj).__module__}.{type(obj).__qualname__}"


def save_dendrites(net: nn.Module, path: str | os.PathLike[str]) -> None:
    """Write a network's dendrites alone, apart from its base model, to a safetensors file.

    The file holds, for each neuron as ``add_dendrites`` makes them (training form): every path
    it is registered at, its layer's class, its number of dendrites and their class, and its
    settings (``num_nodes``, ``node_index``, ``output_dims``), in the file's metadata; and the
    neuron's own parameters and buffers (dendrites, connection weights), not its layer's. The base
    model's weights are for the base model's own saving (``save_pretrained``, ``torch.save`` of
    its state dict); ``load_dendrites`` puts the dendrites back onto a freshly loaded one.

    Parameters
    ----------
    net : nn.Module
        The network with dendrites.
    path : str or os.PathLike
        The file to write (conventionally ``*.safetensors``); an existing one is replaced.

    Raises
    ------
    TypeError
        When ``net`` is not an ``nn.Module``.
    ValueError
        When ``net`` has no neuron; when a neuron is in inference form (save before
        ``velmora.convert``, or save the converted network whole with ``torch.save``); when a
        neuron has processors, which are Python objects a safetensors file cannot hold.
    ImportError
        When the ``safetensors`` package is not installed.
    """
    from .dendrites_velmora import _neuron_places

    if not isinstance(net, nn.Module):
        raise TypeError(f"velmora.save_dendrites() takes the network, an nn.Module, not {type(net).__name__}")
    places = _neuron_places(net)
    if not places:
        raise ValueError("velmora.save_dendrites: the network has no neurons: nothing to save")
    converted = [
        paths[0] or "(the root)" for neuron, paths in places if not isinstance(neuron, modules_velmora.NUVNeuronModule)
    ]
    if converted:
        raise ValueError(
            f"velmora.save_dendrites: {', '.join(converted)} already converted to inference form: save the "
            f"dendrites before velmora.convert, or the converted network whole with torch.save"
        )
    with_processors = [
        paths[0] or "(the root)"
        for neuron, paths in places
        if neuron.processor is not None or any(p is not None for p in neuron.dendrite_module.processors)
    ]
    if with_processors:
        raise ValueError(
            f"velmora.save_dendrites: the neurons at {', '.join(with_processors)} have processors, which a "
            f"safetensors file cannot hold: save the network whole with torch.save"
        )
    entries = []
    tensors: dict[str, torch.Tensor] = {}
    for neuron, paths in places:
        num_nodes, node_index, output_dims = neuron.dendrite_module._settings()
        layers = list(neuron.dendrite_module.layers)
        entries.append(
            {
                "paths": paths,
                "layer": _class_name(neuron.main_module),
                "dendrites": len(layers),
                "dendrite": _class_name(layers[0]) if layers else None,
                "num_nodes": num_nodes,
                "node_index": node_index,
                "output_dims": output_dims,
            }
        )
        for key, value in neuron.state_dict().items():
            if not key.startswith("main_module."):
                # A copy on the CPU, since safetensors refuses tensors that share memory.
                tensors[_key(paths[0], key)] = value.detach().to("cpu", copy=True).contiguous()
    metadata = {
        "format": _FORMAT,
        "format_version": _FORMAT_VERSION,
        "velmora": _version(),
        "neurons": json.dumps(entries),
    }
    _safetensors().torch.save_file(tensors, os.fspath(path), metadata=metadata)


def _key(path: str, key: str) -> str:
    return f"{path}.{key}" if path else key


def _version() -> str:
    import velmora

    return velmora.__version__


def load_dendrites(base: nn.Module, path: str | os.PathLike[str]) -> nn.Module:
    """Put dendrites saved by ``save_dendrites`` onto a freshly loaded base model, in place.

    Each layer named in the file becomes a neuron as ``add_dendrites`` made it, with the saved
    number of dendrites and settings, at every place the file names; then the saved parameters
    and buffers are loaded into it. The base model's own weights are left as they are: load it
    first as it was loaded for training (``from_pretrained``, or your own state dict). It is
    strict: every layer must be there, of the class it had, and every saved tensor must fit, or
    ValueError names the layer and what differs; then nothing has been changed.

    Parameters
    ----------
    base : nn.Module
        The network without those dendrites.
    path : str or os.PathLike
        A file written by ``save_dendrites``.

    Returns
    -------
    nn.Module
        ``base`` itself, or the new neuron when the file's one neuron is the root.

    Raises
    ------
    TypeError
        When ``base`` is not an ``nn.Module``.
    ValueError
        When the file was not written by ``save_dendrites``; when a layer it names is missing,
        of another class, already a neuron, or not the same module at each of its places; when
        the saved settings do not fit the layer; when a saved tensor is missing, left over or of
        another shape.
    ImportError
        When the ``safetensors`` package is not installed.
    """
    from .dendrites_velmora import _NEURONS, _fresh_layers, _make_neuron, _unmark

    if not isinstance(base, nn.Module):
        raise TypeError(f"velmora.load_dendrites() takes the base network, an nn.Module, not {type(base).__name__}")
    safetensors = _safetensors()
    with safetensors.safe_open(os.fspath(path), framework="pt") as file:
        metadata = file.metadata() or {}
        tensors = {key: file.get_tensor(key) for key in file.keys()}
    if metadata.get("format") != _FORMAT:
        raise ValueError(f"velmora.load_dendrites: {os.fspath(path)!r} was not written by velmora.save_dendrites")
    if metadata.get("format_version") != _FORMAT_VERSION:
        raise ValueError(
            f"velmora.load_dendrites: {os.fspath(path)!r} has format version {metadata.get('format_version')!r}; "
            f"this velmora reads version {_FORMAT_VERSION}"
        )
    entries = json.loads(metadata.get("neurons", "[]"))

    def fail(where: str, what: str) -> ValueError:
        return ValueError(f"velmora.load_dendrites: {where or '(the root)'}: {what}")

    planned: list[tuple[modules_velmora.NUVNeuronModule, list[str]]] = []
    used: set[str] = set()
    try:
        for entry in entries:
            paths: list[str] = entry["paths"]
            first = paths[0]
            try:
                layer = base.get_submodule(first)
            except AttributeError:
                raise fail(first, "the base network has no module there") from None
            for other in paths[1:]:
                try:
                    same = base.get_submodule(other) is layer
                except AttributeError:
                    same = False
                if not same:
                    raise fail(
                        other,
                        f"the file has the neuron of {first or '(the root)'} here too, the base network another module",
                    )
            if isinstance(layer, _NEURONS):
                raise fail(first, "already a neuron in the base network")
            if _class_name(layer) != entry["layer"]:
                raise fail(first, f"a {_class_name(layer)} in the base network, a {entry['layer']} in the file")
            dendrites = _fresh_layers(layer, entry["dendrites"], first)
            if dendrites and _class_name(dendrites[0]) != entry["dendrite"]:
                raise fail(
                    first, f"its dendrites would be {_class_name(dendrites[0])}, the file has {entry['dendrite']}"
                )
            try:
                neuron = _make_neuron(
                    layer,
                    dendrites,
                    num_nodes=entry["num_nodes"],
                    node_index=entry["node_index"],
                    output_dims=entry["output_dims"],
                )
            except ValueError as error:
                raise fail(first, f"the saved settings do not fit the layer ({error})") from None
            planned.append((neuron, paths))
            state = {}
            for key, value in neuron.state_dict().items():
                if key.startswith("main_module."):
                    continue
                saved = tensors.get(_key(first, key))
                if saved is None:
                    raise fail(first, f"{key} is not in the file")
                if saved.shape != value.shape:
                    raise fail(first, f"{key} has shape {tuple(saved.shape)} in the file, {tuple(value.shape)} here")
                state[key] = saved
                used.add(_key(first, key))
            neuron.load_state_dict(state, strict=False)
        left = sorted(set(tensors) - used)
        if left:
            raise ValueError(
                f"velmora.load_dendrites: the file has tensors that no neuron takes: {', '.join(left[:5])}"
                + (f" and {len(left) - 5} more" if len(left) > 5 else "")
            )
    except BaseException:
        # The neurons made so far marked their layers' parameters; the network must be left as it was.
        for neuron, _ in planned:
            _unmark(neuron.main_module)
        raise
    root = base
    for neuron, paths in planned:
        for place in paths:
            if not place:
                root = neuron
                continue
            parent_path, _, name = place.rpartition(".")
            setattr(base.get_submodule(parent_path), name, neuron)
    return root
