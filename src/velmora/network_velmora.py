"""Training-time network helpers."""

from __future__ import annotations

from typing import Any

from torch import nn


class NUVTrackedModule(nn.Module):
    """A module tracked during training; conversion puts ``main_module`` in its place.

    Parameters
    ----------
    main_module : nn.Module
        The module being tracked.
    """

    def __init__(self, main_module: nn.Module) -> None:
        super().__init__()
        self.main_module = main_module

    def forward(self, *args: Any, **kwargs: Any) -> Any:
        return self.main_module(*args, **kwargs)
