"""The benchmark suite: the native core against plain-Python renderings, side by side in one run.

    python benchmarks/run.py                  # the full run (a few minutes), callgrind included
    python benchmarks/run.py --quick          # every case shrunk: a few seconds, no callgrind
    python benchmarks/run.py --skip-callgrind --output /tmp/results.json
    python benchmarks/run.py --case 6 --case 8    # those cases only; JSON only with --output

Prints one table and writes it as JSON (``benchmarks/results.json``; a quick run writes
``results-quick.json`` beside it, leaving the last full figures in place). Every figure is
the median of many runs after warm-up, with the variants of a comparison interleaved in the
same process, on one torch thread unless a case says otherwise.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# torch.set_num_threads(1) covers the threads torch knows about, and threaded mode's workers take
# on their caller's count; these keep any other fresh thread on one thread too (--no-thread-env
# measures what happens without them). numpy, which the blockwise module imports, would otherwise
# keep an idle OpenBLAS pool of one spinning thread per core beside the measurements.
THREAD_ENV = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")
if "--no-thread-env" not in sys.argv[1:]:
    for _name in THREAD_ENV:
        os.environ.setdefault(_name, "1")

import torch  # noqa: E402

from velmora import blockwise_velmora, clean_velmora  # noqa: E402

import all_python  # noqa: E402
import callgrind  # noqa: E402
import deploy  # noqa: E402
import eager  # noqa: E402
import memory  # noqa: E402
import modes  # noqa: E402
import networks  # noqa: E402
import reference  # noqa: E402
import timing  # noqa: E402
import workers  # noqa: E402

FULL = {
    "small_sizes": (1, 3, 8),
    "small_width": 64,
    "small_rounds": 400,
    "small_warmup": 200,
    "small_batch_ns": 1_000_000,
    "threaded": {"width": 1024, "batch": 256, "dendrites": 4, "rounds": 40, "warmup": 3},
    "walk_targets": (70, 1200, 2000),
    "walk_rounds": (30, 7, 7),
    "memory_layers": (4, 16, 48),
    "deploy": {
        "widths": (64, 256),
        "batches": (1, 64),
        "neurons": 3,
        "dendrites": 3,
        "rounds": 150,
        "warmup": 20,
        "batch_ns": 1_000_000,
    },
    "same_cores": (
        {"name": "large", "width": 1024, "batch": 256, "dendrites": 4, "rounds": 40, "warmup": 3},
        {"name": "medium", "width": 256, "batch": 64, "dendrites": 4, "rounds": 200, "warmup": 10},
    ),
    "default_threads": {"width": 1024, "batch": 256, "dendrites": 4, "rounds": 10, "warmup": 2},
    "eager": {
        "shapes": ((64, 1), (256, 64)),
        "neurons": 3,
        "dendrites": 3,
        "spatial": {"linear": 0, "conv2d": 2},
        "rounds": {"linear": 200, "conv2d": 20},
        "warmup": {"linear": 20, "conv2d": 3},
        "batch_ns": 1_000_000,
    },
    "worker_cost": {"width": 16, "batch": 1, "dendrites": 4, "rounds": 400, "warmup": 40},
    "modes": {
        "cores": 3,
        "neurons": 2,
        "dendrites": 3,
        "repeats": 3,
        "shapes": (
            {
                "kind": "conv2d",
                "channels": 32,
                "size": 8,
                "batch": 1,
                "rounds": 30,
                "warmup": 20,
                "batch_ns": 10_000_000,
            },
            {
                "kind": "conv2d",
                "channels": 64,
                "size": 14,
                "batch": 8,
                "rounds": 20,
                "warmup": 5,
                "batch_ns": 20_000_000,
            },
            {"kind": "conv2d", "channels": 128, "size": 28, "batch": 8, "rounds": 9, "warmup": 2, "batch_ns": 0},
            {"kind": "linear", "width": 1024, "batch": 64, "rounds": 20, "warmup": 3, "batch_ns": 20_000_000},
        ),
    },
}
QUICK = {
    "small_sizes": (1, 3, 8),
    "small_width": 64,
    "small_rounds": 15,
    "small_warmup": 10,
    "small_batch_ns": 100_000,
    "threaded": {"width": 128, "batch": 32, "dendrites": 4, "rounds": 3, "warmup": 1},
    "walk_targets": (70, 120),
    "walk_rounds": (2, 2),
    "memory_layers": (1,),
    "deploy": {
        "widths": (16,),
        "batches": (1, 8),
        "neurons": 2,
        "dendrites": 2,
        "rounds": 3,
        "warmup": 2,
        "batch_ns": 100_000,
    },
    "same_cores": (
        {"name": "large", "width": 128, "batch": 32, "dendrites": 4, "rounds": 3, "warmup": 1},
        {"name": "medium", "width": 32, "batch": 8, "dendrites": 4, "rounds": 3, "warmup": 1},
    ),
    "default_threads": {"width": 128, "batch": 32, "dendrites": 4, "rounds": 3, "warmup": 1},
    "eager": {
        "shapes": ((16, 1), (32, 4)),
        "neurons": 2,
        "dendrites": 2,
        "spatial": {"linear": 0, "conv2d": 2},
        "rounds": {"linear": 3, "conv2d": 3},
        "warmup": {"linear": 2, "conv2d": 2},
        "batch_ns": 100_000,
    },
    "worker_cost": {"width": 16, "batch": 1, "dendrites": 4, "rounds": 5, "warmup": 2},
    "modes": {
        "cores": 3,
        "neurons": 2,
        "dendrites": 3,
        "repeats": 1,
        "shapes": (
            {"kind": "conv2d", "channels": 8, "size": 4, "batch": 1, "rounds": 3, "warmup": 1, "batch_ns": 0},
            {"kind": "linear", "width": 32, "batch": 4, "rounds": 3, "warmup": 1, "batch_ns": 0},
        ),
    },
}

TARGETS = {
    "small_a_over_c": 1.10,
    "small_a_over_b": 0.65,
    "threaded_speedup": 3.0,
    "threaded_min_cores": 5,
    "walk_speedup": 4.0,
    "walk_flatness": 1.2,
    # The default forward makes every torch call of the exact steps; inside velmora.cached the
    # wrappers keep their rows.
    "eager_over_training": 0.75,
    "eager_over_plain": 0.88,
    "cached_over_floor": 1.20,
}


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def verdict(ok):
    return "met" if ok else "NOT met"


# --- 1. forward, small inputs -----------------------------------------------------------------


def bench_small_forward(cfg):
    width = cfg["small_width"]
    x = torch.randn(1, width)
    device = x.device
    out = {}
    for n in cfg["small_sizes"]:
        native, plain, trained = networks.forward_variants(n, width, seed=n)
        # The wrapper makes each weight row per call, as the exact steps do: so does the floor.
        # c' reads the rows beforehand, leaving only their view and move per call.
        floor = networks.Floor(native)
        floor_steps = networks.Floor(native, rows_pre_read=True, device=device)
        variants = {
            "a_native": lambda: native(x),
            "b_reference": lambda: plain(x),
            "c_floor": lambda: floor(x),
            "c_steps_floor": lambda: floor_steps(x),
            "d_training": lambda: trained(x),
        }
        with torch.no_grad():
            expected = native(x)
            checks = {
                "reference_equal": torch.equal(plain(x), expected),
                "floor_equal": torch.equal(floor(x), expected),
                "steps_floor_equal": torch.equal(floor_steps(x), expected),
                "training_close": torch.allclose(trained(x), expected, rtol=1e-5, atol=1e-6),
            }
            figures = timing.interleaved(
                variants, rounds=cfg["small_rounds"], warmup=cfg["small_warmup"], batch_ns=cfg["small_batch_ns"]
            )
        med = {k: v["median_ns"] for k, v in figures.items()}
        out[str(n)] = {
            "dendrites": n - 1,
            "times": figures,
            "checks": checks,
            "a_over_c": med["a_native"] / med["c_floor"],
            "b_over_c": med["b_reference"] / med["c_floor"],
            "a_over_b": med["a_native"] / med["b_reference"],
            "a_over_c_steps": med["a_native"] / med["c_steps_floor"],
            "b_over_c_steps": med["b_reference"] / med["c_steps_floor"],
            "d_over_a": med["d_training"] / med["a_native"],
        }
    return out


# --- 2. forward, large inputs, threaded -------------------------------------------------------


def bench_threaded(cfg):
    c = cfg["threaded"]
    width, batch, dendrites = c["width"], c["batch"], c["dendrites"]
    trained = networks.linear_neuron(dendrites + 1, width, seed=7)
    wrapper = clean_velmora.make_module(blockwise_velmora.convert_to_nuv_layer_block(trained))
    x = torch.randn(batch, width)
    saved = clean_velmora.doing_threading

    def run(threaded):
        clean_velmora.doing_threading = threaded
        return wrapper(x)

    try:
        with torch.no_grad():
            equal = torch.equal(run(True), run(False))
            one_layer = wrapper.layer_array[-1]
            figures = timing.interleaved(
                {
                    "sequential": lambda: run(False),
                    "threaded": lambda: run(True),
                    "one_layer": lambda: one_layer(x),
                },
                rounds=c["rounds"],
                warmup=c["warmup"],
                batch_ns=0,
            )
    finally:
        clean_velmora.doing_threading = saved
    seq, one = figures["sequential"]["median_ns"], figures["one_layer"]["median_ns"]
    # With every layer overlapped perfectly, a threaded call still pays one layer plus all the
    # rest of a sequential call (the cascade, the hooks): the best speed-up threads can give.
    best_threaded = seq - dendrites * one
    return {
        "thread_env": {name: os.environ.get(name) for name in THREAD_ENV},
        "width": width,
        "batch": batch,
        "layers": dendrites + 1,
        "torch_threads_per_worker": torch.get_num_threads(),
        "times": figures,
        "threaded_equals_sequential": equal,
        "speedup": figures["sequential"]["median_ns"] / figures["threaded"]["median_ns"],
        "best_threaded_ns": best_threaded,
        "best_speedup": seq / best_threaded if best_threaded > 0 else None,
    }


def bench_threaded_without_env(quick):
    """The threaded case in a fresh interpreter with only torch.set_num_threads(1)."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_ENV}
    cmd = [sys.executable, os.path.abspath(__file__), "--threaded-child", "--no-thread-env"]
    if quick:
        cmd.append("--quick")
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        return {"error": proc.stderr[-2000:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- 3. walks ---------------------------------------------------------------------------------

# native: the native walks; reference: plain-Python walks calling the native conversion and
# wrapper ("glue only"); all_python: plain-Python walks, conversion, block and wrapper alike.
WALK_IMPLS = ("native", "reference", "all_python")
PYTHON_IMPLS = WALK_IMPLS[1:]
WALKS = {
    "blockwise": {
        "native": blockwise_velmora.blockwise_network,
        "reference": reference.blockwise_network,
        "all_python": all_python.blockwise_network,
    },
    "refresh": {
        "native": clean_velmora.refresh_net,
        "reference": reference.refresh_net,
        "all_python": all_python.refresh_net,
    },
}
RECURSIVE_WALKS = {
    "native": (blockwise_velmora.optimize_module, clean_velmora.refresh_nuv),
    "reference": (reference.optimize_module, reference.refresh_nuv),
    "all_python": (all_python.optimize_module, all_python.refresh_nuv),
}
# The all-Python block and wrapper stand where the native ones stand: compared under their names.
NATIVE_CLASS = {
    all_python.NUVLayer: blockwise_velmora.NUVLayer,
    all_python.NUVModulePyThread: clean_velmora.NUVModulePyThread,
}


def native_type(m):
    return NATIVE_CLASS.get(type(m), type(m))


def structure(net):
    return [
        (name, native_type(m).__module__, native_type(m).__qualname__)
        for name, m in net.named_modules(remove_duplicate=False)
    ]


def same_state(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


def check_walks(layers):
    """Both plain-Python walks convert copies of one network as the native walks do (untimed)."""
    nets = {impl: networks.walk_network(layers, seed=123) for impl in WALK_IMPLS}
    x = torch.randn(2, 5, networks.WALK_SHAPE["d_model"])
    with torch.no_grad():
        before = nets["native"](x)
    lists = {}
    after_blockwise = {}
    for impl, (optimize, refresh) in RECURSIVE_WALKS.items():
        blockwise_list, refresh_list = [], []
        nets[impl] = optimize(nets[impl], 0, "", blockwise_list)
        after_blockwise[impl] = structure(nets[impl])
        nets[impl] = refresh(nets[impl], 0, "", refresh_list)
        lists[impl] = (blockwise_list, refresh_list)
    with torch.no_grad():
        outputs = {impl: net(x) for impl, net in nets.items()}
    checks = {
        "matches_training_network": torch.allclose(outputs["native"], before, rtol=1e-5, atol=1e-6),
        "wrappers": {
            impl: sum(native_type(m) is clean_velmora.NUVModulePyThread for m in net.modules())
            for impl, net in nets.items()
        },
    }
    for impl in PYTHON_IMPLS:
        checks[impl] = {
            "blockwise_structure_equal": after_blockwise[impl] == after_blockwise["native"],
            "refresh_structure_equal": structure(nets[impl]) == structure(nets["native"]),
            "converted_lists_equal": lists[impl] == lists["native"],
            "state_equal": same_state(nets[impl], nets["native"]),
            "outputs_equal": torch.equal(outputs[impl], outputs["native"]),
        }
    return checks


def failed_walk_checks(checks):
    failed = [] if checks["matches_training_network"] else ["matches_training_network"]
    failed += [f"{impl}: {name}" for impl in PYTHON_IMPLS for name, ok in checks[impl].items() if not ok]
    return failed


def time_walks(layers, rounds):
    """One walk per sample, on a network built afresh for it; the implementations take turns first."""
    modules = {"blockwise": networks.module_count(networks.walk_network(layers, seed=0))}
    converted = blockwise_velmora.blockwise_network(networks.walk_network(layers, seed=0))
    modules["refresh"] = networks.module_count(converted)
    samples = {(walk, impl): [] for walk in WALKS for impl in WALK_IMPLS}
    for r in range(rounds):
        nets = {impl: networks.walk_network(layers, seed=r) for impl in WALK_IMPLS}
        shift = r % len(WALK_IMPLS)
        order = WALK_IMPLS[shift:] + WALK_IMPLS[:shift]
        for walk in WALKS:
            for impl in order:
                with timing.no_gc():
                    start = time.perf_counter_ns()
                    nets[impl] = WALKS[walk][impl](nets[impl])
                    samples[(walk, impl)].append(time.perf_counter_ns() - start)
    result = {"layers": layers, "modules": modules, "rounds": rounds}
    for walk in WALKS:
        for impl in WALK_IMPLS:
            s = timing.summary(samples[(walk, impl)])
            s["per_module_ns"] = s["median_ns"] / modules[walk]
            result[f"{walk}_{impl}"] = s
    for impl in WALK_IMPLS:
        both = [a + b for a, b in zip(samples[("blockwise", impl)], samples[("refresh", impl)], strict=True)]
        s = timing.summary(both)
        s["per_module_ns"] = s["median_ns"] / modules["blockwise"]
        result[f"both_{impl}"] = s
    for walk in (*WALKS, "both"):
        for impl in PYTHON_IMPLS:
            result[f"{walk}_speedup_{impl}"] = (
                result[f"{walk}_{impl}"]["median_ns"] / result[f"{walk}_native"]["median_ns"]
            )
    return result


def bench_walks(cfg):
    for impl in WALK_IMPLS:  # warm-up
        WALKS["refresh"][impl](WALKS["blockwise"][impl](networks.walk_network(1, seed=0)))
    sizes = []
    for target, rounds in zip(cfg["walk_targets"], cfg["walk_rounds"], strict=True):
        layers = networks.layers_for(target)
        entry = time_walks(layers, rounds)
        entry["target_modules"] = target
        sizes.append(entry)
    small, large = sizes[0], sizes[1]
    flatness = {
        f"{walk}_{impl}": large[f"{walk}_{impl}"]["per_module_ns"] / small[f"{walk}_{impl}"]["per_module_ns"]
        for walk in (*WALKS, "both")
        for impl in WALK_IMPLS
    }
    return {
        "shape": networks.WALK_SHAPE,
        "checks": check_walks(networks.layers_for(cfg["walk_targets"][0])),
        "sizes": sizes,
        "flatness": flatness,
        "flatness_sizes": [small["modules"]["blockwise"], large["modules"]["blockwise"]],
    }


# --- 4. memory --------------------------------------------------------------------------------


def bench_memory(cfg):
    cases = [(impl, layers) for layers in cfg["memory_layers"] for impl in ("native", "reference")]
    reports = memory.measure_rss(cases)
    new_names = set()
    new_parameters = False
    for r in reports:
        new_names |= set(r["new_tensors"])
        new_parameters |= any(v["is_parameter"] for v in r["new_tensors"].values())
    return {
        "shape": memory.MEMORY_SHAPE,
        "reports": reports,
        "new_tensor_names": sorted(new_names),
        "new_parameters": new_parameters,
        # view_tuple is the block's broadcast shape, made by its constructor from a Python list
        # of ints: new, but not a copy of any tensor of the network.
        "only_node_index_copied": not new_parameters and new_names <= {"node_index", "view_tuple"},
    }


# --- the table --------------------------------------------------------------------------------


def us(ns):
    return f"{ns / 1000:,.1f} µs"


def ms(ns):
    return f"{ns / 1e6:,.1f} ms"


def render_forward_small(results):
    lines = []
    small = results["forward_small"]
    width = results["config"]["small_width"]
    lines.append(f"1. Forward, small inputs: batch 1, width {width}, Linear layers, identity processors, skip weights;")
    lines.append("   n = layers in the stack (n - 1 dendrites and the main module); all five entered by a module call;")
    lines.append(
        "   c = the torch and hook calls a wrapper makes as straight-line code, with every attribute, container entry"
    )
    lines.append("   read beforehand, each weight row made per call as the wrapper makes it; the targets use c")
    lines.append("   c' = c with the weight rows read beforehand (only their view and move per call)")
    rows_head = ("c' rows", "a/c'", "b/c'")
    lines.append(
        f"   {'n':>3} {'a native':>11} {'b python':>11} {'c floor':>11} {rows_head[0]:>11} {'d training':>11}"
        f"   {'a/c (<=1.10)':>17} {'b/c':>6} {'a/b (<=0.65)':>17} {rows_head[1]:>6} {rows_head[2]:>6}  checks"
    )
    for n, row in small.items():
        t = {k: v["median_ns"] for k, v in row["times"].items()}
        checks = "ok" if all(row["checks"].values()) else f"MISMATCH {row['checks']}"
        a_c = verdict(row["a_over_c"] <= TARGETS["small_a_over_c"])
        a_b = verdict(row["a_over_b"] <= TARGETS["small_a_over_b"])
        lines.append(
            f"   {n:>3} {us(t['a_native']):>11} {us(t['b_reference']):>11} {us(t['c_floor']):>11}"
            f" {us(t['c_steps_floor']):>11} {us(t['d_training']):>11}   {row['a_over_c']:>5.2f} {a_c:>11}"
            f" {row['b_over_c']:>6.2f} {row['a_over_b']:>5.2f} {a_b:>11} {row['a_over_c_steps']:>6.2f}"
            f" {row['b_over_c_steps']:>6.2f}  {checks}"
        )
    return lines


def render_threaded(results):
    lines = []
    m = results["machine"]
    th = results["threaded"]
    cores = m["usable_cores"]
    if cores >= TARGETS["threaded_min_cores"]:
        th_status = verdict(th["speedup"] >= TARGETS["threaded_speedup"])
    else:
        th_status = f"not judged: {cores} cores < {TARGETS['threaded_min_cores']}"
    lines.append(
        f"2. Forward, large inputs: {th['layers'] - 1} dendrites + main, Linear {th['width']}x{th['width']} on batch "
        f"{th['batch']}, {th['torch_threads_per_worker']} torch thread per worker"
    )
    lines.append(
        f"   sequential {ms(th['times']['sequential']['median_ns'])}, "
        f"threaded {ms(th['times']['threaded']['median_ns'])}"
        f": speed-up {th['speedup']:.2f}x (target >= 3x on >= 5 cores; {cores} cores): {th_status}"
        f"; outputs {'equal' if th['threaded_equals_sequential'] else 'DIFFER'}"
    )
    env = ", ".join(f"{k}={v}" for k, v in th["thread_env"].items())
    lines.append(f"   (with {env})")
    if th["best_speedup"]:
        lines.append(
            f"   one layer alone {ms(th['times']['one_layer']['median_ns'])}: with the {th['layers']} layers "
            f"overlapped perfectly a call would take {ms(th['best_threaded_ns'])}, a speed-up of at most "
            f"{th['best_speedup']:.2f}x"
        )
    bare = results.get("threaded_without_thread_env")
    if bare and "error" not in bare:
        lines.append(
            f"   with torch.set_num_threads(1) alone: sequential {ms(bare['times']['sequential']['median_ns'])}, "
            f"threaded {ms(bare['times']['threaded']['median_ns'])}: speed-up {bare['speedup']:.2f}x "
            "(each worker takes on its caller's thread count)"
        )
    elif bare:
        lines.append(f"   with torch.set_num_threads(1) alone: failed: {bare['error']}")
    return lines


def render_walks(results):
    lines = []
    w = results["walks"]
    sh = w["shape"]
    lines.append(
        f"3. Walks: TransformerEncoderLayers (d_model {sh['d_model']}, feed-forward {sh['dim_feedforward']}) whose "
        f"linear1/linear2 are neuron modules with {sh['dendrites']} dendrites each, in an nn.ModuleList under a root"
    )
    lines.append("   per module = walk time / modules in the walk's input network; two plain-Python walks:")
    lines.append(
        "   glue = the walks in Python, calling the native conversion and wrapper (only the walk glue differs);"
    )
    lines.append(
        "   all-Py = walks, conversion, block and wrapper all in Python, as without the native core (the target's)"
    )
    lines.append(
        f"   {'modules':>8} {'layers':>6} {'walk':>9} {'native':>10} {'glue':>10} {'all-Py':>10}"
        f" {'native/mod':>11} {'glue/mod':>11} {'all-Py/mod':>11} {'glue/nat':>9} {'all-Py/nat':>10}"
    )
    for entry in w["sizes"]:
        for walk in ("blockwise", "refresh", "both"):
            nat, glue, allpy = (entry[f"{walk}_{impl}"] for impl in WALK_IMPLS)
            mods = entry["modules"]["refresh" if walk == "refresh" else "blockwise"]
            lines.append(
                f"   {mods:>8} {entry['layers']:>6} {walk:>9} {ms(nat['median_ns']):>10} {ms(glue['median_ns']):>10}"
                f" {ms(allpy['median_ns']):>10} {us(nat['per_module_ns']):>11} {us(glue['per_module_ns']):>11}"
                f" {us(allpy['per_module_ns']):>11} {entry[f'{walk}_speedup_reference']:>8.2f}x"
                f" {entry[f'{walk}_speedup_all_python']:>9.2f}x"
            )
    head = w["sizes"][-1]
    lo, hi = w["flatness_sizes"]
    fl = w["flatness"]
    for walk in ("blockwise", "refresh", "both"):
        speedup = head[f"{walk}_speedup_all_python"]
        lines.append(
            f"   {walk:>9}: native {speedup:.2f}x faster per module than all-Py at {head['modules']['blockwise']} "
            f"modules (target >= 4x): {verdict(speedup >= TARGETS['walk_speedup'])}; "
            f"{head[f'{walk}_speedup_reference']:.2f}x than glue"
        )
        lines.append(
            f"   {'':>9}  cost per module {hi} vs {lo} modules: native {fl[f'{walk}_native']:.2f}x "
            f"(target <= 1.2x): {verdict(fl[f'{walk}_native'] <= TARGETS['walk_flatness'])}; "
            f"glue {fl[f'{walk}_reference']:.2f}x, all-Py {fl[f'{walk}_all_python']:.2f}x"
        )
    checks = w["checks"]
    bad = failed_walk_checks(checks)
    wrappers = ", ".join(f"{impl} {count}" for impl, count in checks["wrappers"].items())
    lines.append(
        "   both python walks agree with the native ones (structure, converted_list, state, outputs; "
        f"wrappers: {wrappers}): " + ("yes" if not bad else f"NO: {bad}")
    )
    return lines


def render_memory(results):
    lines = []
    mem = results["memory"]
    lines.append(
        f"4. Memory (d_model {mem['shape']['d_model']}, feed-forward {mem['shape']['dim_feedforward']}; "
        "one fresh interpreter per measurement; both walks)"
    )
    lines.append(
        f"   {'impl':>9} {'layers':>6} {'modules':>8} {'tensors before':>15} {'after':>12} {'new tensors':>26}"
        f" {'peak RSS added':>15} {'/ network':>10}"
    )
    for r in mem["reports"]:
        new = ", ".join(f"{k} x{v['count']} ({v['bytes']} B)" for k, v in sorted(r["new_tensors"].items()))
        lines.append(
            f"   {r['impl']:>9} {r['layers']:>6} {r['modules']:>8} {r['network_bytes'] / 2**20:>12.1f} MiB"
            f" {r['bytes_after'] / 2**20:>8.1f} MiB {new:>26} {r['peak_extra_bytes'] / 2**10:>11.0f} KiB"
            f" {r['peak_extra_bytes'] / r['network_bytes']:>10.4f}"
        )
    lines.append(
        "   no parameter or buffer copied besides node_index (view_tuple: the block's new shape buffer, made "
        f"from a list): {verdict(mem['only_node_index_copied'])}"
    )
    return lines


def render_callgrind(results):
    cg = results.get("callgrind")
    if cg is None:
        return ["5. Instruction counts: skipped (--quick or --skip-callgrind)"]
    return ["5. " + "\n".join(callgrind.table(cg))]


# Case number -> its table.
SECTIONS = {
    1: render_forward_small,
    2: render_threaded,
    3: render_walks,
    4: render_memory,
    5: render_callgrind,
    6: lambda results: deploy.render_deploy(results["deploy"]),
    7: lambda results: deploy.render_same_cores(results["same_cores"]),
    8: lambda results: eager.render_eager(results["eager"], TARGETS),
    9: lambda results: workers.render_worker_cost(results["worker_cost"]),
    10: lambda results: modes.render_modes(results["modes"]),
}


def render(results):
    lines = []
    m = results["machine"]
    lines.append(
        f"velmora benchmarks ({'quick' if results['quick'] else 'full'} run): {m['cores']} cores "
        f"({m['usable_cores']} usable), torch {m['torch']}, Python {m['python']}, "
        f"{m['torch_threads']} torch thread"
    )
    lines.append(
        "Times are medians over interleaved runs (p25-p75 in results.json); forward cases under torch.no_grad()."
    )
    if results["quick"]:
        lines.append("Quick run: every case shrunk to check that the suite works; its figures judge nothing.")
    lines.append("")
    for case in results.get("cases_run", SECTIONS):
        lines += SECTIONS[case](results)
        lines.append("")
    return "\n".join(lines[:-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="shrink every case to run in a few seconds")
    parser.add_argument(
        "--output",
        help="where to write the JSON (default benchmarks/results.json, or results-quick.json with --quick)",
    )
    parser.add_argument("--skip-callgrind", action="store_true", help="leave out the instruction counts")
    parser.add_argument(
        "--case",
        type=int,
        action="append",
        choices=sorted(SECTIONS),
        metavar="N",
        help="run only case N (1-10, as numbered in the table; repeat for more); JSON only to --output",
    )
    parser.add_argument("--threaded-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument(
        "--no-thread-env",
        action="store_true",
        help=f"leave {' and '.join(THREAD_ENV)} as they are (by default unset ones are set to 1)",
    )
    args = parser.parse_args()

    torch.set_num_threads(1)
    cfg = QUICK if args.quick else FULL
    # A quick run leaves the figures of the last full run in place, and so does a run of some cases.
    output = args.output
    if output is None and not args.case:
        output = os.path.join(HERE, "results-quick.json" if args.quick else "results.json")
    if args.threaded_child:
        print(json.dumps(bench_threaded(cfg)))
        return
    started = time.perf_counter()
    results = {
        "quick": args.quick,
        "machine": {
            "cores": os.cpu_count(),
            "usable_cores": usable_cores(),
            "torch": torch.__version__,
            "python": platform.python_version(),
            "torch_threads": torch.get_num_threads(),
            "thread_env": {name: os.environ.get(name) for name in THREAD_ENV},
            "platform": platform.platform(),
        },
        "config": cfg,
        "targets": TARGETS,
    }
    cases = sorted(set(args.case or SECTIONS))
    results["cases_run"] = cases
    instructions = not (args.quick or args.skip_callgrind)
    if 1 in cases:
        results["forward_small"] = bench_small_forward(cfg)
    if 2 in cases:
        results["threaded"] = bench_threaded(cfg)
        if not args.quick:
            results["threaded_without_thread_env"] = bench_threaded_without_env(args.quick)
    if 3 in cases:
        results["walks"] = bench_walks(cfg)
    if 4 in cases:
        results["memory"] = bench_memory(cfg)
    if 6 in cases:
        results["deploy"] = deploy.bench_deploy(cfg, instructions=instructions)
    if 7 in cases:
        results["same_cores"] = deploy.bench_same_cores(cfg, THREAD_ENV)
    if 8 in cases:
        results["eager"] = eager.bench_eager(cfg, TARGETS, instructions=instructions)
    if 9 in cases:
        results["worker_cost"] = workers.bench_worker_cost(cfg)
    if 10 in cases:
        results["modes"] = modes.bench_modes(cfg)
    # Last, as before: valgrind's run takes a while and times nothing.
    if 5 in cases and instructions:
        results["callgrind"] = callgrind.run()
    results["seconds"] = time.perf_counter() - started

    failed = failed_checks(results)
    results["failed_checks"] = failed
    print(render(results))
    if output is None:
        print(f"\n({results['seconds']:.0f} s; no JSON written: --case writes one only with --output)")
    else:
        print(f"\n({results['seconds']:.0f} s; JSON in {output})")
        with open(output, "w") as f:
            json.dump(results, f, indent=2, default=str)
            f.write("\n")
    if failed:
        print("native and plain-Python results differ: " + ", ".join(failed), file=sys.stderr)
        sys.exit(2)


def failed_checks(results):
    """The equality checks (not the targets) that did not hold, of the cases that ran."""
    failed = [
        f"forward n={n}: {name}"
        for n, row in results.get("forward_small", {}).items()
        for name, ok in row["checks"].items()
        if not ok
    ]
    if "threaded" in results and not results["threaded"]["threaded_equals_sequential"]:
        failed.append("threaded forward differs from sequential")
    if "walks" in results:
        failed += [f"walks: {name}" for name in failed_walk_checks(results["walks"]["checks"])]
    failed += deploy.failed_checks(results.get("deploy", {"cases": []}), results.get("same_cores", {"cases": []}))
    if "eager" in results:
        failed += eager.failed_checks(results["eager"])
    if "worker_cost" in results and not results["worker_cost"]["threaded_equals_sequential"]:
        failed.append("worker cost: threaded forward differs from sequential")
    if "modes" in results:
        failed += modes.failed_checks(results["modes"])
    return failed


if __name__ == "__main__":
    main()
