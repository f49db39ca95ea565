"""Dendrite-augmented PyTorch networks and their native inference conversion."""
