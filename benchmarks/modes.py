"""Threaded mode against sequential mode with torch's own threads, on a few pinned cores (case 10).

``bench_modes``: two neurons of three dendrites and a main module of one kind (Conv2d 3x3,
padding 1, or Linear), converted, under ``torch.no_grad()``, at each shape of the configuration,
in four variants: sequential mode with ``torch.set_num_threads(1)`` and with one torch thread
per core, threaded mode with the caller at one thread and at one thread per core (each worker
takes on its caller's count). Each variant runs in a fresh interpreter of its own, pinned to the
cores before torch starts a thread, so no variant meets thread teams another left behind; a
child times every shape in its one variant. The children run ``repeats`` times, the variants in
a rotated order each time, and each figure is the median of the children's medians, so load
that comes and goes on a shared machine falls on every variant alike. Before timing, each child
checks its variant's outputs against sequential mode on one thread: equal bit for bit with one
thread per worker, close with more.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

CHILD_FLAG = "--modes-child"
if __name__ == "__main__" and CHILD_FLAG in sys.argv:
    # Pinned before torch starts a thread, so every thread of the child inherits the cores.
    os.sched_setaffinity(0, json.loads(sys.argv[sys.argv.index(CHILD_FLAG) + 1])["cores"])

import torch  # noqa: E402
from torch import nn  # noqa: E402

import velmora  # noqa: E402
from velmora import clean_velmora  # noqa: E402

import networks  # noqa: E402
import timing  # noqa: E402

CLOSE = {"rtol": 1e-5, "atol": 1e-5}


def variants(cores):
    """(name, threaded, torch threads) of the four variants on ``cores`` cores."""
    found = {}
    for threaded in (False, True):
        for threads in (1, cores):
            name = f"{'threaded' if threaded else 'sequential'}_{threads}"
            found[name] = (threaded, threads)
    return found


def layer(shape):
    if shape["kind"] == "conv2d":
        return nn.Conv2d(shape["channels"], shape["channels"], 3, padding=1)
    return nn.Linear(shape["width"], shape["width"])


def network(shape, *, neurons, dendrites, seed):
    """The converted network of ``neurons`` neurons and an input for it."""
    torch.manual_seed(seed)
    conv = shape["kind"] == "conv2d"
    nodes = shape["channels"] if conv else shape["width"]
    net = nn.Sequential(
        *(
            networks.neuron(
                layer(shape), [layer(shape) for _ in range(dendrites)], num_nodes=nodes, output_dims=4 if conv else 2
            )
            for _ in range(neurons)
        )
    )
    net = velmora.convert(net).eval()
    if conv:
        x = torch.randn(shape["batch"], shape["channels"], shape["size"], shape["size"])
    else:
        x = torch.randn(shape["batch"], shape["width"])
    return net, x


def modes_child(job):
    """Runs in the pinned child: every shape in the one variant ``job`` names."""
    threaded, threads = job["threaded"], job["threads"]
    out = []
    with torch.no_grad():
        for shape in job["shapes"]:
            net, x = network(shape, neurons=job["neurons"], dendrites=job["dendrites"], seed=17)
            torch.set_num_threads(1)
            clean_velmora.doing_threading = False
            expected = net(x)
            torch.set_num_threads(threads)
            clean_velmora.doing_threading = threaded
            got = net(x)  # after a change of thread count, the first call starts the threads
            figures = timing.interleaved(
                {"call": lambda: net(x)}, rounds=shape["rounds"], warmup=shape["warmup"], batch_ns=shape["batch_ns"]
            )["call"]
            out.append(
                {
                    "times": figures,
                    "equal": torch.equal(got, expected),
                    "close": torch.allclose(got, expected, **CLOSE),
                }
            )
    return {"torch_threads": torch.get_num_threads(), "shapes": out}


def run_child(job):
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), CHILD_FLAG, json.dumps(job)],
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        return {"error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def bench_modes(cfg):
    c = cfg["modes"]
    cores = sorted(os.sched_getaffinity(0))[: c["cores"]]
    found = variants(len(cores))
    names = list(found)
    load_before = os.getloadavg()
    children = {name: [] for name in names}
    for r in range(c["repeats"]):
        for j in range(len(names)):
            name = names[(r + j) % len(names)]
            threaded, threads = found[name]
            job = {
                "cores": cores,
                "threaded": threaded,
                "threads": threads,
                "neurons": c["neurons"],
                "dendrites": c["dendrites"],
                "shapes": list(c["shapes"]),
            }
            children[name].append(run_child(job))
    errors = {name: runs[0]["error"] for name, runs in children.items() if any("error" in run for run in runs)}
    cases = []
    for s, shape in enumerate(c["shapes"]):
        case = {"shape": shape, "median_ns": {}, "runs_ns": {}, "equal": {}, "close": {}}
        for name in names:
            if name in errors:
                continue
            runs = [run["shapes"][s] for run in children[name]]
            case["runs_ns"][name] = [run["times"]["median_ns"] for run in runs]
            case["median_ns"][name] = statistics.median(case["runs_ns"][name])
            case["equal"][name] = all(run["equal"] for run in runs)
            case["close"][name] = all(run["close"] for run in runs)
        cases.append(case)
    return {
        "cores": cores,
        "neurons": c["neurons"],
        "dendrites": c["dendrites"],
        "threads_per_call": c["neurons"] * (c["dendrites"] + 1),
        "repeats": c["repeats"],
        "variants": {name: {"threaded": t, "torch_threads": n} for name, (t, n) in found.items()},
        "load_average": {"before": load_before, "after": os.getloadavg()},
        "cases": cases,
        "errors": errors,
    }


# --- the table --------------------------------------------------------------------------------


def describe(shape):
    if shape["kind"] == "conv2d":
        return f"Conv2d {shape['channels']} ch, {shape['size']}x{shape['size']}"
    return f"Linear {shape['width']}x{shape['width']}"


def label(name):
    mode, threads = name.split("_")
    return f"{'thr' if mode == 'threaded' else 'seq'} {threads}"


def render_modes(m):
    k = len(m["cores"])
    names = list(m["variants"])
    lines = [
        f"10. Threaded against sequential mode with torch's threads: {m['neurons']} neurons of {m['dendrites']} "
        f"dendrites + a main module, converted, torch.no_grad(),",
        f"   pinned to {k} cores, one fresh interpreter per variant ({m['repeats']} runs each, interleaved; medians); "
        f"seq/thr N = sequential/threaded mode, caller at torch.set_num_threads(N);",
        f"   load average {m['load_average']['before'][0]:.1f} before, {m['load_average']['after'][0]:.1f} after; "
        "ms per call",
        f"   {'layers':<22} {'batch':>5} "
        + " ".join(f"{label(name):>9}" for name in names)
        + f"  {'fastest':>8} {'thr 1/seq ' + str(k):>10}  checks",
    ]
    for name, error in m["errors"].items():
        lines.append(f"   {label(name)}: failed: {error.strip().splitlines()[-1]}")
    for case in m["cases"]:
        med = case["median_ns"]
        cells = " ".join(f"{med[name] / 1e6:>9.2f}" if name in med else f"{'-':>9}" for name in names)
        fastest = label(min(med, key=med.get)) if med else "-"
        versus = f"sequential_{k}"
        ratio = f"{med['threaded_1'] / med[versus]:>10.2f}" if "threaded_1" in med and versus in med else f"{'-':>10}"
        ok = (
            all(case["equal"].get(name, False) for name in names if name.endswith("_1"))
            and all(case["close"].values())
            and len(med) == len(names)
        )
        lines.append(
            f"   {describe(case['shape']):<22} {case['shape']['batch']:>5} {cells}  {fastest:>8} {ratio}"
            f"  {'ok' if ok else 'MISMATCH'}"
        )
    first = m["cases"][0]["median_ns"] if m["cases"] else {}
    if "threaded_1" in first and "sequential_1" in first:
        per_thread = (first["threaded_1"] - first["sequential_1"]) / m["threads_per_call"]
        lines.append(
            f"   a threaded call makes {m['threads_per_call']} fresh threads; at {describe(m['cases'][0]['shape'])}, "
            f"threaded mode on one thread took {per_thread / 1000:,.0f} µs per thread over sequential mode"
        )
    return lines


def failed_checks(m):
    failed = [f"modes {label(name)}: the child failed" for name in m["errors"]]
    for case in m["cases"]:
        for name in case["median_ns"]:
            exact = name.endswith("_1")
            if not (case["equal"][name] if exact else case["close"][name]):
                failed.append(f"modes {describe(case['shape'])} {label(name)}: outputs differ")
    return failed


if __name__ == "__main__" and CHILD_FLAG in sys.argv:
    print(json.dumps(modes_child(json.loads(sys.argv[sys.argv.index(CHILD_FLAG) + 1]))))
