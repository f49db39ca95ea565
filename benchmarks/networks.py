"""The networks the benchmarks run on, and the floor: the forward's torch calls and nothing else."""

from __future__ import annotations

import torch
from torch import nn

from velmora import blockwise_velmora, clean_velmora, globals_velmora, modules_velmora

import reference


def neuron(main, dendrites, *, num_nodes, node_index=1, output_dims=2):
    """A training-time neuron module with identity processors on every dendrite and on the main module."""
    dendrites = list(dendrites)
    return modules_velmora.NUVNeuronModule(
        main,
        dendrites,
        num_nodes=num_nodes,
        node_index=node_index,
        output_dims=output_dims,
        processors=[modules_velmora.DendriteProcessor() for _ in dendrites],
        main_processor=modules_velmora.NeuronProcessor(),
    )


def linear_neuron(n, width, *, seed):
    """A neuron of ``n`` layers (``n - 1`` Linear dendrites and a Linear main module) of ``width``."""
    torch.manual_seed(seed)
    main = nn.Linear(width, width)
    dendrites = [nn.Linear(width, width) for _ in range(n - 1)]
    return neuron(main, dendrites, num_nodes=width)


def forward_variants(n, width, *, seed):
    """One neuron three ways: native wrapper, plain-Python wrapper and the training-time module.

    The two wrappers are built from the same block, so they share every module, processor and
    weight with each other and with the training-time neuron.
    """
    trained = linear_neuron(n, width, seed=seed)
    block = blockwise_velmora.convert_to_nuv_layer_block(trained)
    native = clean_velmora.make_module(block)
    plain = reference.NUVModulePyThreadReference(block)
    return native, plain, trained


class Floor(nn.Module):
    """A module whose forward is generated straight-line code: the wrapper's torch and hook calls
    for one fixed wrapper, with every attribute and container entry read when it is built.

    By default every torch call of the exact steps stays a call per forward: the row index of
    a skip weight (a new view each time), ``view(view_tuple.tolist())``, ``.to(y.device)``,
    ``*``, ``+``, the forward function, the dendrite module calls, the main module's ``forward``
    and the processor hooks. ``rows_pre_read=True`` reads the weight rows and the device
    beforehand, so that only the view and the move of each row stay per call. ``rows_ready=True``
    makes the rows whole beforehand (indexed, viewed and moved): what is left per call is the
    layers' own calls, the processor hooks and the cascade's products, sums and forward function,
    the floor of a wrapper inside ``velmora.cached``.

    It is entered through ``nn.Module.__call__`` like the wrappers, so that call costs the same
    in every variant compared against it.
    """

    def __init__(self, wrapper, *, rows_pre_read=False, rows_ready=False, device=None):
        super().__init__()
        self.source, env = floor_source(wrapper, rows_pre_read=rows_pre_read, rows_ready=rows_ready, device=device)
        code = compile(self.source, "<floor>", "exec")
        exec(code, env)
        self.forward = env["floor"]


def floor_source(wrapper, *, rows_pre_read=False, rows_ready=False, device=None):
    """Source and globals of the floor function for ``wrapper`` (one positional input).

    With ``rows_pre_read`` the rows of the skip weights are indexed here, once; with
    ``rows_ready`` they are also viewed and moved to ``device`` here. Either needs ``device``.
    """
    if (rows_pre_read or rows_ready) and device is None:
        raise TypeError("rows_pre_read and rows_ready need the device the rows are moved to")
    layers = list(wrapper.layer_array)
    processors = list(wrapper.processor_array)
    n = len(layers)
    env = {"view_tuple": wrapper.view_tuple}
    lines = ["def floor(x):"]
    for c in range(n - 1):
        env[f"layer{c}"] = layers[c]
        if processors[c] != None:  # noqa: E711 -- the wrapper's own test
            env[f"pre{c}"] = processors[c].pre
            env[f"post{c}"] = processors[c].post
            lines.append(f"    a, k = pre{c}(x)")
            lines.append(f"    d{c} = post{c}(layer{c}(*a, **k))")
        else:
            lines.append(f"    d{c} = layer{c}(x)")
    last = n - 1
    env["main_forward"] = layers[last].forward
    lines.append(f"    d{last} = main_forward(x)")
    if processors[last] is not None:
        env["main_pre"] = processors[last].pre
        lines.append(f"    d{last} = main_pre(d{last})")
    if n > 1 and hasattr(wrapper, "skip_weights"):
        env["f"] = globals_velmora.pc.get_nuv_forward_function()
        if rows_pre_read:
            env["device"] = device
        for k in range(n):
            if k > 0 and not (rows_pre_read or rows_ready):
                env[f"W{k - 1}"] = wrapper.skip_weights[k - 1]
            for i in range(k):
                if rows_ready:
                    shape = wrapper.view_tuple.tolist()
                    env[f"w{k}_{i}"] = wrapper.skip_weights[k - 1][i, :].view(shape).to(device).clone()
                    lines.append(f"    d{k} = d{k} + w{k}_{i} * d{i}")
                    continue
                if rows_pre_read:
                    env[f"w{k}_{i}"] = wrapper.skip_weights[k - 1][i, :]
                    row, to = f"w{k}_{i}", "device"
                else:
                    row, to = f"W{k - 1}[{i}, :]", f"d{k}.device"
                lines.append(f"    d{k} = d{k} + {row}.view(view_tuple.tolist()).to({to}) * d{i}")
            if k < last:
                lines.append(f"    d{k} = f(d{k})")
    if processors[last] is not None:
        env["main_post"] = processors[last].post
        lines.append(f"    return main_post(d{last})")
    else:
        lines.append(f"    return d{last}")
    return "\n".join(lines) + "\n", env


# --- the walk networks ------------------------------------------------------------------------


class WalkNet(nn.Module):
    """Transformer encoder layers whose feed-forward Linear layers sit inside neuron modules.

    The layers hang in an ``nn.ModuleList`` (the container branch of the walks) below a root
    reached by attribute names, and the root holds one more neuron by attribute.
    """

    def __init__(self, layers, *, d_model, nhead, dim_feedforward, dendrites):
        super().__init__()
        self.embed = nn.Linear(d_model, d_model)
        self.layers = nn.ModuleList(
            encoder_layer(d_model=d_model, nhead=nhead, dim_feedforward=dim_feedforward, dendrites=dendrites)
            for _ in range(layers)
        )
        self.head = neuron(
            nn.Linear(d_model, d_model),
            [nn.Linear(d_model, d_model) for _ in range(dendrites)],
            num_nodes=d_model,
            node_index=2,
            output_dims=3,
        )

    def forward(self, x):
        x = self.embed(x)
        for layer in self.layers:
            x = layer(x)
        return self.head(x)


def encoder_layer(*, d_model, nhead, dim_feedforward, dendrites):
    # Dropout 0 and batch-first (B, S, features) outputs, so the node dimension is 2 of 3.
    layer = nn.TransformerEncoderLayer(d_model, nhead, dim_feedforward, dropout=0.0, batch_first=True)
    layer.linear1 = neuron(
        layer.linear1,
        [nn.Linear(d_model, dim_feedforward) for _ in range(dendrites)],
        num_nodes=dim_feedforward,
        node_index=2,
        output_dims=3,
    )
    layer.linear2 = neuron(
        layer.linear2,
        [nn.Linear(dim_feedforward, d_model) for _ in range(dendrites)],
        num_nodes=d_model,
        node_index=2,
        output_dims=3,
    )
    return layer


WALK_SHAPE = {"d_model": 32, "nhead": 2, "dim_feedforward": 64, "dendrites": 2}


def walk_network(layers, *, seed, shape=None):
    torch.manual_seed(seed)
    return WalkNet(layers, **(shape or WALK_SHAPE))


def module_count(net):
    return sum(1 for _ in net.modules())


def layers_for(target_modules, shape=None):
    """The layer count whose walk network comes closest to ``target_modules`` modules."""
    one = module_count(walk_network(1, seed=0, shape=shape))
    two = module_count(walk_network(2, seed=0, shape=shape))
    per_layer = two - one
    base = one - per_layer
    return max(1, round((target_modules - base) / per_layer))
