"""The checks `make dist` runs on its artifacts (scripts/check_dist.py): an sdist and a wheel that
agree with each other and the tracked files pass, and each kind of fault is the one reported."""

from __future__ import annotations

import importlib.util
import io
import tarfile
import zipfile
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "check_dist.py"


def load_check_dist():
    spec = importlib.util.spec_from_file_location("check_dist", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


check_dist = load_check_dist()

VERSION = "1.2.3"
PACKAGE = ["__init__.py", "clean_velmora.pyi", "py.typed"]
TRACKED = {
    ".ci/run",
    ".gitignore",
    ".clang-tidy",
    "CMakeLists.txt",
    "pyproject.toml",
    "tests/test_a.py",
    *(f"src/velmora/{name}" for name in PACKAGE),
}
SDIST_FILES = sorted(TRACKED - {".ci/run", ".gitignore", ".clang-tidy"})


def metadata(version: str) -> str:
    return f"Metadata-Version: 2.1\nName: velmora\nVersion: {version}\n"


def make_sdist(path: Path, files=SDIST_FILES, pkg_info_version=VERSION) -> Path:
    with tarfile.open(path, "w:gz") as sdist:
        for name, text in [*((name, "x") for name in files), ("PKG-INFO", metadata(pkg_info_version))]:
            data = text.encode()
            member = tarfile.TarInfo(f"velmora-{VERSION}/{name}")
            member.size = len(data)
            sdist.addfile(member, io.BytesIO(data))
    return path


def make_wheel(
    directory: Path, python="3.12", plat="manylinux_2_34_x86_64", metadata_version=VERSION, drop=(), add=()
) -> Path:
    cp = "cp" + python.replace(".", "")
    info = f"velmora-{VERSION}.dist-info/"
    names = [
        *(f"velmora/{name}" for name in PACKAGE),
        *(f"velmora/{module}.cpython-{cp[2:]}-x86_64-linux-gnu.so" for module in check_dist.EXTENSIONS),
    ]
    contents = {name: "x" for name in [*names, *add] if name not in drop}
    contents[info + "METADATA"] = metadata(metadata_version)
    contents[info + "WHEEL"] = f"Wheel-Version: 1.0\nRoot-Is-Purelib: false\nTag: {cp}-{cp}-{plat}\n"
    contents[info + "RECORD"] = ""
    path = directory / f"velmora-{VERSION}-{cp}-{cp}-{plat}.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        wheel.writestr("velmora/", "")  # a directory entry, as auditwheel writes them
        for name, text in contents.items():
            wheel.writestr(name, text)
    return path


def check(tmp_path, sdist=None, wheel=None) -> list[str]:
    errors: list[str] = []
    package = check_dist.check_sdist(make_sdist(tmp_path / "s.tar.gz", **(sdist or {})), VERSION, TRACKED, errors)
    check_dist.check_wheel(make_wheel(tmp_path, **(wheel or {})), VERSION, "3.12", package, errors)
    return errors


def test_artifacts_that_agree_pass(tmp_path):
    assert check(tmp_path) == []


@pytest.mark.parametrize(
    "sdist, wheel, reported",
    [
        ({"pkg_info_version": "1.2.4"}, None, "PKG-INFO says version 1.2.4, pyproject.toml 1.2.3"),
        ({"files": [f for f in SDIST_FILES if f != "CMakeLists.txt"]}, None, "lacks CMakeLists.txt"),
        ({"files": [*SDIST_FILES, "build/core.o"]}, None, "holds build/core.o, which git does not track"),
        (None, {"metadata_version": "1.2.4"}, "METADATA names velmora 1.2.4"),
        (None, {"plat": "linux_x86_64"}, "platform linux_x86_64 is not manylinux x86_64"),
        (None, {"python": "3.13"}, "tagged cp313-cp313, not cp312-cp312"),
        (
            None,
            {"drop": ["velmora/clean_velmora.cpython-312-x86_64-linux-gnu.so"]},
            "lacks velmora/clean_velmora.cpython-312-x86_64-linux-gnu.so",
        ),
        (None, {"add": ["tests/test_a.py"]}, "holds tests/test_a.py, which a user does not need"),
    ],
)
def test_each_fault_is_the_one_reported(tmp_path, sdist, wheel, reported):
    errors = check(tmp_path, sdist, wheel)
    if wheel and "python" in wheel:  # the other interpreter's extensions are also the wrong files
        errors = [e for e in errors if "cpython-31" not in e]
    assert len(errors) == 1 and reported in errors[0], errors
