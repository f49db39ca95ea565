"""The converted network's eager forward beside the training form and a hand-written module.

``bench_eager``: for Linear and Conv2d neurons (three neurons of three dendrites and a main
module, identity processors), at each (width, batch) of the configuration: the training-time
network, its converted copy, and the module a PyTorch user writes by hand for the same cascade
(a loop over the dendrites, ``y = y + w[i].view(...) * outs[i]``, ``torch.sigmoid``), all
sharing the same weights, timed interleaved under ``torch.no_grad()`` on one torch thread after
an untimed check that all three agree bit for bit. Beside the times: the operators one
converted call makes after the first (``torch.profiler``), by name.
"""

from __future__ import annotations

import copy

import torch
from torch import nn

import networks
import timing
from velmora import blockwise_velmora, clean_velmora

KINDS = ("linear", "conv2d")
FORMS = ("converted", "training", "hand_written")
# What the cascade of a converted call used to make per contribution besides its product and
# sum; after the first call none of these may appear.
ROW_OPERATORS = ("aten::select", "aten::view", "aten::to", "aten::_to_copy", "aten::resolve_neg")


def layer(kind, width):
    return nn.Linear(width, width) if kind == "linear" else nn.Conv2d(width, width, 3, padding=1)


def training_network(kind, width, *, neurons, dendrites, seed):
    torch.manual_seed(seed)
    dims = 2 if kind == "linear" else 4
    return nn.Sequential(
        *(
            networks.neuron(
                layer(kind, width), [layer(kind, width) for _ in range(dendrites)], num_nodes=width, output_dims=dims
            )
            for _ in range(neurons)
        )
    ).eval()


class HandWrittenNeuron(nn.Module):
    """The cascade of one neuron as a PyTorch user writes it, on the training neuron's modules."""

    def __init__(self, trained):
        super().__init__()
        self.dendrites = trained.dendrite_module.layers
        self.main = trained.main_module
        self.dendrite_weights = trained.dendrite_module.dendrites_to_dendrites
        self.top_weights = trained.dendrites_to_top[-1]
        self.shape = trained.dendrite_module.view_shape

    def forward(self, x):
        outs = []
        for k, dendrite in enumerate(self.dendrites):
            y = dendrite(x)
            w = self.dendrite_weights[k]
            for i in range(k):
                y = y + w[i].view(self.shape) * outs[i]
            outs.append(torch.sigmoid(y))
        y = self.main(x)
        for i in range(len(outs)):
            y = y + self.top_weights[i].view(self.shape) * outs[i]
        return y


def eager_forms(kind, width, *, neurons, dendrites, seed):
    training = training_network(kind, width, neurons=neurons, dendrites=dendrites, seed=seed)
    converted = clean_velmora.refresh_net(blockwise_velmora.blockwise_network(copy.deepcopy(training))).eval()
    hand_written = nn.Sequential(*(HandWrittenNeuron(n) for n in training)).eval()
    return {"converted": converted, "training": training, "hand_written": hand_written}


def sample(kind, width, batch, spatial):
    return torch.randn(batch, width) if kind == "linear" else torch.randn(batch, width, spatial, spatial)


def operator_counts(net, x):
    """Operators one call of ``net`` makes outside its layers, by name, as torch.profiler records
    them: the outermost operators only, so a layer's own (a convolution's views) do not count."""
    from torch.profiler import profile

    with profile() as prof:
        net(x)
    counts = {}
    for event in prof.events():
        if event.cpu_parent is None and event.name.startswith("aten::"):
            counts[event.name] = counts.get(event.name, 0) + 1
    return counts


def bench_eager(cfg):
    c = cfg["eager"]
    cases = []
    for kind in KINDS:
        for width, batch in c["shapes"]:
            forms = eager_forms(kind, width, neurons=c["neurons"], dendrites=c["dendrites"], seed=width)
            x = sample(kind, width, batch, c["spatial"][kind])
            with torch.no_grad():
                expected = forms["converted"](x)
                checks = {f"{form} equal": torch.equal(net(x), expected) for form, net in forms.items()}
                counts = operator_counts(forms["converted"], x)
                figures = timing.interleaved(
                    {form: (lambda net=net: net(x)) for form, net in forms.items()},
                    rounds=c["rounds"][kind],
                    warmup=c["warmup"][kind],
                    batch_ns=c["batch_ns"],
                )
            med = {form: f["median_ns"] for form, f in figures.items()}
            contributions = c["neurons"] * (c["dendrites"] + 1) * c["dendrites"] // 2
            cases.append(
                {
                    "kind": kind,
                    "width": width,
                    "batch": batch,
                    "times": figures,
                    "checks": checks,
                    "operators": counts,
                    "row_operators": sum(counts.get(name, 0) for name in ROW_OPERATORS),
                    "contributions": contributions,
                    "converted_over_training": med["converted"] / med["training"],
                    "converted_over_hand_written": med["converted"] / med["hand_written"],
                }
            )
    return {"neurons": c["neurons"], "dendrites": c["dendrites"], "cases": cases}


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def render_eager(result, targets):
    lines = [
        f"8. Eager forward: {result['neurons']} neurons of {result['dendrites']} dendrites + a main module (identity "
        "processors), one torch thread, torch.no_grad(); the same weights in all three forms;",
        "   hand = a module written by hand for the cascade; ops = outermost operators of one converted call after the first",
        f"   {'kind':<7} {'width':>5} {'batch':>5} {'converted':>11} {'training':>11} {'hand':>11}"
        f" {'conv/train':>10} {'conv/hand':>9}  {'row ops':>7} {'mul':>4} {'add':>4}  checks",
    ]
    for case in result["cases"]:
        t = {form: f["median_ns"] for form, f in case["times"].items()}
        ops = case["operators"]
        ok = "ok" if all(case["checks"].values()) else f"MISMATCH {case['checks']}"
        lines.append(
            f"   {case['kind']:<7} {case['width']:>5} {case['batch']:>5} {us(t['converted']):>11}"
            f" {us(t['training']):>11} {us(t['hand_written']):>11} {case['converted_over_training']:>10.2f}"
            f" {case['converted_over_hand_written']:>9.2f}  {case['row_operators']:>7} {ops.get('aten::mul', 0):>4}"
            f" {ops.get('aten::add', 0):>4}  {ok}"
        )
    head = next((case for case in result["cases"] if case["kind"] == "linear" and case["batch"] == 1), None)
    if head is not None:
        over_training = head["converted_over_training"]
        over_hand = head["converted_over_hand_written"]
        lines.append(
            f"   Linear, width {head['width']}, batch 1: converted/training {over_training:.2f} (target <= "
            f"{targets['eager_over_training']:.2f}): {verdict(over_training <= targets['eager_over_training'])}; "
            f"converted/hand {over_hand:.2f} (target <= {targets['eager_over_hand_written']:.2f}): "
            f"{verdict(over_hand <= targets['eager_over_hand_written'])}"
        )
    counts = result.get("instructions")
    if counts and counts.get("available"):
        ins = counts["instructions"]
        lines.append(
            f"   instructions of one call (callgrind, Linear, width {counts['width']}, batch 1): converted "
            f"{ins['converted']:,.0f}, training {ins['training']:,.0f}, hand {ins['hand_written']:,.0f}; "
            f"conv/train {counts['converted_over_training']:.2f}, conv/hand {counts['converted_over_hand_written']:.2f}"
        )
    elif counts:
        lines.append(f"   instructions: not measured: {counts.get('reason')}")
    ops_ok = all(
        case["row_operators"] == 0
        and case["operators"].get("aten::mul", 0) == case["contributions"]
        and case["operators"].get("aten::add", 0) == case["contributions"]
        for case in result["cases"]
    )
    lines.append(
        "   after the first call: no select, view, to or tolist of weights or view_tuple, one mul and one add per "
        f"contribution: {verdict(ops_ok)}"
    )
    return lines


def verdict(ok):
    return "met" if ok else "NOT met"


def failed_checks(result):
    return [
        f"eager {case['kind']} width {case['width']} batch {case['batch']}: {name}"
        for case in result["cases"]
        for name, ok in case["checks"].items()
        if not ok
    ]


# --- instruction counts -------------------------------------------------------------------

CALLGRIND_FLAG = "--eager-callgrind-child"
CALLGRIND_REPEATS = 3


def callgrind_child(plan_path, width):
    """Runs under valgrind: one marked call of each form, repeated (see callgrind.py)."""
    import ctypes
    import json

    torch.set_num_threads(1)
    marker = ctypes.CFUNCTYPE(None)
    forms = eager_forms("linear", width, neurons=3, dendrites=3, seed=width)
    x = sample("linear", width, 1, 0)
    plan = [("empty", None)] * 3 + [(form, None) for _ in range(CALLGRIND_REPEATS) for form in FORMS]
    with open(plan_path, "w") as f:
        json.dump(plan, f)
    with torch.no_grad():
        for net in forms.values():
            for _ in range(50):
                net(x)
        markers = [marker(lambda: None) if form == "empty" else marker(lambda net=forms[form]: net(x))
                   for form, _ in plan]
        for m in markers:
            m()


def instruction_counts(width=64):
    """Instruction counts of one call of each form (Linear, batch 1), or why there are none."""
    import glob
    import json
    import os
    import re
    import shutil
    import statistics
    import subprocess
    import sys
    import tempfile

    import callgrind

    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return {"available": False, "reason": "valgrind is not installed"}
    workdir = tempfile.mkdtemp(prefix="velmora-eager-callgrind-")
    try:
        plan_path = os.path.join(workdir, "plan.json")
        out_base = os.path.join(workdir, "cg.out")
        cmd = [valgrind, "--tool=callgrind", "--collect-atstart=no", f"--toggle-collect={callgrind.MARKER_FUNCTION}",
               f"--dump-after={callgrind.MARKER_FUNCTION}", f"--callgrind-out-file={out_base}",
               sys.executable, os.path.abspath(__file__), CALLGRIND_FLAG, plan_path, str(width)]
        env = dict(os.environ, PYTHONHASHSEED="0")
        for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            env.setdefault(name, "1")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, check=False)
        if proc.returncode != 0:
            return {"available": False, "reason": f"valgrind run failed: {proc.stderr[-1000:]}"}
        with open(plan_path) as f:
            plan = [form for form, _ in json.load(f)]
        parts = sorted((p for p in glob.glob(out_base + ".*") if re.search(r"\.\d+$", p)),
                       key=lambda p: int(p.rsplit(".", 1)[1]))
        if len(parts) != len(plan):
            return {"available": False, "reason": f"expected {len(plan)} dumps, found {len(parts)}"}
        totals = [callgrind.part_total(p) for p in parts]
        empty = min(totals[:3])
        counts = {form: statistics.median(t - empty for f, t in zip(plan, totals) if f == form) for form in FORMS}
        return {"available": True, "width": width, "instructions": counts,
                "converted_over_training": counts["converted"] / counts["training"],
                "converted_over_hand_written": counts["converted"] / counts["hand_written"]}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    import sys

    if CALLGRIND_FLAG in sys.argv:
        at = sys.argv.index(CALLGRIND_FLAG)
        callgrind_child(sys.argv[at + 1], int(sys.argv[at + 2]))
    else:
        print(instruction_counts())
