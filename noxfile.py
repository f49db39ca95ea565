"""The project's checks and test matrix, one nox session each (``nox -l`` lists them).

The Makefile's targets run these sessions; ``make test`` runs ``tests`` in the development
virtualenv it keeps (``.venv``), every other suite gets a virtualenv of its own under ``.nox/``.

- ``lint``: ruff (lint and format check), clang-format (check) and clang-tidy, at the versions
  of pyproject.toml's ``lint`` group; ``format`` applies ruff's fixes and both formatters.
- ``tests-3.11``, ``tests-3.12``, ``tests-3.13``: the whole suite on that interpreter, with the
  development torch.
- ``torch_range-2.9.0``, ``torch_range-2.14.1``: the suite at both ends of the torch range that
  pyproject.toml declares, on the interpreter where an older torch falls short first, less the
  tests marked ``torch_independent``.
- ``sdist``, ``wheel_build-3.11`` ... and ``dist``: the release artifacts in ``dist/``, an sdist
  and one wheel per interpreter, each wheel built from the unpacked sdist alone in a clean build
  environment, with warnings as errors, repaired by auditwheel to the manylinux tag its symbols
  allow; ``dist`` checks them all.
- ``wheel-3.11`` ... and ``wheel_smoke-3.11``: the suite (or a smoke subset) against that
  interpreter's wheel, installed as a user would, run from outside the tree.

Interpreters come from pyenv when it has them. ``DROP_VENVS=1`` removes a suite's virtualenv
(and build directory) once the suite has passed, so that CI keeps few of them on the disk.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

import nox
from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parent
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")
NAME = PYPROJECT["project"]["name"]
VERSION = PYPROJECT["project"]["version"]
# The interpreters the package declares (its classifiers), the first one the development one.
PYTHONS = nox.project.python_versions(PYPROJECT)


def _torch_floor() -> str:
    """The lowest torch that pyproject.toml's dependencies admit, as a full release number."""
    (torch,) = (Requirement(r) for r in PYPROJECT["project"]["dependencies"] if Requirement(r).name == "torch")
    (floor,) = (s.version for s in torch.specifier if s.operator == ">=")
    return ".".join([*floor.split("."), "0", "0"][:3])


# Both ends of the declared torch range: its floor, and the newest release it admits, named here.
TORCH_RANGE = [_torch_floor(), "2.14.1"]
# Where an older torch falls short first: the newest interpreter.
TORCH_RANGE_PYTHON = PYTHONS[-1]
# The extensions are built with warnings as errors in every session.
BUILD_FLAGS = ("--no-build-isolation", "-Ccmake.define.VELMORA_WERROR=ON")
SDIST = ROOT / "dist" / f"{NAME}-{VERSION}.tar.gz"
# What the wheel suites take from the sdist: the tests and the files they read, not the sources.
WHEEL_TEST_FILES = (
    "tests",
    "examples",
    "benchmarks",
    "scripts",
    "docs",
    "native/README.md",
    "README.md",
    "pyproject.toml",
)
WHEEL_SMOKE = (
    "tests/test_package.py",
    "tests/test_typing.py",
    "tests/test_blockwise_surface.py",
    "tests/test_clean_surface.py",
    "tests/test_end_to_end.py",
    "tests/test_shipping.py",
)

nox.options.default_venv_backend = "venv"
nox.options.reuse_venv = "yes"
nox.options.download_python = "never"
nox.options.error_on_missing_interpreters = True
nox.options.sessions = ["lint", "tests"]


def _pyenv_interpreters() -> None:
    """Puts pyenv's interpreters of the declared versions on PATH, where nox looks for them."""
    if shutil.which("pyenv") is None:
        return
    dirs = []
    for version in PYTHONS:
        found = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True, check=False)
        if found.returncode == 0 and found.stdout.strip():
            dirs.append(os.path.join(found.stdout.strip().splitlines()[0], "bin"))
    os.environ["PATH"] = os.pathsep.join([*dirs, os.environ.get("PATH", "")])


_pyenv_interpreters()


def cp_tag(version: str) -> str:
    """The interpreter tag of a wheel for that Python version (3.12 -> cp312)."""
    return "cp" + version.replace(".", "")


def group(name: str) -> tuple[str, ...]:
    """The requirements of one of pyproject.toml's dependency groups."""
    return nox.project.dependency_groups(PYPROJECT, name)


def python(session: nox.Session) -> str:
    """The session's interpreter: its virtualenv's, or nox's own under ``--no-venv``."""
    return "python" if session.venv_backend != "none" else sys.executable


def install_package(session: nox.Session, torch: tuple[str, ...]) -> None:
    """The given torch, the build and test tools, and the package built from the tree."""
    # pip's progress on the largest download, so that a first run shows what it is waiting for.
    session.install("--upgrade", "pip")
    session.install(*torch, silent=False)
    session.install(*group("build"), *group("test"))
    build_dir = ROOT / "build" / session.name
    session.install(*BUILD_FLAGS, f"-Cbuild-dir={build_dir}", ".")
    # pip replaces torch when the package's range does not admit it: a suite run on another
    # torch would prove nothing about this one.
    (want,) = (s.version for s in Requirement(torch[0]).specifier)
    session.run(
        python(session),
        "-c",
        "import sys, torch; got = torch.__version__.split('+')[0]; want = sys.argv[1]; "
        "sys.exit(None if got == want else f'torch {got}, not {want}: does the declared torch range admit {want}?')",
        want,
        silent=True,
    )


def drop_venv(session: nox.Session, *also: Path) -> None:
    """Under DROP_VENVS=1, removes the session's virtualenv (and the given paths) once it passed."""
    if os.environ.get("DROP_VENVS") and session.venv_backend != "none":
        for path in (session.virtualenv.location, *also):
            shutil.rmtree(path, ignore_errors=True)


@nox.session(python=PYTHONS)
def tests(session: nox.Session) -> None:
    """The whole suite on one interpreter with the development torch."""
    install_package(session, group("torch"))
    session.run(python(session), "-m", "pytest", "-q", "tests", *session.posargs)
    drop_venv(session, ROOT / "build" / session.name)


@nox.session(python=TORCH_RANGE_PYTHON)
@nox.parametrize("torch", TORCH_RANGE, ids=TORCH_RANGE)
def torch_range(session: nox.Session, torch: str) -> None:
    """The suite at one end of the declared torch range, less what the torch release does not change."""
    install_package(session, (f"torch=={torch}",))
    session.run(python(session), "-m", "pytest", "-q", "tests", "-m", "not torch_independent", *session.posargs)
    drop_venv(session, ROOT / "build" / session.name)


def native_sources() -> list[str]:
    """The C++ files git tracks."""
    listing = ["git", "ls-files", "native/*.cpp", "native/*.hpp"]
    return subprocess.run(listing, capture_output=True, text=True, check=True, cwd=ROOT).stdout.split()


@nox.session(python=PYTHONS[0], name="format")
def format_(session: nox.Session) -> None:
    """Formats the tree in place: ruff's fixes and format for the Python, clang-format for the C++."""
    session.install(*group("lint"))
    session.run("ruff", "check", "--fix", ".")
    session.run("ruff", "format", ".")
    session.run("clang-format", "-i", *native_sources())


@nox.session(python=PYTHONS[0])
def lint(session: nox.Session) -> None:
    """ruff, clang-format and clang-tidy over the tree; clang-tidy reads a compile database."""
    session.install(*group("lint"), *group("build"))
    session.run("ruff", "check", ".")
    session.run("ruff", "format", "--check", ".")
    sources = native_sources()
    session.run("clang-format", "--dry-run", "--Werror", *sources)
    # The compile commands of the extensions, for the interpreter the session runs on.
    build = ROOT / "build" / "lint"
    session.run(
        "cmake",
        "-S",
        str(ROOT),
        "-B",
        str(build),
        "-G",
        "Ninja",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        f"-DPython_EXECUTABLE={shutil.which('python', path=session.bin)}",
        silent=True,
    )
    units = [s for s in sources if s.endswith(".cpp")]
    session.run("run-clang-tidy.py", "-quiet", "-p", str(build), "-j", str(len(os.sched_getaffinity(0))), *units)


@nox.session(python=PYTHONS[0])
def sdist(session: nox.Session) -> None:
    """The source distribution, into a fresh dist/."""
    session.install(*group("dist"))
    shutil.rmtree(ROOT / "dist", ignore_errors=True)
    session.run("python", "-m", "build", "--sdist", "--outdir", str(ROOT / "dist"), str(ROOT))


@nox.session(python=PYTHONS, requires=["sdist"])
def wheel_build(session: nox.Session) -> None:
    """One interpreter's wheel, built from the unpacked sdist alone, repaired to its manylinux tag."""
    session.install(*group("dist"))
    tag = cp_tag(session.python)
    for old in glob.glob(str(ROOT / "dist" / f"{NAME}-{VERSION}-{tag}-*.whl")):
        os.remove(old)
    with tempfile.TemporaryDirectory(prefix=f"{NAME}-build-{session.python}-") as work:
        with tarfile.open(SDIST) as archive:
            archive.extractall(work, filter="data")
        # Without make's jobserver, which ninja would find under make -j but cannot use from
        # inside the isolated build.
        session.run(
            "python",
            "-m",
            "build",
            "--wheel",
            "--outdir",
            f"{work}/raw",
            "-Ccmake.define.VELMORA_WERROR=ON",
            f"{work}/{NAME}-{VERSION}",
            env={"MAKEFLAGS": None},
        )
        (raw,) = glob.glob(f"{work}/raw/{NAME}-{VERSION}-*.whl")
        session.run("auditwheel", "repair", "--wheel-dir", str(ROOT / "dist"), raw)


@nox.session(python=PYTHONS[0], requires=[f"wheel_build-{p}" for p in PYTHONS])
def dist(session: nox.Session) -> None:
    """The sdist and every wheel, checked: metadata, contents, manylinux tags, the file lists."""
    session.install(*group("dist"))
    wheels = sorted(glob.glob(str(ROOT / "dist" / "*.whl")))
    session.run("twine", "check", "--strict", str(SDIST), *wheels)
    session.run("check-wheel-contents", *wheels)
    for wheel in wheels:
        session.run("auditwheel", "show", wheel)
    session.run("python", str(ROOT / "scripts" / "check_dist.py"), str(ROOT / "dist"), *PYTHONS)


def run_wheel_suite(session: nox.Session, tests: tuple[str, ...]) -> None:
    """The given tests against the interpreter's wheel, installed with the pinned torch and the
    test tools but no build tools, run from a directory that holds the sdist's tests and the
    files they read, not its sources."""
    (wheel,) = glob.glob(str(ROOT / "dist" / f"{NAME}-{VERSION}-{cp_tag(session.python)}-*.whl"))
    session.install("--upgrade", "pip")
    session.install(*group("torch"), silent=False)
    session.install(*group("test"))
    session.run("python", "-m", "pip", "uninstall", "-q", "-y", NAME)
    session.install("--only-binary", NAME, wheel, *group("torch"))
    session.run("python", "-m", "pip", "check")
    with tempfile.TemporaryDirectory(prefix=f"{NAME}-wheel-{session.python}-") as work:
        top = f"{NAME}-{VERSION}/"
        with tarfile.open(SDIST) as archive:
            members = [m for m in archive.getmembers() if any(m.name.startswith(top + f) for f in WHEEL_TEST_FILES)]
            for m in members:
                m.name = m.name[len(top) :]
            archive.extractall(work, members=members, filter="data")
        assert not os.path.exists(os.path.join(work, "src"))
        env = {"PYTHONPATH": None}
        with session.chdir(work):
            # That the velmora imported there is the wheel's, installed from that very file.
            session.run("python", "scripts/check_installed.py", wheel, env=env)
            session.run("python", "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests, *session.posargs, env=env)
    drop_venv(session)


@nox.session(python=PYTHONS, requires=["dist"])
def wheel(session: nox.Session) -> None:
    """The whole suite against one interpreter's installed wheel."""
    run_wheel_suite(session, ("tests",))


@nox.session(python=PYTHONS, requires=["dist"])
def wheel_smoke(session: nox.Session) -> None:
    """A smoke subset against one interpreter's installed wheel."""
    run_wheel_suite(session, WHEEL_SMOKE)
