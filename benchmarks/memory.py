"""Memory of the conversion: tensor bytes before and after, and the peak RSS a conversion adds.

Peak RSS is measured in a fresh interpreter per measurement (``python memory.py --child ...``),
so one measurement's allocations cannot hide or inflate another's.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# Wide enough that the tensors, not the module objects, dominate the network's size.
MEMORY_SHAPE = {"d_model": 256, "nhead": 4, "dim_feedforward": 1024, "dendrites": 2}


def tensors(net):
    """(name, tensor) for every parameter and buffer of ``net``, each tensor once."""
    seen = set()
    for name, t in [*net.named_parameters(remove_duplicate=False), *net.named_buffers(remove_duplicate=False)]:
        if t is None or id(t) in seen:
            continue
        seen.add(id(t))
        yield name, t


def storage_key(t):
    return t.untyped_storage().data_ptr(), t.untyped_storage().nbytes()


def storage_bytes(net):
    """Bytes of the distinct storages behind the network's parameters and buffers."""
    return sum(nbytes for _, nbytes in {storage_key(t) for _, t in tensors(net)})


def compare_tensors(before, after):
    """What a conversion did to the network's tensors.

    ``before`` holds the storage keys of the training-time network; a tensor of the converted
    network whose storage is not among them was allocated by the conversion.
    """
    new = {}
    for name, t in tensors(after):
        if storage_key(t) not in before:
            leaf = name.rsplit(".", 1)[-1]
            entry = new.setdefault(leaf, {"count": 0, "bytes": 0, "is_parameter": False})
            entry["count"] += 1
            entry["bytes"] += t.untyped_storage().nbytes()
            entry["is_parameter"] |= isinstance(t, torch.nn.Parameter)
    return new


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    # Writing 5 to clear_refs resets the peak RSS (VmHWM) to the current RSS.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child(impl, layers):
    from velmora import blockwise_velmora, clean_velmora

    import networks
    import reference

    torch.set_num_threads(1)
    walks = {
        "native": (blockwise_velmora.blockwise_network, clean_velmora.refresh_net),
        "reference": (reference.blockwise_network, reference.refresh_net),
    }[impl]
    # One small conversion first, so code paths and caches are warm and not counted below.
    small = networks.walk_network(1, seed=0, shape=MEMORY_SHAPE)
    walks[1](walks[0](small))
    del small

    net = networks.walk_network(layers, seed=0, shape=MEMORY_SHAPE)
    modules = networks.module_count(net)
    # Held until the comparison, so no storage freed by the conversion can be reused at the same
    # address by a new tensor and pass for an old one.
    kept = [t for _, t in tensors(net)]
    before = {storage_key(t) for t in kept}
    net_bytes = storage_bytes(net)
    gc.collect()
    reset_peak()
    rss_before = rss_kib("VmRSS")
    net = walks[1](walks[0](net))
    peak = rss_kib("VmHWM")
    rss_after = rss_kib("VmRSS")
    new = compare_tensors(before, net)
    del kept
    return {
        "impl": impl,
        "layers": layers,
        "modules": modules,
        "network_bytes": net_bytes,
        "bytes_after": storage_bytes(net),
        "new_tensors": new,
        "rss_before_kib": rss_before,
        "peak_kib": peak,
        "rss_after_kib": rss_after,
        "peak_extra_bytes": (peak - rss_before) * 1024,
    }


def measure_rss(cases, *, python=sys.executable):
    """Run one child interpreter per (impl, layers) case, all at once; returns their reports."""
    procs = [
        subprocess.Popen(
            [python, os.path.abspath(__file__), "--child", impl, str(layers)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for impl, layers in cases
    ]
    reports = []
    for (impl, layers), proc in zip(cases, procs, strict=True):
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"memory child {impl} {layers} failed:\n{err}")
        reports.append(json.loads(out.strip().splitlines()[-1]))
    return reports


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--child", nargs=2, metavar=("IMPL", "LAYERS"), required=True)
    args = parser.parse_args()
    print(json.dumps(child(args.child[0], int(args.child[1]))))


if __name__ == "__main__":
    main()
