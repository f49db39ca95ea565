"""Dendrite-augmented PyTorch networks and their native inference conversion."""

import sys as _sys
import types as _types
from importlib.metadata import PackageNotFoundError, version
from typing import Any

try:
    __version__ = version("velmora")
except PackageNotFoundError:
    # A copy of the sources that was never installed has no metadata to read.
    __version__ = "0+unknown"

del PackageNotFoundError, version

from ._cached import cached  # noqa: E402 - after the version, as the package's own names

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

# Imported at first use, as convert imports what it needs: importing the package loads
# neither torch nor the extensions.
_LAZY = {
    "add_dendrites": "dendrites_velmora",
    "dendrite_summary": "dendrites_velmora",
    "remove_dendrites": "dendrites_velmora",
    "DendriteSummary": "dendrites_velmora",
    "NeuronSummary": "dendrites_velmora",
    "save_dendrites": "saving_velmora",
    "load_dendrites": "saving_velmora",
}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from importlib import import_module

        return getattr(import_module(f"{__name__}.{_LAZY[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *_LAZY, "doing_threading"])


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
    from torch import nn

    from . import blockwise_velmora, clean_velmora, modules_velmora

    if strict and not isinstance(net, nn.Module):
        raise TypeError(
            f"velmora.convert() takes the network, an nn.Module, not {type(net).__name__}"
            + (
                ": for a state dict, build the network as for training, load the state dict into it "
                "and convert the network"
                if isinstance(net, dict)
                else ""
            )
        )
    if type(net) is modules_velmora.NUVNeuronModule:
        # The walks replace a module through its parent, so the neuron is given one.
        converted = clean_velmora.refresh_net(blockwise_velmora.blockwise_network(nn.Sequential(net)))[0]
    else:
        converted = clean_velmora.refresh_net(blockwise_velmora.blockwise_network(net))
    if strict:
        left = _unconverted(converted)
        if left:
            lines = "".join(f"\n  {path or '(the root)'}: {why}" for path, why in left)
            raise ValueError(
                f"velmora.convert: {len(left)} module{'s are' if len(left) > 1 else ' is'} not in "
                f"inference form after the conversion (paths as the walks write them):{lines}\n"
                f"The rest of the network has been converted in place; convert(net, strict=False) "
                f"accepts it as it is."
            )
    return converted


def _unconverted(root: Any) -> list[tuple[str, str]]:
    """The paths of the neuron modules and unwrapped blocks under ``root``, each with the reason.

    Paths are built as the walks build them (``.name`` for a member, ``[name]`` for a child of
    a Sequential or ModuleList), since that is how ``pc.get_module_names_to_not_save()`` names
    modules. A module met twice is reported at the first path.
    """
    from torch import nn

    from . import blockwise_velmora, clean_velmora, globals_velmora, modules_velmora

    not_to_save = globals_velmora.pc.get_module_names_to_not_save()
    tracked = globals_velmora.pc.get_modules_to_track()
    found: list[tuple[str, str]] = []
    seen: set[int] = set()

    def visit(module: nn.Module, path: str, held_by: str | None) -> None:
        if id(module) in seen:
            return
        seen.add(id(module))
        if isinstance(module, modules_velmora.NUVNeuronModule):
            if held_by is not None:
                why = held_by
            elif type(module) is not modules_velmora.NUVNeuronModule:
                why = (
                    f"its class, {type(module).__qualname__}, derives from NUVNeuronModule, and only "
                    f"NUVNeuronModule itself is converted"
                )
            else:
                why = (
                    "the conversion walks did not reach it (they do not walk the module that takes an "
                    "NUVTrackedModule's place, nor a member whose read fails)"
                )
            found.append((path, why))
            return
        if isinstance(module, blockwise_velmora.NUVLayer):
            found.append((path, held_by or "an NUVLayer block the refresh walk did not wrap; it has no forward"))
            return
        container = isinstance(module, (nn.Sequential, nn.ModuleList))
        for name, child in module.named_children():
            child_path = f"{path}[{name}]" if container else f"{path}.{name}"
            reason = held_by
            if reason is None and not container and child_path in not_to_save:
                reason = f"{child_path!r} is in pc.get_module_names_to_not_save(), so the walks leave it alone"
            elif reason is None and not container and type(module) in tracked:
                reason = (
                    f"it is inside {path or '(the root)'!r}, whose class {type(module).__qualname__} is in "
                    f"pc.get_modules_to_track(), so the refresh walk does not enter it"
                )
            elif reason is None and isinstance(module, clean_velmora.NUVModulePyThread):
                reason = (
                    f"it is inside the neuron at {path or '(the root)'!r}, whose modules the conversion does not walk"
                )
            visit(child, child_path, reason)

    visit(root, "", None)
    return found


class _Package(_types.ModuleType):
    """The package's module type: ``velmora.doing_threading`` is the switch of ``clean_velmora``."""

    @property
    def doing_threading(self) -> Any:
        """``clean_velmora.doing_threading``, read and set through the package: the setting lives there alone."""
        from . import clean_velmora

        return clean_velmora.doing_threading

    @doing_threading.setter
    def doing_threading(self, value: Any) -> None:
        from . import clean_velmora

        clean_velmora.doing_threading = value


# A name set on the package would shadow nothing and switch nothing: the class's property takes
# the assignment to the one module that every wrapper reads.
_sys.modules[__name__].__class__ = _Package
