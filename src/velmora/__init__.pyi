"""Type stubs for the package itself: its version, the call that adds dendrites, the one that converts a network and
the context that keeps what a converted network's cascade reads."""

from collections.abc import Callable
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
__all__ = ["add_dendrites", "cached", "convert"]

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
    example_input: torch.Tensor | tuple[Any, ...] | None = None,
    verbose: bool = False,
) -> NUVNeuronModule:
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

# A chosen layer at the root comes back as its new neuron; where may leave it, so either.
@overload
def add_dendrites(
    net: nn.Linear | nn.Conv1d | nn.Conv2d | nn.Conv3d,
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

# Any other module is changed in place and returned itself.
@overload
def add_dendrites(
    net: _ModuleT,
    count: int,
    *,
    where: Callable[[str, nn.Module], bool] | None = None,
    example_input: torch.Tensor | tuple[Any, ...] | None = None,
    verbose: bool = False,
) -> _ModuleT:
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
