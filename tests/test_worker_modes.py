"""A worker thread enters its caller's grad, inference and autocast modes and leaves them as
nested with-statements would: innermost first, each exit seeing the exception in flight, and
every mode it entered left even when entering a later one fails."""

from __future__ import annotations

import pytest

from reliability_support import describe, run_child

pytestmark = pytest.mark.torch_internals

# torch's mode switches are read when the module is imported, so the recording ones go in first.
PROGRAM = """
import sys, torch
from torch import nn

log = []
real_grad, real_autocast = torch.set_grad_enabled, torch.autocast

class RecordingGrad:
    def __init__(self, mode):
        self.inner = real_grad(mode)
    def __enter__(self):
        log.append("enter grad")
        return self.inner.__enter__()
    def __exit__(self, *exc):
        log.append("exit grad " + (exc[0].__name__ if exc[0] else "clean"))
        if sys.argv[1] == "exit-fails":
            raise KeyError("exit failed")
        return self.inner.__exit__(*exc)

class RefusingAutocast:
    def __init__(self, *args, **kwargs):
        pass
    def __enter__(self):
        raise RuntimeError("autocast refused")
    def __exit__(self, *exc):
        log.append("exit autocast")

torch.set_grad_enabled = RecordingGrad
if sys.argv[1] == "enter-fails":
    torch.autocast = RefusingAutocast

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule

net = cv.refresh_net(blockwise_network(nn.Sequential(
    NUVNeuronModule(nn.Linear(4, 2), [nn.Linear(4, 2)], num_nodes=2))))
if sys.argv[1] in ("body-fails", "exit-fails"):
    def refuse(*_):
        raise ValueError("layer refused")
    net[0].layer_array[0].register_forward_pre_hook(refuse)
cv.doing_threading = True
with real_grad(False), real_autocast("cpu", dtype=torch.bfloat16):
    try:
        net(torch.randn(3, 4))
        print("no error")
    except Exception as error:
        context = error.__context__
        print(type(error).__name__, error, "| context:", type(context).__name__ if context else None)
for thread_log in sorted(set(log)):
    print(thread_log)
"""


@pytest.mark.parametrize(
    "case,raised,entries",
    [
        # Entering autocast fails after grad mode was entered: grad mode is still left.
        ("enter-fails", "RuntimeError autocast refused | context: None", ["enter grad", "exit grad RuntimeError"]),
        # The dendrite layer fails: its worker's exit sees that error, which reaches the caller;
        # the main module's worker leaves cleanly.
        (
            "body-fails",
            "ValueError layer refused | context: None",
            ["enter grad", "exit grad ValueError", "exit grad clean"],
        ),
        # An exit fails while the layer's error is in flight: the exit's error replaces it.
        (
            "exit-fails",
            "KeyError 'exit failed' | context: ValueError",
            ["enter grad", "exit grad ValueError", "exit grad clean"],
        ),
        ("clean", "no error", ["enter grad", "exit grad clean"]),
    ],
)
def test_workers_leave_the_modes_they_entered(case, raised, entries):
    result = run_child(PROGRAM, case, timeout=300)
    assert result.returncode == 0, describe(result)
    first, *rest = result.stdout.strip().splitlines()
    assert first == raised
    assert rest == entries
