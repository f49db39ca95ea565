"""Import of the extension against a temporary package with stand-in siblings, in a subprocess."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velmora.blockwise_velmora as bw

RECORD = 'import sys\nsys.__dict__.setdefault("velmora_import_order", []).append(__name__.rpartition(".")[2])\n'

SIBLINGS = {
    # Any read of the configuration during import raises.
    "globals_velmora": RECORD
    + (
        "class _Unreadable:\n"
        "    def __getattr__(self, name):\n"
        "        raise RuntimeError('configuration read at import: ' + name)\n"
        "pc = _Unreadable()\n"
    ),
    "modules_velmora": RECORD + "class NUVNeuronModule:\n    pass\n",
    "utils_velmora": RECORD,
    "network_velmora": RECORD + "class NUVTrackedModule:\n    pass\n",
}

SCRIPT = r"""
import sys
sys.path.insert(0, sys.argv[1])
result = {}
try:
    import velmora.blockwise_velmora as bw
except BaseException as exc:
    result = {"error": type(exc).__name__, "message": str(exc)}
else:
    names = [k for k in vars(bw) if not (k.startswith("__") and k.endswith("__"))]
    siblings = [vars(bw)[k] for k in names[:3]]
    result = {
        "names": names[3:],
        "siblings": [getattr(m, "__name__", None) for m in siblings],
        "synthetic": [getattr(m, "synthetic", False) for m in siblings],
        "same_siblings": all(m is sys.modules[m.__name__] for m in siblings),
        "tracked": bw.NUVTrackedModule is sys.modules["velmora.network_velmora"].NUVTrackedModule,
    }
result["order"] = getattr(sys, "velmora_import_order", [])
result["loaded"] = [m for m in ("torch", "numpy", "pdb") if m in sys.modules]
import json
print(json.dumps(result))
"""


@pytest.fixture
def package(tmp_path):
    """A `velmora` package holding a copy of the built extension and stand-in siblings."""
    root = tmp_path / "velmora"
    root.mkdir()
    (root / "__init__.py").write_text("")
    shutil.copy(bw.__file__, root / Path(bw.__file__).name)
    for name, source in SIBLINGS.items():
        (root / f"{name}.py").write_text(source)
    return root


def run_import(package: Path) -> dict:
    done = subprocess.run(
        [sys.executable, "-I", "-c", SCRIPT, str(package.parent)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_import_binds_siblings_in_order_without_reading_the_configuration(package):
    result = run_import(package)
    assert "error" not in result, result
    assert result["order"] == ["globals_velmora", "modules_velmora", "utils_velmora", "network_velmora"]
    assert result["siblings"] == ["velmora.globals_velmora", "velmora.modules_velmora", "velmora.utils_velmora"]
    assert result["same_siblings"] and result["tracked"]
    assert result["names"] == [
        "NUVTrackedModule",
        "nn",
        "torch",
        "pdb",
        "np",
        "string",
        "copy",
        "NUVLayer",
        "unWrap_params",
        "convert_to_nuv_layer_block",
        "get_pretrained_nuv_attr",
        "get_pretrained_nuv_var",
        "optimize_module",
        "blockwise_network",
    ]


def test_sibling_found_only_in_sys_modules_is_bound(package):
    # The package never gets the attribute: the module exists only as a sys.modules entry.
    (package / "globals_velmora.py").unlink()
    (package / "__init__.py").write_text(
        "import sys, types\n"
        "m = types.ModuleType('velmora.globals_velmora')\n"
        "m.synthetic = True\n"
        "sys.modules[m.__name__] = m\n"
    )
    result = run_import(package)
    assert "error" not in result, result
    assert result["synthetic"] == [True, False, False]


@pytest.mark.parametrize(
    "change, error, words, order",
    [
        # A missing sibling: the import system's ModuleNotFoundError (an ImportError), naming it.
        ({"globals_velmora": None}, "ModuleNotFoundError", ["velmora.globals_velmora"], []),
        ({"modules_velmora": None}, "ModuleNotFoundError", ["velmora.modules_velmora"], ["globals_velmora"]),
        (
            {"utils_velmora": None},
            "ModuleNotFoundError",
            ["velmora.utils_velmora"],
            ["globals_velmora", "modules_velmora"],
        ),
        (
            {"network_velmora": None},
            "ModuleNotFoundError",
            ["velmora.network_velmora"],
            ["globals_velmora", "modules_velmora", "utils_velmora"],
        ),
        # A sibling whose own import fails: its exception propagates unchanged.
        (
            {"utils_velmora": RECORD + "raise RuntimeError('utils broken')\n"},
            "RuntimeError",
            ["utils broken"],
            ["globals_velmora", "modules_velmora", "utils_velmora"],
        ),
        (
            {"network_velmora": RECORD},
            "ImportError",
            ["NUVTrackedModule", "velmora.network_velmora"],
            ["globals_velmora", "modules_velmora", "utils_velmora", "network_velmora"],
        ),
    ],
    ids=["no-globals", "no-modules", "no-utils", "no-network", "utils-raises", "no-tracked-class"],
)
def test_failed_import_stops_at_its_step(package, change, error, words, order):
    for name, source in change.items():
        if source is None:
            (package / f"{name}.py").unlink()
        else:
            (package / f"{name}.py").write_text(source)
    result = run_import(package)
    assert result.get("error") == error, result
    assert all(word in result["message"] for word in words), result["message"]
    assert result["order"] == order
    # The stand-ins import no torch: none of the later steps (nn, torch, pdb, numpy) ran.
    assert result["loaded"] == []
