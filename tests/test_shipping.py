"""Saving and shipping converted networks: torch.save, deepcopy, pickle, state dicts, worker processes."""

from __future__ import annotations

import copy
import importlib
import pickle
import queue
import sys
import traceback
from pathlib import Path

import pytest
import torch
from torch import nn
from torch.testing import assert_close

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor, ScalingNeuronProcessor
from velmora.saving_velmora import weights_only_globals

pytestmark = pytest.mark.torch_internals

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

STAGES = ["blockwise", "refreshed"]


class Net(nn.Module):
    """Neurons in a container and under an attribute, with processors whose hooks change the output."""

    def __init__(self) -> None:
        super().__init__()
        self.features = nn.Sequential(
            NUVNeuronModule(
                nn.Conv2d(2, 3, 3, padding=1),
                [nn.Conv2d(2, 3, 3, padding=1) for _ in range(2)],
                num_nodes=3,
                output_dims=4,
                processors=[ScalingDendriteProcessor(2.0, -1.5), None],
                main_processor=ScalingNeuronProcessor(1.5, -2.0),
            ),
            nn.ReLU(),
            nn.Flatten(),
        )
        self.head = NUVNeuronModule(nn.Linear(75, 4), [nn.Linear(75, 4)], num_nodes=4)

    def forward(self, x):
        return self.head(self.features(x))


def make_net(stage: str, seed: int = 0) -> nn.Module:
    torch.manual_seed(seed)
    net = Net()
    with torch.no_grad():
        # Unit-scale connection weights, so a lost or misplaced one shows in the output.
        for name, p in net.named_parameters():
            if "dendrites_to" in name:
                p.normal_()
    bw.blockwise_network(net)
    return cv.refresh_net(net) if stage == "refreshed" else net


def inference(net: nn.Module) -> nn.Module:
    """The runnable form of a network at either stage."""
    return net if isinstance(net.head, cv.NUVModulePyThread) else cv.refresh_net(net)


def outputs(net: nn.Module, x: torch.Tensor) -> dict[bool, torch.Tensor]:
    """The network's output in sequential and in threaded mode."""
    results = {}
    for threaded in (False, True):
        cv.doing_threading = threaded
        try:
            with torch.no_grad():
                results[threaded] = net(x)
        finally:
            cv.doing_threading = False
    return results


@pytest.fixture
def x():
    return torch.randn(4, 2, 5, 5, generator=torch.Generator().manual_seed(7))


def via_torch_save(net, tmp_path):
    torch.save(net, tmp_path / "net.pt")
    return torch.load(tmp_path / "net.pt", weights_only=False)


# What a network of this file holds beyond the package's own classes.
NET_GLOBALS = [Net, nn.Conv2d, nn.ReLU, nn.Flatten, nn.Linear]


def via_weights_only_load(net, tmp_path):
    torch.save(net, tmp_path / "net.pt")
    with torch.serialization.safe_globals([*weights_only_globals(), *NET_GLOBALS]):
        return torch.load(tmp_path / "net.pt", weights_only=True)


ROUND_TRIPS = {
    "torch.save": via_torch_save,
    "deepcopy": lambda net, tmp_path: copy.deepcopy(net),
    "pickle": lambda net, tmp_path: pickle.loads(pickle.dumps(net, pickle.HIGHEST_PROTOCOL)),
    "weights-only load": via_weights_only_load,
}
# Between the passes a block holds its nonlinearity, which weights-only loading refuses (tested below).
CASES = [
    (stage, name) for stage in STAGES for name in ROUND_TRIPS if (stage, name) != ("blockwise", "weights-only load")
]


@pytest.mark.parametrize(
    ("stage", "round_trip"),
    [(stage, ROUND_TRIPS[name]) for stage, name in CASES],
    ids=[f"{stage}-{name}" for stage, name in CASES],
)
class TestRoundTrip:
    def test_copy_computes_the_same_outputs(self, stage, round_trip, x, tmp_path):
        net = make_net(stage)
        restored = round_trip(net, tmp_path)
        expected, got = outputs(inference(net), x), outputs(inference(restored), x)
        for threaded in (False, True):
            assert_close(got[threaded], expected[threaded], rtol=0, atol=0)

    def test_copy_keeps_its_classes_and_state_and_owns_its_tensors(self, stage, round_trip, tmp_path):
        net = make_net(stage)
        restored = round_trip(net, tmp_path)
        # The very classes, found again by reference, not look-alikes.
        assert [type(m) for m in restored.modules()] == [type(m) for m in net.modules()]
        assert type(restored.head) is (cv.NUVModulePyThread if stage == "refreshed" else bw.NUVLayer)
        assert restored.state_dict().keys() == net.state_dict().keys()
        for key, value in net.state_dict().items():
            assert_close(restored.state_dict()[key], value, rtol=0, atol=0)
        original = {t.data_ptr() for t in [*net.parameters(), *net.buffers()] if t.numel()}
        assert not original & {t.data_ptr() for t in [*restored.parameters(), *restored.buffers()] if t.numel()}

    def test_processor_hooks_stay_bound_to_the_copied_processors(self, stage, round_trip, tmp_path):
        restored = round_trip(make_net(stage), tmp_path)
        processors = restored.features[0].processor_array
        dendrite, main = processors[0], processors[-1]
        assert processors[1] is None
        assert dendrite.pre.__self__ is dendrite and dendrite.pre.__func__ is ScalingDendriteProcessor.pre_d
        assert main.post.__self__ is main and main.post.__func__ is ScalingNeuronProcessor.post_n2


@pytest.mark.parametrize("stage", STAGES)
def test_state_dict_loads_into_a_freshly_converted_copy(stage, x, tmp_path):
    trained, fresh = make_net(stage, seed=0), make_net(stage, seed=1)
    expected_buffers = {"num_cycles", "view_tuple"} | ({"node_index"} if stage == "refreshed" else set())
    assert {key.rsplit(".", 1)[1] for key in trained.state_dict() if key.startswith("head.")} >= expected_buffers
    # Tensors only, so the state dict also takes the safe loading path.
    torch.save(trained.state_dict(), tmp_path / "weights.pt")
    state = torch.load(tmp_path / "weights.pt", weights_only=True)
    assert any(not torch.equal(value, fresh.state_dict()[key]) for key, value in state.items() if value.numel())

    result = fresh.load_state_dict(state)
    assert (result.missing_keys, result.unexpected_keys) == ([], [])
    expected, got = outputs(inference(trained), x), outputs(inference(fresh), x)
    for threaded in (False, True):
        assert_close(got[threaded], expected[threaded], rtol=0, atol=0)


@pytest.fixture
def demo(monkeypatch):
    """The demo script as the module ``demo``, so its classes pickle by reference."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    monkeypatch.delitem(sys.modules, "demo", raising=False)
    return importlib.import_module("demo")


def test_demo_network_loads_with_weights_only_and_computes_the_same(demo, tmp_path):
    torch.manual_seed(0)
    net = demo.LineClassifier()
    net = cv.refresh_net(bw.blockwise_network(net))
    torch.save(net, tmp_path / "net.pt")
    own = [demo.LineClassifier, nn.Conv2d, nn.ReLU, nn.MaxPool2d, nn.Flatten, nn.Linear]
    # What the network's own classes leave over is exactly what the package names.
    with torch.serialization.safe_globals(own):
        missing = set(torch.serialization.get_unsafe_globals_in_checkpoint(tmp_path / "net.pt"))
    assert "velmora.clean_velmora.NUVModulePyThread" in missing
    assert missing <= {f"{g.__module__}.{g.__qualname__}" for g in weights_only_globals()}
    with torch.serialization.safe_globals([*weights_only_globals(), *own]):
        restored = torch.load(tmp_path / "net.pt", weights_only=True)
    assert [type(m) for m in restored.modules()] == [type(m) for m in net.modules()]
    images = torch.randn(8, 1, demo.IMAGE_SIZE, demo.IMAGE_SIZE, generator=torch.Generator().manual_seed(3))
    expected, got = outputs(net, images), outputs(restored, images)
    for threaded in (False, True):
        assert_close(got[threaded], expected[threaded], rtol=0, atol=0)


def test_weights_only_load_of_the_training_form_keeps_its_marks(x, tmp_path):
    torch.manual_seed(0)
    net = Net()
    restored = via_weights_only_load(net, tmp_path)
    assert all(getattr(p, "wrapped", False) for p in restored.head.main_module.parameters())
    with torch.no_grad():
        assert_close(restored(x), net(x), rtol=0, atol=0)


def test_weights_only_load_refuses_a_block_saved_between_the_passes(tmp_path):
    # The block's nonlinearity, torch.sigmoid by default, pickles as a call of getattr.
    with pytest.raises(pickle.UnpicklingError, match="getattr"):
        via_weights_only_load(make_net("blockwise"), tmp_path)


def serve(payload: bytes, shared: nn.Module, x: torch.Tensor, results) -> None:
    """Runs in a spawned worker: the network as pickled bytes and as a process argument."""
    try:
        got = {}
        for transport, net in (("pickled", pickle.loads(payload)), ("argument", shared)):
            got[transport] = {threaded: out.tolist() for threaded, out in outputs(net, x).items()}
        results.put(("ok", got))
    except BaseException:
        results.put(("error", traceback.format_exc()))


def test_converted_network_runs_in_a_spawned_worker_process(x):
    net = make_net("refreshed")
    expected = outputs(net, x)
    context = torch.multiprocessing.get_context("spawn")
    results = context.Queue()
    worker = context.Process(target=serve, args=(pickle.dumps(net), net, x, results))
    worker.start()
    try:
        status, got = results.get(timeout=240)
    except queue.Empty:
        pytest.fail("the worker process sent no result")
    finally:
        worker.join(timeout=60)
        if worker.is_alive():
            worker.kill()
    assert status == "ok", got
    assert worker.exitcode == 0
    for transport in ("pickled", "argument"):
        for threaded in (False, True):
            assert_close(torch.tensor(got[transport][threaded]), expected[threaded], msg=f"{transport} {threaded}")
