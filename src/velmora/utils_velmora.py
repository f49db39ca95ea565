"""Utilities shared by the training-time code (nothing here yet)."""
