"""Training-time neuron modules: a main module plus dendrite modules joined by learned weights."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, ClassVar

import torch
from torch import nn

from . import globals_velmora

# Small but non-zero, so a fresh neuron behaves almost like its main module while every
# connection weight still receives a gradient from the first step on.
_WEIGHT_INIT_STD = 0.01


class _InferenceHooksPickle:
    """Pickles the inference hooks that conversion binds on a processor by name, not as bound methods.

    Conversion stores bound methods of the processor itself on the instance (``pre = self.pre_d``).
    Plain pickle writes such a method as a call of ``getattr``, which ``torch.load`` with
    ``weights_only=True`` refuses, and allowing ``getattr`` there would let a file reach any
    attribute of any allowed object. So the state names the hooks that are bound to their
    inference method, and loading binds them again from this fixed table; nothing else is looked up.
    """

    # Hook attribute -> the method conversion assigns to it.
    _INFERENCE_HOOKS: ClassVar[dict[str, str]] = {}

    def __getstate__(self) -> tuple[dict[str, Any], tuple[str, ...]]:
        state = dict(self.__dict__)
        bound = []
        for hook, method in self._INFERENCE_HOOKS.items():
            value = state.get(hook)
            if getattr(value, "__self__", None) is self and getattr(value, "__func__", None) is getattr(
                type(self), method, None
            ):
                del state[hook]
                bound.append(hook)
        return state, tuple(bound)

    def __setstate__(self, state: dict[str, Any] | tuple[dict[str, Any], tuple[str, ...]]) -> None:
        # A plain dict is what processors pickled before hooks were saved by name.
        attributes, bound = (state, ()) if isinstance(state, dict) else state
        self.__dict__.update(attributes)
        for hook in bound:
            setattr(self, hook, getattr(self, self._INFERENCE_HOOKS[hook]))


class DendriteProcessor(_InferenceHooksPickle):
    """Adapts the inputs and the output of one dendrite module; the identity by default.

    Subclasses override ``pre_d`` and ``post_d``. Hooks are methods rather than lambdas so
    that processors pickle with the network.
    """

    _INFERENCE_HOOKS: ClassVar[dict[str, str]] = {"pre": "pre_d", "post": "post_d"}

    def pre_d(self, *args: Any, **kwargs: Any) -> tuple[Sequence[Any], dict[str, Any]]:
        """Adapt the inputs of the dendrite module.

        Parameters
        ----------
        *args : tuple
            Positional inputs of the neuron.
        **kwargs : dict
            Keyword inputs of the neuron.

        Returns
        -------
        tuple
            The pair (positional inputs, keyword inputs) to call the dendrite module with.
        """
        return args, kwargs

    def post_d(self, output: Any) -> Any:
        """Adapt the raw output of the dendrite module.

        Parameters
        ----------
        output : Any
            What the dendrite module returned.

        Returns
        -------
        Any
            The value that enters the dendrite cascade.
        """
        return output

    # Training-time hooks. Conversion to inference form assigns ``pre_d``/``post_d`` to
    # these names on the instance, which then shadows the methods below.
    def pre(self, *args: Any, **kwargs: Any) -> tuple[Sequence[Any], dict[str, Any]]:
        """Training-time input hook; same as :meth:`pre_d`.

        Parameters
        ----------
        *args : tuple
            Positional inputs of the neuron.
        **kwargs : dict
            Keyword inputs of the neuron.

        Returns
        -------
        tuple
            The pair (positional inputs, keyword inputs).
        """
        return self.pre_d(*args, **kwargs)

    def post(self, output: Any) -> Any:
        """Training-time output hook; same as :meth:`post_d`.

        Parameters
        ----------
        output : Any
            What the dendrite module returned.

        Returns
        -------
        Any
            The adapted output.
        """
        return self.post_d(output)


class NeuronProcessor(_InferenceHooksPickle):
    """Adapts a neuron's main output before and after the dendrite contributions; the identity by default.

    Subclasses override ``post_n1`` (applied to the main module's output, before the dendrite
    contributions are added) and ``post_n2`` (applied to the combined value).
    """

    _INFERENCE_HOOKS: ClassVar[dict[str, str]] = {"pre": "post_n1", "post": "post_n2"}

    def post_n1(self, output: Any) -> Any:
        """Adapt the main module's output before dendrite contributions are added.

        Parameters
        ----------
        output : Any
            What the main module returned.

        Returns
        -------
        Any
            The value that receives the dendrite contributions.
        """
        return output

    def post_n2(self, output: Any) -> Any:
        """Adapt the combined output into the neuron's result.

        Parameters
        ----------
        output : Any
            The main output with the dendrite contributions added.

        Returns
        -------
        Any
            The neuron's result.
        """
        return output

    # Training-time hooks; conversion assigns ``post_n1``/``post_n2`` to these names on the instance.
    def pre(self, output: Any) -> Any:
        """Training-time hook; same as :meth:`post_n1`.

        Parameters
        ----------
        output : Any
            What the main module returned.

        Returns
        -------
        Any
            The adapted output.
        """
        return self.post_n1(output)

    def post(self, output: Any) -> Any:
        """Training-time hook; same as :meth:`post_n2`.

        Parameters
        ----------
        output : Any
            The combined output.

        Returns
        -------
        Any
            The neuron's result.
        """
        return self.post_n2(output)


class ScalingDendriteProcessor(DendriteProcessor):
    """Scales a dendrite module's first positional input and its output.

    Parameters
    ----------
    input_scale : float
        Factor applied to the first positional input.
    output_scale : float
        Factor applied to the dendrite module's output.
    """

    def __init__(self, input_scale: float = 1.0, output_scale: float = 1.0) -> None:
        self.input_scale = input_scale
        self.output_scale = output_scale

    def pre_d(self, *args: Any, **kwargs: Any) -> tuple[Sequence[Any], dict[str, Any]]:
        """Scale the first positional input.

        Parameters
        ----------
        *args : tuple
            Positional inputs of the neuron; the first one is scaled.
        **kwargs : dict
            Keyword inputs of the neuron, passed on unchanged.

        Returns
        -------
        tuple
            The pair (positional inputs, keyword inputs).
        """
        return (args[0] * self.input_scale, *args[1:]), kwargs

    def post_d(self, output: torch.Tensor) -> torch.Tensor:
        """Scale the dendrite module's output.

        Parameters
        ----------
        output : torch.Tensor
            What the dendrite module returned.

        Returns
        -------
        torch.Tensor
            The scaled output.
        """
        return output * self.output_scale


class ScalingNeuronProcessor(NeuronProcessor):
    """Scales a neuron's main output and its combined result.

    Parameters
    ----------
    main_scale : float
        Factor applied to the main module's output before dendrite contributions are added.
    output_scale : float
        Factor applied to the combined result.
    """

    def __init__(self, main_scale: float = 1.0, output_scale: float = 1.0) -> None:
        self.main_scale = main_scale
        self.output_scale = output_scale

    def post_n1(self, output: torch.Tensor) -> torch.Tensor:
        """Scale the main module's output.

        Parameters
        ----------
        output : torch.Tensor
            What the main module returned.

        Returns
        -------
        torch.Tensor
            The scaled output.
        """
        return output * self.main_scale

    def post_n2(self, output: torch.Tensor) -> torch.Tensor:
        """Scale the combined result.

        Parameters
        ----------
        output : torch.Tensor
            The main output with the dendrite contributions added.

        Returns
        -------
        torch.Tensor
            The scaled result.
        """
        return output * self.output_scale


def _add_weighted(
    y: torch.Tensor,
    weights: torch.Tensor,
    outputs: Sequence[torch.Tensor],
    view_shape: tuple[int, ...],
) -> torch.Tensor:
    """Add ``weights[i]``-weighted ``outputs[i]`` to ``y`` for every row i of ``weights``.

    The sum runs left to right with one row view and one product per input, the same
    operations in the same order as the inference cascade, so both agree to rounding.

    Parameters
    ----------
    y : torch.Tensor
        The output receiving the contributions.
    weights : torch.Tensor
        One row of per-node weights for each earlier output.
    outputs : sequence of torch.Tensor
        The earlier outputs, already combined.
    view_shape : tuple of int
        Shape with -1 at the node dimension and 1 elsewhere, so a row broadcasts against ``y``.

    Returns
    -------
    torch.Tensor
        A new tensor; ``y`` is not changed in place.
    """
    for i in range(weights.shape[0]):
        y = y + weights[i, :].view(view_shape) * outputs[i]
    return y


def _shape(t: torch.Tensor) -> str:
    return str(tuple(t.shape))


def _layer_settings_error(
    role: str, layer: nn.Module, num_nodes: int, node_index: int, output_dims: int, *, given: int
) -> str | None:
    """What is wrong with the settings for ``layer``, as far as its class tells before any input.

    ``node_index`` is counted from the start; ``given`` is the index as the caller wrote it.
    """
    name = type(layer).__name__
    shown = f"{given}" if given == node_index else f"{given} (dimension {node_index})"
    if isinstance(layer, nn.Linear):
        if layer.out_features != num_nodes:
            return (
                f"num_nodes={num_nodes}, but {role} is a {name} with out_features={layer.out_features}, "
                f"which is its number of nodes: pass num_nodes={layer.out_features}, or make every "
                f"layer of the neuron have out_features={num_nodes}"
            )
        if node_index != output_dims - 1:
            return (
                f"node_index={shown} with output_dims={output_dims}, but {role} is a {name}, which "
                f"puts its nodes in the last dimension of its output: set output_dims to the number of "
                f"dimensions of that output (2 for a (batch, features) input) and node_index to one less "
                f"(here node_index={output_dims - 1})"
            )
    elif isinstance(layer, nn.modules.conv._ConvNd):
        spatial = len(layer.kernel_size)
        if layer.out_channels != num_nodes:
            return (
                f"num_nodes={num_nodes}, but {role} is a {name} with out_channels={layer.out_channels}, "
                f"which is its number of nodes: pass num_nodes={layer.out_channels}, or make every "
                f"layer of the neuron have out_channels={num_nodes}"
            )
        if output_dims not in (spatial + 1, spatial + 2):
            return (
                f"output_dims={output_dims}, but {role} is a {name}, whose output has {spatial + 2} "
                f"dimensions (batch, channels and {spatial} spatial), {spatial + 1} without a batch: "
                f"pass output_dims={spatial + 2} and node_index=1 (the channels)"
            )
        if node_index != output_dims - spatial - 1:
            return (
                f"node_index={shown} with output_dims={output_dims}, but {role} is a {name}, whose "
                f"nodes are its channels, dimension {output_dims - spatial - 1} of a {output_dims}-dimensional "
                f"output: pass node_index={output_dims - spatial - 1}"
            )
    return None


def _output_settings_error(
    role: str, output: torch.Tensor, num_nodes: int, node_index: int, output_dims: int
) -> str | None:
    """What is wrong with the settings for a layer that returned ``output``."""
    if output.dim() != output_dims:
        found = (
            f"output_dims={output_dims}, but {role} returned a tensor of {output.dim()} "
            f"dimension{'' if output.dim() == 1 else 's'}, shape {_shape(output)}"
        )
        settings = f"output_dims={output.dim()}, and node_index for the dimension that holds the nodes"
        if output.dim() == output_dims - 1:
            # One dimension short is what an input without its batch dimension gives.
            return (
                f"{found}: if the input lacks its batch dimension, give it one (input.unsqueeze(0)), "
                f"the likelier fix; or pass {settings}"
            )
        return f"{found}: pass {settings}"
    if output.shape[node_index] != num_nodes:
        return (
            f"num_nodes={num_nodes}, but {role} returned shape {_shape(output)}, whose size at "
            f"node_index={node_index} is {output.shape[node_index]}: pass num_nodes="
            f"{output.shape[node_index]}, or node_index for the dimension that holds the {num_nodes} nodes"
        )
    return None


def _can_check() -> bool:
    # A tracer or compiler records what forward does; the check is for eager calls only.
    return not (torch.jit.is_tracing() or torch.compiler.is_compiling())  # type: ignore[attr-defined, no-untyped-call]


def _dendrite_role(k: int, processor: DendriteProcessor | None) -> str:
    return f"dendrite_layers[{k}]" + ("" if processor is None else " (after its processor's post_d)")


def _dendrite_list(dendrite_layers: Any) -> list[nn.Module]:
    """``dendrite_layers`` as a list; TypeError, naming the parameter, for what is not a sequence of modules."""
    # A ModuleList is the one module that is meant as a list; any other one (a Sequential too,
    # which iterates over its children) is one layer given where the list belongs.
    if isinstance(dendrite_layers, nn.Module) and not isinstance(dendrite_layers, nn.ModuleList):
        raise TypeError(
            f"NUVNeuronModule: dendrite_layers is a single module ({type(dendrite_layers).__name__}): pass a "
            f"list of modules, [layer] for one dendrite"
        )
    try:
        layers = list(dendrite_layers)
    except TypeError:
        raise TypeError(
            f"NUVNeuronModule: dendrite_layers must be a list of modules, not {type(dendrite_layers).__name__}: "
            f"pass [layer] for one dendrite, [] for none"
        ) from None
    for k, layer in enumerate(layers):
        if not isinstance(layer, nn.Module):
            raise TypeError(
                f"NUVNeuronModule: dendrite_layers[{k}] is a {type(layer).__name__}, not a module: pass a list "
                f"of module instances"
            )
    return layers


def _check_settings(
    main_module: nn.Module,
    dendrite_layers: list[nn.Module],
    processors: list[DendriteProcessor | None],
    num_nodes: int,
    node_index: int,
    output_dims: int,
) -> int:
    """Raise ValueError for settings that cannot describe the neuron, as far as its modules tell.

    Returns ``node_index`` counted from the start: a negative one counts from the end, as in Python.
    """
    if processors and len(processors) != len(dendrite_layers):
        raise ValueError(
            f"NUVNeuronModule: processors has {len(processors)} entries for {len(dendrite_layers)} dendrite "
            f"layers: pass one entry (a DendriteProcessor or None) per dendrite layer, or no processors"
        )
    if num_nodes < 1:
        raise ValueError(
            f"NUVNeuronModule: num_nodes={num_nodes}: pass the size of the output's node dimension, at least 1"
        )
    if output_dims < 1:
        raise ValueError(
            f"NUVNeuronModule: output_dims={output_dims}: pass the number of dimensions of the neuron's output, "
            f"at least 1"
        )
    if not -output_dims <= node_index < output_dims:
        raise ValueError(
            f"NUVNeuronModule: node_index={node_index}, but an output of output_dims={output_dims} dimensions "
            f"has dimensions 0 to {output_dims - 1} (negative indices count from the end, down to "
            f"{-output_dims}): pass the one that holds the nodes (1 for (batch, nodes) and (batch, channels, ...), "
            f"the last for a Linear), or correct output_dims"
        )
    index = node_index % output_dims
    roles = [("main_module", main_module)] + [(f"dendrite_layers[{k}]", m) for k, m in enumerate(dendrite_layers)]
    for role, layer in roles:
        error = _layer_settings_error(role, layer, num_nodes, index, output_dims, given=node_index)
        if error is not None:
            raise ValueError(f"NUVNeuronModule: {error}")
    return index


class DendriteValues(nn.Module):
    """What a neuron's dendrites know about the shape of its output.

    Parameters
    ----------
    num_nodes : int
        Size of the node dimension.
    node_index : int
        Which output dimension holds the nodes.
    output_dims : int
        Number of dimensions of the output.
    """

    def __init__(self, num_nodes: int, node_index: int, output_dims: int) -> None:
        super().__init__()
        # The output shape as far as it is known before any input is seen: the node count
        # at the node dimension, -1 for the sizes that depend on the input.
        shape = [num_nodes if j == node_index else -1 for j in range(output_dims)]
        self.register_buffer("this_output_dimensions", torch.tensor(shape))
        self.register_buffer("this_node_index", torch.tensor(node_index))


class DendriteModule(nn.Module):
    """The dendrite side of a neuron: its dendrite modules and the weights between them.

    Dendrite k receives the weighted outputs of dendrites 0 to k-1 and then passes through
    the configured nonlinearity.

    Parameters
    ----------
    layers : sequence of nn.Module
        The dendrite modules, in cascade order.
    processors : list
        Empty, or one entry per dendrite module, each None or a :class:`DendriteProcessor`.
    num_nodes : int
        Size of the node dimension of the outputs.
    node_index : int
        Which output dimension holds the nodes.
    output_dims : int
        Number of dimensions of the outputs.
    """

    # Set once a forward has found the outputs to fit the settings; a class default, so a
    # module pickled before the check existed is checked at its next forward.
    _settings_checked = False

    def __init__(
        self,
        layers: Sequence[nn.Module],
        processors: list[DendriteProcessor | None],
        *,
        num_nodes: int,
        node_index: int,
        output_dims: int,
    ) -> None:
        super().__init__()
        self.layers = nn.ModuleList(layers)
        self.processors = processors
        self.dendrite_values = nn.ModuleList([DendriteValues(num_nodes, node_index, output_dims)])
        # Entry k holds one row per earlier dendrite (entry 0 has none), so that after
        # conversion the inference block can read row i of entry k as "output i into output k".
        # Entry 0 keeps its place and its state_dict key but is not trainable: it takes part in
        # no computation, and DistributedDataParallel stops at the second step on any parameter
        # that requires grad and receives none.
        self.dendrites_to_dendrites = nn.ParameterList(
            [
                nn.Parameter(torch.randn(k, num_nodes) * _WEIGHT_INIT_STD, requires_grad=k > 0)
                for k in range(len(self.layers))
            ]
        )
        self.register_buffer("num_cycles", torch.tensor(len(self.layers)))
        self.view_shape = tuple(-1 if j == node_index else 1 for j in range(output_dims))
        # What the first forward checks the outputs against; plain values, so they need no
        # tensor read (a neuron built on the meta device has buffers without data).
        self._settings_given = (num_nodes, node_index, output_dims)

    def forward(self, *args: Any, **kwargs: Any) -> list[torch.Tensor]:
        """Run every dendrite module and combine their outputs in the cascade.

        Parameters
        ----------
        *args : tuple
            Positional inputs of the neuron.
        **kwargs : dict
            Keyword inputs of the neuron.

        Returns
        -------
        list of torch.Tensor
            The combined output of each dendrite, in order.
        """
        outputs = []
        for k, layer in enumerate(self.layers):
            processor = self.processors[k] if self.processors else None
            if processor is None:
                outputs.append(layer(*args, **kwargs))
            else:
                layer_args, layer_kwargs = processor.pre_d(*args, **kwargs)
                outputs.append(processor.post_d(layer(*layer_args, **layer_kwargs)))
        if not self._settings_checked and _can_check():
            self._settings_checked = self._check_outputs(outputs)
        for k in range(len(outputs)):
            # Index rather than iterate: conversion may append to dendrites_to_dendrites.
            y = _add_weighted(outputs[k], self.dendrites_to_dendrites[k], outputs, self.view_shape)
            # Asked at every use, so a changed configuration takes effect at once.
            outputs[k] = globals_velmora.pc.get_nuv_forward_function()(y)
        return outputs

    def _settings(self) -> tuple[int, int, int]:
        """The neuron's num_nodes, node_index and output_dims."""
        given: tuple[int, int, int] | None = self.__dict__.get("_settings_given")
        if given is not None:
            return given
        # A module pickled before the settings were kept: read them back from what they built.
        values = self.dendrite_values[0]
        shape: list[int] = values.this_output_dimensions.tolist()  # type: ignore[operator]
        node_index = int(values.this_node_index)  # type: ignore[arg-type]
        return shape[node_index], node_index, len(shape)

    def _check_outputs(self, outputs: list[Any]) -> bool:
        """Raise ValueError if the outputs do not fit the settings or each other; False if not all are tensors."""
        if not all(isinstance(out, torch.Tensor) for out in outputs):
            return False
        processors = self.processors or [None] * len(outputs)
        for k, out in enumerate(outputs):
            error = _output_settings_error(_dendrite_role(k, processors[k]), out, *self._settings())
            if error is not None:
                raise ValueError(f"NUVNeuronModule: {error}")
        for k, out in enumerate(outputs[1:], start=1):
            if out.shape != outputs[0].shape:
                raise ValueError(
                    f"NUVNeuronModule: {_dendrite_role(k, processors[k])} returned shape {_shape(out)}, "
                    f"but {_dendrite_role(0, processors[0])} returned {_shape(outputs[0])}: every dendrite "
                    f"module must return the shape of the main module's output"
                )
        return True


class NUVNeuronModule(nn.Module):
    """A neuron whose main module receives weighted contributions from a cascade of dendrites.

    Parameters
    ----------
    main_module : nn.Module
        The neuron's main module.
    dendrite_layers : sequence of nn.Module
        Dendrite modules taking the same inputs as ``main_module`` and returning outputs of
        the same shape.
    num_nodes : int
        Size of the node dimension of the outputs.
    node_index : int
        Which output dimension holds the nodes: 1 for ``(B, N)`` and ``(B, C, H, W)`` outputs.
        A negative index counts from the end, as in Python (-1 is the last dimension); the
        neuron keeps it counted from the start, in ``this_node_index``.
    output_dims : int
        Number of dimensions of the outputs: 2 for Linear, 4 for Conv2d.
    processors : list, optional
        One entry per dendrite module, each None or a :class:`DendriteProcessor`.
    main_processor : NeuronProcessor, optional
        Hooks around the main output.

    Raises
    ------
    TypeError
        When ``dendrite_layers`` is not a list of modules (a single module, for one).
    ValueError
        When the settings cannot describe the neuron: at construction, as far as the modules'
        classes tell (a Linear's ``out_features`` or a convolution's ``out_channels`` against
        ``num_nodes``, ``node_index`` and ``output_dims`` against each other and the layer); at
        the first forward, when an output's number of dimensions, its size at ``node_index`` or
        a dendrite's output shape does not fit. The message names the setting and what to change.
    """

    # As on DendriteModule: set once a forward has found the main output to fit the settings.
    _settings_checked = False

    def __init__(
        self,
        main_module: nn.Module,
        dendrite_layers: Sequence[nn.Module] = (),
        *,
        num_nodes: int,
        node_index: int = 1,
        output_dims: int = 2,
        processors: list[DendriteProcessor | None] | None = None,
        main_processor: NeuronProcessor | None = None,
    ) -> None:
        super().__init__()
        dendrite_layers = _dendrite_list(dendrite_layers)
        processors = [] if processors is None else list(processors)
        # Before anything is marked or built, so a refused neuron leaves its modules as they were.
        # The index kept is the one counted from the start: the inference form reads it as it is.
        node_index = _check_settings(main_module, dendrite_layers, processors, num_nodes, node_index, output_dims)
        self.main_module = main_module
        # Tells the training code which parameters belong to wrapped modules; conversion removes it.
        for p in main_module.parameters():
            p.wrapped = True  # type: ignore[attr-defined]
        self.processor = main_processor
        self.dendrite_module = DendriteModule(
            dendrite_layers,
            processors,
            num_nodes=num_nodes,
            node_index=node_index,
            output_dims=output_dims,
        )
        self.dendrites_to_top = nn.ParameterList()
        if dendrite_layers:
            self.dendrites_to_top.append(nn.Parameter(torch.randn(len(dendrite_layers), num_nodes) * _WEIGHT_INIT_STD))
        self.register_buffer("this_node_index", torch.tensor(node_index))

    def extra_repr(self) -> str:
        """The settings, shown in ``repr`` above the child modules.

        The processors are plain objects, which ``repr`` would not show otherwise: they are named
        by class.
        """
        num_nodes, node_index, output_dims = self.dendrite_module._settings()
        settings = [
            f"nodes={num_nodes}",
            f"dendrites={len(self.dendrite_module.layers)}",
            f"node_index={node_index}",
            f"output_dims={output_dims}",
        ]
        processors = self.dendrite_module.processors
        if any(p is not None for p in processors):
            names = ", ".join("None" if p is None else type(p).__name__ for p in processors)
            settings.append(f"processors=[{names}]")
        if self.processor is not None:
            settings.append(f"main_processor={type(self.processor).__name__}")
        return ", ".join(settings)

    def forward(self, *args: Any, **kwargs: Any) -> Any:
        """Compute the main output plus the weighted dendrite outputs.

        Parameters
        ----------
        *args : tuple
            Positional inputs passed to the main module and every dendrite module.
        **kwargs : dict
            Keyword inputs passed to the main module and every dendrite module.

        Returns
        -------
        Any
            The neuron's output, after the main processor's hooks.
        """
        dendrite_outputs = self.dendrite_module(*args, **kwargs)
        out = self.main_module(*args, **kwargs)
        if self.processor is not None:
            out = self.processor.post_n1(out)
        if not self._settings_checked and _can_check():
            self._settings_checked = self._check_output(out, dendrite_outputs)
        if dendrite_outputs:
            # The main output is not passed through the nonlinearity.
            out = _add_weighted(out, self.dendrites_to_top[-1], dendrite_outputs, self.dendrite_module.view_shape)
        if self.processor is not None:
            out = self.processor.post_n2(out)
        return out

    def _check_output(self, out: Any, dendrite_outputs: list[Any]) -> bool:
        """Raise ValueError if the main output does not fit the settings or the dendrites' outputs.

        The dendrite module has checked its own outputs, and the cascade keeps their shapes, so
        ``dendrite_outputs`` all have one shape. Returns False if there was no tensor to check.
        """
        if not isinstance(out, torch.Tensor):
            return False
        role = "main_module" + ("" if self.processor is None else " (after main_processor.post_n1)")
        error = _output_settings_error(role, out, *self.dendrite_module._settings())
        if error is not None:
            raise ValueError(f"NUVNeuronModule: {error}")
        mismatched = [k for k, d in enumerate(dendrite_outputs) if isinstance(d, torch.Tensor) and d.shape != out.shape]
        if mismatched:
            layers = ", ".join(f"dendrite_layers[{k}]" for k in mismatched)
            raise ValueError(
                f"NUVNeuronModule: {layers} returned shape {_shape(dendrite_outputs[mismatched[0]])}, but {role} "
                f"returned {_shape(out)}: make every dendrite module return the main module's output shape "
                f"(for convolutions: the same padding, stride and dilation)"
            )
        return True
