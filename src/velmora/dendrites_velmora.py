"""Adding dendrites to an existing network: its layers become neurons, in place."""

from __future__ import annotations

import operator
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import torch
from torch import nn

from . import blockwise_velmora, clean_velmora
from .modules_velmora import NUVNeuronModule

# The layers chosen by default, and the only ones a dendrite can be made for: their
# configuration says everything a fresh copy needs.
_LAYERS = (nn.Linear, nn.Conv1d, nn.Conv2d, nn.Conv3d)
_CONV_BY_SPATIAL = {1: nn.Conv1d, 2: nn.Conv2d, 3: nn.Conv3d}

# Training and inference forms alike: the walk neither enters nor wraps them.
_NEURONS = (NUVNeuronModule, blockwise_velmora.NUVLayer, clean_velmora.NUVModulePyThread)


@dataclass
class _Choice:
    """A layer chosen for dendrites, with every place it is registered at."""

    layer: nn.Module
    path: str
    # (parent, name, path) of each place; the root has no parent.
    places: list[tuple[nn.Module | None, str, str]] = field(default_factory=list)
    output_dims: int | None = None
    left_because: str | None = None


def _shown(path: str) -> str:
    return path or "(the root)"


def _join(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name


def _walk(
    net: nn.Module, where: Callable[[str, nn.Module], bool] | None
) -> tuple[list[_Choice | tuple[str, nn.Module, str]], list[tuple[str, nn.Module]]]:
    """The layers chosen and the layers left, in walk order, and the chosen modules that are no layer."""
    events: list[_Choice | tuple[str, nn.Module, str]] = []
    refused: list[tuple[str, nn.Module]] = []
    chosen: dict[int, _Choice] = {}
    seen: set[int] = set()

    def visit(module: nn.Module, path: str, parent: nn.Module | None, name: str) -> None:
        key = id(module)
        if key in chosen:
            # The same layer at a second place gets the same neuron there, so sharing survives.
            chosen[key].places.append((parent, name, path))
            return
        if key in seen:
            return
        seen.add(key)
        if isinstance(module, _NEURONS):
            events.append((path, module, "already a neuron; the layers inside it are not wrapped"))
            return
        if isinstance(parent, nn.MultiheadAttention) and name == "out_proj":
            events.append((path, module, "nn.MultiheadAttention reads its weights instead of calling it"))
            return
        picked = bool(where(path, module)) if where is not None else isinstance(module, _LAYERS)
        if picked:
            if isinstance(module, _LAYERS):
                choice = _Choice(module, path, [(parent, name, path)])
                chosen[key] = choice
                events.append(choice)
            else:
                refused.append((path, module))
            return
        if isinstance(module, _LAYERS):
            events.append((path, module, "where returned False"))
            return
        # _modules rather than named_children(), which reports a module held under two names once.
        for child_name, child in list(module._modules.items()):
            if child is not None:
                visit(child, _join(path, child_name), module, child_name)

    visit(net, "", None, "")
    return events, refused


def _run_example(net: nn.Module, example_input: Any, layers: dict[int, _Choice]) -> dict[int, set[int]]:
    """Run ``net`` once on ``example_input``; the numbers of dimensions each chosen layer returned."""
    inputs = example_input if isinstance(example_input, tuple) else (example_input,)
    seen: dict[int, set[int]] = {}

    def record(module: nn.Module, args: Any, output: Any) -> None:
        if id(module) in layers and isinstance(output, torch.Tensor):
            seen.setdefault(id(module), set()).add(output.dim())

    modes = [(m, m.training) for m in net.modules()]
    # A run in training mode moves BatchNorm statistics; the example must leave the network as it was.
    buffers = [
        (m, name, b, b.detach().clone())
        for m in net.modules()
        for name, b in m._buffers.items()
        if b is not None and not nn.parameter.is_lazy(b)
    ]
    # A global hook, because a hook on the layer itself would change the path its parent takes:
    # nn.TransformerEncoderLayer leaves its fast path, which reads the weights, when one is attached.
    handle = nn.modules.module.register_module_forward_hook(record)
    try:
        with torch.no_grad():
            net(*inputs)
    except Exception as error:
        error.add_note("velmora.add_dendrites: raised while running the network on example_input")
        raise
    finally:
        handle.remove()
        for m, training in modes:
            m.training = training
        with torch.no_grad():
            for m, name, b, saved in buffers:
                m._buffers[name] = b
                if b.shape == saved.shape:
                    b.copy_(saved)
    return seen


def _check_count(count: Any) -> int:
    if isinstance(count, bool) or not hasattr(type(count), "__index__"):
        raise TypeError(
            f"velmora.add_dendrites: count must be an int, the number of dendrites per neuron, "
            f"not {type(count).__name__}"
        )
    value: int = operator.index(count)
    if value < 1:
        raise ValueError(f"velmora.add_dendrites: count={value}: pass the number of dendrites per neuron, at least 1")
    return value


def _settle_layouts(choices: list[_Choice], outputs: dict[int, set[int]] | None) -> None:
    """Set each choice's output_dims, or why it is left; raise ValueError for what cannot be told."""
    without_example: list[str] = []
    ambiguous: list[str] = []
    lazy: list[str] = []
    for choice in choices:
        layer = choice.layer
        if outputs is not None:
            dims = outputs.get(id(layer))
            if dims is None:
                choice.left_because = (
                    "not called when the network ran on example_input (its parent may read its weights instead)"
                )
                continue
            if len(dims) > 1:
                ambiguous.append(f"{_shown(choice.path)} returned outputs of {sorted(dims)} dimensions")
                continue
            (choice.output_dims,) = dims
        elif isinstance(layer, nn.Linear):
            without_example.append(_shown(choice.path))
            continue
        else:
            # A convolution on a batch: (batch, channels, *spatial).
            choice.output_dims = len(layer.kernel_size) + 2  # type: ignore[arg-type]
        if any(nn.parameter.is_lazy(p) for p in layer.parameters(recurse=False)):
            lazy.append(_shown(choice.path))
    if without_example:
        raise ValueError(
            f"velmora.add_dendrites: cannot tell the output layout of {', '.join(without_example)}: a Linear may "
            f"return (batch, features) or (batch, ..., features); pass example_input (a tensor, or a tuple of "
            f"the network's positional inputs) so that each layer's output is seen once"
        )
    if ambiguous:
        raise ValueError(
            f"velmora.add_dendrites: {'; '.join(ambiguous)} when the network ran on example_input, but a neuron "
            f"has one layout: leave such a layer out with where"
        )
    if lazy:
        raise ValueError(
            f"velmora.add_dendrites: uninitialised parameters (a lazy module) in {', '.join(lazy)}: run the "
            f"network once, or pass example_input, before adding dendrites"
        )


def _make_neuron(layer: nn.Module, count: int, output_dims: int) -> NUVNeuronModule:
    """A neuron around ``layer`` with ``count`` fresh dendrites of its configuration."""
    weight = layer.weight
    assert isinstance(weight, torch.Tensor)
    device, dtype = weight.device, weight.dtype
    dendrites: list[nn.Module]
    if isinstance(layer, nn.Linear):
        dendrites = [
            nn.Linear(layer.in_features, layer.out_features, bias=layer.bias is not None, device=device, dtype=dtype)
            for _ in range(count)
        ]
        num_nodes, node_index = layer.out_features, output_dims - 1
    else:
        assert isinstance(layer, nn.modules.conv._ConvNd)
        spatial = len(layer.kernel_size)
        # The layer's attributes as stored (padding may be a string such as "same").
        config: dict[str, Any] = {
            "kernel_size": layer.kernel_size,
            "stride": layer.stride,
            "padding": layer.padding,
            "dilation": layer.dilation,
            "groups": layer.groups,
            "bias": layer.bias is not None,
            "padding_mode": layer.padding_mode,
        }
        conv = _CONV_BY_SPATIAL[spatial]
        dendrites = [
            conv(layer.in_channels, layer.out_channels, **config, device=device, dtype=dtype) for _ in range(count)
        ]
        num_nodes, node_index = layer.out_channels, output_dims - spatial - 1
    neuron = NUVNeuronModule(layer, dendrites, num_nodes=num_nodes, node_index=node_index, output_dims=output_dims)
    # The connection weights and buffers are made on the default device and dtype; they must be the
    # layer's. Only the new parts move: the layer itself is left exactly as it was.
    neuron.dendrites_to_top.to(device=device, dtype=dtype)
    neuron.dendrite_module.to(device=device, dtype=dtype)
    neuron.this_node_index = neuron.this_node_index.to(device)
    neuron.train(layer.training)
    return neuron


def add_dendrites(
    net: nn.Module,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: torch.Tensor | tuple[Any, ...] | None = None,
    verbose: bool = False,
) -> nn.Module:
    """Turn the chosen layers of a network into neurons with ``count`` fresh dendrites each, in place.

    Each chosen layer is replaced, at every place it is registered, by an ``NUVNeuronModule``
    whose main module is the layer itself (its parameters untouched, still shared with anything
    else that holds them) and whose dendrites are ``count`` new, freshly initialised modules of
    the layer's own configuration: ``nn.Linear`` (``in_features``, ``out_features``, ``bias``)
    or ``nn.Conv1d``/``nn.Conv2d``/``nn.Conv3d`` (channels, ``kernel_size``, ``stride``,
    ``padding``, ``dilation``, ``groups``, ``bias``, ``padding_mode``), on the layer's device and
    in its dtype; a subclass of one of these gets dendrites of the plain torch class. The neuron
    gets the settings that fit the layer's output: ``num_nodes`` is ``out_features`` or
    ``out_channels``, ``node_index`` the last dimension for a Linear and the channels for a
    convolution, ``output_dims`` the number of dimensions the output has. It is in the layer's
    train/eval mode.

    A fresh network computes almost what the pretrained one did. Each neuron's output is its
    layer's output plus ``sum_i V[i] * c_i``, where ``c_i`` are its dendrites' outputs after the
    nonlinearity and ``V`` (``dendrites_to_top[0]``) starts as every neuron's does, normal with
    standard deviation 0.01: small but not zero, so that the dendrites are trained from the first
    step on. With the default ``torch.sigmoid``, ``c_i`` lies in (0, 1), so each output element
    moves by at most ``sum_i |V[i, node]|`` (about 0.008 per dendrite on average); what follows
    the layer may amplify that.

    Parameters
    ----------
    net : nn.Module
        The network (or a single layer). It is changed in place.
    count : int
        The number of dendrites each new neuron gets, at least 1.
    where : callable, optional
        ``where(path, module) -> bool``, with ``path`` the module's dotted path as
        ``net.named_modules()`` gives it (``""`` for ``net`` itself). Without it, every
        ``nn.Linear`` and ``nn.Conv1d``/``2d``/``3d`` (subclasses included) is chosen. With it,
        ``where`` alone chooses, in place of that default: it is asked about every module the
        walk reaches, from the root down, but for the ones always left (see Notes), and a module
        for which it returns true is chosen and not looked into; for the others the walk goes
        on into their children. So to narrow the default, test the class too:
        ``where=lambda path, m: isinstance(m, nn.Linear) and not path.startswith("head")``. A
        chosen module that is not a Linear or Conv1d/2d/3d raises ValueError.
    example_input : torch.Tensor or tuple, optional
        Inputs to run ``net`` on once, to see each chosen layer's output: a tuple is taken as
        the network's positional inputs, anything else as its one positional input. It runs
        under ``torch.no_grad()`` in the network's current train/eval mode; afterwards every
        module's mode and buffers (BatchNorm statistics, for one) are as they were, and the
        forward hook used to watch is removed. Needed when a Linear is chosen: a Linear's
        output may be ``(batch, features)`` or ``(batch, ..., features)``. Without it, a
        convolution is taken to see a batch, ``(batch, channels, *spatial)``.
    verbose : bool, optional
        When true, print one line for each layer wrapped or left, naming its path and why it was
        left.

    Returns
    -------
    nn.Module
        ``net`` itself, or the new neuron when ``net`` is itself a chosen layer.

    Raises
    ------
    TypeError
        When ``net`` is not an ``nn.Module``, ``count`` not an int or ``where`` not callable.
    ValueError
        When ``count`` is less than 1; when ``where`` chooses a module that is not a Linear or
        Conv1d/2d/3d; when a Linear is chosen and no ``example_input`` is given; when a layer
        returned outputs of different numbers of dimensions in the example run; when a chosen
        layer's parameters are still uninitialised (a lazy module). The message names the paths.
        These are raised before any layer is replaced. What the network raises when it runs on
        ``example_input`` is raised as it is, with a note that says so.

    Notes
    -----
    Some layers are left as they are, and reported as left with ``verbose``:

    - a neuron (``NUVNeuronModule``, or its inference form) and the layers inside it: the walk
      neither asks ``where`` about a neuron nor looks into it, so a second call adds no neurons
      inside neurons;
    - the ``out_proj`` of an ``nn.MultiheadAttention``, which reads its weights instead of
      calling it (``where`` is not asked about it);
    - with ``example_input``, a chosen layer that was not called during the run, as when its
      parent reads its weights instead: ``nn.TransformerEncoderLayer`` does so on its fast path,
      in eval mode under ``torch.no_grad()``.

    A ``nn.TransformerEncoderLayer`` whose ``linear1`` and ``linear2`` became neurons (its run in
    training mode calls them) cannot take that fast path afterwards, converted or not: it reads
    ``linear1.weight``, which a neuron does not have, and raises AttributeError. Switch the fast
    path off with ``torch.backends.mha.set_fastpath_enabled(False)`` before running it in eval
    mode under ``torch.no_grad()``.
    """
    if not isinstance(net, nn.Module):
        raise TypeError(f"velmora.add_dendrites() takes the network, an nn.Module, not {type(net).__name__}")
    count = _check_count(count)
    if where is not None and not callable(where):
        raise TypeError(
            f"velmora.add_dendrites: where must be a callable where(path, module) -> bool, not {type(where).__name__}"
        )

    events, refused = _walk(net, where)
    if refused:
        listed = ", ".join(f"{_shown(path)} ({type(m).__name__})" for path, m in refused)
        raise ValueError(
            f"velmora.add_dendrites: where chose {listed}, but dendrites can be made only for an nn.Linear or "
            f"nn.Conv1d/2d/3d: let where return False for {'it' if len(refused) == 1 else 'them'}; the walk then "
            f"goes on into its children"
        )
    choices = [event for event in events if isinstance(event, _Choice)]
    outputs = None
    if example_input is not None and choices:
        outputs = _run_example(net, example_input, {id(c.layer): c for c in choices})
    _settle_layouts(choices, outputs)

    root: nn.Module = net
    for event in events:
        if not isinstance(event, _Choice):
            path, module, why = event
            if verbose:
                print(f"velmora.add_dendrites: left {_shown(path)} ({type(module).__name__}): {why}")
            continue
        layer = event.layer
        if event.output_dims is None:
            if verbose:
                print(
                    f"velmora.add_dendrites: left {_shown(event.path)} ({type(layer).__name__}): {event.left_because}"
                )
            continue
        neuron = _make_neuron(layer, count, event.output_dims)
        for parent, name, _ in event.places:
            if parent is None:
                root = neuron
            else:
                setattr(parent, name, neuron)
        if verbose:
            others = [_shown(path) for _, _, path in event.places[1:]]
            also = f", also at {', '.join(others)}" if others else ""
            settings = neuron.dendrite_module._settings()
            print(
                f"velmora.add_dendrites: wrapped {_shown(event.path)} ({type(layer).__name__}{also}): "
                f"{count} dendrite{'s' if count > 1 else ''}, num_nodes={settings[0]}, "
                f"node_index={settings[1]}, output_dims={settings[2]}"
            )
    return root
