"""examples/regression.py: a dendritic MLP with processors of its own trains, converts and agrees."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "regression.py"


def test_short_run_learns_converts_and_agrees(tmp_path):
    # A fresh interpreter outside the repository: the example needs only the installed package.
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--epochs", "10"], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("epoch 1/10  loss ") and lines[-2].startswith("test RMSE: training form ")
    # Ten epochs bring the error well under the spread of the target.
    words = lines[-2].replace(",", "").replace("(", "").split()
    training_rmse, target_std = float(words[4]), float(words[-1].rstrip(")"))
    assert training_rmse < 0.5 * target_std, lines[-2]
    assert lines[-1].startswith("largest difference between the forms on 512 test inputs: ")
