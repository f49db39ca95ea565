"""Training-time neuron modules (placeholder until the full version lands)."""

from torch import nn


class NUVNeuronModule(nn.Module):
    pass
