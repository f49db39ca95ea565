"""The benchmark suite's tiny run (``make bench-quick``) still works; no timings are judged here."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


def test_quick_benchmark_run_exits_0_and_writes_json(tmp_path):
    output = tmp_path / "results.json"
    proc = subprocess.run(
        [sys.executable, str(RUN), "--quick", "--output", str(output)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-4000:]
    results = json.loads(output.read_text())
    assert results["quick"] is True
    assert {"forward_small", "threaded", "walks", "memory", "deploy", "same_cores"} <= results.keys()
