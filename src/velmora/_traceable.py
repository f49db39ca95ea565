"""The wrapper's methods as Python that torch's compiler can trace.

``NUVModulePyThread.forward``, ``process_and_forward`` and ``process_and_pre`` are small Python
functions made here for each ``velmora.clean_velmora`` module object. An ordinary call passes
straight to the native method. While TorchDynamo traces them (``torch.compile``,
``torch.export`` in strict mode) or torch exports (``torch.export`` in non-strict mode, ONNX
export through it), they run the Python renderings below instead, which make the exact steps'
reads and torch calls in their order (``docs/internals.md`` states them once for every rendering),
so the compiler sees every operation and the graph does not break. Two differences: the
``view_tuple`` buffer is read, and its shape made, once per call (see below), not once per weight
row; and a row is moved with ``to`` only when it is on another device than the output, since a
move to the device it is on would stay in an exported graph as operations that do nothing. The
renderings run the workers in the calling thread: compilers keep their state per thread, so
threaded mode steps aside for them, as the native forward does for jit tracing and torch's function and dispatch modes.

The view shape a weight row takes is read from the ``view_tuple`` buffer's data. Under a
compiler that value is data-dependent, so it is read once from the real buffer when the graph is
made and used as a constant (non-strict export fakes the module's buffers: ``view_shape`` reads
the real buffer behind the fake). A ``torch.compile`` graph checks at every call that the buffer
still holds those values, and raises if it does not (``torch.compiler.reset()`` after changing it
lets the next call compile afresh).
"""

from __future__ import annotations

import builtins
from collections.abc import Callable
from typing import Any

import torch

# is_dynamo_compiling() is True only while TorchDynamo traces (it folds the call to a constant)
# and is_exporting() while torch exports; both are a plain False otherwise, and cheap. A torch
# without is_dynamo_compiling gets no traceable path: the compiler breaks the graph at each
# wrapper, with the same answers. One without is_exporting (before 2.7) runs non-strict export
# through the native methods, which read a faked view_tuple the same way.
_compiler = getattr(torch, "compiler", None)
_is_dynamo_compiling: Callable[[], bool] | None = getattr(_compiler, "is_dynamo_compiling", None)


def _never() -> bool:
    return False


_is_exporting: Callable[[], bool] = getattr(_compiler, "is_exporting", _never)


def _exporting_now() -> bool:
    """Whether torch is exporting, asked of torch itself even inside a TorchDynamo trace.

    Some torch releases (2.9 among them) fold ``is_exporting()`` to True in any TorchDynamo
    trace, ``torch.compile`` too. Marked as a constant result, this runs as plain Python when
    the graph is made, so the answer is the real one.
    """
    return _is_exporting()


_exporting_now._dynamo_marked_constant = True  # type: ignore[attr-defined]


def _lookup(namespace: dict[str, Any], name: str) -> Any:
    """A module-level name as the native methods read it: the module dict, then the builtins."""
    if name in namespace:
        return namespace[name]
    if name in builtins.__dict__:
        return builtins.__dict__[name]
    raise NameError(f"name '{name}' is not defined", name=name)


# --- the view shape ------------------------------------------------------------------------


def _real_tensor_behind(fake: torch.Tensor) -> torch.Tensor | None:
    """The real tensor a fake tensor was made from, when its fake mode still knows it.

    Non-strict export swaps a module's buffers for fake tensors while it traces; the converter
    that made them remembers each real tensor. This is the one place that looks inside it.
    """
    try:
        converter = fake.fake_mode.fake_tensor_converter.meta_converter  # type: ignore[attr-defined]
        for real, tensor_id in converter.describer.lookup_tensor.items():
            if converter.tensor_memo.get(tensor_id) is fake:
                return real
    except AttributeError:
        pass
    return None


def view_shape(buffer: torch.Tensor) -> list[int]:
    """``buffer.tolist()``, read from the real buffer when ``buffer`` is a fake standing for it.

    Parameters
    ----------
    buffer : torch.Tensor
        A wrapper's ``view_tuple`` buffer, or the fake tensor an exporter put in its place.

    Returns
    -------
    list of int
        The shape one weight row is viewed with.
    """
    if not isinstance(buffer, torch._subclasses.fake_tensor.FakeTensor):
        return buffer.tolist()
    real = _real_tensor_behind(buffer)
    if real is None:
        raise RuntimeError(
            "velmora: the view_tuple buffer is a fake tensor whose values cannot be found; "
            "trace or export the converted network with its real buffers"
        )
    with torch.utils._python_dispatch._disable_current_modes():
        return real.tolist()


# TorchDynamo calls this at trace time with the real buffer and takes the result as a constant.
# It is what torch.compiler.assume_constant_result marks; marking it directly spares every
# import of velmora an import of the compiler.
view_shape._dynamo_marked_constant = True  # type: ignore[attr-defined]


def _check_view_shape(module: torch.nn.Module, shape: list[int]) -> None:
    """In a compiled graph: fail at run time if ``view_tuple`` no longer holds ``shape``."""
    buffer = module.view_tuple  # its size is guarded by the compiler: only its values can change
    held = None
    for j, value in enumerate(shape):
        entry = buffer[j] == value
        held = entry if held is None else held & entry
    if held is not None:
        torch._assert_async(
            held, "velmora: view_tuple changed after this graph was compiled; call torch.compiler.reset()"
        )


# --- the renderings ----------------------------------------------------------------------


def _renderings(namespace: dict[str, Any]) -> tuple[Callable[..., Any], Callable[..., Any], Callable[..., Any]]:
    """The three methods as Python, resolving module-level names in ``namespace``."""

    def process_and_forward(self: Any, args2: tuple[Any, ...], kwargs2: dict[str, Any]) -> None:
        c = args2[0]
        dendrite_outs = args2[1]
        args = args2[2:]
        if self.processor_array[c] != None:  # noqa: E711 - present means "compares unequal to None"
            args, kwargs2 = self.processor_array[c].pre(*args, **kwargs2)
        out = self.layer_array[c](*args, **kwargs2)
        if self.processor_array[c] != None:  # noqa: E711
            out = self.processor_array[c].post(out)
        dendrite_outs[c] = out

    def process_and_pre(self: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
        dendrite_outs = args[0]
        args = args[1:]
        out = self.layer_array[-1].forward(*args, **kwargs)
        if self.processor_array[-1] is not None:
            out = self.processor_array[-1].pre(out)
        dendrite_outs[len(self.layer_array) - 1] = out

    def forward(self: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        # Threaded or not, the workers run here, in slot order: threads would not inherit the
        # compiler's per-thread state.
        bool(_lookup(namespace, "doing_threading"))
        dendrite_outs: list[Any] = [None] * len(self.layer_array)
        for c in range(0, len(self.layer_array) - 1):
            self.process_and_forward(c, dendrite_outs, *args, **kwargs)
        self.process_and_pre(dendrite_outs, *args, **kwargs)
        shape = None
        for out_index in range(0, len(self.layer_array)):
            y = dendrite_outs[out_index]
            if len(self.layer_array) > 1 and hasattr(self, "skip_weights"):
                for in_index in range(0, out_index):
                    if shape is None:
                        shape = view_shape(self.view_tuple)
                        if not _exporting_now():
                            _check_view_shape(self, shape)
                    row = self.skip_weights[out_index - 1][in_index, :].view(shape)
                    # to() to the device a tensor is on gives the tensor itself, but an exported
                    # graph keeps it as two operations per row; devices are known while tracing.
                    if row.device != y.device:
                        row = row.to(y.device)
                    y = y + row * dendrite_outs[in_index]
                if out_index < len(self.layer_array) - 1:
                    configuration = _lookup(namespace, "globals_velmora").pc
                    y = configuration.get_nuv_forward_function()(y)
            dendrite_outs[out_index] = y
        if self.processor_array[-1] is not None:
            y = self.processor_array[-1].post(y)
        return y

    return process_and_forward, process_and_pre, forward


# --- the methods bound into the class ----------------------------------------------------


def wrapper_methods(namespace: dict[str, Any], natives: dict[str, tuple[Callable[..., Any], str]]) -> dict[str, Any]:
    """The wrapper class's ``process_and_forward``, ``process_and_pre`` and ``forward``.

    Parameters
    ----------
    namespace : dict
        The namespace of the ``velmora.clean_velmora`` module object the class belongs to; the
        methods take it as their globals.
    natives : dict
        For each method name, the native function called as ``native(self, args, kwargs)`` and
        the method's docstring.

    Returns
    -------
    dict
        The three methods by name, in class order.
    """
    twin_forward_worker, twin_main_worker, twin_forward = _renderings(namespace)
    forward_worker, _ = natives["process_and_forward"]
    main_worker, _ = natives["process_and_pre"]
    native_forward, _ = natives["forward"]
    dynamo_compiling, exporting = _is_dynamo_compiling, _is_exporting

    if dynamo_compiling is None:

        def process_and_forward(self, *args2, **kwargs2):  # type: ignore[no-untyped-def]
            return forward_worker(self, args2, kwargs2)

        def process_and_pre(self, *args, **kwargs):  # type: ignore[no-untyped-def]
            return main_worker(self, args, kwargs)

        def forward(self, *args, **kwargs):  # type: ignore[no-untyped-def]
            return native_forward(self, args, kwargs)
    else:

        def process_and_forward(self, *args2, **kwargs2):  # type: ignore[no-untyped-def]
            if dynamo_compiling() or exporting():
                return twin_forward_worker(self, args2, kwargs2)
            return forward_worker(self, args2, kwargs2)

        def process_and_pre(self, *args, **kwargs):  # type: ignore[no-untyped-def]
            if dynamo_compiling() or exporting():
                return twin_main_worker(self, args, kwargs)
            return main_worker(self, args, kwargs)

        def forward(self, *args, **kwargs):  # type: ignore[no-untyped-def]
            if dynamo_compiling() or exporting():
                return twin_forward(self, args, kwargs)
            return native_forward(self, args, kwargs)

    methods = {}
    for method in (process_and_forward, process_and_pre, forward):
        qualname = f"NUVModulePyThread.{method.__name__}"
        code = method.__code__.replace(co_qualname=qualname)
        made = type(method)(code, namespace, method.__name__, None, method.__closure__)
        made.__qualname__ = qualname
        made.__doc__ = natives[method.__name__][1]
        methods[method.__name__] = made
    return methods
