"""``velmora.cached``: speed that the user asks for and promises what it relies on.

A converted network's ordinary forward makes every read and torch call of its cascade at every
call, so that nothing about the weights is kept. Inside ``cached(net)`` the user promises that
what those reads find does not change; the wrappers of ``net`` then keep, from their first call
inside, copies of the weight rows their cascade multiplies and the forward function it applies,
and skip the calls that make them.

The registry below is what the native forward reads: ``promises`` maps ``id(wrapper)`` to
``[wrapper, depth, rows]``, where ``depth`` counts the contexts the wrapper is inside and
``rows`` is what the native forward keeps there (``None`` until its first call). The wrapper is
held, so the id cannot be handed to another object while the entry exists.
"""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable
from typing import Any, Generic, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])
_NetT = TypeVar("_NetT")

promises: dict[int, list[Any]] = {}
# Reentrant: what a wrapper keeps is dropped under it, and a finalizer may enter a context.
_lock = threading.RLock()


def _enter(wrappers: list[Any]) -> None:
    """Counts one more context for each wrapper; the caller holds ``_lock``."""
    for wrapper in wrappers:
        entry = promises.get(id(wrapper))
        if entry is None:
            promises[id(wrapper)] = [wrapper, 1, None]
        else:
            entry[1] += 1


def _leave(wrappers: list[Any]) -> None:
    """Counts one context less for each wrapper, dropping what it keeps at the last; the caller
    holds ``_lock``."""
    for wrapper in wrappers:
        entry = promises.get(id(wrapper))
        if entry is None:
            continue
        entry[1] -= 1
        if entry[1] == 0:
            del promises[id(wrapper)]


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

    def __init__(self, net: _NetT) -> None:
        self.net = net
        # What each entry of this object took, last first. One stack for every thread: a
        # generator may enter in one thread and leave in another, and entries that two threads
        # interleave release the same wrappers unless the network changed between them, when a
        # wrapper may stop keeping early (its calls then take the ordinary forward).
        self._held: list[list[Any]] = []

    def _wrappers(self) -> list[Any]:
        from . import clean_velmora

        wrapper_class = clean_velmora.NUVModulePyThread
        return [m for m in self.net.modules() if isinstance(m, wrapper_class)]  # type: ignore[attr-defined]

    def __enter__(self) -> _NetT:
        wrappers = self._wrappers()
        with _lock:
            _enter(wrappers)
            self._held.append(wrappers)
        return self.net

    def __exit__(self, *exc_info: object) -> None:
        with _lock:
            _leave(self._held.pop())

    def __call__(self, function: _F) -> _F:
        @functools.wraps(function)
        def inside(*args: Any, **kwargs: Any) -> Any:
            with cached(self.net):  # a context of its own for each call
                return function(*args, **kwargs)

        return inside  # type: ignore[return-value]

    def __repr__(self) -> str:
        return f"velmora.cached({type(self.net).__name__})"
