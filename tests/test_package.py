"""The package itself: the version it reports, and that the one imported is the installed one."""

from __future__ import annotations

import importlib.metadata
import shutil
import subprocess
import sys
import tomllib
from pathlib import Path

import velmora
import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv

ROOT = Path(__file__).resolve().parent.parent


def test_version_is_the_installed_metadata_and_the_project_version():
    assert velmora.__version__ == importlib.metadata.version("velmora")
    assert velmora.__version__ == tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]


def test_the_imported_package_and_extensions_are_the_installed_distribution_files():
    # The suite runs against what was installed (from the tree or a wheel), never the tree's src/.
    dist = importlib.metadata.distribution("velmora")
    recorded = {Path(dist.locate_file(name)).resolve() for name in dist.files}
    for module in (velmora, bw, cv):
        assert Path(module.__file__).resolve() in recorded, module.__file__


def test_a_copy_of_the_sources_that_was_never_installed_still_imports(tmp_path):
    # The package's Python files as imported: the same as src/velmora, also where only a wheel is installed.
    shutil.copytree(
        Path(velmora.__file__).parent, tmp_path / "velmora", ignore=shutil.ignore_patterns("*.so", "__pycache__")
    )
    # -S keeps site-packages, and so the installed package's metadata, out of sight.
    script = "import sys; sys.path.insert(0, sys.argv[1]); import velmora; print(velmora.__version__)"
    done = subprocess.run(
        [sys.executable, "-I", "-S", "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0+unknown"
