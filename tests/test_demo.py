"""The demo behind `make demo`: it trains, converts, agrees with itself and reports."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def run(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(DEMO), *args], capture_output=True, text=True, timeout=300)


def test_short_verbose_run_converts_agrees_and_prints_the_table():
    result = run("--epochs", "1", "--threads", "1", "--verbose")
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert sum(line.startswith("epoch 1/1  loss ") for line in lines) == 1
    # The walks' own diagnostics, with the paths of the three neurons.
    for path in (".features[0]", ".features[3]"):
        assert f"Seq sub is NUV so optimizing: {path}" in lines
    assert "Sub is in conversion list so initiating optimization for: .classifier" in lines
    assert sum("same predictions on 512 held-out images" in line for line in lines) == 2
    header = next(i for i, line in enumerate(lines) if line.startswith("form"))
    rows = [line.split("  ") for line in lines[header + 2 :]]
    rows = [[cell.strip() for cell in row if cell.strip()] for row in rows]
    assert [row[0] for row in rows] == ["training", "inference, sequential", "inference, threaded"]
    assert len({row[1] for row in rows}) == 1  # the same accuracy for all three forms
    assert all(row[3].endswith(" ms") for row in rows)


def test_help_lists_the_options():
    result = run("--help")
    assert result.returncode == 0
    for option in ("--epochs", "--threads", "--verbose", "--help"):
        assert option in result.stdout
