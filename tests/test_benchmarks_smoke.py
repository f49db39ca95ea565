"""The benchmark suite's tiny run (``make bench-quick``) still works; no timings are judged here."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

RUN = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


def quick_run(tmp_path, *args):
    output = tmp_path / "results.json"
    proc = subprocess.run(
        [sys.executable, str(RUN), "--quick", "--output", str(output), *args],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    return json.loads(output.read_text()), proc.stdout


def test_quick_benchmark_run_exits_0_and_writes_json(tmp_path):
    results, _ = quick_run(tmp_path)
    assert results["quick"] is True
    cases = {"forward_small", "threaded", "walks", "memory", "deploy", "same_cores", "eager", "worker_cost"}
    assert cases <= results.keys()
    # Case 8 sets the plain module beside the other two forms; a quick run leaves out the
    # instruction counts its targets are judged on, and says so.
    assert all(set(case["times"]) == {"converted", "training", "plain"} for case in results["eager"]["cases"])
    assert results["eager"]["instructions"]["available"] is False


def test_one_case_runs_alone(tmp_path):
    results, out = quick_run(tmp_path, "--case", "8")
    assert results["cases_run"] == [8]
    assert "eager" in results and "deploy" not in results and "forward_small" not in results
    assert "8. Eager forward" in out and "6. Deployment" not in out
