"""Checks the release artifacts: one sdist and one manylinux wheel per interpreter, one version, the right files.

    python scripts/check_dist.py DIST_DIR PYTHON_VERSION...     e.g.  dist 3.11 3.12 3.13

The sdist must hold every tracked file that rebuilds the wheel and runs the tests (all of them but
the CI entry point, git's own file and the linters' settings, when the tree is a git checkout)
and nothing else; each wheel only the package's modules, stubs and marker beside the two
extension modules. Prints each wheel's tag; exits 1 with the reasons otherwise.
"""

from __future__ import annotations

import email.parser
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path, PurePosixPath

ROOT = Path(__file__).resolve().parent.parent
NAME = "velmora"
EXTENSIONS = ("blockwise_velmora", "clean_velmora")
# Tracked files that a user of the sdist has no use for: CI's entry point, git's own file and the
# formatters' and linters' settings.
NOT_IN_SDIST = {".ci/run", ".gitignore", ".clang-format", ".clang-tidy", ".pre-commit-config.yaml"}
WHEEL_NAME = re.compile(rf"^{NAME}-(?P<version>[^-]+)-(?P<py>cp\d+)-(?P<abi>cp\d+)-(?P<plat>[^-]+)\.whl$")
MANYLINUX = re.compile(r"^manylinux_\d+_\d+_x86_64$")


def metadata(text: str) -> email.message.Message:
    return email.parser.Parser().parsestr(text)


def tracked_files() -> set[str] | None:
    """The files git tracks in this tree, or None outside a git checkout (an unpacked sdist)."""
    try:
        done = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, text=True, check=True, timeout=60
        )
    except (OSError, subprocess.CalledProcessError):
        return None
    return set(filter(None, done.stdout.split("\0")))


def check_sdist(path: Path, version: str, tracked: set[str] | None, errors: list[str]) -> set[str]:
    """Checks the sdist against the tracked files (when known); returns the names of the package
    files it holds under src/velmora."""
    prefix = f"{NAME}-{version}/"
    with tarfile.open(path) as sdist:
        members = sdist.getmembers()
        files = set()
        for member in members:
            if not member.name.startswith(prefix) or ".." in PurePosixPath(member.name).parts:
                errors.append(f"{path.name}: {member.name} lies outside {prefix}")
            elif member.isfile():
                files.add(member.name[len(prefix) :])
            elif not member.isdir():
                errors.append(f"{path.name}: {member.name} is neither a file nor a directory")
        pkg_info = sdist.extractfile(prefix + "PKG-INFO") if "PKG-INFO" in files else None
        if pkg_info is None:
            errors.append(f"{path.name}: no PKG-INFO")
        elif (got := metadata(pkg_info.read().decode())["Version"]) != version:
            errors.append(f"{path.name}: PKG-INFO says version {got}, pyproject.toml {version}")
    if tracked is not None:
        expected = (tracked - NOT_IN_SDIST) | {"PKG-INFO"}
        for missing in sorted(expected - files):
            errors.append(f"{path.name}: lacks {missing} (add it to [tool.scikit-build.sdist] include)")
        for extra in sorted(files - expected):
            errors.append(f"{path.name}: holds {extra}, which git does not track")
    package = "src/velmora/"
    return {name[len(package) :] for name in files if name.startswith(package)}


def check_wheel(path: Path, version: str, python: str, package_files: set[str], errors: list[str]) -> None:
    match = WHEEL_NAME.match(path.name)
    if not match:
        errors.append(f"{path.name}: not a wheel name of {NAME}")
        return
    cp = "cp" + python.replace(".", "")
    if match["version"] != version:
        errors.append(f"{path.name}: version {match['version']}, pyproject.toml {version}")
    if (match["py"], match["abi"]) != (cp, cp):
        errors.append(f"{path.name}: tagged {match['py']}-{match['abi']}, not {cp}-{cp}")
    if not all(MANYLINUX.match(tag) for tag in match["plat"].split(".")):
        errors.append(f"{path.name}: platform {match['plat']} is not manylinux x86_64 (was it repaired?)")
    info = f"{NAME}-{version}.dist-info/"
    suffix = f".cpython-{cp[2:]}-x86_64-linux-gnu.so"
    expected = (
        {f"{NAME}/{name}" for name in package_files}
        | {f"{NAME}/{module}{suffix}" for module in EXTENSIONS}
        | {info + name for name in ("METADATA", "WHEEL", "RECORD")}
    )
    with zipfile.ZipFile(path) as wheel:
        names = {name for name in wheel.namelist() if not name.endswith("/")}  # not the directory entries
        for missing in sorted(expected - names):
            errors.append(f"{path.name}: lacks {missing}")
        for extra in sorted(names - expected):
            errors.append(f"{path.name}: holds {extra}, which a user does not need")
        if info + "METADATA" in names:
            meta = metadata(wheel.read(info + "METADATA").decode())
            if (meta["Name"], meta["Version"]) != (NAME, version):
                errors.append(f"{path.name}: METADATA names {meta['Name']} {meta['Version']}")
        if info + "WHEEL" in names:
            tags = set(metadata(wheel.read(info + "WHEEL").decode()).get_all("Tag") or [])
            want = {f"{match['py']}-{match['abi']}-{plat}" for plat in match["plat"].split(".")}
            if tags != want:
                errors.append(f"{path.name}: WHEEL tags {sorted(tags)}, file name {sorted(want)}")


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    dist, pythons = Path(argv[0]), argv[1:]
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    errors: list[str] = []
    sdist = dist / f"{NAME}-{version}.tar.gz"
    wheels = sorted(dist.glob("*.whl"))
    others = sorted(set(dist.iterdir()) - {sdist, *wheels} - set(dist.glob(".*")))
    errors += [f"{path.name}: not a release artifact of version {version}" for path in others]
    package_files = set()
    if sdist.is_file():
        package_files = check_sdist(sdist, version, tracked_files(), errors)
    else:
        errors.append(f"no {sdist.name} in {dist}")
    for python in pythons:
        cp = "cp" + python.replace(".", "")
        found = [w for w in wheels if f"-{cp}-{cp}-" in w.name]
        if len(found) != 1:
            errors.append(f"{len(found)} wheels for Python {python} in {dist}, not one")
            continue
        check_wheel(found[0], version, python, package_files, errors)
        print(f"{found[0].name}: {found[0].stat().st_size // 1024} KiB")
    stray = [w.name for w in wheels if not any(f"-cp{p.replace('.', '')}-" in w.name for p in pythons)]
    errors += [f"{name}: a wheel for no interpreter asked for" for name in stray]
    for error in errors:
        print("check_dist:", error, file=sys.stderr)
    if not errors:
        print(f"{sdist.name} and {len(pythons)} wheels: version {version}, the expected files")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
