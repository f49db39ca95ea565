"""examples/hub_models.py: hub models called with keywords get dendrites where the network only calls its layers
(Whisper's read convolutions are left, GPT-2's Conv1D layers are wrapped), and the dendrites saved apart, the
converted network, the converted network saved whole and its export all give the training form's outputs."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

# A hub model per case, fine-tuned, saved, converted and exported: about 20 s each.
pytestmark = [pytest.mark.torch_independent, pytest.mark.slow]

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "hub_models.py"

# model -> (the layers wrapped and left, the lines naming what the network reads)
MODELS = {
    "openai/whisper-tiny": (
        "65 layers wrapped with 1 dendrite each, 2 left,",
        [
            "  left model.encoder.conv1 (Conv1d): the network reads .stride",
            "  left model.encoder.conv2 (Conv1d): the network reads .stride",
        ],
    ),
    # 6 blocks of 4 Conv1D layers, and the head.
    "distilbert/distilgpt2": ("25 layers wrapped with 1 dendrite each, 0 left,", []),
}


@pytest.mark.parametrize("model", MODELS)
def test_a_short_run_agrees_in_every_form(model):
    pytest.importorskip("transformers", reason="make test installs transformers")
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--model", model, "--steps", "1", "--calls", "1", "--threads", "1"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    lines = result.stdout.splitlines()
    wrapped, read = MODELS[model]
    assert lines[1].startswith(wrapped), lines
    assert [line for line in lines if line.startswith("  left ")] == read
    summary = next(line for line in lines if line.startswith("dendrite_summary: "))
    added = re.fullmatch(
        r"dendrite_summary: \d+ neurons, ([\d,]+) parameters added \(\+[\d.]+ %\), ([\d,]+) trainable", summary
    )
    assert added and added.group(1) == added.group(2), summary  # the base was frozen: only the dendrites train
    checks = [line for line in lines if "the same outputs" in line or "OTHER OUTPUTS" in line]
    assert len(checks) == 4 and all("the same outputs" in line for line in checks), checks
    assert any(re.match(r"eager forward, .* training form [\d.]+ ms, converted [\d.]+ ms", line) for line in lines)
