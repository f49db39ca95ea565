"""The docs name only what exists: every make target and nox session that README.md, docs/*.md,
native/README.md and benchmarks/README.md name is one the Makefile and noxfile.py have (a target
that runs nox runs sessions nox lists); docs/README.md lists every page's sections; every link to a
section lands on one."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

ROOT = Path(__file__).resolve().parent.parent
PAGES = [
    ROOT / "README.md",
    *sorted((ROOT / "docs").glob("*.md")),
    ROOT / "native" / "README.md",
    ROOT / "benchmarks" / "README.md",
]
# A word in capitals stands for any value: test-wheel-VERSION, wheel_smoke-VERSION.
PLACEHOLDER = re.compile(r"[A-Z]{2,}")
# "the session `dist`", "the sessions `sdist`, `wheel_build-3.11` and ...", "the session tagged `test`".
SESSIONS_NAMED = re.compile(r"\bsessions?\s+(tagged\s+)?((?:`[^`]+`(?:,\s*|\s+and\s+|\s+or\s+)?)+)")


def code(text: str) -> list[str]:
    """The page's code: each line of its fenced blocks (without shell comments) and each inline
    code span, whitespace made single spaces (a span may wrap)."""
    pieces = []
    for i, part in enumerate(re.split(r"^```.*$", text, flags=re.M)):
        if i % 2:
            pieces += [line.split(" #")[0] for line in part.splitlines()]
        else:
            pieces += [" ".join(span.split()) for span in re.findall(r"`([^`]+)`", part)]
    return pieces


def prose(text: str) -> str:
    return "".join(re.split(r"^```.*$", text, flags=re.M)[::2])


def make_targets(piece: str) -> list[str]:
    """The targets of each `make ...` command in a piece of code: its words but options and
    variables, up to the end of the command."""
    targets = []
    for command in re.findall(r"(?:^|[\s;&|(])make((?:\s+[^\s;&|)]+)*)", piece):
        targets += [word for word in command.split() if not word.startswith("-") and "=" not in word]
    return targets


def nox_names(piece: str) -> set[tuple[str, str]]:
    """("-s", session) and ("-t", tag) for each name a `nox ...` command selects."""
    names = set()
    for command in re.findall(r"(?:^|[\s;&|(])nox\s+([^;&|)]+)", piece):
        option = None
        for word in shlex.split(command):
            if word.startswith("-"):
                option = word if word in ("-s", "-t", "--session", "--sessions", "--tags") else None
            elif option:
                names.add(("-t" if option in ("-t", "--tags") else "-s", word))
    return names


def named_in_docs() -> tuple[dict[str, set[str]], dict[tuple[str, str], set[str]]]:
    """The make targets and nox names the pages name, each with the pages that name it."""
    targets: dict[str, set[str]] = {}
    nox: dict[tuple[str, str], set[str]] = {}
    for page in PAGES:
        text = page.read_text()
        where = str(page.relative_to(ROOT))
        for piece in code(text):
            for target in make_targets(piece):
                targets.setdefault(target, set()).add(where)
            for name in nox_names(piece):
                nox.setdefault(name, set()).add(where)
        for tagged, spans in SESSIONS_NAMED.findall(prose(text)):
            for span in re.findall(r"`([^`]+)`", spans):
                nox.setdefault(("-t" if tagged else "-s", span), set()).add(where)
    return targets, nox


def without_make_env() -> dict[str, str]:
    """This environment without the calling make's flags and jobserver (make test runs the suite)."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}


@pytest.fixture(scope="module")
def nox_listing() -> list[dict]:
    if not (ROOT / "Makefile").exists() or not (ROOT / "noxfile.py").exists() or shutil.which("make") is None:
        pytest.skip("a tree without the Makefile and noxfile.py (the wheel suites run the sdist's tests)")
    pytest.importorskip("nox")
    # -k True: every session, not only those nox runs by default.
    listing = subprocess.run(
        [sys.executable, "-m", "nox", "-l", "--json", "-k", "True"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(listing.stdout)


def test_every_make_target_and_nox_session_the_docs_name_exists(nox_listing):
    targets, named = named_in_docs()
    assert {"test", "lint", "test-matrix"} <= set(targets), "the docs' make commands are not found"
    sessions = {s["session"] for s in nox_listing} | {s["name"] for s in nox_listing}
    tags = {tag for s in nox_listing for tag in s["tags"]}
    nox = f"{shlex.quote(sys.executable)} -m nox"
    variables = [f"NOX={nox}", f"PY={sys.executable}"]

    # A target with a placeholder is a pattern rule of the Makefile's.
    database = subprocess.run(
        ["make", "-pnq", *variables, "--no-print-directory"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=without_make_env(),
    ).stdout
    patterns = {line.split(":")[0] for line in database.splitlines() if re.match(r"^[\w.-]*%[\w.-]*:", line)}
    for target in (t for t in targets if PLACEHOLDER.search(t)):
        assert PLACEHOLDER.sub("%", target) in patterns, (target, targets[target])

    # Every other target is made (dry run); the nox sessions its commands select are nox's.
    concrete = sorted(t for t in targets if not PLACEHOLDER.search(t))
    dry = subprocess.run(
        ["make", "-nk", "--no-print-directory", *variables, *concrete],
        cwd=ROOT,
        capture_output=True,
        text=True,
        env=without_make_env(),
    )
    assert dry.returncode == 0, dry.stderr
    run = {
        name for line in dry.stdout.splitlines() if " -m nox " in line for name in nox_names(line.split(" -m ", 1)[1])
    }
    assert any(option == "-t" for option, _ in run), dry.stdout
    for option, name in sorted(run | set(named)):
        pattern = re.escape(name).replace(r"\-", "-")
        pattern = PLACEHOLDER.sub(r"[\\w.]+", pattern)
        known = tags if option == "-t" else sessions
        assert any(re.fullmatch(pattern, k) for k in known), (option, name, named.get((option, name), "make -n"))


def slug(heading: str) -> str:
    """The anchor a heading gets: lower case, punctuation dropped, spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def sections(page: Path) -> list[str]:
    return re.findall(r"^## (.+)$", prose(page.read_text()), flags=re.M)


def test_the_index_lists_every_pages_sections():
    index_path = ROOT / "docs" / "README.md"
    index = index_path.read_text()
    for page in PAGES:
        if page == index_path:
            continue
        link = os.path.relpath(page, index_path.parent)
        assert f"]({link})" in index, link
        for heading in sections(page):
            assert f"[{heading}]({link}#{slug(heading)})" in index, (link, heading)


def test_every_link_to_a_section_lands_on_one():
    for page in PAGES:
        for target, anchor in re.findall(r"\]\(([\w./-]*\.md)?#([\w-]+)\)", page.read_text()):
            linked = (page.parent / target).resolve() if target else page
            headings = re.findall(r"^#+ (.+)$", prose(linked.read_text()), flags=re.M)
            assert anchor in {slug(h) for h in headings}, (str(page.relative_to(ROOT)), target, anchor)
