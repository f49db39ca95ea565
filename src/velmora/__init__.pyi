"""Type stubs for the package itself: its version, the calls that add, count, save, load and remove dendrites, the
one that converts a network and the context that keeps what a converted network's cascade reads."""

import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Generic, TypeVar, overload

import torch
from torch import nn

from velmora.blockwise_velmora import NUVLayer
from velmora.modules_velmora import NUVNeuronModule

_ModuleT = TypeVar("_ModuleT", bound=nn.Module)
_NetT = TypeVar("_NetT", bound=nn.Module)
_F = TypeVar("_F", bound=Callable[..., Any])

__version__: str
__all__ = [
    "DendriteSummary",
    "NeuronSummary",
    "add_dendrites",
    "cached",
    "convert",
    "dendrite_summary",
    "load_dendrites",
    "remove_dendrites",
    "save_dendrites",
]

# clean_velmora.doing_threading, read and set through the package.
doing_threading: bool

class cached(Generic[_NetT]):
    """Keep what a converted network's cascade reads, while the user promises it does not change.

    A context manager, also usable as a decorator. Inside it, every ``NUVModulePyThread`` wrapper
    in ``net`` when the context is entered keeps, from its first call on, copies of the weight
    rows its cascade multiplies (each row of ``skip_weights`` viewed with ``view_tuple`` and moved
    to the outputs' device) and the forward function the configuration gives, and uses them
    instead of reading and making them at every call. Results are bit for bit those of the
    ordinary forward while the promise holds.

    The promise: inside the context, the network's skip weights (their values, shapes and
    storage), ``view_tuple`` buffers, ``layer_array`` and ``processor_array`` lists and the
    configured forward function do not change. Breaking it gives stale numbers (the copies made
    before), never a crash: nothing kept is a view of a weight.

    A call still takes the ordinary forward, which reads everything afresh, under grad mode, a
    torch function or dispatch mode (``FakeTensorMode``, ``torch.device(...)``), a ``torch.func``
    transform, jit tracing or a compiler, and for outputs that are not plain tensors. Contexts
    nest and may be entered again and from several threads at once; a wrapper keeps its copies
    until the last context it is inside is left. Wrappers made inside the context (a network
    converted there) are not covered.

    Parameters
    ----------
    net : nn.Module
        A converted network (or a single wrapper).

    Examples
    --------
    >>> with torch.no_grad(), velmora.cached(net):  # doctest: +SKIP
    ...     for batch in batches:
    ...         outputs.append(net(batch))
    """

    net: _NetT
    def __init__(self, net: _NetT) -> None: ...
    def __enter__(self) -> _NetT: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None: ...
    def __call__(self, function: _F) -> _F: ...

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

# A neuron comes back as it is: the walk does not look into it.
@overload
def add_dendrites(
    net: NUVNeuronModule,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: torch.Tensor | tuple[Any, ...] | Mapping[str, Any] | None = None,
    verbose: bool = False,
) -> NUVNeuronModule:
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

# A chosen layer at the root comes back as its new neuron; where may leave it, so either.
@overload
def add_dendrites(
    net: nn.Linear | nn.Conv1d | nn.Conv2d | nn.Conv3d,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: torch.Tensor | tuple[Any, ...] | Mapping[str, Any] | None = None,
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

# Any other module is changed in place and returned itself (unless where chooses the root itself).
@overload
def add_dendrites(
    net: _ModuleT,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: torch.Tensor | tuple[Any, ...] | Mapping[str, Any] | None = None,
    verbose: bool = False,
) -> _ModuleT:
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

# A neuron at the root gives back its layer; any other module is changed in place and returned.
@overload
def remove_dendrites(net: NUVNeuronModule) -> nn.Module:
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

@overload
def remove_dendrites(net: _ModuleT) -> _ModuleT:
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

# The base comes back itself, changed in place (unless the file's one neuron is the root).
def load_dendrites(base: _ModuleT, path: str | os.PathLike[str]) -> _ModuleT:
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
