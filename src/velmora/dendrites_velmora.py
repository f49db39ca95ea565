"""Adding dendrites to an existing network: its layers become neurons, in place."""

from __future__ import annotations

import copy
import math
import operator
import sys
import warnings
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

import torch
from torch import nn

from . import blockwise_velmora, clean_velmora
from .modules_velmora import NUVNeuronModule

# The layers chosen by default; with transformers' Conv1D (``_hub_conv1d``) when it is loaded.
_LAYERS = (nn.Linear, nn.Conv1d, nn.Conv2d, nn.Conv3d)
_CONV_BY_SPATIAL = {1: nn.Conv1d, 2: nn.Conv2d, 3: nn.Conv3d}

# Training and inference forms alike: the walk neither enters nor wraps them.
_NEURONS = (NUVNeuronModule, blockwise_velmora.NUVLayer, clean_velmora.NUVModulePyThread)

# What every module answers, a neuron too: reading these through a layer does not tie the
# network to the layer's class.
_MODULE_API = frozenset(name for name in dir(nn.Module) if not name.startswith("_")) | {"training"}


def _hub_conv1d() -> type[nn.Module] | None:
    """transformers' Conv1D, if transformers has loaded it: a network can hold one only then."""
    module = sys.modules.get("transformers.pytorch_utils")
    found = getattr(module, "Conv1D", None)
    return found if isinstance(found, type) and issubclass(found, nn.Module) else None


def _default_layers() -> tuple[type[nn.Module], ...]:
    conv1d = _hub_conv1d()
    return _LAYERS if conv1d is None else (*_LAYERS, conv1d)


def _layout(layer: nn.Module) -> str:
    """Where a layer keeps its nodes: "channels" after the batch (a convolution), else "last"."""
    return "channels" if isinstance(layer, nn.modules.conv._ConvNd) else "last"


def _known_nodes(layer: nn.Module) -> int | None:
    """The number of nodes the layer's configuration gives, where it gives one."""
    if isinstance(layer, nn.Linear):
        return layer.out_features
    if isinstance(layer, nn.modules.conv._ConvNd):
        return layer.out_channels
    conv1d = _hub_conv1d()
    if conv1d is not None and isinstance(layer, conv1d):
        return int(layer.nf)  # type: ignore[arg-type]
    return None


@dataclass
class _Choice:
    """A layer chosen for dendrites, with every place it is registered at."""

    layer: nn.Module
    path: str
    # (parent, name, path) of each place; the root has no parent.
    places: list[tuple[nn.Module | None, str, str]] = field(default_factory=list)
    output_dims: int | None = None
    num_nodes: int | None = None
    left_because: str | None = None


def _shown(path: str) -> str:
    return path or "(the root)"


def _join(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name


def _walk(
    net: nn.Module, where: Callable[[str, nn.Module], bool] | None, *, by_name: bool
) -> tuple[list[_Choice | tuple[str, nn.Module, str]], int]:
    """The layers chosen and the layers left, in walk order, and how many modules ``where`` was asked about.

    ``by_name`` leaves an ``nn.MultiheadAttention``'s ``out_proj`` without asking: without an
    example run, nothing else shows that its parent reads it.
    """
    events: list[_Choice | tuple[str, nn.Module, str]] = []
    chosen: dict[int, _Choice] = {}
    seen: set[int] = set()
    defaults = _default_layers()
    asked = 0

    def visit(module: nn.Module, path: str, parent: nn.Module | None, name: str) -> None:
        nonlocal asked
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
        if by_name and isinstance(parent, nn.MultiheadAttention) and name == "out_proj":
            events.append((path, module, "nn.MultiheadAttention reads its weights instead of calling it"))
            return
        if where is not None:
            asked += 1
            picked = bool(where(path, module))
        else:
            picked = isinstance(module, defaults)
        if picked:
            choice = _Choice(module, path, [(parent, name, path)])
            chosen[key] = choice
            events.append(choice)
            return
        if isinstance(module, defaults):
            events.append((path, module, "where returned False"))
            return
        # _modules rather than named_children(), which reports a module held under two names once.
        for child_name, child in list(module._modules.items()):
            if child is not None:
                visit(child, _join(path, child_name), module, child_name)

    visit(net, "", None, "")
    return events, asked


def _refusal(layer: nn.Module) -> str | None:
    """Why no neuron can be made around ``layer``, whatever its output."""
    if next(layer.parameters(), None) is None:
        return "it has no parameters, so its dendrites would be copies of one fixed function"
    inside = next((path for path, m in layer.named_modules() if path and isinstance(m, _NEURONS)), None)
    if inside is not None:
        return f"it holds a neuron ({inside}), and a neuron is not put inside a neuron"
    return None


class _ReadRecorder:
    """Stands in for a chosen layer while the example runs: calls go to the layer, other reads are noted.

    Not a module, so that nothing of its own answers a read: every attribute is looked up on the
    layer. ``isinstance`` sees the layer's class, as the code that reads it expects.
    """

    __slots__ = ("_layer", "_reads")

    def __init__(self, layer: nn.Module) -> None:
        object.__setattr__(self, "_layer", layer)
        object.__setattr__(self, "_reads", [])

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return object.__getattribute__(self, "_layer")(*args, **kwargs)

    def _note(self, what: str) -> None:
        reads: list[str] = object.__getattribute__(self, "_reads")
        if what not in reads:
            reads.append(what)

    def __getattribute__(self, name: str) -> Any:
        layer = object.__getattribute__(self, "_layer")
        if name == "__class__":
            return type(layer)
        if name not in _MODULE_API:
            _ReadRecorder._note(self, f"reads .{name}")
        return getattr(layer, name)

    def __setattr__(self, name: str, value: Any) -> None:
        _ReadRecorder._note(self, f"sets .{name}")
        setattr(object.__getattribute__(self, "_layer"), name, value)

    def __delattr__(self, name: str) -> None:
        _ReadRecorder._note(self, f"deletes .{name}")
        delattr(object.__getattribute__(self, "_layer"), name)

    def __repr__(self) -> str:
        return repr(object.__getattribute__(self, "_layer"))


def _inputs(example_input: Any) -> tuple[tuple[Any, ...], dict[str, Any]]:
    """``example_input`` as the network's positional and keyword inputs."""
    if isinstance(example_input, Mapping):
        args: tuple[Any, ...] = ()
        kwargs = example_input
    elif (
        isinstance(example_input, tuple)
        and len(example_input) == 2
        and isinstance(example_input[0], tuple)
        and isinstance(example_input[1], Mapping)
    ):
        args, kwargs = example_input
    elif isinstance(example_input, tuple):
        return example_input, {}
    else:
        return (example_input,), {}
    wrong = [key for key in kwargs if not isinstance(key, str)]
    if wrong:
        raise TypeError(
            f"velmora.add_dendrites: example_input's keyword inputs must have str keys, the parameters' names, "
            f"not {wrong[0]!r}"
        )
    return args, dict(kwargs)


@dataclass
class _Seen:
    """What one chosen layer did in the example run."""

    shapes: set[tuple[int, int | None]] = field(default_factory=set)  # (dimensions, size of the last one)
    other: set[str] = field(default_factory=set)  # the types of outputs that are no tensor
    reads: list[str] = field(default_factory=list)


def _run_example(net: nn.Module, example_input: Any, choices: list[_Choice]) -> dict[int, _Seen]:
    """Run ``net`` once on ``example_input``; what each chosen layer returned, and what was read of it."""
    args, kwargs = _inputs(example_input)
    layers = {id(c.layer) for c in choices}
    seen: dict[int, _Seen] = {}

    def record(module: nn.Module, args: Any, output: Any) -> None:
        if id(module) not in layers:
            return
        entry = seen.setdefault(id(module), _Seen())
        if isinstance(output, torch.Tensor):
            entry.shapes.add((output.dim(), output.shape[-1] if output.dim() else None))
        else:
            entry.other.add(type(output).__name__)

    modes = [(m, m.training) for m in net.modules()]
    # A run in training mode moves BatchNorm statistics; the example must leave the network as it was.
    buffers = [
        (m, name, b, b.detach().clone())
        for m in net.modules()
        for name, b in m._buffers.items()
        if b is not None and not nn.parameter.is_lazy(b)
    ]
    # Each chosen layer is reached through a recorder at each of its places, so that a parent that
    # reads the layer (its stride, its weight's dtype) is seen doing so.
    stand_ins: list[tuple[nn.Module, str, nn.Module, _ReadRecorder]] = []
    for choice in choices:
        recorder = _ReadRecorder(choice.layer)
        for parent, name, _ in choice.places:
            if parent is not None:
                stand_ins.append((parent, name, choice.layer, recorder))
    # A global hook, because a hook on the layer itself would change the path its parent takes:
    # nn.TransformerEncoderLayer leaves its fast path, which reads the weights, when one is attached.
    handle = nn.modules.module.register_module_forward_hook(record)
    try:
        for parent, name, _, recorder in stand_ins:
            parent._modules[name] = recorder  # type: ignore[assignment]
        with torch.no_grad():
            net(*args, **kwargs)
    except Exception as error:
        error.add_note("velmora.add_dendrites: raised while running the network on example_input")
        raise
    finally:
        handle.remove()
        for parent, name, layer, recorder in stand_ins:
            if parent._modules.get(name) is recorder:
                parent._modules[name] = layer
        for m, training in modes:
            m.training = training
        with torch.no_grad():
            for m, name, b, saved in buffers:
                m._buffers[name] = b
                if b.shape == saved.shape:
                    b.copy_(saved)
    for _, _, layer, recorder in stand_ins:
        reads: list[str] = object.__getattribute__(recorder, "_reads")
        if reads:
            entry = seen.setdefault(id(layer), _Seen())
            entry.reads = [*entry.reads, *(r for r in reads if r not in entry.reads)]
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


def _settle_layouts(choices: list[_Choice], outputs: dict[int, _Seen] | None) -> None:
    """Set each choice's output_dims and num_nodes, or why it is left; raise ValueError for what cannot be told."""
    without_example: list[str] = []
    ambiguous: list[str] = []
    not_tensors: list[str] = []
    lazy: list[str] = []
    for choice in choices:
        layer = choice.layer
        known = _known_nodes(layer)
        if outputs is not None:
            seen = outputs.get(id(layer))
            if seen is not None and seen.reads:
                choice.left_because = f"the network {_what_was_read(seen.reads)}"
                continue
            if seen is None:
                choice.left_because = "not called when the network ran on example_input"
                continue
            if seen.other:
                not_tensors.append(f"{_shown(choice.path)} returned {', '.join(sorted(seen.other))}")
                continue
            dims = {d for d, _ in seen.shapes}
            if len(dims) > 1:
                ambiguous.append(f"{_shown(choice.path)} returned outputs of {sorted(dims)} dimensions")
                continue
            (output_dims,) = dims
            if output_dims == 0:
                not_tensors.append(f"{_shown(choice.path)} returned a 0-dimensional tensor")
                continue
            if known is None:
                # Any other layer keeps its nodes in the last dimension, whose size must then be fixed.
                sizes = {size for _, size in seen.shapes}
                if len(sizes) > 1:
                    ambiguous.append(
                        f"{_shown(choice.path)} returned outputs whose last dimension has sizes {sorted(sizes)}"  # type: ignore[type-var]
                    )
                    continue
                (known,) = sizes
            choice.output_dims = output_dims
        elif _layout(layer) == "channels":
            # A convolution on a batch: (batch, channels, *spatial).
            choice.output_dims = len(layer.kernel_size) + 2  # type: ignore[arg-type]
        else:
            without_example.append(_shown(choice.path))
            continue
        choice.num_nodes = known
        if any(nn.parameter.is_lazy(p) for p in layer.parameters(recurse=False)):
            lazy.append(_shown(choice.path))
    if without_example:
        raise ValueError(
            f"velmora.add_dendrites: cannot tell the output layout of {', '.join(without_example)}: a Linear may "
            f"return (batch, features) or (batch, ..., features), and so may any layer but a convolution; pass "
            f"example_input (a tensor, a tuple of the network's positional inputs, a dict of its keyword inputs, "
            f"or (args, kwargs)) so that each layer's output is seen once"
        )
    if ambiguous:
        raise ValueError(
            f"velmora.add_dendrites: {'; '.join(ambiguous)} when the network ran on example_input, but a neuron "
            f"has one layout: leave such a layer out with where"
        )
    if not_tensors:
        raise ValueError(
            f"velmora.add_dendrites: {'; '.join(not_tensors)} when the network ran on example_input, but a neuron "
            f"adds its dendrites to one tensor of at least one dimension: leave such a layer out with where, or "
            f"choose the layers inside it"
        )
    if lazy:
        raise ValueError(
            f"velmora.add_dendrites: uninitialised parameters (a lazy module) in {', '.join(lazy)}: run the "
            f"network once, or pass example_input, before adding dendrites"
        )


def _what_was_read(reads: list[str]) -> str:
    """``["reads .a", "reads .b", "sets .c"]`` as "reads .a and .b, sets .c"."""
    by_verb: dict[str, list[str]] = {}
    for read in reads:
        verb, _, name = read.partition(" ")
        by_verb.setdefault(verb, []).append(name)
    return ", ".join(
        f"{verb} {names[0]}" if len(names) == 1 else f"{verb} {', '.join(names[:-1])} and {names[-1]}"
        for verb, names in by_verb.items()
    )


def _node_index(layer: nn.Module, output_dims: int) -> int:
    if _layout(layer) == "channels":
        return output_dims - len(layer.kernel_size) - 1  # type: ignore[arg-type]
    return output_dims - 1


def _reference(layer: nn.Module) -> torch.Tensor:
    """The parameter whose device and dtype the new parts take."""
    params = list(layer.parameters())
    return next((p for p in params if p.is_floating_point()), params[0])


def _reinitialise(module: nn.Module) -> None:
    """New values for a copied layer's parameters: each module's ``reset_parameters()``, else a default."""
    done: set[int] = set()
    with torch.no_grad():
        for inner in module.modules():
            if callable(getattr(type(inner), "reset_parameters", None)):
                inner.reset_parameters()  # type: ignore[operator]
                done.update(id(p) for p in inner.parameters(recurse=False))
        for p in module.parameters():
            if not p.is_floating_point():
                continue
            if id(p) not in done:
                if p.dim() >= 2:
                    nn.init.kaiming_uniform_(p, a=math.sqrt(5))  # as nn.Linear and nn.Conv2d initialise a weight
                else:
                    nn.init.zeros_(p)
            # A copy of a frozen layer is still a fresh one, to be trained.
            p.requires_grad_(True)


def _fresh_layers(layer: nn.Module, count: int, path: str) -> list[nn.Module]:
    """``count`` new layers of ``layer``'s configuration, on its device and in its dtype."""
    reference = _reference(layer)
    device = reference.device
    dtype = reference.dtype if reference.is_floating_point() else None
    if isinstance(layer, nn.Linear):
        return [
            nn.Linear(layer.in_features, layer.out_features, bias=layer.bias is not None, device=device, dtype=dtype)
            for _ in range(count)
        ]
    if isinstance(layer, (nn.Conv1d, nn.Conv2d, nn.Conv3d)):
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
        conv = _CONV_BY_SPATIAL[len(layer.kernel_size)]
        return [conv(layer.in_channels, layer.out_channels, **config, device=device, dtype=dtype) for _ in range(count)]
    conv1d = _hub_conv1d()
    if conv1d is not None and isinstance(layer, conv1d):
        # Its constructor takes no device or dtype; its own init (normal, std 0.02; zero bias) runs on the CPU.
        return [conv1d(layer.nf, layer.nx).to(device=device, dtype=dtype) for _ in range(count)]  # type: ignore[call-arg]
    copies = []
    for _ in range(count):
        try:
            fresh = copy.deepcopy(layer)
        except Exception as error:
            raise ValueError(
                f"velmora.add_dendrites: {_shown(path)} ({type(layer).__name__}) cannot be copied to make its "
                f"dendrites ({type(error).__name__}: {error}): leave it out with where"
            ) from error
        _reinitialise(fresh)
        copies.append(fresh)
    return copies


def _make_neuron(
    layer: nn.Module, dendrites: list[nn.Module], *, num_nodes: int, node_index: int, output_dims: int
) -> NUVNeuronModule:
    """A neuron around ``layer`` with the fresh ``dendrites``."""
    reference = _reference(layer)
    device = reference.device
    dtype = reference.dtype if reference.is_floating_point() else None
    neuron = NUVNeuronModule(layer, dendrites, num_nodes=num_nodes, node_index=node_index, output_dims=output_dims)
    # The connection weights and buffers are made on the default device and dtype; they must be the
    # layer's. Only the new parts move: the layer itself is left exactly as it was.
    neuron.dendrites_to_top.to(device=device, dtype=dtype)
    neuron.dendrite_module.dendrites_to_dendrites.to(device=device, dtype=dtype)
    neuron.dendrite_module.dendrite_values.to(device=device)
    neuron.dendrite_module.num_cycles = neuron.dendrite_module.num_cycles.to(device)
    neuron.this_node_index = neuron.this_node_index.to(device)
    neuron.train(layer.training)
    return neuron


def _unmark(layer: nn.Module) -> None:
    """Remove the mark that a neuron puts on its layer's parameters."""
    for p in layer.parameters():
        if "wrapped" in vars(p):
            del p.wrapped  # type: ignore[attr-defined]


def _parameter_count(net: nn.Module) -> dict[int, int]:
    """Each parameter of ``net`` once, by id, with its number of elements (0 while it is lazy)."""
    return {id(p): 0 if nn.parameter.is_lazy(p) else p.numel() for p in net.parameters()}


def _plural(n: int, word: str) -> str:
    return f"{n:,} {word}{'' if n == 1 else 's'}"


def add_dendrites(
    net: nn.Module,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: Any = None,
    verbose: bool = False,
) -> nn.Module:
    """Turn the chosen layers of a network into neurons with ``count`` fresh dendrites each, in place.

    Each chosen layer is replaced, at every place it is registered, by an ``NUVNeuronModule``
    whose main module is the layer itself (its parameters untouched, still shared with anything
    else that holds them) and whose dendrites are ``count`` new, freshly initialised layers of
    the layer's own configuration, on the layer's device and in its dtype:

    - ``nn.Linear`` (``in_features``, ``out_features``, ``bias``) and ``nn.Conv1d``/``nn.Conv2d``/
      ``nn.Conv3d`` (channels, ``kernel_size``, ``stride``, ``padding``, ``dilation``,
      ``groups``, ``bias``, ``padding_mode``) get new layers of the plain torch class, a
      subclass too, initialised as torch initialises them;
    - transformers' ``Conv1D`` (GPT-2's Linear with its weight transposed) gets new ``Conv1D``
      layers of its ``nf`` and ``nx``, initialised by its constructor;
    - any other layer gets copies of itself (``copy.deepcopy``) with new parameters: every
      module in the copy that has a ``reset_parameters()`` method is reset by it, and each
      parameter that no such method covers is drawn anew, one of two or more dimensions with
      ``nn.init.kaiming_uniform_(p, a=math.sqrt(5))`` (as ``nn.Linear`` draws its weight), any
      other set to zeros. Every floating-point parameter of a copy is trainable, even where the
      layer's own were frozen.

    The neuron gets the settings that fit the layer's output: ``num_nodes`` is ``out_features``,
    ``out_channels`` or ``nf``, ``node_index`` the channels for a convolution (transposed ones
    too) and the last dimension for every other layer, ``output_dims`` the number of dimensions
    the output has. For a layer of any other class, ``num_nodes`` is the size of the last
    dimension of its output. It is in the layer's train/eval mode.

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
        ``nn.Linear`` and ``nn.Conv1d``/``2d``/``3d`` (subclasses included) is chosen, and every
        transformers ``Conv1D`` when transformers is loaded. With it, ``where`` alone chooses, in
        place of that default: it is asked about every module the walk reaches, from the root
        down, but for the ones always left (see Notes), and a module for which it returns true
        is chosen and not looked into; for the others the walk goes on into their children. So
        to narrow the default, test the class too:
        ``where=lambda path, m: isinstance(m, nn.Linear) and not path.startswith("head")``. A
        chosen module without parameters, or holding a neuron, raises ValueError.
    example_input : torch.Tensor, tuple or dict, optional
        Inputs to run ``net`` on once, to see each chosen layer's output and what the network
        reads of it: a dict (any mapping with str keys) is taken as the network's keyword
        inputs, a pair of a tuple and a dict as ``(args, kwargs)``, any other tuple as its
        positional inputs, anything else as its one positional input. (For a network whose two
        positional inputs are a tuple and a dict, pass ``((the_tuple, the_dict), {})``.) It runs
        under ``torch.no_grad()`` in the network's current train/eval mode; afterwards every
        module's mode and buffers (BatchNorm statistics, for one) are as they were, and the
        forward hook used to watch is removed. Needed when a layer other than a convolution is
        chosen: a Linear's output may be ``(batch, features)`` or ``(batch, ..., features)``.
        Without it, a convolution is taken to see a batch, ``(batch, channels, *spatial)``.
    verbose : bool, optional
        When true, print one line for each layer wrapped or left, naming its path and why it was
        left, and a last line with the totals: layers wrapped and left, parameters added.

    Returns
    -------
    nn.Module
        ``net`` itself, or the new neuron when ``net`` is itself a chosen layer.

    Raises
    ------
    TypeError
        When ``net`` is not an ``nn.Module``, ``count`` not an int, ``where`` not callable, or a
        dict of keyword inputs has a key that is not a str.
    ValueError
        When ``count`` is less than 1; when ``where`` chooses a module without parameters, or
        one that holds a neuron; when a layer other than a convolution is chosen and no
        ``example_input`` is given; when, in the example run, a layer returned outputs of
        different numbers of dimensions, something that is not a tensor, or (a layer of another
        class than those above) outputs whose last dimensions differ in size; when a chosen
        layer's parameters are still uninitialised (a lazy module); when a layer of another
        class cannot be copied. The message names the paths. These are raised before any layer
        is replaced. What the network raises when it runs on ``example_input`` is raised as it
        is, with a note that says so.

    Warns
    -----
    UserWarning
        When no layer was given dendrites: none was chosen, or every chosen one was left.

    Notes
    -----
    Some layers are left as they are, and reported as left with ``verbose``:

    - a neuron (``NUVNeuronModule``, or its inference form) and the layers inside it: the walk
      neither asks ``where`` about a neuron nor looks into it, so a second call adds no neurons
      inside neurons;
    - with ``example_input``, a chosen layer that the network reads rather than only calls: while
      the example runs, each chosen layer stands in its parent as a recorder that passes calls on
      and notes every other use, and a layer whose attributes were read, set or deleted (its
      ``stride``, its ``weight`` to read the dtype, as Whisper and T5 do) is left, since a
      neuron has no such attributes; the line says what was read (``encoder.conv1: the network
      reads .stride``). What every module has (``training``, ``parameters()``, ``to()`` and the
      rest of ``nn.Module``'s public methods) does not count, since a neuron answers it too;
    - without ``example_input``, the ``out_proj`` of an ``nn.MultiheadAttention``, which reads
      its weights instead of calling it (``where`` is not asked about it);
    - with ``example_input``, a chosen layer that was not called during the run.

    An ``nn.TransformerEncoderLayer`` in eval mode under ``torch.no_grad()`` takes torch's fast
    path, which reads ``linear1.weight`` and ``linear2.weight``, so the example run leaves them;
    its run in training mode calls them, and they become neurons. Such a layer cannot take that
    fast path afterwards, converted or not: it reads ``linear1.weight``, which a neuron does not
    have, and raises AttributeError. Switch the fast path off with
    ``torch.backends.mha.set_fastpath_enabled(False)`` before running it in eval mode under
    ``torch.no_grad()``.
    """
    if not isinstance(net, nn.Module):
        raise TypeError(f"velmora.add_dendrites() takes the network, an nn.Module, not {type(net).__name__}")
    count = _check_count(count)
    if where is not None and not callable(where):
        raise TypeError(
            f"velmora.add_dendrites: where must be a callable where(path, module) -> bool, not {type(where).__name__}"
        )

    events, asked = _walk(net, where, by_name=example_input is None)
    choices = [event for event in events if isinstance(event, _Choice)]
    refused = [(c, why) for c in choices if (why := _refusal(c.layer)) is not None]
    if refused:
        listed = "; ".join(f"{_shown(c.path)} ({type(c.layer).__name__}): {why}" for c, why in refused)
        raise ValueError(
            f"velmora.add_dendrites: where chose {listed}; let where return False for "
            + (
                "it: the walk then goes on into its children"
                if len(refused) == 1
                else "them: the walk then goes on into their children"
            )
        )
    outputs = None
    if example_input is not None and choices:
        outputs = _run_example(net, example_input, choices)
    _settle_layouts(choices, outputs)
    before = _parameter_count(net)
    # Every new layer is made before any layer is replaced: a copy that fails leaves the network as it was.
    fresh = {id(c.layer): _fresh_layers(c.layer, count, c.path) for c in choices if c.output_dims is not None}

    root: nn.Module = net
    wrapped = left = 0
    for event in events:
        if not isinstance(event, _Choice):
            path, module, why = event
            left += 1
            if verbose:
                print(f"velmora.add_dendrites: left {_shown(path)} ({type(module).__name__}): {why}")
            continue
        layer = event.layer
        if event.output_dims is None or event.num_nodes is None:
            left += 1
            if verbose:
                print(
                    f"velmora.add_dendrites: left {_shown(event.path)} ({type(layer).__name__}): {event.left_because}"
                )
            continue
        neuron = _make_neuron(
            layer,
            fresh[id(layer)],
            num_nodes=event.num_nodes,
            node_index=_node_index(layer, event.output_dims),
            output_dims=event.output_dims,
        )
        wrapped += 1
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
                f"{_plural(count, 'dendrite')}, num_nodes={settings[0]}, "
                f"node_index={settings[1]}, output_dims={settings[2]}"
            )
    if verbose:
        added = sum(n for key, n in _parameter_count(root).items() if key not in before)
        base = sum(before.values())
        share = f" (+{100 * added / base:.1f} %)" if base else ""
        print(
            f"velmora.add_dendrites: {_plural(wrapped, 'layer')} wrapped with {_plural(count, 'dendrite')} each, "
            f"{left:,} left; {added:,} parameters added to the network's {base:,}{share}"
        )
    if not wrapped:
        warnings.warn(_nothing_done(choices, where is not None, asked), UserWarning, stacklevel=2)
    return root


def _nothing_done(choices: list[_Choice], asked_where: bool, asked: int) -> str:
    """Why ``add_dendrites`` gave no layer dendrites."""
    if not choices and asked_where:
        why = f"where chose none of the {_plural(asked, 'module')} it was asked about"
    elif not choices:
        why = (
            "the network has no nn.Linear, nn.Conv1d/2d/3d or transformers Conv1D outside neurons (choose other "
            "layers with where)"
        )
    else:
        reasons: dict[str, int] = {}
        for choice in choices:
            because = choice.left_because or ""
            kind = (
                "read by the network"
                if because.startswith("the network ")
                else "not called in the example run"
                if because.startswith("not called")
                else "left"
            )
            reasons[kind] = reasons.get(kind, 0) + 1
        listed = ", ".join(f"{n} {kind}" for kind, n in reasons.items())
        why = f"every chosen layer was left ({listed}); verbose=True names them and why"
    return f"velmora.add_dendrites: no layer was given dendrites: {why}"


def _main_of(module: nn.Module) -> nn.Module | None:
    """The layer a neuron (in either form) was made around; None for any other module."""
    if isinstance(module, NUVNeuronModule):
        return module.main_module
    if isinstance(module, (blockwise_velmora.NUVLayer, clean_velmora.NUVModulePyThread)):
        layers: nn.Module = module.layer_array
        return layers[-1]  # type: ignore[index, no-any-return]
    return None


def _dendrite_count(module: nn.Module) -> int:
    if isinstance(module, NUVNeuronModule):
        return len(module.dendrite_module.layers)
    return len(module.layer_array) - 1  # type: ignore[arg-type]


def _neuron_places(net: nn.Module) -> list[tuple[nn.Module, list[str]]]:
    """Each neuron under ``net`` (``net`` too), in walk order, with every path it is registered at."""
    found: dict[int, tuple[nn.Module, list[str]]] = {}
    seen: set[int] = set()

    def visit(module: nn.Module, path: str) -> None:
        main = _main_of(module)
        # Keyed by the layer: the conversion gives a layer held at two places a wrapper at each.
        key = id(module) if main is None else id(main)
        if key in found:
            found[key][1].append(path)
            return
        if key in seen:
            return
        seen.add(key)
        if main is not None:
            found[key] = (module, [path])
            return
        for name, child in list(module._modules.items()):
            if child is not None:
                visit(child, _join(path, name))

    visit(net, "")
    return list(found.values())


@dataclass(frozen=True)
class NeuronSummary:
    """One neuron of a network, as ``dendrite_summary`` counts it.

    Attributes
    ----------
    path : str
        Where the neuron is, as ``net.named_modules()`` names it (``""`` for the root).
    layer : str
        The class name of the layer it was made around.
    dendrites : int
        Its number of dendrites.
    parameters : int
        The parameters it adds to its layer's: dendrites and connection weights.
    trainable : int
        How many of those require grad.
    """

    path: str
    layer: str
    dendrites: int
    parameters: int
    trainable: int


@dataclass(frozen=True)
class DendriteSummary:
    """Which layers of a network carry dendrites, and the parameters they add; ``str()`` gives the table.

    Attributes
    ----------
    neurons : tuple of NeuronSummary
        One entry per neuron, in the order the walk meets them.
    parameters_added : int
        The parameters the neurons add, each counted once.
    trainable_added : int
        How many of those require grad.
    network_parameters : int
        Every parameter of the network, the added ones included, each counted once.
    trainable_parameters : int
        How many of all those require grad.
    """

    neurons: tuple[NeuronSummary, ...]
    parameters_added: int
    trainable_added: int
    network_parameters: int
    trainable_parameters: int

    def __str__(self) -> str:
        heads = ("layer", "class", "dendrites", "parameters added", "trainable")
        rows = [
            (n.path or "(the root)", n.layer, f"{n.dendrites}", f"{n.parameters:,}", f"{n.trainable:,}")
            for n in self.neurons
        ]
        total = (
            f"total: {_plural(len(self.neurons), 'neuron')}",
            "",
            "",
            f"{self.parameters_added:,}",
            f"{self.trainable_added:,}",
        )
        widths = [max(len(row[i]) for row in [heads, *rows, total]) for i in range(len(heads))]

        def line(row: tuple[str, ...]) -> str:
            cells = [
                cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths, strict=True))
            ]
            return "  ".join(cells).rstrip()

        base = self.network_parameters - self.parameters_added
        share = f" (+{100 * self.parameters_added / base:.2f} %)" if base else ""
        trainable_share = (
            f" ({100 * self.trainable_parameters / self.network_parameters:.2f} %)" if self.network_parameters else ""
        )
        return "\n".join(
            [
                line(heads),
                *(line(row) for row in rows),
                line(total),
                f"network: {self.network_parameters:,} parameters, {self.trainable_parameters:,} trainable"
                f"{trainable_share}; the dendrites add {self.parameters_added:,} to the {base:,} of its "
                f"layers{share}",
            ]
        )


def dendrite_summary(net: nn.Module, *, show: bool = True) -> DendriteSummary:
    """Which layers of a network carry dendrites, how many, and the parameters they add, as a table.

    Counts the neurons of either form, as ``add_dendrites`` makes them or after ``convert``. A
    parameter held at two places is counted once.

    Parameters
    ----------
    net : nn.Module
        The network.
    show : bool, optional
        When true (the default), print the table: one row per neuron (its path, its layer's
        class, its dendrites, the parameters it adds and how many of them are trainable), the
        totals, and a line with the network's parameters, its trainable ones and what the
        dendrites add to the rest.

    Returns
    -------
    DendriteSummary
        The figures; ``str()`` of it is the table.

    Raises
    ------
    TypeError
        When ``net`` is not an ``nn.Module``.
    """
    if not isinstance(net, nn.Module):
        raise TypeError(f"velmora.dendrite_summary() takes the network, an nn.Module, not {type(net).__name__}")
    counted: set[int] = set()
    rows = []
    for neuron, paths in _neuron_places(net):
        main = _main_of(neuron)
        assert main is not None
        own = {id(p) for p in main.parameters()}
        parameters = trainable = 0
        for p in neuron.parameters():
            if id(p) in own or id(p) in counted:
                continue
            counted.add(id(p))
            size = 0 if nn.parameter.is_lazy(p) else p.numel()
            parameters += size
            trainable += size if p.requires_grad else 0
        rows.append(NeuronSummary(paths[0], type(main).__name__, _dendrite_count(neuron), parameters, trainable))
    everything = {id(p): p for p in net.parameters()}
    summary = DendriteSummary(
        neurons=tuple(rows),
        parameters_added=sum(row.parameters for row in rows),
        trainable_added=sum(row.trainable for row in rows),
        network_parameters=sum(0 if nn.parameter.is_lazy(p) else p.numel() for p in everything.values()),
        trainable_parameters=sum(
            p.numel() for p in everything.values() if p.requires_grad and not nn.parameter.is_lazy(p)
        ),
    )
    if show:
        print(summary)
    return summary


def remove_dendrites(net: nn.Module) -> nn.Module:
    """Take the dendrites off: every neuron, in either form, is replaced by the layer it was made around.

    The inverse of ``add_dendrites``: each neuron gives back its main module, the very layer
    ``add_dendrites`` was given, with its weights untouched (fine-tuned, if they were trained),
    at every place the neuron is registered. The dendrites, their connection weights and any
    processors of the neuron are dropped; the mark that a neuron puts on its layer's parameters
    (``wrapped``) is removed.

    Parameters
    ----------
    net : nn.Module
        The network, changed in place.

    Returns
    -------
    nn.Module
        ``net`` itself, or the layer when ``net`` is itself a neuron.

    Raises
    ------
    TypeError
        When ``net`` is not an ``nn.Module``.
    """
    if not isinstance(net, nn.Module):
        raise TypeError(f"velmora.remove_dendrites() takes the network, an nn.Module, not {type(net).__name__}")

    def original(module: nn.Module) -> nn.Module:
        # A neuron made by hand may hold a neuron as its main module.
        main = _main_of(module)
        while main is not None:
            _unmark(main)
            module, main = main, _main_of(main)
        return module

    seen: set[int] = set()

    def visit(module: nn.Module) -> None:
        if id(module) in seen:
            return
        seen.add(id(module))
        for name, child in list(module._modules.items()):
            if child is None:
                continue
            layer = original(child)
            if layer is not child:
                setattr(module, name, layer)
            visit(layer)

    root = original(net)
    visit(root)
    return root
