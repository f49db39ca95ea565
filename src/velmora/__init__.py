"""Dendrite-augmented PyTorch networks and their native inference conversion."""

from importlib.metadata import PackageNotFoundError, version

try:
    __version__ = version("velmora")
except PackageNotFoundError:
    # A copy of the sources that was never installed has no metadata to read.
    __version__ = "0+unknown"

del PackageNotFoundError, version
