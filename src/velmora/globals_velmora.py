"""The package's run-time configuration: one object, `pc`, asked afresh at every use."""

from __future__ import annotations

from collections.abc import Callable, Collection
from typing import Any

import torch


class Config:
    """Configuration read by the conversion walks and the inference forward pass.

    Parameters
    ----------
    extra_verbose : bool
        Whether the walks print their diagnostic lines.
    module_names_to_not_save : collection of str
        Module paths (such as ``".fc"`` or ``".features[0]"``) the walks leave alone.
    modules_to_track : collection of type
        Module classes the refresh walk returns unchanged, without walking them.
    nuv_forward_function : callable
        Nonlinearity applied to each dendrite output before later outputs read it.
    """

    def __init__(
        self,
        extra_verbose: bool = False,
        module_names_to_not_save: Collection[str] = (),
        modules_to_track: Collection[type] = (),
        nuv_forward_function: Callable[[torch.Tensor], torch.Tensor] = torch.sigmoid,
    ) -> None:
        self.extra_verbose = extra_verbose
        self.module_names_to_not_save = list(module_names_to_not_save)
        self.modules_to_track = list(modules_to_track)
        self.nuv_forward_function = nuv_forward_function

    def get_extra_verbose(self) -> bool:
        return self.extra_verbose

    def set_extra_verbose(self, value: bool) -> None:
        self.extra_verbose = value

    def get_module_names_to_not_save(self) -> list[str]:
        return self.module_names_to_not_save

    def set_module_names_to_not_save(self, value: Collection[str]) -> None:
        self.module_names_to_not_save = list(value)

    def get_modules_to_track(self) -> list[type]:
        return self.modules_to_track

    def set_modules_to_track(self, value: Collection[type]) -> None:
        self.modules_to_track = list(value)

    def get_nuv_forward_function(self) -> Callable[[torch.Tensor], torch.Tensor]:
        return self.nuv_forward_function

    def set_nuv_forward_function(self, value: Callable[[Any], Any]) -> None:
        self.nuv_forward_function = value


pc = Config()
