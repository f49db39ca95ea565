"""Checks that this interpreter's velmora is the given wheel, installed, with no build tools beside it.

    python scripts/check_installed.py dist/velmora-...whl

Run by the interpreter of the virtualenv under test, from a directory without the sources: the
distribution must have been installed from that very file, and the package and both extension
modules must be imported from the virtualenv's site-packages, as files the installation recorded.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import importlib.util
import json
import sys
import sysconfig
from pathlib import Path

# What would let pip or the user build the extensions here instead of installing them.
BUILD_TOOLS = ("scikit_build_core", "cmake", "ninja", "build")


def main(wheel: Path) -> list[str]:
    errors = []
    dist = importlib.metadata.distribution("velmora")
    direct_url = json.loads(dist.read_text("direct_url.json") or "{}")
    if direct_url.get("url") != wheel.resolve().as_uri() or "archive_info" not in direct_url:
        errors.append(f"velmora was installed from {direct_url.get('url')}, not {wheel.resolve().as_uri()}")
    if dist.version != wheel.name.split("-")[1]:
        errors.append(f"velmora {dist.version} is installed, the wheel holds {wheel.name.split('-')[1]}")
    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    recorded = {Path(dist.locate_file(f)).resolve() for f in dist.files or []}
    for name in ("velmora", "velmora.blockwise_velmora", "velmora.clean_velmora"):
        origin = Path(importlib.import_module(name).__file__).resolve()
        if not origin.is_relative_to(site) or origin not in recorded:
            errors.append(f"{name} is imported from {origin}, not a file the installation put into {site}")
    for tool in BUILD_TOOLS:
        if importlib.util.find_spec(tool) is not None:
            errors.append(f"the build tool {tool} is installed beside the wheel")
    if not errors:
        print(f"velmora {dist.version} from {wheel.name}, imported from {site}; no build tools")
    return errors


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = main(Path(sys.argv[1]))
    for problem in problems:
        print("check_installed:", problem, file=sys.stderr)
    sys.exit(1 if problems else 0)
