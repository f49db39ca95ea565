"""Instruction counts of one small forward call: native wrapper, plain-Python wrapper, the two floors.

Runs the interpreter under ``valgrind --tool=callgrind`` with collection off, and switches it on
only inside ``_CallPythonObject`` of ctypes: calling a ctypes callback object from Python enters
that function, so each call of ``Marker(fn)()`` collects exactly one call of ``fn`` (plus the
fixed cost of entering a callback, measured on an empty one and subtracted). Each marked call
is dumped to a file of its own. Instruction counts do not depend on the machine's load.

    python benchmarks/callgrind.py            # n = 1, 3, 8; prints a table, updates results.json
    python benchmarks/callgrind.py --quick    # n = 3 only
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

MARKER_FUNCTION = "_CallPythonObject"
WIDTH = 64
REPEATS = 3
WARMUP = 50
EMPTIES = 3
IMPLS = ("native", "reference", "floor", "floor_steps")
ROWS_HEAD = ("c' rows", "a/c'")


def child(plan_path, sizes):
    """Runs under valgrind: warms every variant up, then makes the marked calls in plan order."""
    import ctypes

    import torch

    import networks

    torch.set_num_threads(1)
    Marker = ctypes.CFUNCTYPE(None)
    x = torch.randn(1, WIDTH)
    variants = {}
    for n in sizes:
        native, plain, _ = networks.forward_variants(n, WIDTH, seed=n)
        variants[(n, "native")] = native
        variants[(n, "reference")] = plain
        # As in run.py: c makes the rows per call, as the wrapper does; c' reads them beforehand.
        variants[(n, "floor")] = networks.Floor(native)
        variants[(n, "floor_steps")] = networks.Floor(native, rows_pre_read=True, device=x.device)

    # The first callbacks pay one-time costs; the cheapest empty one is the fixed overhead.
    plan = [("empty", 0)] * EMPTIES
    for _ in range(REPEATS):
        for n in sizes:
            plan += [(impl, n) for impl in IMPLS]
    with open(plan_path, "w") as f:
        json.dump(plan, f)

    with torch.no_grad():
        for module in variants.values():
            for _ in range(WARMUP):
                module(x)
        # The markers are built before the first marked call: nothing but the call is counted.
        markers = []
        for impl, n in plan:
            if impl == "empty":
                markers.append(Marker(lambda: None))
            else:
                module = variants[(n, impl)]
                markers.append(Marker(lambda module=module: module(x)))
        for marker in markers:
            marker()


def part_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {path}")


def self_costs(path):
    """Exclusive instruction counts of one dump, by function and by shared object.

    The dumps are written uncompressed, so each file names its functions itself. A cost line
    right after a ``calls=`` line is the inclusive cost of that call and belongs to the callee.
    """
    by_function, by_object = {}, {}
    obj = function = ""
    after_call = False
    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn="):
                function = line[3:].strip()
            elif line.startswith("calls="):
                after_call = True
                continue
            elif line[:1].isdigit():
                if after_call:
                    after_call = False
                    continue
                fields = line.split()
                if len(fields) >= 2:
                    cost = int(fields[1])
                    key = f"{function} [{os.path.basename(obj)}]"
                    by_function[key] = by_function.get(key, 0) + cost
                    name = os.path.basename(obj) or "?"
                    by_object[name] = by_object.get(name, 0) + cost
            after_call = False
    return by_function, by_object


def profile(path, limit=12):
    by_function, by_object = self_costs(path)
    top = sorted(by_function.items(), key=lambda kv: -kv[1])[:limit]
    objects = sorted(by_object.items(), key=lambda kv: -kv[1])
    return {"top_self": top, "by_object": objects}


def difference(path, base_path, limit=12):
    """Functions whose own instructions grow most from the floor's dump to this one."""
    mine, _ = self_costs(path)
    base, _ = self_costs(base_path)
    growth = {k: mine.get(k, 0) - base.get(k, 0) for k in set(mine) | set(base)}
    return sorted(((k, v) for k, v in growth.items() if v > 0), key=lambda kv: -kv[1])[:limit]


def run(*, quick=False, python=sys.executable, keep_dir=None):
    """Runs the child under callgrind; returns the figures, or the reason there are none."""
    sizes = [3] if quick else [1, 3, 8]
    if keep_dir is not None:
        return measure(python, sizes, keep_dir)
    workdir = tempfile.mkdtemp(prefix="velmora-callgrind-")
    try:
        return measure(python, sizes, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run_marked(argv, workdir, *, extra=()):
    """Runs ``argv`` (an interpreter and its arguments) under callgrind, collecting only inside
    marked calls, with PYTHONHASHSEED=0 and one BLAS and OpenMP thread unless the environment
    says otherwise.

    Returns the dump of each marked call, in call order, or a str: why there are none.
    """
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return "valgrind is not installed"
    out_base = os.path.join(workdir, "cg.out")
    cmd = [
        valgrind,
        "--tool=callgrind",
        "--collect-atstart=no",
        f"--toggle-collect={MARKER_FUNCTION}",
        f"--dump-after={MARKER_FUNCTION}",
        f"--callgrind-out-file={out_base}",
        *extra,
        *argv,
    ]
    env = dict(os.environ, PYTHONHASHSEED="0")
    # No idle BLAS or OpenMP pools beside the measured thread (valgrind runs one thread at a time).
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env.setdefault(name, "1")
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0:
        return f"valgrind run failed ({proc.returncode}): {proc.stderr[-2000:]}"
    return sorted(
        (p for p in glob.glob(out_base + ".*") if re.search(r"\.\d+$", p)), key=lambda p: int(p.rsplit(".", 1)[1])
    )


def medians_of_marked(script, flag, settings, empties):
    """Runs ``python script flag PLAN SETTINGS`` under callgrind, where the child writes the label
    of each marked call, in order, to PLAN and makes its first ``empties`` calls empty ones.

    Returns ``(medians, empty)``: the median instruction count of each label's calls, less the
    cheapest empty call's (the fixed cost of entering a marked call); or a str: why there are none.
    """
    workdir = tempfile.mkdtemp(prefix="velmora-callgrind-")
    try:
        plan_path = os.path.join(workdir, "plan.json")
        argv = [sys.executable, os.path.abspath(script), flag, plan_path, json.dumps(settings)]
        parts = run_marked(argv, workdir)
        if isinstance(parts, str):
            return parts
        with open(plan_path) as f:
            plan = json.load(f)
        if len(parts) != len(plan):
            return f"expected {len(plan)} dumps, found {len(parts)}"
        totals = [part_total(p) for p in parts]
        empty = min(totals[:empties])
        runs = {}
        for label, total in zip(plan[empties:], totals[empties:], strict=True):
            runs.setdefault(label, []).append(total - empty)
        return {label: statistics.median(r) for label, r in runs.items()}, empty
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def measure(python, sizes, workdir):
    plan_path = os.path.join(workdir, "plan.json")
    argv = [python, os.path.abspath(__file__), "--child", plan_path, *map(str, sizes)]
    parts = run_marked(argv, workdir, extra=("--compress-strings=no", "--compress-pos=no"))
    if isinstance(parts, str):
        return {"available": False, "reason": parts}
    with open(plan_path) as f:
        plan = [tuple(p) for p in json.load(f)]
    if len(parts) != len(plan):
        return {"available": False, "reason": f"expected {len(plan)} dumps, found {len(parts)}"}
    totals = [part_total(p) for p in parts]
    empty = min(totals[:EMPTIES])
    by_case = {}
    for (impl, n), total, path in zip(plan[EMPTIES:], totals[EMPTIES:], parts[EMPTIES:], strict=True):
        by_case.setdefault((n, impl), []).append((total - empty, path))
    result = {"available": True, "marker_overhead_instructions": empty, "width": WIDTH, "sizes": {}}
    for n in sizes:
        row = {}
        for impl in IMPLS:
            runs = [t for t, _ in by_case[(n, impl)]]
            row[f"{impl}_instructions"] = statistics.median(runs)
            row[f"{impl}_runs"] = runs
        row["native_over_reference"] = row["native_instructions"] / row["reference_instructions"]
        row["native_over_floor"] = row["native_instructions"] / row["floor_instructions"]
        row["reference_over_floor"] = row["reference_instructions"] / row["floor_instructions"]
        row["native_over_floor_steps"] = row["native_instructions"] / row["floor_steps_instructions"]
        result["sizes"][str(n)] = row
    profile_n = 3 if 3 in sizes else sizes[0]
    result["profile_n"] = profile_n
    median_dump = {}
    for impl in IMPLS:
        # Profile the median run: now and then one call pays for a malloc_consolidate of glibc.
        runs = sorted(by_case[(profile_n, impl)])
        median_dump[impl] = runs[len(runs) // 2][1]
        result[f"{impl}_profile"] = profile(median_dump[impl])
    result["native_minus_floor"] = difference(median_dump["native"], median_dump["floor"])
    return result


def table(result):
    if not result.get("available"):
        return [f"callgrind: not measured: {result.get('reason')}"]
    lines = [
        f"Instruction counts, one forward call (callgrind; batch 1, width {result['width']}; "
        f"marker cost {result['marker_overhead_instructions']:,} subtracted)",
        f"  {'n':>3}  {'a native':>12}  {'b python':>12}  {'c floor':>12}  {ROWS_HEAD[0]:>12}"
        f"  {'a/b':>6}  {'a/c':>6}  {'b/c':>6}  {ROWS_HEAD[1]:>6}",
    ]
    for n, row in result["sizes"].items():
        lines.append(
            f"  {n:>3}  {row['native_instructions']:>12,.0f}  {row['reference_instructions']:>12,.0f}"
            f"  {row['floor_instructions']:>12,.0f}  {row['floor_steps_instructions']:>12,.0f}"
            f"  {row['native_over_reference']:>6.3f}  {row['native_over_floor']:>6.3f}"
            f"  {row['reference_over_floor']:>6.3f}  {row['native_over_floor_steps']:>6.3f}"
        )
    n = result["profile_n"]
    libraries = {impl: dict(result[f"{impl}_profile"]["by_object"]) for impl in IMPLS}
    names = sorted(libraries["native"], key=lambda name: -libraries["native"][name])[:6]
    lines.append(f"  by library, n = {n}:  {'a native':>10}  {'b python':>10}  {'c floor':>10}  {ROWS_HEAD[0]:>10}")
    for name in names:
        counts = "  ".join(f"{libraries[impl].get(name, 0):>10,}" for impl in IMPLS)
        lines.append(f"    {name[:20]:<20}  {counts}")
    lines.append(f"  where a exceeds c, n = {n} (own instructions of each function, a minus c; profiles in the JSON):")
    for function, count in result["native_minus_floor"]:
        lines.append(f"    {count:>10,}  {function}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs="+", metavar="ARG", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="n = 3 only")
    parser.add_argument("--output", default=os.path.join(HERE, "results.json"), help="JSON file to update")
    parser.add_argument("--keep", metavar="DIR", help="keep the callgrind dumps in DIR")
    args = parser.parse_args()
    if args.child:
        child(args.child[0], [int(s) for s in args.child[1:]])
        return
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    result = run(quick=args.quick, keep_dir=args.keep)
    print("\n".join(table(result)))
    # The rest of results.json comes from run.py; only the instruction counts are replaced here.
    data = {}
    if os.path.exists(args.output):
        with open(args.output) as f:
            data = json.load(f)
    data["callgrind"] = result
    with open(args.output, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
