"""Many processes: training under DistributedDataParallel with its default settings, conversion of a
wrapped network, and the torchrun example that trains, converts once and serves in shards."""

from __future__ import annotations

import copy
import importlib.util
import os
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel
from torch.testing import assert_close

import velmora.clean_velmora as cv
from velmora.blockwise_velmora import blockwise_network
from velmora.modules_velmora import NUVNeuronModule, ScalingDendriteProcessor, ScalingNeuronProcessor

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def load_demo():
    spec = importlib.util.spec_from_file_location("velmora_demo", EXAMPLES / "demo.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclass looks the module up while it is made
    spec.loader.exec_module(module)
    return module


demo = load_demo()


def two_layers():
    """The network of the report: two neurons, with one and with two dendrites."""
    return nn.Sequential(
        NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4)], num_nodes=4),
        nn.ReLU(),
        NUVNeuronModule(nn.Linear(4, 2), [nn.Linear(4, 2), nn.Linear(4, 2)], num_nodes=2),
    )


def mixed():
    """Processors on three dendrites and on the main output, then a neuron without dendrites."""
    return nn.Sequential(
        NUVNeuronModule(
            nn.Linear(6, 5),
            [nn.Linear(6, 5) for _ in range(3)],
            num_nodes=5,
            processors=[ScalingDendriteProcessor(2.0, -1.0), None, ScalingDendriteProcessor(0.5, 3.0)],
            main_processor=ScalingNeuronProcessor(1.5, 0.5),
        ),
        nn.ReLU(),
        NUVNeuronModule(nn.Linear(5, 3), [], num_nodes=3),
    )


# name -> (network factory, input shape)
NETWORKS = {
    "two-layers": (two_layers, (5, 8)),
    "mixed": (mixed, (5, 6)),
    "demo": (demo.LineClassifier, (5, 1, 16, 16)),
}


@pytest.fixture(scope="module")
def process_group(tmp_path_factory):
    """A gloo group of one process: DDP's reducer checks for unused parameters all the same."""
    saved = os.environ.get("GLOO_SOCKET_IFNAME")
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    store = tmp_path_factory.mktemp("store") / "store"
    dist.init_process_group("gloo", init_method=f"file://{store}", rank=0, world_size=1)
    try:
        yield
    finally:
        dist.destroy_process_group()
        if saved is None:
            os.environ.pop("GLOO_SOCKET_IFNAME", None)


def train_steps(model, shape, steps=3):
    optimiser = torch.optim.Adam(model.parameters(), lr=1e-2)
    inputs = torch.Generator().manual_seed(1)
    for _ in range(steps):
        loss = model(torch.randn(shape, generator=inputs)).square().mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()


@pytest.mark.parametrize("name", NETWORKS)
def test_ddp_with_default_settings_trains_as_one_process_does(name, process_group):
    factory, shape = NETWORKS[name]
    torch.manual_seed(0)
    net = factory()
    alone, start = copy.deepcopy(net), copy.deepcopy(net)
    train_steps(DistributedDataParallel(net), shape)
    train_steps(alone, shape)
    for (key, p), q, before in zip(net.named_parameters(), alone.parameters(), start.parameters(), strict=True):
        assert_close(p, q, msg=key)
        if p.requires_grad and p.numel():
            assert not torch.equal(p, before), f"{key} was not trained"


def test_a_trainable_parameter_outside_the_forward_stops_ddp(process_group):
    # What the neurons avoid: the reducer refuses a second step when a parameter got no gradient.
    torch.manual_seed(0)
    net = two_layers()
    net[0].dendrite_module.dendrites_to_dendrites[0].requires_grad_(True)
    with pytest.raises(RuntimeError, match="did not receive grad"):
        train_steps(DistributedDataParallel(net), NETWORKS["two-layers"][1], steps=2)


@pytest.mark.parametrize("target", ["wrapper", "module"])
@pytest.mark.parametrize("name", ["mixed", "demo"])
def test_ddp_wrapped_network_converts_in_place(name, target, process_group, monkeypatch):
    factory, shape = NETWORKS[name]
    torch.manual_seed(0)
    net = factory()
    ddp = DistributedDataParallel(net)
    train_steps(ddp, shape, steps=2)
    training_form = copy.deepcopy(net)
    neurons = sum(type(m) is NUVNeuronModule for m in net.modules())

    root = ddp if target == "wrapper" else net
    assert cv.refresh_net(blockwise_network(root)) is root
    assert ddp.module is net
    kinds = Counter(type(m).__name__ for m in net.modules())
    assert kinds["NUVModulePyThread"] == neurons
    assert not {"NUVNeuronModule", "NUVLayer"} & set(kinds)

    x = torch.randn(shape, generator=torch.Generator().manual_seed(2))
    with torch.no_grad():
        expected = training_form(x)
        for threaded in (False, True):
            monkeypatch.setattr(cv, "doing_threading", threaded)
            assert_close(net(x), expected)
            assert_close(ddp(x), expected)


def test_a_lone_wrapped_neuron_is_replaced_through_the_wrapper(process_group):
    # As a root it stays as it is; under the wrapper it is a child like any other.
    torch.manual_seed(0)
    neuron = NUVNeuronModule(nn.Linear(8, 4), [nn.Linear(8, 4), nn.Linear(8, 4)], num_nodes=4)
    ddp = DistributedDataParallel(neuron)
    x = torch.randn(5, 8)
    with torch.no_grad():
        expected = copy.deepcopy(neuron)(x)
    assert cv.refresh_net(blockwise_network(ddp)) is ddp
    assert type(ddp.module) is cv.NUVModulePyThread
    with torch.no_grad():
        assert_close(ddp.module(x), expected)


def torchrun(cwd, *args, pythonpath=None):
    """The example on two local ranks, as `make demo-distributed` starts it."""
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    env.setdefault("GLOO_SOCKET_IFNAME", "lo")
    if pythonpath is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(pythonpath), *filter(None, [env.get("PYTHONPATH")])])
    command = [
        sys.executable,
        "-m",
        "torch.distributed.run",
        "--standalone",
        "--nproc-per-node",
        "2",
        str(EXAMPLES / "distributed.py"),
        "--epochs",
        "2",
        *args,
    ]
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("save_as", ["module", "state-dict"])
def test_torchrun_example_trains_converts_once_and_serves_in_shards(save_as, tmp_path):
    args = ["--save-as", save_as] + (["--save-to", str(tmp_path / "saved")] if save_as == "state-dict" else [])
    result = torchrun(tmp_path, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    for rank, (first, last) in enumerate([(0, 255), (256, 511)]):
        tag = f"[rank {rank}/2] "
        assert f"{tag}training on 2048 of 4096 images, 2 epochs" in lines
        assert sum(line.startswith(f"{tag}epoch ") for line in lines) == 2
        assert (
            f"{tag}loaded the network and predicted held-out images {first} to {last}, sequential and threaded" in lines
        )
    saved = [line for line in lines if "converted the trained network and saved it" in line]
    assert len(saved) == 1 and saved[0].startswith("[rank 0/2] ")
    assert "summary: 2 ranks, 2 epochs in " in result.stdout
    assert "replicas identical on every rank after training" in result.stdout
    for mode in ("sequential", "threaded"):
        assert f"  {mode}: same predictions on 512 held-out images from 2 shards" in result.stdout
    path = Path(re.search(rf"saved it \({save_as}\) to (\S+)", saved[0]).group(1))
    if save_as == "state-dict":
        assert path == tmp_path / "saved" / "weights.pt" and path.is_file()
    else:
        assert not path.parent.exists()  # the temporary directory is gone


FAULT = """\
import os

if os.environ.get("RANK") == "1":
    import torch

    _load = torch.load

    def load(*args, **kwargs):
        net = _load(*args, **kwargs)
        with torch.no_grad():
            next(p for p in net.parameters() if p.numel()).add_(1.0)
        return net

    torch.load = load
"""


def test_torchrun_example_fails_when_a_rank_serves_different_predictions(tmp_path):
    # Rank 1 alone loads a network with one weight moved; only the gathered check on rank 0 can see it.
    (tmp_path / "fault").mkdir()
    (tmp_path / "fault" / "sitecustomize.py").write_text(FAULT)
    result = torchrun(tmp_path, pythonpath=tmp_path / "fault")
    assert result.returncode != 0, result.stdout
    for mode in ("sequential", "threaded"):
        assert f"  {mode}: DIFFERENT predictions on 512 held-out images" in result.stdout
    assert "the served network does not reproduce the trained one" in result.stderr
