"""The converted network's eager forward beside the training form and the plain module.

``bench_eager``: for Linear and Conv2d neurons (three neurons of three dendrites and a main
module, identity processors), at each (width, batch) of the configuration: the training-time
network, its converted copy, and the plain module, the one a PyTorch user writes by hand for the
same cascade (``PlainNeuron``: a loop over the dendrites reading each weight entry where it adds
a contribution, ``y = y + self.between[k][i].view(1, -1) * outs[i]``, ``torch.sigmoid``), all
sharing the same modules and parameters, timed interleaved under ``torch.no_grad()`` on one torch
thread after an untimed check that all three agree bit for bit. Beside the times: the operators
one converted call makes after the first (``torch.profiler``), by name, and, unless left out,
instruction counts of one call of each form at the shape the targets are judged on (callgrind,
``instruction_counts``).
"""

from __future__ import annotations

import copy

import torch
from torch import nn
from torch.overrides import TorchFunctionMode

import velmora
from velmora import blockwise_velmora, clean_velmora

import networks
import timing

KINDS = ("linear", "conv2d")
FORMS = ("converted", "training", "plain", "cached", "floor")
# What the cascade makes per contribution besides its product and sum, to make the weight row.
ROW_OPERATORS = ("aten::select", "aten::view", "aten::to", "aten::_to_copy")


class ExactSteps(TorchFunctionMode):
    """Changes nothing; while it is on, a wrapper's forward is seen to take the exact steps."""

    def __torch_function__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))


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


class PlainNeuron(nn.Module):
    """One neuron's cascade as a PyTorch user writes it, on the training neuron's own modules and
    parameters; outputs of shape (batch, nodes).

    ``between`` is the neuron's ``dendrites_to_dendrites``: entry k holds one row of per-node
    weights for each earlier dendrite, (k, nodes). ``top`` holds one row per dendrite into the
    main output. Each row is read and viewed where its contribution is added, as a user writes it.
    """

    def __init__(self, trained):
        super().__init__()
        self.dendrites = trained.dendrite_module.layers
        self.main = trained.main_module
        self.between = trained.dendrite_module.dendrites_to_dendrites
        self.top = trained.dendrites_to_top[-1]

    def forward(self, x):
        outs = []
        for k, dendrite in enumerate(self.dendrites):
            y = dendrite(x)
            for i in range(k):
                y = y + self.between[k][i].view(1, -1) * outs[i]
            outs.append(torch.sigmoid(y))
        y = self.main(x)
        for i, o in enumerate(outs):
            y = y + self.top[i].view(1, -1) * o
        return y


class PlainConvNeuron(PlainNeuron):
    """The same for Conv2d outputs: a row broadcasts over (batch, channels, H, W)."""

    def forward(self, x):
        outs = []
        for k, dendrite in enumerate(self.dendrites):
            y = dendrite(x)
            for i in range(k):
                y = y + self.between[k][i].view(1, -1, 1, 1) * outs[i]
            outs.append(torch.sigmoid(y))
        y = self.main(x)
        for i, o in enumerate(outs):
            y = y + self.top[i].view(1, -1, 1, 1) * o
        return y


PLAIN = {"linear": PlainNeuron, "conv2d": PlainConvNeuron}


def eager_forms(kind, width, *, neurons, dendrites, seed):
    """The forms compared, on the same modules and parameters: the converted network, the training
    form, the plain module, a copy of the converted network inside ``velmora.cached`` (entered here
    and never left), and the floor of that one: per wrapper, its layers' calls, its processor hooks
    and the cascade's products, sums and forward function on rows made beforehand."""
    training = training_network(kind, width, neurons=neurons, dendrites=dendrites, seed=seed)
    converted = clean_velmora.refresh_net(blockwise_velmora.blockwise_network(copy.deepcopy(training))).eval()
    plain = nn.Sequential(*(PLAIN[kind](n) for n in training)).eval()
    kept = copy.deepcopy(converted)
    velmora.cached(kept).__enter__()
    device = next(converted.parameters()).device
    floor = nn.Sequential(*(networks.Floor(w, rows_ready=True, device=device) for w in converted)).eval()
    return {"converted": converted, "training": training, "plain": plain, "cached": kept, "floor": floor}


def sample(kind, width, batch, spatial):
    return torch.randn(batch, width) if kind == "linear" else torch.randn(batch, width, spatial, spatial)


def operator_counts(net, x, mode=None):
    """Operators one call of ``net`` makes outside its layers, by name, as torch.profiler records
    them: the outermost operators only, so a layer's own (a convolution's views) do not count.
    With ``mode``, the call is made under that torch function mode."""
    import contextlib

    from torch.profiler import profile

    with profile() as prof, mode or contextlib.nullcontext():
        net(x)
    counts = {}
    for event in prof.events():
        if event.cpu_parent is None and event.name.startswith("aten::"):
            counts[event.name] = counts.get(event.name, 0) + 1
    return counts


def bench_eager(cfg, targets, *, instructions=True):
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
                exact_counts = operator_counts(forms["converted"], x, ExactSteps())
                cached_counts = operator_counts(forms["cached"], x)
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
                    "exact_operators": exact_counts,
                    "cached_operators": cached_counts,
                    "row_operators": sum(counts.get(name, 0) for name in ROW_OPERATORS),
                    "cached_row_operators": sum(cached_counts.get(name, 0) for name in ROW_OPERATORS),
                    "neurons": c["neurons"],
                    "contributions": contributions,
                    "converted_over_training": med["converted"] / med["training"],
                    "converted_over_plain": med["converted"] / med["plain"],
                    "cached_over_floor": med["cached"] / med["floor"],
                }
            )
    if instructions:
        counts = instruction_counts(neurons=c["neurons"], dendrites=c["dendrites"])
    else:
        counts = {"available": False, "reason": "left out (--quick or --skip-callgrind)"}
    if counts["available"]:
        counts["converted_over_training_met"] = counts["converted_over_training"] <= targets["eager_over_training"]
        counts["converted_over_plain_met"] = counts["converted_over_plain"] <= targets["eager_over_plain"]
        counts["cached_over_floor_met"] = counts["cached_over_floor"] <= targets["cached_over_floor"]
    return {"neurons": c["neurons"], "dendrites": c["dendrites"], "cases": cases, "instructions": counts}


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def head_case(result):
    """The wall-clock case beside the instruction counts: Linear at their width and batch, or the
    first Linear case of batch 1 when the configuration has no such shape (a quick run)."""
    linear = [case for case in result["cases"] if case["kind"] == "linear"]
    same = [case for case in linear if (case["width"], case["batch"]) == (JUDGED_WIDTH, JUDGED_BATCH)]
    return next(iter(same or [case for case in linear if case["batch"] == 1]), None)


def render_eager(result, targets):
    over_training, over_plain = targets["eager_over_training"], targets["eager_over_plain"]
    over_floor = targets["cached_over_floor"]
    lines = [
        f"8. Eager forward: {result['neurons']} neurons of {result['dendrites']} dendrites + a main module (identity "
        "processors), one torch thread, torch.no_grad(); the same modules and parameters in every form;",
        "   plain = the module a user writes for the cascade, reading each weight entry where it adds a contribution;",
        "   cached = the converted network inside velmora.cached; floor = its layers' calls and the cascade's",
        "   products, sums and forward function on rows made beforehand; ops = outermost operators of one call",
        f"   {'kind':<7} {'width':>5} {'batch':>5} {'converted':>11} {'training':>11} {'plain':>11} {'cached':>11}"
        f" {'floor':>11} {'conv/train':>10} {'conv/plain':>10} {'cach/floor':>10}  {'row ops':>7} {'cached':>6}"
        "  checks",
    ]
    for case in result["cases"]:
        t = {form: f["median_ns"] for form, f in case["times"].items()}
        ok = "ok" if all(case["checks"].values()) else f"MISMATCH {case['checks']}"
        lines.append(
            f"   {case['kind']:<7} {case['width']:>5} {case['batch']:>5} {us(t['converted']):>11}"
            f" {us(t['training']):>11} {us(t['plain']):>11} {us(t['cached']):>11} {us(t['floor']):>11}"
            f" {case['converted_over_training']:>10.2f} {case['converted_over_plain']:>10.2f}"
            f" {case['cached_over_floor']:>10.2f}  {case['row_operators']:>7} {case['cached_row_operators']:>6}  {ok}"
        )
    counts = result["instructions"]
    if counts["available"]:
        ins = counts["instructions"]
        lines.append(
            f"   instructions of one call (callgrind, collected inside the call only; Linear, width {counts['width']}, "
            f"batch {counts['batch']}): converted {ins['converted']:,.0f}, training {ins['training']:,.0f}, "
            f"plain {ins['plain']:,.0f}, cached {ins['cached']:,.0f}, floor {ins['floor']:,.0f}"
        )
        lines.append(
            f"   targets, judged on the instruction counts: converted/training {counts['converted_over_training']:.2f}"
            f" (target <= {over_training:.2f}): {verdict(counts['converted_over_training_met'])}; converted/plain "
            f"{counts['converted_over_plain']:.2f} (target <= {over_plain:.2f}): "
            f"{verdict(counts['converted_over_plain_met'])}; cached/floor {counts['cached_over_floor']:.2f} "
            f"(target <= {over_floor:.2f}): {verdict(counts['cached_over_floor_met'])}"
        )
    else:
        lines.append(
            f"   instructions of one call: not measured: {counts['reason']}; the targets (converted/training <= "
            f"{over_training:.2f}, converted/plain <= {over_plain:.2f}, cached/floor <= {over_floor:.2f}) are judged "
            "on them"
        )
    head = head_case(result)
    if head is not None:
        lines.append(
            f"   wall-clock beside them, Linear, width {head['width']}, batch {head['batch']}: converted/training "
            f"{head['converted_over_training']:.2f}, converted/plain {head['converted_over_plain']:.2f}, "
            f"cached/floor {head['cached_over_floor']:.2f}"
        )
    exact_ok = all(case["operators"] == case["exact_operators"] for case in result["cases"])
    cached_ok = all(
        case["cached_row_operators"] == 0
        and case["cached_operators"].get("aten::mul", 0) == case["contributions"]
        and case["cached_operators"].get("aten::add", 0) == case["contributions"]
        for case in result["cases"]
    )
    lines.append(
        f"   the converted call makes the operators of the exact steps (a no-op torch function mode forces them): "
        f"{verdict(exact_ok)}; inside cached, no select, view or to of the weights and one mul and one add per "
        f"contribution: {verdict(cached_ok)}"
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

# The shape the targets are judged at: Linear, width 64, batch 1.
JUDGED_WIDTH = 64
JUDGED_BATCH = 1
CALLGRIND_FLAG = "--eager-callgrind-child"
CALLGRIND_EMPTIES = 3
CALLGRIND_REPEATS = 5
CALLGRIND_WARMUP = 50


def callgrind_child(plan_path, settings):
    """Runs under valgrind: warms every form up, then makes one marked call of each, repeated.

    Collection is on only inside ctypes' ``_CallPythonObject`` (see callgrind.py), so each marked
    call counts the call of one form and the fixed cost of entering a callback, which the
    cheapest of the empty callbacks made first measures.
    """
    import ctypes
    import gc
    import json

    torch.set_num_threads(1)
    marker = ctypes.CFUNCTYPE(None)
    width, batch = settings["width"], settings["batch"]
    forms = eager_forms("linear", width, neurons=settings["neurons"], dendrites=settings["dendrites"], seed=width)
    x = sample("linear", width, batch, 0)
    plan = ["empty"] * CALLGRIND_EMPTIES + [form for _ in range(CALLGRIND_REPEATS) for form in FORMS]
    with open(plan_path, "w") as f:
        json.dump(plan, f)
    with torch.no_grad():
        for net in forms.values():
            for _ in range(CALLGRIND_WARMUP):
                net(x)
        # Built before the first marked call, so nothing but the calls is collected.
        markers = [marker(lambda: None) if form == "empty" else marker(lambda net=forms[form]: net(x)) for form in plan]
        # A cyclic collection would be counted in whichever call it happened to interrupt.
        gc.collect()
        gc.disable()
        for m in markers:
            m()


def instruction_counts(width=JUDGED_WIDTH, batch=JUDGED_BATCH, *, neurons=3, dendrites=3):
    """Instruction counts of one call of each form (Linear), the median of the repeats, or why
    there are none."""
    import callgrind

    settings = {"width": width, "batch": batch, "neurons": neurons, "dendrites": dendrites}
    measured = callgrind.medians_of_marked(__file__, CALLGRIND_FLAG, settings, CALLGRIND_EMPTIES)
    if isinstance(measured, str):
        return {"available": False, "reason": measured}
    counts, empty = measured
    return {
        **settings,
        "available": True,
        "marker_overhead_instructions": empty,
        "instructions": counts,
        "converted_over_training": counts["converted"] / counts["training"],
        "converted_over_plain": counts["converted"] / counts["plain"],
        "cached_over_floor": counts["cached"] / counts["floor"],
    }


if __name__ == "__main__":
    import json
    import sys

    if CALLGRIND_FLAG in sys.argv:
        at = sys.argv.index(CALLGRIND_FLAG)
        callgrind_child(sys.argv[at + 1], json.loads(sys.argv[at + 2]))
    else:
        print(json.dumps(instruction_counts(), indent=2))
