"""What a worker of threaded mode costs, beside a bare ``threading.Thread`` start and join.

Threaded mode makes, starts and joins a fresh thread per layer at every call; there is no pool.
On small layers that is nearly all it costs; the rest is velmora's own work around each thread
(the worker's arguments, taking on the caller's per-thread state). Three variants,
interleaved in this process under ``torch.no_grad()``: the wrapper in sequential mode, the same
in threaded mode, and k bare threads made, started and joined the way threaded mode does it
(``Thread(target=..., args=..., kwargs=...)``, all started, then all joined) with a target that
does nothing. Threaded mode's cost per worker is (threaded - sequential) / k; the bare cost per
thread is bare / k. The target: at most 1.5 x.
"""

from __future__ import annotations

import threading

import torch

import networks
import timing
from velmora import blockwise_velmora, clean_velmora

TARGET = 1.5


def _nothing(*args, **kwargs):
    return None


def bench_worker_cost(cfg):
    c = cfg["worker_cost"]
    k = c["dendrites"] + 1
    trained = networks.linear_neuron(k, c["width"], seed=5)
    wrapper = clean_velmora.make_module(blockwise_velmora.convert_to_nuv_layer_block(trained))
    x = torch.randn(c["batch"], c["width"])
    kwargs: dict = {}
    saved = clean_velmora.doing_threading

    def bare():
        outs = [None] * k
        threads = {}
        for i in range(k):
            threads[i] = threading.Thread(target=_nothing, args=(i, outs, x), kwargs=kwargs)
        for i in range(k):
            threads[i].start()
        for i in range(k):
            threads[i].join()

    def run(threaded):
        clean_velmora.doing_threading = threaded
        return wrapper(x)

    try:
        with torch.no_grad():
            equal = torch.equal(run(True), run(False))
            figures = timing.interleaved(
                {"sequential": lambda: run(False), "threaded": lambda: run(True), "bare_threads": bare},
                rounds=c["rounds"],
                warmup=c["warmup"],
                batch_ns=0,
            )
    finally:
        clean_velmora.doing_threading = saved
    med = {name: f["median_ns"] for name, f in figures.items()}
    per_worker = (med["threaded"] - med["sequential"]) / k
    per_bare = med["bare_threads"] / k
    return {
        **c,
        "workers": k,
        "times": figures,
        "threaded_equals_sequential": equal,
        "per_worker_ns": per_worker,
        "per_bare_thread_ns": per_bare,
        "ratio": per_worker / per_bare,
        "target": TARGET,
    }


def render_worker_cost(r):
    us = lambda ns: f"{ns / 1000:,.1f} µs"  # noqa: E731
    t = {name: f["median_ns"] for name, f in r["times"].items()}
    return [
        f"9. What a worker costs: {r['dendrites']} dendrites + main, Linear {r['width']}x{r['width']}, "
        f"batch {r['batch']}, torch.no_grad()",
        f"   sequential {us(t['sequential'])}, threaded {us(t['threaded'])}, {r['workers']} bare threads "
        f"made, started and joined {us(t['bare_threads'])}",
        f"   per worker: threaded - sequential {us(r['per_worker_ns'])}, a bare thread {us(r['per_bare_thread_ns'])}: "
        f"{r['ratio']:.2f}x (target <= {TARGET}x): {'met' if r['ratio'] <= TARGET else 'NOT met'}; outputs "
        f"{'equal' if r['threaded_equals_sequential'] else 'DIFFER'}",
    ]
