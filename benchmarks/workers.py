"""What a worker of threaded mode costs, beside a bare ``threading.Thread`` start and join.

Threaded mode makes, starts and joins a fresh thread per layer at every call; there is no pool.
On small layers that is nearly all it costs; the rest is velmora's own work around each thread
(the worker's arguments, taking on the caller's per-thread state). Five variants,
interleaved in this process under ``torch.no_grad()``: the wrapper in sequential mode, the same
in threaded mode, k bare threads made, started and joined the way threaded mode does it
(``Thread(target=..., args=..., kwargs=...)``, all started, then all joined) with a target that
does nothing, and the wrapper's k layers called in plain Python, in this thread and one fresh
thread each (entering ``torch.no_grad()`` there). Threaded mode's cost per worker is
(threaded - sequential) / k; the bare cost per thread is bare / k. The target: at most 1.5 x.
The plain threads' cost per layer, (in threads - in this thread) / k, is what a fresh thread
costs any code that runs torch operators in it (torch builds its per-thread state at the
thread's first operator); threaded mode's cost beyond it is velmora's own.
"""

from __future__ import annotations

import threading

import torch

from velmora import blockwise_velmora, clean_velmora

import networks
import timing

TARGET = 1.5


def _nothing(*args, **kwargs):
    return None


def _layer_in_thread(layer, outs, i, x):
    # What any design with a fresh thread per layer pays: torch's state is the thread's own.
    with torch.no_grad():
        outs[i] = layer(x)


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

    layers = list(wrapper.layer_array)

    def layers_in_caller():
        return [layer(x) for layer in layers]

    def layers_in_threads():
        outs = [None] * k
        threads = [
            threading.Thread(target=_layer_in_thread, args=(layer, outs, i, x)) for i, layer in enumerate(layers)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return outs

    def run(threaded):
        clean_velmora.doing_threading = threaded
        return wrapper(x)

    try:
        with torch.no_grad():
            equal = torch.equal(run(True), run(False))
            figures = timing.interleaved(
                {
                    "sequential": lambda: run(False),
                    "threaded": lambda: run(True),
                    "bare_threads": bare,
                    "layers_in_caller": layers_in_caller,
                    "layers_in_threads": layers_in_threads,
                },
                rounds=c["rounds"],
                warmup=c["warmup"],
                batch_ns=0,
            )
    finally:
        clean_velmora.doing_threading = saved
    med = {name: f["median_ns"] for name, f in figures.items()}
    per_worker = (med["threaded"] - med["sequential"]) / k
    per_bare = med["bare_threads"] / k
    per_plain_thread = (med["layers_in_threads"] - med["layers_in_caller"]) / k
    return {
        **c,
        "workers": k,
        "times": figures,
        "threaded_equals_sequential": equal,
        "per_worker_ns": per_worker,
        "per_bare_thread_ns": per_bare,
        "ratio": per_worker / per_bare,
        "per_plain_thread_ns": per_plain_thread,
        "plain_ratio": per_plain_thread / per_bare,
        "own_per_worker_ns": per_worker - per_plain_thread,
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
        f"   the same layers in plain Python, one fresh thread each: {us(r['per_plain_thread_ns'])} per layer "
        f"({r['plain_ratio']:.2f}x a bare thread); threaded mode's own work beyond that {us(r['own_per_worker_ns'])} "
        "per worker",
    ]
