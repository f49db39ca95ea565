"""Interleaved timing: every variant of a comparison is measured in the same rounds of one process."""

from __future__ import annotations

import gc
import statistics
import time
from contextlib import contextmanager


@contextmanager
def no_gc():
    """Collect first, then keep the cyclic collector out of the timed region (as timeit does)."""
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def per_call_ns(fn, calls):
    """Nanoseconds per call of ``fn()`` over ``calls`` back-to-back calls."""
    start = time.perf_counter_ns()
    for _ in range(calls):
        fn()
    return (time.perf_counter_ns() - start) / calls


def calls_per_batch(fn, batch_ns):
    """How many calls of ``fn`` fill about ``batch_ns``; at least one."""
    fn()
    single = per_call_ns(fn, 3)
    return max(1, int(batch_ns // max(single, 1.0)))


def summary(samples):
    ordered = sorted(samples)
    q = statistics.quantiles(ordered, n=4) if len(ordered) >= 2 else [ordered[0]] * 3
    return {
        "median_ns": statistics.median(ordered),
        "p25_ns": q[0],
        "p75_ns": q[2],
        "min_ns": ordered[0],
        "runs": len(ordered),
    }


def interleaved(variants, *, rounds, warmup, batch_ns, setup=None):
    """Time each callable of ``variants`` (name -> fn) per call, round-robin.

    Every round times one batch of each variant, starting one variant later than the round
    before, so no variant always runs first or right after the same neighbour. ``setup``
    (name -> fn), where given, runs untimed before each batch of that variant, for variants
    that need process state of their own (a thread count). Returns name -> summary of the
    per-call times of all rounds (median of ``rounds`` samples).
    """
    names = list(variants)
    setup = setup or {}

    def prepare(name):
        if name in setup:
            setup[name]()

    for name in names:
        prepare(name)
        for _ in range(warmup):
            variants[name]()
    batch = {}
    for name in names:
        prepare(name)
        batch[name] = calls_per_batch(variants[name], batch_ns)
    samples = {name: [] for name in names}
    with no_gc():
        for r in range(rounds):
            for j in range(len(names)):
                name = names[(r + j) % len(names)]
                prepare(name)
                samples[name].append(per_call_ns(variants[name], batch[name]))
    result = {name: summary(samples[name]) for name in names}
    for name in names:
        result[name]["calls_per_run"] = batch[name]
    return result
