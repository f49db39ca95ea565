"""Deployment paths side by side, and threaded mode against sequential mode on the same cores.

``bench_deploy``: what a user could run instead of a converted network's eager forward. For each
width, a training-time network (neurons of Linear dendrites and a Linear main module, identity
processors) and its converted copy, each run eagerly, through ``torch.compile`` (default
settings), ``torch.jit.trace``, ``torch.export.export(...).module()`` (dynamic batch) and as ONNX
by onnxruntime (one intra-op thread); all timed interleaved in this process, under
``torch.no_grad()``, on one torch thread. Each network is compiled through a function of its own
(``own_forward``), and compiling may neither break a graph, nor skip a frame, nor fall back to
eager at the recompile limit: any of these raises.

``bench_same_cores``: one fresh interpreter per case, pinned to k cores, k the layers of the
neuron (its dendrites and main module): sequential mode with ``torch.set_num_threads(k)``
against threaded mode, whose k workers run one torch thread each, and sequential mode on one
thread for reference. Both modes use the same k cores, and the thread count is set before each
timed run of a mode, outside the timing.
"""

from __future__ import annotations

import copy
import json
import logging
import os
import subprocess
import sys
import tempfile
import types
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

CHILD_FLAG = "--same-cores-child"
DEFAULT_THREADS_FLAG = "--default-threads-child"
COMPILED_CALLGRIND_FLAG = "--compiled-callgrind-child"
if __name__ == "__main__" and CHILD_FLAG in sys.argv:
    # Pinned before torch starts a thread, so every thread of the child inherits the cores.
    os.sched_setaffinity(0, json.loads(sys.argv[sys.argv.index(CHILD_FLAG) + 1])["cores"])

import torch  # noqa: E402
from torch import nn  # noqa: E402

from velmora import blockwise_velmora, clean_velmora  # noqa: E402

import networks  # noqa: E402
import timing  # noqa: E402

FORMS = ("converted", "training")
# What a fresh worker thread's matrix products take their thread count from (see run.py).
THREAD_ENV_NAMES = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")
PATHS = ("eager", "compile", "jit.trace", "export", "onnxruntime")
# Compiled code, traced graphs and ONNX reorder floating-point sums; the programs must agree
# with eager to this tolerance.
TOLERANCE = {"rtol": 1e-4, "atol": 1e-5}


# --- the deployment paths ---------------------------------------------------------------------


def deploy_networks(width, *, neurons, dendrites, seed):
    """The training-time network and its converted copy, sharing no state."""
    torch.manual_seed(seed)
    training = nn.Sequential(
        *(
            networks.neuron(
                nn.Linear(width, width), [nn.Linear(width, width) for _ in range(dendrites)], num_nodes=width
            )
            for _ in range(neurons)
        )
    ).eval()
    converted = clean_velmora.refresh_net(blockwise_velmora.blockwise_network(copy.deepcopy(training))).eval()
    return {"converted": converted, "training": training}


def onnx_runner(net, example, directory, name):
    """``net`` exported to ONNX with a dynamic batch, run by onnxruntime on one intra-op thread."""
    import onnxruntime

    path = os.path.join(directory, f"{name}.onnx")
    batch = torch.export.Dim("batch")
    # The exporter logs a warning for each torchvision operator it cannot register.
    exporter_log = logging.getLogger("torch.onnx")
    level = exporter_log.level
    exporter_log.setLevel(logging.ERROR)
    try:
        torch.onnx.export(net, (example,), path, dynamo=True, verbose=False, dynamic_shapes=({0: batch},))
    finally:
        exporter_log.setLevel(level)
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    feed = session.get_inputs()[0].name
    return lambda x: torch.from_numpy(session.run(None, {feed: x.numpy()})[0])


def own_forward(net, name):
    """A function that calls ``net``, with a code object of its own named ``name``.

    torch.compile keeps what it compiles on the code object of the frame it compiles, up to a
    recompile limit beyond which that code runs eagerly, and every compiled module enters through
    the same one. Compiled through its own copy, a network shares no cache entries, guards or
    automatic-dynamic state (kept by code name) with any other network of the run.
    """

    def forward(x):
        return net(x)

    code = forward.__code__.replace(co_name=name, co_qualname=name)
    return types.FunctionType(code, forward.__globals__, name, None, forward.__closure__)


def programs(net, example, directory, name):
    """Every path for one network: path -> callable taking the input tensor."""
    batch = torch.export.Dim("batch")
    with torch.no_grad():
        return {
            "eager": net,
            "compile": torch.compile(own_forward(net, f"compiled_{name}")),
            "jit.trace": torch.jit.trace(net, (example,)),
            "export": torch.export.export(net, (example,), dynamic_shapes=({0: batch},)).module(),
            "onnxruntime": onnx_runner(net, example, directory, name),
        }


def compiled_call(run, x, name, *, first):
    """One untimed call of a compiled program; raises unless it ran as whole compiled graphs.

    The first call must make one graph, a later one (a new batch size) at most one; no call may
    break a graph. Hitting the recompile limit raises by itself (see ``bench_deploy``).
    """
    counters = torch._dynamo.utils.counters
    graphs, breaks = counters["stats"]["unique_graphs"], sum(counters["graph_break"].values())
    out = run(x)
    made = counters["stats"]["unique_graphs"] - graphs
    broken = sum(counters["graph_break"].values()) - breaks
    if broken or made > 1 or (first and made != 1):
        raise RuntimeError(
            f"deploy: {name} at batch {x.shape[0]} did not run as one compiled graph "
            f"({made} graphs made, {broken} graph breaks): its timing would not be of compiled code"
        )
    return out


def bench_deploy(cfg, *, instructions=True):
    c = cfg["deploy"]
    cases = []
    # At the recompile limit torch.compile would quietly run a frame eagerly: here it raises.
    with (
        tempfile.TemporaryDirectory() as directory,
        warnings.catch_warnings(),
        torch._dynamo.config.patch(fail_on_recompile_limit_hit=True),
    ):
        # The tracers' and exporters' advice (deprecations, tolist as a constant) is not news here.
        warnings.simplefilter("ignore")
        for width in c["widths"]:
            # Frees the compiled code of the widths before; no program shares a cache with another.
            torch.compiler.reset()
            nets = deploy_networks(width, neurons=c["neurons"], dendrites=c["dendrites"], seed=width)
            example = torch.randn(2, width)
            runs = {form: programs(net, example, directory, f"{form}{width}") for form, net in nets.items()}
            for j, batch in enumerate(c["batches"]):
                x = torch.randn(batch, width)
                with torch.no_grad():
                    expected = nets["converted"](x)
                    outputs = {
                        f"{form} {path}": (
                            compiled_call(run, x, f"{form} {path}", first=j == 0) if path == "compile" else run(x)
                        )
                        for form, paths in runs.items()
                        for path, run in paths.items()
                    }
                    checks = {name: torch.allclose(out, expected, **TOLERANCE) for name, out in outputs.items()}
                    variants = {
                        f"{form} {path}": (lambda run=run: run(x))
                        for form, paths in runs.items()
                        for path, run in paths.items()
                    }
                    # The checks compiled for this batch size; a recompile while timing is an error.
                    with torch.compiler.set_stance("fail_on_recompile"):
                        figures = timing.interleaved(
                            variants, rounds=c["rounds"], warmup=c["warmup"], batch_ns=c["batch_ns"]
                        )
                med = {name: f["median_ns"] for name, f in figures.items()}
                cases.append(
                    {
                        "width": width,
                        "batch": batch,
                        "times": figures,
                        "checks": checks,
                        "converted_over_training": {
                            path: med[f"converted {path}"] / med[f"training {path}"] for path in PATHS
                        },
                        "over_converted_eager": {name: t / med["converted eager"] for name, t in med.items()},
                    }
                )
    compiled = [case["converted_over_training"]["compile"] for case in cases]
    return {
        "neurons": c["neurons"],
        "dendrites": c["dendrites"],
        "cases": cases,
        "compiled_ratio_max": max(compiled),
        "compiled_ratio_met": all(r <= 1.0 for r in compiled),
        "compiled_instructions": (
            compiled_instruction_counts(c) if instructions else {"available": False, "reason": "left out"}
        ),
    }


# --- instruction counts of one compiled call --------------------------------------------------

COMPILED_EMPTIES = 3
COMPILED_REPEATS = 5
COMPILED_WARMUP = 20


def compiled_callgrind_child(plan_path, settings):
    """Runs under valgrind: compiles both forms at each width (each batch size in turn, as
    ``bench_deploy`` does), then makes the marked calls, each one call of one compiled form.

    Collection is on only inside ctypes' ``_CallPythonObject`` (see callgrind.py); compiling runs
    unmarked, and no marked call may compile again.
    """
    import ctypes
    import gc

    torch.set_num_threads(1)
    warnings.simplefilter("ignore")
    marker = ctypes.CFUNCTYPE(None)
    plan = ["empty"] * COMPILED_EMPTIES
    calls = [marker(lambda: None) for _ in range(COMPILED_EMPTIES)]
    with torch.no_grad():
        for width in settings["widths"]:
            nets = deploy_networks(width, neurons=settings["neurons"], dendrites=settings["dendrites"], seed=width)
            runs = {form: torch.compile(own_forward(net, f"compiled_{form}{width}")) for form, net in nets.items()}
            for batch in settings["batches"]:
                x = torch.randn(batch, width)
                for run in runs.values():
                    for _ in range(COMPILED_WARMUP):
                        run(x)
                for _ in range(COMPILED_REPEATS):
                    for form, run in runs.items():
                        plan.append(f"{form} {width} {batch}")
                        calls.append(marker(lambda run=run, x=x: run(x)))
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        # A cyclic collection would be counted in whichever call it happened to interrupt.
        gc.collect()
        gc.disable()
        with torch.compiler.set_stance("fail_on_recompile"):
            for call in calls:
                call()


def compiled_instruction_counts(c):
    """Instruction counts of one call of each compiled form at each case size (the median of the
    repeats), and converted over training; or why there are none."""
    import callgrind

    settings = {key: list(c[key]) if key in ("widths", "batches") else c[key] for key in COMPILED_SETTINGS}
    measured = callgrind.medians_of_marked(__file__, COMPILED_CALLGRIND_FLAG, settings, COMPILED_EMPTIES)
    if isinstance(measured, str):
        return {"available": False, "reason": measured}
    counts, empty = measured
    sizes = [(w, b) for w in settings["widths"] for b in settings["batches"]]
    ratios = {f"{w}/{b}": counts[f"converted {w} {b}"] / counts[f"training {w} {b}"] for w, b in sizes}
    return {
        "available": True,
        "marker_overhead_instructions": empty,
        "instructions": counts,
        "converted_over_training": ratios,
        "met": all(r <= 1.0 for r in ratios.values()),
    }


COMPILED_SETTINGS = ("widths", "batches", "neurons", "dendrites")


# --- threaded against sequential on the same cores --------------------------------------------


def same_cores_child(case):
    """Runs in the pinned child: the three variants of one case, timed interleaved."""
    k = case["dendrites"] + 1
    trained = networks.linear_neuron(k, case["width"], seed=11)
    wrapper = clean_velmora.make_module(blockwise_velmora.convert_to_nuv_layer_block(trained))
    x = torch.randn(case["batch"], case["width"])
    settings = {"sequential_1": (1, False), "sequential_k": (k, False), "threaded_k": (1, True)}

    def prepare(threads, threaded):
        def setup():
            torch.set_num_threads(threads)
            clean_velmora.doing_threading = threaded
            wrapper(x)  # after a change of thread count, the first call starts the threads

        return setup

    with torch.no_grad():
        outputs = {}
        for name, (threads, threaded) in settings.items():
            prepare(threads, threaded)()
            outputs[name] = wrapper(x)
        figures = timing.interleaved(
            {name: (lambda: wrapper(x)) for name in settings},
            rounds=case["rounds"],
            warmup=case["warmup"],
            batch_ns=0,
            setup={name: prepare(*setting) for name, setting in settings.items()},
        )
    med = {name: f["median_ns"] for name, f in figures.items()}
    return {
        **case,
        "workers": k,
        "times": figures,
        # One thread per worker computes exactly what one sequential thread does.
        "threaded_equals_sequential": torch.equal(outputs["threaded_k"], outputs["sequential_1"]),
        "k_threads_close": torch.allclose(outputs["sequential_k"], outputs["sequential_1"], rtol=1e-5, atol=1e-5),
        "speedup_over_sequential_k": med["sequential_k"] / med["threaded_k"],
        "sequential_k_speedup": med["sequential_1"] / med["sequential_k"],
        "threaded_speedup": med["sequential_1"] / med["threaded_k"],
    }


def default_threads_child(case):
    """Runs in a child left with torch's default threads: what a user who sets nothing gets."""
    trained = networks.linear_neuron(case["dendrites"] + 1, case["width"], seed=11)
    wrapper = clean_velmora.make_module(blockwise_velmora.convert_to_nuv_layer_block(trained))
    x = torch.randn(case["batch"], case["width"])

    def run(threaded):
        clean_velmora.doing_threading = threaded
        return wrapper(x)

    with torch.no_grad():
        figures = timing.interleaved(
            {"sequential": lambda: run(False), "threaded": lambda: run(True)},
            rounds=case["rounds"],
            warmup=case["warmup"],
            batch_ns=0,
        )
    return {**case, "torch_threads": torch.get_num_threads(), "times": figures}


def run_child(flag, case, env):
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), flag, json.dumps(case)],
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    if proc.returncode != 0:
        return {**case, "error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def bench_same_cores(cfg, thread_env):
    usable = sorted(os.sched_getaffinity(0))
    one_thread = {**os.environ, **{name: "1" for name in thread_env}}
    unset = {name: value for name, value in os.environ.items() if name not in thread_env}
    pinned = [{**case, "cores": usable[: case["dendrites"] + 1]} for case in cfg["same_cores"]]
    results = {
        # With the thread variables at 1, and with torch.set_num_threads alone, which the workers
        # take on from their caller.
        "cases": [run_child(CHILD_FLAG, case, one_thread) for case in pinned],
        "cases_set_num_threads_only": [run_child(CHILD_FLAG, case, unset) for case in pinned],
    }
    results["default_threads"] = run_child(DEFAULT_THREADS_FLAG, cfg["default_threads"], unset)
    return results


# --- the tables -------------------------------------------------------------------------------


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def ms(ns):
    return f"{ns / 1e6:,.2f} ms"


def render_deploy(d):
    lines = [
        f"6. Deployment paths: {d['neurons']} neurons of {d['dendrites']} Linear dendrites + a Linear main module "
        "(identity processors), one torch thread, torch.no_grad();",
        "   converted and training form of the same weights; x eager = time over the converted network's eager call",
        f"   {'width':>5} {'batch':>5} {'path':<12} {'converted':>11} {'training':>11} {'conv/train':>10}"
        f" {'conv x eager':>12} {'train x eager':>13}  checks",
    ]
    for case in d["cases"]:
        t = {name: f["median_ns"] for name, f in case["times"].items()}
        over = case["over_converted_eager"]
        for j, path in enumerate(PATHS):
            ok = case["checks"][f"converted {path}"] and case["checks"][f"training {path}"]
            head = f"{case['width']:>5} {case['batch']:>5}" if j == 0 else f"{'':>5} {'':>5}"
            lines.append(
                f"   {head} {path:<12} {us(t[f'converted {path}']):>11} {us(t[f'training {path}']):>11}"
                f" {case['converted_over_training'][path]:>10.2f} {over[f'converted {path}']:>12.2f}"
                f" {over[f'training {path}']:>13.2f}  {'ok' if ok else 'MISMATCH'}"
            )
    ratios = " / ".join(f"{case['converted_over_training']['compile']:.2f}" for case in d["cases"])
    lines.append(
        f"   compiled converted over compiled training form (target <= 1.0): {ratios}: "
        f"{'met' if d['compiled_ratio_met'] else 'NOT met'}"
    )
    counted = d.get("compiled_instructions", {"available": False, "reason": "not measured"})
    if counted["available"]:
        ratios = " / ".join(f"{size} {r:.3f}" for size, r in counted["converted_over_training"].items())
        lines.append(
            f"   the same by instruction count (callgrind, width/batch): {ratios}: "
            f"{'met' if counted['met'] else 'NOT met'}"
        )
    else:
        lines.append(f"   by instruction count: not measured: {counted['reason']}")
    return lines


def render_same_cores(results):
    lines = [
        "7. Threaded against sequential on the same k cores (k = dendrites + main; one fresh interpreter per case,",
        "   pinned to k cores): sequential with torch.set_num_threads(k), threaded with k workers of one thread each",
    ]
    lines += _render_cases(results["cases"], f"{', '.join(THREAD_ENV_NAMES)} at 1")
    lines += _render_cases(
        results.get("cases_set_num_threads_only", []), "none of them set, torch.set_num_threads alone"
    )
    return lines + _render_default_threads(results)


def _render_cases(cases, how):
    lines = [f"   {how}:"] if cases else []
    for r in cases:
        shape = f"{r['dendrites']} dendrites + main, Linear {r['width']}x{r['width']}, batch {r['batch']}"
        if "error" in r:
            lines.append(f"   {r['name']} ({shape}): failed: {r['error'].strip().splitlines()[-1]}")
            continue
        t = {name: f["median_ns"] for name, f in r["times"].items()}
        k = r["workers"]
        cores = len(r["cores"])
        note = "" if cores == k else f" (only {cores} cores usable)"
        lines.append(
            f"   {r['name']} ({shape}), {cores} cores{note}: sequential 1 thread {ms(t['sequential_1'])}, "
            f"sequential {k} threads {ms(t['sequential_k'])}, threaded {k} x 1 thread {ms(t['threaded_k'])}"
        )
        lines.append(
            f"   {'':>{len(r['name'])}}  threaded over sequential with {k} threads: "
            f"{r['speedup_over_sequential_k']:.2f}x; over one thread: threaded {r['threaded_speedup']:.2f}x, "
            f"sequential {r['sequential_k_speedup']:.2f}x; outputs "
            f"{'equal' if r['threaded_equals_sequential'] else 'DIFFER'}"
        )
    return lines


def _render_default_threads(results):
    lines = []
    d = results["default_threads"]
    if "error" in d:
        lines.append(f"   with torch's default threads: failed: {d['error'].strip().splitlines()[-1]}")
        return lines
    t = {name: f["median_ns"] for name, f in d["times"].items()}
    large = next((r for r in results["cases"] if "error" not in r and r["width"] == d["width"]), None)
    versus = (
        f"; threaded {t['threaded'] / large['times']['threaded_k']['median_ns']:.1f}x slower than with one thread "
        "per worker"
        if large
        else ""
    )
    lines.append(
        f"   with torch's default threads (none of {', '.join(THREAD_ENV_NAMES)} set, {d['torch_threads']} torch "
        f"threads, all cores), Linear {d['width']}x{d['width']}, batch {d['batch']}: sequential "
        f"{ms(t['sequential'])}, threaded {ms(t['threaded'])}{versus}"
    )
    return lines


def failed_checks(deploy, same_cores):
    failed = [
        f"deploy width {case['width']} batch {case['batch']}: {name}"
        for case in deploy["cases"]
        for name, ok in case["checks"].items()
        if not ok
    ]
    for r in same_cores["cases"] + same_cores.get("cases_set_num_threads_only", []):
        if "error" in r:
            failed.append(f"same cores {r['name']}: the child failed")
        elif not (r["threaded_equals_sequential"] and r["k_threads_close"]):
            failed.append(f"same cores {r['name']}: outputs differ")
    return failed


if __name__ == "__main__" and CHILD_FLAG in sys.argv:
    torch.set_num_threads(1)
    print(json.dumps(same_cores_child(json.loads(sys.argv[sys.argv.index(CHILD_FLAG) + 1]))))
elif __name__ == "__main__" and DEFAULT_THREADS_FLAG in sys.argv:
    print(json.dumps(default_threads_child(json.loads(sys.argv[sys.argv.index(DEFAULT_THREADS_FLAG) + 1]))))
elif __name__ == "__main__" and COMPILED_CALLGRIND_FLAG in sys.argv:
    at = sys.argv.index(COMPILED_CALLGRIND_FLAG)
    compiled_callgrind_child(sys.argv[at + 1], json.loads(sys.argv[at + 2]))
