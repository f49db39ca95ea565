"""Stand-in numpy: the extension only imports it."""
