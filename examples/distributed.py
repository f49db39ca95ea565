"""Train the demo's classifier on several processes under DistributedDataParallel, then serve it sharded.

Every rank trains the network of ``demo.py`` on its shard of the synthetic images, wrapped in
``DistributedDataParallel`` with its default settings (gloo backend). Rank 0 converts the
trained network with ``blockwise_network`` and ``refresh_net`` and saves it once; every rank
loads that file and predicts its shard of the held-out images, one layer after the other and
with one thread per dendrite; rank 0 gathers the shards and checks them against the training
form run in a single process. The exit status is 1 on any mismatch.

Run it with ``make demo-distributed``, or on one machine with::

    torchrun --standalone --nproc-per-node 2 examples/distributed.py

and across machines by starting, on each of them::

    torchrun --nnodes 2 --nproc-per-node 2 --rdzv-backend c10d --rdzv-endpoint HOST:29400 \\
        examples/distributed.py --save-to /a/directory/every/machine/sees
"""

from __future__ import annotations

import argparse
import copy
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Sequence
from datetime import timedelta
from pathlib import Path
from typing import Any

import demo  # the network, the data and the training loop of examples/demo.py
import torch
import torch.distributed as dist
from torch import nn
from torch.nn.parallel import DistributedDataParallel

from velmora import clean_velmora
from velmora.blockwise_velmora import blockwise_network
from velmora.clean_velmora import refresh_net

# The largest logit difference that still counts as the same prediction, as in demo.py.
TOLERANCE = 1e-4
MODES = {False: "sequential", True: "threaded"}


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Train velmora's demo classifier under DistributedDataParallel on every rank, "
        "convert and save it on rank 0, predict a shard of the held-out images on every rank "
        "and check the gathered predictions on rank 0. Start it with torchrun.",
    )
    parser.add_argument("--epochs", type=int, default=5, metavar="N", help="training epochs (default: %(default)s)")
    parser.add_argument(
        "--threads",
        type=int,
        default=1,
        metavar="N",
        help="threads torch may use inside one operation, per rank (default: %(default)s)",
    )
    parser.add_argument(
        "--save-as",
        choices=("module", "state-dict"),
        default="module",
        help="how rank 0 saves the converted network: the whole module, loaded with "
        "torch.load(weights_only=False), or its state_dict, loaded with weights_only=True "
        "into a freshly converted copy on every rank (default: %(default)s)",
    )
    parser.add_argument(
        "--save-to",
        type=Path,
        metavar="DIR",
        help="directory for the saved network, one that every rank can read "
        "(default: a temporary directory on rank 0's machine, removed at the end)",
    )
    args = parser.parse_args(argv)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    if "RANK" not in os.environ:
        parser.error("start me with torchrun, for instance: torchrun --standalone --nproc-per-node 2 " + sys.argv[0])
    return args


def replicas_agree(net: nn.Module) -> bool:
    """Whether every rank holds the same parameters, as DistributedDataParallel keeps them."""
    flat = torch.cat([p.detach().flatten() for p in net.parameters()])
    everyone = [torch.empty_like(flat) for _ in range(dist.get_world_size())]
    dist.all_gather(everyone, flat)
    return all(torch.equal(other, flat) for other in everyone)


def load(path: Path, save_as: str) -> nn.Module:
    """The converted network rank 0 saved, in the form ``--save-as`` chose."""
    if save_as == "module":
        # The file holds module classes, which only the trusting loader rebuilds.
        net: nn.Module = torch.load(path, weights_only=False)
        return net
    # A state dict holds tensors only: it loads safely into a converted copy of the same architecture.
    net = refresh_net(blockwise_network(demo.LineClassifier()))
    net.load_state_dict(torch.load(path, weights_only=True))
    return net.eval()


def check(
    gathered: Sequence[tuple[torch.Tensor, dict[bool, torch.Tensor]]],
    expected: torch.Tensor,
    labels: torch.Tensor,
) -> bool:
    """Rank 0: print how the gathered shards compare with the single-process predictions."""
    agree = True
    order = torch.cat([shard for shard, _ in gathered])
    if not torch.equal(order, torch.arange(len(expected))):
        print("  the shards do not cover the held-out images once each, in order")
        agree = False
    for threaded, mode in MODES.items():
        got = torch.cat([logits[threaded] for _, logits in gathered])
        comparable = got.shape == expected.shape
        difference = float((got - expected).abs().max()) if comparable else float("inf")
        same = difference <= TOLERANCE and bool((got.argmax(1) == expected.argmax(1)).all())
        print(
            f"  {mode}: {'same' if same else 'DIFFERENT'} predictions on {len(got)} held-out images "
            f"from {len(gathered)} shards as the training form in one process "
            f"(largest logit difference {difference:.1e})"
        )
        agree = agree and same
    accuracy = 100 * float((expected.argmax(1) == labels).float().mean())
    print(f"  held-out accuracy {accuracy:.1f}%")
    return agree


def run(args: argparse.Namespace) -> bool:
    """Train, convert, save, load and predict on this rank; True when everything agreed."""
    started = time.perf_counter()
    rank, world = dist.get_rank(), dist.get_world_size()
    tag = f"[rank {rank}/{world}] "
    # Every rank makes the same data set; each then takes its own part.
    data = torch.Generator().manual_seed(0)
    train_images, train_labels = demo.make_images(demo.TRAIN_SIZE, data)
    held_out_images, held_out_labels = demo.make_images(demo.HELD_OUT_SIZE, data)
    mine = slice(rank, None, world)

    torch.manual_seed(0)
    net = demo.LineClassifier()
    # Default settings: every trainable parameter of the neurons takes part in each forward,
    # so the reducer needs no search for unused ones.
    ddp = DistributedDataParallel(net)
    epochs = f"{args.epochs} epoch{'s' if args.epochs > 1 else ''}"
    print(f"{tag}training on {len(train_images[mine])} of {demo.TRAIN_SIZE} images, {epochs}")
    training_started = time.perf_counter()
    demo.train(ddp, train_images[mine], train_labels[mine], args.epochs, prefix=tag)
    training_seconds = time.perf_counter() - training_started
    in_step = replicas_agree(net)

    # Rank 0 converts and saves once; the others wait for the path in the broadcast.
    training_form, temporary, path = None, None, None
    if rank == 0:
        training_form = copy.deepcopy(net)  # conversion works in place
        # Converting ``ddp`` itself works the same: the walks go through its ``module``.
        inference_form = refresh_net(blockwise_network(net))
        directory = args.save_to
        if directory is None:
            directory = temporary = Path(tempfile.mkdtemp(prefix="velmora-distributed-"))
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / ("network.pt" if args.save_as == "module" else "weights.pt")
        torch.save(inference_form if args.save_as == "module" else inference_form.state_dict(), path)
        print(f"{tag}converted the trained network and saved it ({args.save_as}) to {path}")
    shared: list[Path | None] = [path]
    dist.broadcast_object_list(shared, src=0)
    path = shared[0]
    assert path is not None

    served = load(path, args.save_as)
    shard = torch.tensor_split(torch.arange(demo.HELD_OUT_SIZE), world)[rank]
    logits = {}
    for threaded in MODES:
        # A setting of this process only: every rank chooses for itself.
        clean_velmora.doing_threading = threaded
        logits[threaded] = demo.predict(served, held_out_images[shard])
    clean_velmora.doing_threading = False
    print(
        f"{tag}loaded the network and predicted held-out images {int(shard[0])} to {int(shard[-1])}, "
        f"{' and '.join(MODES.values())}"
    )

    gathered: list[Any] | None = [None] * world if rank == 0 else None
    dist.gather_object((shard, logits), gathered, dst=0)

    agree = in_step
    if rank == 0:
        assert training_form is not None and gathered is not None
        print()
        print(
            f"summary: {world} ranks, {epochs} in {training_seconds:.1f} s, "
            f"replicas {'identical' if in_step else 'DIFFERENT'} on every rank after training"
        )
        agree = check(gathered, demo.predict(training_form, held_out_images), held_out_labels) and agree
        print(f"  {time.perf_counter() - started:.1f} s in all on rank 0")
        if not agree:
            print("the served network does not reproduce the trained one", file=sys.stderr)
    verdict = [agree]
    dist.broadcast_object_list(verdict, src=0)
    if temporary is not None:
        shutil.rmtree(temporary, ignore_errors=True)
    return bool(verdict[0])


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    # One write per line, even under PYTHONUNBUFFERED, so the ranks' progress lines on a
    # shared stream do not interleave mid-line.
    sys.stdout.reconfigure(line_buffering=True, write_through=False)  # type: ignore[union-attr]
    torch.set_num_threads(args.threads)
    # torchrun's environment names the rendezvous; a timeout bounds the wait for a lost rank.
    dist.init_process_group("gloo", timeout=timedelta(minutes=5))
    try:
        return 0 if run(args) else 1
    finally:
        dist.destroy_process_group()


if __name__ == "__main__":
    status = main()
    # Once DistributedDataParallel has used a gloo group, torch keeps the group and its worker
    # threads alive to the end. A worker drops a finished collective's tensors a moment after
    # the caller sees it done, and that takes the interpreter lock: if the interpreter is shutting
    # down by then, the process aborts. Everything is closed and flushed here, so leave without
    # the interpreter's shutdown.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)
