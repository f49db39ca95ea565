"""examples/pretrained.py: a pretrained model from the hub gets dendrites, is fine-tuned, converted,
exported, and both forms agree; without the hub it says what to do instead."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "pretrained.py"


def run(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=600, env=env)


def difference(line: str) -> float:
    match = re.search(r"largest logit difference ([0-9.e+-]+)", line)
    assert match, line
    return float(match.group(1))


def test_short_run_adds_dendrites_converts_exports_and_agrees(tmp_path):
    pytest.importorskip("transformers", reason="make test installs transformers")
    pytest.importorskip("onnxruntime", reason="make test installs onnx, onnxscript and onnxruntime")
    onnx = tmp_path / "pretrained.onnx"
    # The model comes from the hub by name, into the cache every virtualenv shares.
    result = run("--steps", "1", "--calls", "1", "--threads", "1", "--onnx", str(onnx))
    assert result.returncode == 0, result.stdout + result.stderr[-3000:]
    lines = result.stdout.splitlines()
    assert any(
        line.startswith(
            "add_dendrites: 3 layers became neurons of 2 dendrites each (pre_classifier, "
            "classifier, distilbert.transformer.layer.5.ffn.lin1)"
        )
        for line in lines
    ), lines
    assert any(line.startswith("fine-tuned the new parameters only, 1 step on 16 sentences: loss ") for line in lines)
    forms = next(line for line in lines if line.startswith("held-out sentences, predicted by the converted network"))
    assert "the same labels" in forms and difference(forms) <= 1e-4
    predictions = [line.split()[0] for line in lines if re.match(r"  (POSITIVE|NEGATIVE) +(ok|wrong) ", line)]
    assert len(predictions) == 16 and set(predictions) == {"POSITIVE", "NEGATIVE"}
    exported = next(line for line in lines if line.startswith("ONNX in onnxruntime: "))
    assert "the same labels" in exported and difference(exported) <= 1e-3
    assert onnx.is_file()
    timings = [line for line in lines if re.match(r" +\d+ sentences?", line)]
    assert len(timings) == 2 and all(re.search(r"training form +[0-9.]+ ms, converted +[0-9.]+ ms", t) for t in timings)


def test_without_the_hub_it_says_how_to_use_a_local_folder(tmp_path):
    pytest.importorskip("transformers", reason="make test installs transformers")
    # No network to reach and nothing cached: an empty cache, with the hub's client told not to try.
    empty = tmp_path / "empty-cache"
    env = {name: value for name, value in os.environ.items() if name != "TRANSFORMERS_CACHE"}
    env.update(HF_HOME=str(empty), HF_HUB_CACHE=str(empty / "hub"), HF_HUB_OFFLINE="1")
    result = run(env=env)
    assert result.returncode == 1
    assert "could not download the model 'distilbert/distilbert-base-uncased-finetuned-sst-2-english'" in result.stderr
    assert "--model DIR" in result.stderr and "Traceback" not in result.stderr
    missing = run("--model", str(tmp_path / "no-such-folder"), env=env)
    assert missing.returncode == 1
    assert "no folder" in missing.stderr and "Traceback" not in missing.stderr
