"""Dendrites on a pretrained model: a sentiment classifier from the Hugging Face hub.

The script loads DistilBERT fine-tuned on SST-2 (``--model`` takes another name or a local
folder), turns its classification head and the first Linear of its last feed-forward block
into neurons with ``velmora.add_dendrites``, fine-tunes only the new parameters for a few steps
on sentences made here, converts the network with ``velmora.convert`` and checks that both forms
predict the same labels on held-out sentences. It then exports the converted network to ONNX,
runs it in onnxruntime, and times both forms' eager forward.

It needs ``transformers`` (``pip install "velmora[examples]"``) and, for the ONNX step, onnx,
onnxscript and onnxruntime; the model (about 270 MB) is downloaded once into the Hugging Face
cache. Run it with ``.venv/bin/python examples/pretrained.py --help``.
"""

from __future__ import annotations

import argparse
import copy
import functools
import logging
import os
import statistics
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import torch
from torch import nn

import velmora

MODEL = "distilbert/distilbert-base-uncased-finetuned-sst-2-english"
DENDRITES = 2
TIMED_CALLS = 20

# Sentences made here, so no data set is downloaded: a few subjects and judgements, combined.
SUBJECTS = (
    "the film",
    "the acting",
    "the story",
    "the music",
    "the ending",
    "this book",
    "the dialogue",
    "the soundtrack",
)
POSITIVE = ("was wonderful", "felt warm and moving", "is a delight from start to finish", "was sharp and funny")
NEGATIVE = ("was dull", "felt flat and lifeless", "is a chore to sit through", "was clumsy and boring")


def sentences() -> tuple[list[tuple[str, bool]], list[tuple[str, bool]]]:
    """(sentence, positive) pairs for fine-tuning and, from other combinations, for holding out."""
    tune: list[tuple[str, bool]] = []
    held_out: list[tuple[str, bool]] = []
    for i, subject in enumerate(SUBJECTS):
        for positive, judgements in ((True, POSITIVE), (False, NEGATIVE)):
            for j, judgement in enumerate(judgements):
                # Half the combinations, each subject with one of each kind on either side.
                if (i + j) % 2 == 0:
                    (held_out if (i + j) % 4 == 0 else tune).append((f"{subject} {judgement}.", positive))
    return tune, held_out


class Logits(nn.Module):
    """The classifier as a function of tensors: the exporters and the timing need no output object."""

    def __init__(self, model: nn.Module) -> None:
        super().__init__()
        self.model = model

    def forward(self, input_ids: torch.Tensor, attention_mask: torch.Tensor) -> torch.Tensor:
        logits: torch.Tensor = self.model(input_ids=input_ids, attention_mask=attention_mask).logits
        return logits


def hub_errors() -> tuple[type[BaseException], ...]:
    """What loading by name raises when the hub cannot be reached or does not have the model."""
    errors: list[type[BaseException]] = [OSError]
    try:
        from huggingface_hub import errors as hub
    except ImportError:
        return tuple(errors)
    for name in ("HfHubHTTPError", "HFValidationError", "LocalEntryNotFoundError"):
        error = getattr(hub, name, None)
        if isinstance(error, type) and issubclass(error, BaseException):
            errors.append(error)
    return tuple(errors)


def load(name: str) -> tuple[Any, nn.Module]:
    """The tokenizer and the model, by hub name or from a local folder; exits with advice if neither works."""
    try:
        from transformers import AutoModelForSequenceClassification, AutoTokenizer
    except ImportError:
        sys.exit(
            'examples/pretrained.py needs transformers: pip install "velmora[examples]" (or pip install transformers)'
        )
    folder = "a folder with the model's config.json, weights and tokenizer files"
    # A hub name has one slash at most and never starts like a path: anything else is meant as a folder.
    if name.startswith((os.sep, ".", "~")) and not os.path.isdir(os.path.expanduser(name)):
        sys.exit(
            f"examples/pretrained.py: no folder {name!r}: pass --model a model name on the Hugging Face hub or {folder}"
        )
    try:
        tokenizer = AutoTokenizer.from_pretrained(os.path.expanduser(name))
        model = AutoModelForSequenceClassification.from_pretrained(os.path.expanduser(name))
    except hub_errors() as error:
        first = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        sys.exit(
            f"examples/pretrained.py: could not download the model {name!r} from the Hugging Face hub, nor find it "
            f"in the local cache or as a folder ({type(error).__name__}: {first}).\n"
            f"Without a network, download it once where there is one (hf download {name} --local-dir DIR, or "
            f"save_pretrained(DIR) of the model and its tokenizer), copy DIR here and pass --model DIR: {folder}."
        )
    return tokenizer, model


def chosen_layers(model: nn.Module) -> list[str]:
    """The head's Linear layers, and the first (widening) Linear of the last feed-forward block."""
    prefix = f"{getattr(model, 'base_model_prefix', '')}."
    linears = [(path, m) for path, m in model.named_modules() if isinstance(m, nn.Linear)]
    head = [path for path, _ in linears if not path.startswith(prefix)]
    widening = [path for path, m in linears if path.startswith(prefix) and m.out_features > m.in_features]
    return head + widening[-1:]


def labels(model: nn.Module, pairs: Sequence[tuple[str, bool]]) -> torch.Tensor:
    config: Any = model.config
    label2id = {name.upper(): i for name, i in config.label2id.items()}
    positive, negative = label2id.get("POSITIVE", 1), label2id.get("NEGATIVE", 0)
    return torch.tensor([positive if p else negative for _, p in pairs])


def fine_tune(
    net: Logits, parameters: list[nn.Parameter], batch: dict[str, torch.Tensor], target: torch.Tensor, steps: int
) -> tuple[float, float]:
    """AdamW on ``parameters`` alone, full batch; the first and the last step's loss."""
    optimiser = torch.optim.AdamW(parameters, lr=1e-3)
    loss_function = nn.CrossEntropyLoss()
    losses = []
    net.train()
    for _ in range(steps):
        loss = loss_function(net(batch["input_ids"], batch["attention_mask"]), target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    net.eval()
    return losses[0], losses[-1]


def export_and_run(net: Logits, batch: dict[str, torch.Tensor], path: str) -> torch.Tensor:
    """``net`` exported to ONNX with a dynamic batch and length, run on ``batch`` by onnxruntime."""
    import onnxruntime  # type: ignore[import-untyped]

    inputs = (batch["input_ids"][:2], batch["attention_mask"][:2])
    # AUTO rather than named dimensions: the model's own checks (a batch of one, at most 512
    # positions) guard the sizes, which older exporters reject for a named dimension.
    dims = {0: torch.export.Dim.AUTO, 1: torch.export.Dim.AUTO}
    # The exporter's notes (renamed axes, torchvision operators it skips) are not news here.
    exporter_log = logging.getLogger("torch.onnx")
    level = exporter_log.level
    exporter_log.setLevel(logging.ERROR)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(net, inputs, path, dynamo=True, verbose=False, dynamic_shapes=(dims, dims))
    finally:
        exporter_log.setLevel(level)
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    feed = {i.name: batch[i.name].numpy() for i in session.get_inputs()}
    return torch.from_numpy(session.run(None, feed)[0])


def median_ms(forms: dict[str, Callable[[], object]], calls: int) -> dict[str, float]:
    """Median wall time of one call of each form, in ms; the forms take turns, call by call."""
    times: dict[str, list[float]] = {name: [] for name in forms}
    with torch.no_grad():
        for run in forms.values():
            for _ in range(3):
                run()
        for i in range(calls):
            order = list(forms)[i % len(forms) :] + list(forms)[: i % len(forms)]
            for name in order:
                started = time.perf_counter()
                forms[name]()
                times[name].append(time.perf_counter() - started)
    return {name: 1000 * statistics.median(t) for name, t in times.items()}


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Give a pretrained Hugging Face classifier dendrites with velmora.add_dendrites, fine-tune "
        "them, convert, check both forms agree, export to ONNX and compare the eager speed of both forms.",
    )
    parser.add_argument(
        "--model",
        default=MODEL,
        metavar="NAME_OR_DIR",
        help="a model name on the Hugging Face hub or a local folder (default: %(default)s)",
    )
    parser.add_argument("--steps", type=int, default=20, metavar="N", help="fine-tuning steps (default: %(default)s)")
    parser.add_argument(
        "--calls", type=int, default=TIMED_CALLS, metavar="N", help="timed calls of each form (default: %(default)s)"
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=2,
        metavar="N",
        help="threads torch may use inside one operation (default: %(default)s)",
    )
    parser.add_argument("--onnx", metavar="FILE", help="where to keep the ONNX model (default: a temporary file)")
    parser.add_argument(
        "--verbose",
        action="store_true",
        help="add_dendrites prints each layer it wraps or leaves, dendrite_summary its table",
    )
    args = parser.parse_args(argv)
    for option in ("steps", "calls", "threads"):
        if getattr(args, option) < 1:
            parser.error(f"--{option} must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    tokenizer, model = load(args.model)
    model.eval()
    net = Logits(model)
    tune_pairs, held_out_pairs = sentences()
    tune = dict(tokenizer([s for s, _ in tune_pairs], padding=True, return_tensors="pt"))
    held_out = dict(tokenizer([s for s, _ in held_out_pairs], padding=True, return_tensors="pt"))
    tune_labels, held_out_labels = labels(model, tune_pairs), labels(model, held_out_pairs)
    print(f"model {args.model}: {sum(p.numel() for p in net.parameters()):,} parameters, {type(model).__name__}")

    with torch.no_grad():
        before = net(held_out["input_ids"], held_out["attention_mask"])
    paths = chosen_layers(model)
    # Frozen first, so that only the new parameters train. A Linear's output may be (batch,
    # features) or (batch, length, features): one run, called with keywords as the model is, shows which.
    model.requires_grad_(False)
    velmora.add_dendrites(
        model,
        DENDRITES,
        where=lambda path, module: path in paths,
        example_input={"input_ids": tune["input_ids"][:2], "attention_mask": tune["attention_mask"][:2]},
        verbose=args.verbose,
    )
    new = [p for p in net.parameters() if p.requires_grad]
    summary = velmora.dendrite_summary(model, show=args.verbose)
    print(
        f"add_dendrites: {len(paths)} layers became neurons of {DENDRITES} dendrites each "
        f"({', '.join(paths)}), {summary.parameters_added:,} new parameters"
    )
    with torch.no_grad():
        fresh = net(held_out["input_ids"], held_out["attention_mask"])
    print(
        f"before fine-tuning, the fresh dendrites move the held-out logits by at most "
        f"{float((fresh - before).abs().max()):.3f}"
    )

    started = time.perf_counter()
    first, last = fine_tune(net, new, tune, tune_labels, args.steps)
    print(
        f"fine-tuned the new parameters only, {args.steps} step{'s' if args.steps > 1 else ''} on "
        f"{len(tune_pairs)} sentences: loss {first:.4f} -> {last:.4f} ({time.perf_counter() - started:.1f} s)"
    )

    # Conversion works in place and shares the modules: a copy keeps the training form.
    training_form = copy.deepcopy(net).eval()
    started = time.perf_counter()
    converted = velmora.convert(net).eval()
    print(f"converted in {1000 * (time.perf_counter() - started):.1f} ms")

    inputs = (held_out["input_ids"], held_out["attention_mask"])
    with torch.no_grad():
        expected = training_form(*inputs)
        got = converted(*inputs)
    same = bool(torch.equal(got.argmax(1), expected.argmax(1)))
    config: Any = model.config
    names = config.id2label
    print(
        f"held-out sentences, predicted by the converted network (the training form: "
        f"{'the same labels' if same else 'OTHER LABELS'}, largest logit difference "
        f"{float((got - expected).abs().max()):.1e}):"
    )
    for (sentence, _), label, wanted in zip(
        held_out_pairs, got.argmax(1).tolist(), held_out_labels.tolist(), strict=True
    ):
        print(f"  {names[label]:<9} {'ok   ' if label == wanted else 'wrong'} {sentence}")
    correct = int((got.argmax(1) == held_out_labels).sum())
    print(
        f"  {correct}/{len(held_out_pairs)} as the sentences were written "
        f"(the pretrained model: {int((before.argmax(1) == held_out_labels).sum())}/{len(held_out_pairs)})"
    )

    with tempfile.TemporaryDirectory() as directory:
        path = args.onnx or os.path.join(directory, "pretrained.onnx")
        onnx_logits = export_and_run(converted, held_out, path)
        onnx_same = bool(torch.equal(onnx_logits.argmax(1), got.argmax(1)))
        print(
            f"ONNX in onnxruntime: {'the same labels' if onnx_same else 'OTHER LABELS'} as the converted network "
            f"(largest logit difference {float((onnx_logits - got).abs().max()):.1e})"
            + (f", kept in {path}" if args.onnx else "")
        )

    threads = torch.get_num_threads()
    print(
        f"eager forward, {args.calls} calls of each form, medians, {threads} torch thread{'s' if threads > 1 else ''}:"
    )
    for count in (1, len(held_out_pairs)):
        some = (inputs[0][:count], inputs[1][:count])
        forms = {"training": training_form, "converted": converted}
        times = median_ms({name: functools.partial(form, *some) for name, form in forms.items()}, args.calls)
        print(
            f"  {count:>2} sentence{'s' if count > 1 else ' '}: training form {times['training']:8.2f} ms, "
            f"converted {times['converted']:8.2f} ms ({times['converted'] / times['training']:.2f} x)"
        )
    if not (same and onnx_same):
        print("the forms do not predict the same labels", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
