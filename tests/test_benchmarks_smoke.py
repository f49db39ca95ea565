"""The benchmark suite still works, on one shrunk case (``--quick --case 8``); no timings are judged here.

One case runs what all of them share: the runner, the equality checks, the table and the JSON.
Case 8, the eager forward, is a small one that also shows what a quick run leaves out (the
instruction counts); every case at once is ``make bench-quick``.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

RUN = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


def test_one_quick_case_runs_alone_and_writes_json(tmp_path):
    output = tmp_path / "results.json"
    proc = subprocess.run(
        [sys.executable, str(RUN), "--quick", "--case", "8", "--output", str(output)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    results = json.loads(output.read_text())
    assert results["quick"] is True
    assert results["cases_run"] == [8] and results["failed_checks"] == []
    assert "eager" in results and "deploy" not in results and "forward_small" not in results
    out = proc.stdout
    assert "velmora benchmarks (quick run)" in out
    assert "8. Eager forward" in out and "6. Deployment" not in out
    assert f"JSON in {output}" in out
    # Case 8 sets the plain module, the cached form and its floor beside the other two forms; a
    # quick run leaves out the instruction counts its targets are judged on, and says so.
    forms = {"converted", "training", "plain", "cached", "floor"}
    assert all(set(case["times"]) == forms for case in results["eager"]["cases"])
    assert results["eager"]["instructions"]["available"] is False
