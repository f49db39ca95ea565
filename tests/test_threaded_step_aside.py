"""Threaded mode on the deployment networks, Linear and Conv2d, under the ways a user deploys one
(a jit trace, a compilation or export, a torch function or dispatch mode) and the state a user's
code commonly sets around one: where the workers would not inherit the state they run in the
calling thread, with sequential mode's results and errors; elsewhere threads are made, one per
layer. The rows are those of thread_state_support.py run on the deployment networks."""

from __future__ import annotations

import pytest
import torch

from thread_state_support import assert_threaded_as_sequential, row_params

pytestmark = [pytest.mark.torch_internals, pytest.mark.usefixtures("compiler_patches_undone")]


@pytest.fixture(autouse=True)
def fresh_compiler():
    torch.compiler.reset()
    yield
    torch.compiler.reset()


@pytest.mark.parametrize("row, kind", row_params(deployed=True))
def test_threaded_mode_gives_sequential_results_and_errors(row, kind, monkeypatch):
    assert_threaded_as_sequential(row, kind, monkeypatch)
