"""What ``torch.load(..., weights_only=True)`` must be allowed to build for a network of this package."""

from __future__ import annotations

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
