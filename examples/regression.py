"""Fit a small dendritic MLP to a noisy function, with processors of your own, then convert it.

The network regresses ``y = sin(2 x0) + x1 * x2 - 0.5 x3**2`` from four inputs. Its hidden layer is
a neuron whose dendrites see the inputs through a processor written here: ``SquaredInputs``
hands one dendrite the squared inputs, so that dendrite can model the quadratic term. Its output
layer is a neuron whose main processor, ``Denormalise``, maps the network's standardised output
back to the target's units. After training, ``velmora.convert`` turns the network into its
inference form; the script checks that both forms predict the same and prints their errors.

Run it with ``.venv/bin/python examples/regression.py`` (``--help`` lists the options).
"""

from __future__ import annotations

import argparse
import copy
import sys
from collections.abc import Sequence
from typing import Any

import torch
from torch import nn

import velmora
from velmora.modules_velmora import DendriteProcessor, NeuronProcessor, NUVNeuronModule

FEATURES = 4
HIDDEN = 32
TRAIN_SIZE = 2048
TEST_SIZE = 512
BATCH_SIZE = 128


class SquaredInputs(DendriteProcessor):
    """Feeds a dendrite the square of the neuron's input instead of the input itself.

    A dendrite processor adapts what one dendrite module sees (``pre_d``) and what it returns
    (``post_d``). Deriving from ``DendriteProcessor`` keeps the hooks methods, so the processor
    pickles with the network and survives ``torch.save`` and ``copy.deepcopy``.
    """

    def pre_d(self, *args: Any, **kwargs: Any) -> tuple[Sequence[Any], dict[str, Any]]:
        x, *rest = args
        return (x * x, *rest), kwargs


class Denormalise(NeuronProcessor):
    """Maps the neuron's standardised result back to the target's units.

    A neuron processor has two hooks: ``post_n1`` on the main module's output before the
    dendrites' contributions are added, ``post_n2`` on the combined value.
    """

    def __init__(self, mean: float, std: float) -> None:
        self.mean = mean
        self.std = std

    def post_n2(self, output: torch.Tensor) -> torch.Tensor:
        return output * self.std + self.mean


def target(x: torch.Tensor) -> torch.Tensor:
    return torch.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2] - 0.5 * x[:, 3] ** 2


def make_data(count: int, generator: torch.Generator) -> tuple[torch.Tensor, torch.Tensor]:
    """Inputs uniform in [-1.5, 1.5], and the target with a little noise, shape ``(count, 1)``."""
    x = 3 * torch.rand(count, FEATURES, generator=generator) - 1.5
    y = target(x) + 0.05 * torch.randn(count, generator=generator)
    return x, y.unsqueeze(1)


def build(mean: float, std: float) -> nn.Sequential:
    """The network in its training form: two neurons with a ReLU between them."""
    hidden = NUVNeuronModule(
        nn.Linear(FEATURES, HIDDEN),
        [nn.Linear(FEATURES, HIDDEN), nn.Linear(FEATURES, HIDDEN)],
        num_nodes=HIDDEN,
        processors=[SquaredInputs(), None],  # one entry per dendrite; None leaves that one alone
    )
    output = NUVNeuronModule(
        nn.Linear(HIDDEN, 1), [nn.Linear(HIDDEN, 1)], num_nodes=1, main_processor=Denormalise(mean, std)
    )
    return nn.Sequential(hidden, nn.ReLU(), output)


def train(net: nn.Module, x: torch.Tensor, y: torch.Tensor, epochs: int) -> None:
    optimiser = torch.optim.Adam(net.parameters(), lr=1e-2)
    loss_function = nn.MSELoss()
    order = torch.Generator().manual_seed(1)
    std = float(y.std())
    net.train()
    for epoch in range(1, epochs + 1):
        total = 0.0
        for batch in torch.split(torch.randperm(len(x), generator=order), BATCH_SIZE):
            # The loss in standardised units, so the learning rate suits any target scale.
            loss = loss_function(net(x[batch]) / std, y[batch] / std)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            total += loss.item() * len(batch)
        if epoch == 1 or epoch % 10 == 0 or epoch == epochs:
            print(f"epoch {epoch}/{epochs}  loss {total / len(x):.4f}")
    net.eval()


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Fit a small dendritic MLP with processors of its own, convert it with velmora.convert "
        "and check both forms agree.",
    )
    parser.add_argument("--epochs", type=int, default=40, metavar="N", help="training epochs (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    torch.manual_seed(0)
    data = torch.Generator().manual_seed(0)
    train_x, train_y = make_data(TRAIN_SIZE, data)
    test_x, test_y = make_data(TEST_SIZE, data)

    net = build(float(train_y.mean()), float(train_y.std()))
    train(net, train_x, train_y, args.epochs)

    # convert() works in place and switches the processors to their inference hooks, so a copy
    # keeps the training form for the comparison.
    training_form = copy.deepcopy(net)
    inference_form = velmora.convert(net)

    with torch.no_grad():
        expected = training_form(test_x)
        predicted = inference_form(test_x)
    difference = float((predicted - expected).abs().max())
    print(
        f"test RMSE: training form {float((expected - test_y).square().mean().sqrt()):.4f}, "
        f"inference form {float((predicted - test_y).square().mean().sqrt()):.4f} "
        f"(target std {float(test_y.std()):.4f})"
    )
    print(f"largest difference between the forms on {TEST_SIZE} test inputs: {difference:.1e}")
    if difference > 1e-5:
        print("the inference form does not reproduce the training form", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
