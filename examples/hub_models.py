"""Dendrites on hub models as their users call them: speech, text generation, text and image classification.

The script loads a model from the Hugging Face hub by name (``--model``; Whisper-tiny by default),
gives every layer ``velmora.add_dendrites`` chooses by default one dendrite, with an example input
of keywords as the model is called, and shows what it left (Whisper's encoder reads its
convolutions' ``stride``, so they stay as they are). It then freezes the base model and fine-tunes
only the dendrites for a few steps, saves them alone with ``velmora.save_dendrites``, puts them on a
freshly loaded base model with ``velmora.load_dendrites``, converts with ``velmora.convert``, saves
and loads the converted network whole, exports it with ``torch.export``, checks that every form
gives the training form's outputs, and times the training and the converted form's eager forward.

Model families it knows, by name: Whisper (``openai/whisper-tiny``), GPT-2 (``distilbert/distilgpt2``,
``openai-community/gpt2``: transformers' ``Conv1D`` layers), BERT-like encoders as classifiers
(``google-bert/bert-base-uncased``) and ResNet (``microsoft/resnet-50``). The inputs are made
here (a tone for Whisper, sentences for the text models, random pixels for ResNet): the few steps
show the mechanics, not a gain.

It needs ``transformers`` (``pip install "velmora[examples]"``). Run it with
``.venv/bin/python examples/hub_models.py --help``.
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import io
import math
import os
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from typing import Any

import torch
from pretrained import median_ms  # examples/pretrained.py, beside this file
from torch import nn

import velmora

MODEL = "openai/whisper-tiny"
TOLERANCE = 1e-4
SENTENCES = [
    "the film was wonderful.",
    "the story felt flat and lifeless.",
    "this book is a delight from start to finish.",
    "the music was clumsy and boring.",
]


def family(name: str) -> str:
    lowered = name.lower()
    for key in ("whisper", "gpt", "resnet", "bert"):
        if key in lowered:
            return key
    sys.exit(f"examples/hub_models.py: no inputs known for {name!r}: pass a Whisper, GPT-2, BERT or ResNet model")


def load(name: str) -> tuple[nn.Module, dict[str, torch.Tensor], Callable[[nn.Module, dict[str, torch.Tensor]], Any]]:
    """The model in eval mode, its inputs as keywords, and its fine-tuning loss."""
    try:
        import transformers
    except ImportError:
        sys.exit('examples/hub_models.py needs transformers: pip install "velmora[examples]"')
    kind = family(name)
    # A head the checkpoint lacks (BERT's classifier) is drawn at random: the same seed gives the
    # fresh base of load_dendrites the same one, as loading a saved base model would.
    torch.manual_seed(0)
    try:
        if kind == "whisper":
            model = transformers.WhisperForConditionalGeneration.from_pretrained(name)
            extractor = transformers.AutoFeatureExtractor.from_pretrained(name)
            seconds = torch.arange(16_000 * 2) / 16_000
            tone = 0.3 * torch.sin(2 * math.pi * (220 + 110 * seconds) * seconds)
            features = extractor(tone.numpy(), sampling_rate=16_000, return_tensors="pt").input_features
            start = model.config.decoder_start_token_id
            inputs = {"input_features": features, "decoder_input_ids": torch.tensor([[start, 50259, 50359, 50363]])}
        elif kind == "gpt":
            model = transformers.AutoModelForCausalLM.from_pretrained(name)
            tokenizer = transformers.AutoTokenizer.from_pretrained(name)
            tokenizer.pad_token = tokenizer.eos_token
            inputs = dict(tokenizer(SENTENCES, padding=True, return_tensors="pt"))
        elif kind == "bert":
            model = transformers.AutoModelForSequenceClassification.from_pretrained(name, num_labels=2)
            tokenizer = transformers.AutoTokenizer.from_pretrained(name)
            inputs = dict(tokenizer(SENTENCES, padding=True, return_tensors="pt"))
        else:
            model = transformers.AutoModelForImageClassification.from_pretrained(name)
            inputs = {"pixel_values": torch.randn(2, 3, 224, 224, generator=torch.Generator().manual_seed(0))}
    except OSError as error:
        first = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        sys.exit(f"examples/hub_models.py: could not load {name!r} from the Hugging Face hub or its cache: {first}")
    model.eval()
    with torch.no_grad():
        # Each model's own predictions as the fine-tuning target: a loss that means something
        # without a data set.
        target = model(**inputs).logits.argmax(-1)

    def loss(net: nn.Module, batch: dict[str, torch.Tensor]) -> Any:
        logits = net(**batch).logits
        return nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]), target.reshape(-1))

    return model, inputs, loss


class Logits(nn.Module):
    """The model as a function of tensors: the exporter needs no output object."""

    def __init__(self, model: nn.Module) -> None:
        super().__init__()
        self.model = model

    def forward(self, **inputs: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = self.model(**inputs).logits
        return out


def logits(net: nn.Module, inputs: dict[str, torch.Tensor]) -> torch.Tensor:
    with torch.no_grad():
        out: torch.Tensor = net(**inputs).logits
    return out


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Give a hub model dendrites with velmora.add_dendrites (keyword example input), fine-tune "
        "them alone, save and load them apart from the base model, convert, and compare the forms."
    )
    parser.add_argument("--model", default=MODEL, help="a model name on the Hugging Face hub (default: %(default)s)")
    parser.add_argument("--steps", type=int, default=3, metavar="N", help="fine-tuning steps (default: %(default)s)")
    parser.add_argument(
        "--calls", type=int, default=10, metavar="N", help="timed calls of each form (default: %(default)s)"
    )
    parser.add_argument(
        "--threads", type=int, default=2, metavar="N", help="torch's intra-op threads (default: %(default)s)"
    )
    parser.add_argument("--summary", action="store_true", help="print velmora.dendrite_summary's whole table")
    args = parser.parse_args(argv)
    for option in ("steps", "calls", "threads"):
        if getattr(args, option) < 1:
            parser.error(f"--{option} must be at least 1")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    model, inputs, loss = load(args.model)
    print(f"model {args.model} ({type(model).__name__}): {sum(p.numel() for p in model.parameters()):,} parameters")

    # Freeze, then add: only the dendrites are trained.
    model.requires_grad_(False)
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        velmora.add_dendrites(model, 1, example_input=inputs, verbose=True)
    lines = said.getvalue().splitlines()
    print(lines[-1].removeprefix("velmora.add_dendrites: ").replace(" left;", " left,"))
    for line in lines:
        if ": the network reads " in line or ": the network sets " in line:
            print("  left " + line.split(" left ", 1)[1])
    summary = velmora.dendrite_summary(model, show=args.summary)
    base = summary.network_parameters - summary.parameters_added
    print(
        f"dendrite_summary: {len(summary.neurons)} neurons, {summary.parameters_added:,} parameters added "
        f"(+{100 * summary.parameters_added / base:.1f} %), {summary.trainable_parameters:,} trainable"
    )

    parameters = [p for p in model.parameters() if p.requires_grad]
    optimiser = torch.optim.AdamW(parameters, lr=1e-3)
    model.train()
    # A frozen base still moves its BatchNorm statistics in training mode, and those are the base
    # model's buffers, which save_dendrites does not save: they stay in eval mode.
    for module in model.modules():
        if isinstance(module, nn.modules.batchnorm._BatchNorm):
            module.eval()
    losses = []
    started = time.perf_counter()
    for _ in range(args.steps):
        value = loss(model, inputs)
        optimiser.zero_grad()
        value.backward()
        optimiser.step()
        losses.append(float(value.detach()))
    model.eval()
    print(
        f"fine-tuned the dendrites only, {args.steps} step{'s' if args.steps > 1 else ''}: loss {losses[0]:.4f} -> "
        f"{losses[-1]:.4f} ({time.perf_counter() - started:.1f} s)"
    )
    expected = logits(model, inputs)
    checks: list[tuple[str, float]] = []

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "dendrites.safetensors")
        velmora.save_dendrites(model, path)
        fresh, _, _ = load(args.model)
        velmora.load_dendrites(fresh, path)
        checks.append(
            (
                f"save_dendrites ({os.path.getsize(path) / 2**20:.1f} MiB), load_dendrites onto a fresh base",
                float((logits(fresh, inputs) - expected).abs().max()),
            )
        )
        del fresh

        training_form = copy.deepcopy(model)
        started = time.perf_counter()
        converted = velmora.convert(model)
        took = 1000 * (time.perf_counter() - started)
        got = logits(converted, inputs)
        checks.append((f"convert ({took:.0f} ms)", float((got - expected).abs().max())))
        whole = os.path.join(directory, "converted.pt")
        torch.save(converted, whole)
        loaded = torch.load(whole, weights_only=False)
        checks.append(
            ("torch.save and torch.load of the converted network", float((logits(loaded, inputs) - got).abs().max()))
        )
        del loaded
    # torch.export, non-strict, of the converted network as a function of its keyword inputs.
    program = torch.export.export(Logits(converted), (), inputs, strict=False)
    with torch.no_grad():
        exported = program.module()(**inputs)
    checks.append(("torch.export of the converted network", float((exported - got).abs().max())))

    ok = True
    for what, difference in checks:
        same = difference <= TOLERANCE * max(1.0, float(expected.abs().max()))
        ok &= same
        print(f"{what}: {'the same outputs' if same else 'OTHER OUTPUTS'} (largest difference {difference:.1e})")

    threads = torch.get_num_threads()
    forms = {"training": lambda: training_form(**inputs), "converted": lambda: converted(**inputs)}
    times = median_ms(forms, args.calls)
    print(
        f"eager forward, {args.calls} calls of each form, medians, {threads} torch thread{'s' if threads > 1 else ''}: "
        f"training form {times['training']:.1f} ms, converted {times['converted']:.1f} ms "
        f"({times['converted'] / times['training']:.2f} x)"
    )
    if not ok:
        print("the forms do not give the same outputs", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
