"""The package itself: the version it reports."""

from __future__ import annotations

import importlib.metadata
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import velmora

ROOT = Path(__file__).resolve().parent.parent


def test_version_is_the_installed_metadata_and_the_project_version():
    assert velmora.__version__ == importlib.metadata.version("velmora")
    assert velmora.__version__ == tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]


def test_a_copy_of_the_sources_that_was_never_installed_still_imports(tmp_path):
    shutil.copytree(ROOT / "src" / "velmora", tmp_path / "velmora", ignore=shutil.ignore_patterns("*.so"))
    # -S keeps site-packages, and so the installed package's metadata, out of sight.
    script = "import sys; sys.path.insert(0, sys.argv[1]); import velmora; print(velmora.__version__)"
    done = subprocess.run([sys.executable, "-I", "-S", "-c", script, str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0+unknown"
