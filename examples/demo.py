"""Train a small dendrite-augmented classifier, convert it to inference form, and compare.

The network is a two-stage convolutional classifier whose convolutions and final linear
layer are neurons with dendrite modules (``NUVNeuronModule``). It learns to tell four kinds
of line patterns apart in noisy 16x16 images made here in code, so nothing is downloaded.
After training, ``blockwise_network`` and ``refresh_net`` turn it into its inference form;
the script checks that the inference form predicts exactly what the training form did on
held-out images and prints accuracy, parameter count and per-batch latency of each form.

Run it with ``make demo`` or ``.venv/bin/python examples/demo.py --help``.
"""

from __future__ import annotations

import argparse
import copy
import statistics
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass

import torch
from torch import nn

from velmora import blockwise_velmora, clean_velmora, globals_velmora
from velmora.modules_velmora import NUVNeuronModule

IMAGE_SIZE = 16
CLASSES = ("horizontal", "vertical", "diagonal", "anti-diagonal")
TRAIN_SIZE = 4096
HELD_OUT_SIZE = 512
BATCH_SIZE = 64
LATENCY_REPEATS = 30


def make_images(count: int, generator: torch.Generator) -> tuple[torch.Tensor, torch.Tensor]:
    """Noisy images of one line each, and the line's kind as the label.

    Parameters
    ----------
    count : int
        Number of images.
    generator : torch.Generator
        Source of randomness, so the data set is the same on every run.

    Returns
    -------
    tuple of torch.Tensor
        Images of shape ``(count, 1, 16, 16)`` and labels of shape ``(count,)``.
    """
    labels = torch.randint(len(CLASSES), (count,), generator=generator)
    offsets = torch.randint(-5, 6, (count,), generator=generator)
    images = 0.8 * torch.randn(count, 1, IMAGE_SIZE, IMAGE_SIZE, generator=generator)
    steps = torch.arange(IMAGE_SIZE)
    for i in range(count):
        kind, offset = int(labels[i]), int(offsets[i])
        centre = IMAGE_SIZE // 2 + offset
        if kind == 0:
            images[i, 0, centre, :] += 1.5
        elif kind == 1:
            images[i, 0, :, centre] += 1.5
        else:
            # Lines parallel to one of the two diagonals, shifted by the offset.
            cols = steps + offset if kind == 2 else IMAGE_SIZE - 1 - steps + offset
            inside = (cols >= 0) & (cols < IMAGE_SIZE)
            images[i, 0, steps[inside], cols[inside]] += 1.5
    return images, labels


def dendritic(main: nn.Module, dendrites: Sequence[nn.Module], num_nodes: int, output_dims: int) -> NUVNeuronModule:
    """A neuron whose nodes are the main module's output channels (dimension 1)."""
    return NUVNeuronModule(main, dendrites, num_nodes=num_nodes, node_index=1, output_dims=output_dims)


class LineClassifier(nn.Module):
    """Two dendritic convolutions, then a dendritic linear layer over the pooled features."""

    def __init__(self) -> None:
        super().__init__()
        self.features = nn.Sequential(
            dendritic(nn.Conv2d(1, 8, 3, padding=1), [nn.Conv2d(1, 8, 3, padding=1)], 8, 4),
            nn.ReLU(),
            nn.MaxPool2d(2),
            dendritic(nn.Conv2d(8, 16, 3, padding=1), [nn.Conv2d(8, 16, 3, padding=1)], 16, 4),
            nn.ReLU(),
            nn.MaxPool2d(2),
            nn.Flatten(),
        )
        flat = 16 * (IMAGE_SIZE // 4) ** 2
        self.classifier = dendritic(
            nn.Linear(flat, len(CLASSES)),
            [nn.Linear(flat, len(CLASSES)), nn.Linear(flat, len(CLASSES))],
            len(CLASSES),
            2,
        )

    def forward(self, images: torch.Tensor) -> torch.Tensor:
        # The conversion replaces ``features[0]``, ``features[3]`` and ``classifier`` in
        # place, so this forward serves the training and the inference form alike.
        features: torch.Tensor = self.features(images)
        logits: torch.Tensor = self.classifier(features)
        return logits


def train(net: nn.Module, images: torch.Tensor, labels: torch.Tensor, epochs: int, prefix: str = "") -> None:
    """Train with Adam, printing one progress line per epoch, each starting with ``prefix``."""
    optimiser = torch.optim.Adam(net.parameters(), lr=3e-3)
    loss_function = nn.CrossEntropyLoss()
    order = torch.Generator().manual_seed(1)
    net.train()
    for epoch in range(1, epochs + 1):
        started = time.perf_counter()
        total_loss, correct = 0.0, 0
        for batch in torch.split(torch.randperm(len(images), generator=order), BATCH_SIZE):
            logits: torch.Tensor = net(images[batch])
            loss = loss_function(logits, labels[batch])
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            total_loss += loss.item() * len(batch)
            correct += int((logits.argmax(1) == labels[batch]).sum())
        print(
            f"{prefix}epoch {epoch}/{epochs}  loss {total_loss / len(images):.4f}  "
            f"accuracy {100 * correct / len(images):5.1f}%  ({time.perf_counter() - started:.1f} s)"
        )
    net.eval()


@torch.inference_mode()
def predict(net: nn.Module, images: torch.Tensor) -> torch.Tensor:
    """Logits for ``images``, in batches."""
    outputs: list[torch.Tensor] = [net(batch) for batch in torch.split(images, BATCH_SIZE)]
    return torch.cat(outputs)


@torch.inference_mode()
def batch_latency(net: nn.Module, batch: torch.Tensor) -> float:
    """Median wall time of one forward pass over ``batch``, in milliseconds."""
    for _ in range(3):
        net(batch)
    times = []
    for _ in range(LATENCY_REPEATS):
        started = time.perf_counter()
        net(batch)
        times.append(time.perf_counter() - started)
    return 1000 * statistics.median(times)


def parameter_count(net: nn.Module) -> int:
    # parameters() yields a parameter shared by several modules once.
    return sum(p.numel() for p in net.parameters())


@dataclass
class FormResult:
    name: str
    accuracy: float
    parameters: int
    latency_ms: float


def evaluate(name: str, net: nn.Module, images: torch.Tensor, labels: torch.Tensor) -> tuple[FormResult, torch.Tensor]:
    """Accuracy, parameter count and latency of one form, and its logits for the comparison."""
    logits = predict(net, images)
    accuracy = 100 * float((logits.argmax(1) == labels).float().mean())
    result = FormResult(name, accuracy, parameter_count(net), batch_latency(net, images[:BATCH_SIZE]))
    return result, logits


def print_table(results: Sequence[FormResult]) -> None:
    header = f"{'form':<24}{'accuracy':>10}{'parameters':>12}{'latency/batch':>16}"
    print(header)
    print("-" * len(header))
    for r in results:
        print(f"{r.name:<24}{r.accuracy:>9.1f}%{r.parameters:>12,}{r.latency_ms:>13.2f} ms")


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Train a small dendritic classifier on synthetic images, convert it to "
        "inference form with velmora, check both forms agree and compare their speed.",
    )
    parser.add_argument("--epochs", type=int, default=6, metavar="N", help="training epochs (default: %(default)s)")
    parser.add_argument(
        "--threads",
        type=int,
        default=2,
        metavar="N",
        help="threads torch may use inside one operation (default: %(default)s)",
    )
    parser.add_argument(
        "--verbose",
        action="store_true",
        help="let the conversion walks print their own diagnostics (the configuration's extra_verbose)",
    )
    args = parser.parse_args(argv)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    data = torch.Generator().manual_seed(0)
    train_images, train_labels = make_images(TRAIN_SIZE, data)
    held_out_images, held_out_labels = make_images(HELD_OUT_SIZE, data)

    net = LineClassifier()
    epochs = f"{args.epochs} epoch{'s' if args.epochs > 1 else ''}"
    print(f"training on {TRAIN_SIZE} synthetic images ({', '.join(CLASSES)} lines), {epochs}")
    train(net, train_images, train_labels, args.epochs)

    # Conversion works in place and switches the neurons' processors to their inference
    # hooks, so a copy keeps the training form for the comparison.
    training_form = copy.deepcopy(net)
    was_verbose = globals_velmora.pc.get_extra_verbose()
    globals_velmora.pc.set_extra_verbose(args.verbose)
    started = time.perf_counter()
    try:
        blockwise_velmora.blockwise_network(net)
        inference_form = clean_velmora.refresh_net(net)
    finally:
        globals_velmora.pc.set_extra_verbose(was_verbose)
    print(f"converted in {1000 * (time.perf_counter() - started):.1f} ms")

    results = []
    training_result, expected = evaluate("training", training_form, held_out_images, held_out_labels)
    results.append(training_result)
    agree = True
    for threaded in (False, True):
        clean_velmora.doing_threading = threaded
        name = "inference, threaded" if threaded else "inference, sequential"
        result, logits = evaluate(name, inference_form, held_out_images, held_out_labels)
        results.append(result)
        same = bool((logits.argmax(1) == expected.argmax(1)).all())
        difference = float((logits - expected).abs().max())
        print(
            f"{name}: {'same' if same else 'DIFFERENT'} predictions on {HELD_OUT_SIZE} held-out images "
            f"(largest logit difference {difference:.1e})"
        )
        agree = agree and same and difference <= 1e-4
    clean_velmora.doing_threading = False

    print()
    print_table(results)
    if not agree:
        print("the inference form does not reproduce the training form", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
