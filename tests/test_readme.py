"""The README: its quick start runs as written and its reference sections match the package."""

from __future__ import annotations

import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import velmora.blockwise_velmora as bw
import velmora.clean_velmora as cv
from velmora import globals_velmora

pytestmark = pytest.mark.torch_independent

README = (Path(__file__).resolve().parent.parent / "README.md").read_text()


def section(title: str) -> str:
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", README, re.M | re.S)
    assert match, f"README has no '## {title}' section"
    return match.group(1)


def code_blocks(text: str) -> list[tuple[str, str]]:
    return re.findall(r"^```(\w*)\n(.*?)^```", text, re.M | re.S)


def test_the_two_commands_come_first():
    _, body = code_blocks(README)[0]
    assert README.index("```") < README.index("\n## ")
    assert [line.split("#")[0].strip() for line in body.splitlines()] == ["make demo", "make test"]


# The README's programs: the Python blocks of these sections, run one after the other.
PROGRAMS = {
    "quick start": ["Quick start"],
    "weights-only loading": ["Quick start", "Loading a whole network with weights_only=True"],
    "training checkpoint": ["From a training checkpoint to a converted network"],
}


def program(titles: list[str]) -> str:
    sources = []
    for title in titles:
        blocks = [body for language, body in code_blocks(section(title)) if language == "python"]
        assert len(blocks) == 1, title
        sources.append(blocks[0])
    return "\n".join(sources)


# The file each program is checked as, in the session's one mypy run (conftest.py).
PROGRAM_FILES = {name: f"readme_program_{i}.py" for i, name in enumerate(PROGRAMS)}


def mypy_files() -> dict[str, str | Path]:
    return {PROGRAM_FILES[name]: program(titles) for name, titles in PROGRAMS.items()}


@pytest.mark.parametrize("name", PROGRAMS)
def test_programs_run_as_written_and_pass_mypy_strict(name, tmp_path, request):
    # A fresh interpreter outside the repository: only the installed package is importable.
    result = subprocess.run(
        [sys.executable, "-c", program(PROGRAMS[name])], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    if name == "quick start":
        assert result.stdout.startswith("NUVModulePyThread(")
    assert request.getfixturevalue("mypy_errors")[PROGRAM_FILES[name]] == []


SETTINGS = {cv: {"doing_threading", "ModuleType"}, bw: set()}


def public_names(module) -> set[str]:
    # What the module defines itself, plus its settings; imported modules and classes are not its API.
    return {
        name
        for name, value in vars(module).items()
        if not name.startswith("_") and getattr(value, "__module__", None) == module.__name__
    } | SETTINGS[module]


@pytest.mark.parametrize("module", [bw, cv], ids=["blockwise", "clean"])
def test_public_api_lists_each_name_once_with_its_parameters(module):
    listing = re.search(rf"^`{re.escape(module.__name__)}`[^\n]*\n\n((?:- .*\n)+)", section("Public API"), re.M)
    assert listing, f"no list of {module.__name__}'s names"
    entries = re.findall(r"^- `(\w+)(\([^)]*\))?`:", listing.group(1), re.M)
    names = [name for name, _ in entries]
    assert sorted(names) == sorted(public_names(module))
    for name, params in entries:
        if name not in SETTINGS[module]:
            assert params == str(inspect.signature(getattr(module, name))), name


def test_configuration_names_every_getter_and_only_real_ones():
    text = section("Configuration")
    named = set(re.findall(r"pc\.(\w+)\(", text))
    getters = {name for name in dir(globals_velmora.pc) if name.startswith("get_")}
    assert getters <= named
    assert all(callable(getattr(globals_velmora.pc, name, None)) for name in named)


def test_package_listing_gives_convert_with_its_parameters():
    import velmora

    listing = re.search(r"^`velmora`:\n\n((?:- .*\n)+)", section("Public API"), re.M)
    assert listing, "no list of velmora's own names"
    signature = inspect.signature(velmora.convert)
    bare = signature.replace(
        parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
        return_annotation=signature.empty,
    )
    assert f"- `convert{bare}`:" in listing.group(1)


def test_install_and_gpu_sections_are_there():
    install = section("Install")
    assert re.search(r"^### From a clone or a path \(builds from source\)$", install, re.M)
    for needed in ("pip install", "C++", "CMake", "torch>=2.9", "download.pytorch.org/whl/cpu"):
        assert needed in install, needed
    assert "not" in section("GPU")  # it says plainly what has not been run


def hook_signature(cls, hook: str) -> str:
    parameters = list(inspect.signature(getattr(cls, hook)).parameters.values())[1:]  # without self
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return f"{hook}({', '.join(stars.get(p.kind, '') + p.name for p in parameters)})"


def test_every_processor_hook_is_documented_with_its_signature():
    from velmora.modules_velmora import DendriteProcessor, NeuronProcessor

    text = section("The API you touch")
    for cls, hooks in ((DendriteProcessor, ("pre_d", "post_d")), (NeuronProcessor, ("post_n1", "post_n2"))):
        assert f"`{cls.__name__}`" in text
        for hook in hooks:
            assert f"`{hook_signature(cls, hook)} -> " in text, hook


DOCS = Path(__file__).resolve().parent.parent / "docs"


def test_maintainer_material_lives_in_docs_and_is_linked():
    linked = set(re.findall(r"\]\(docs/([\w.-]+)\)", README))
    assert {"README.md", "benchmarks.md"} <= linked
    index = (DOCS / "README.md").read_text()
    for page in linked | set(re.findall(r"\]\(([\w-]+\.md)\)", index)):
        assert (DOCS / page).is_file(), page
    # What moved: the benchmark tables and targets, the supported releases, the recursion depths.
    assert "| case | figure | target |" in (DOCS / "benchmarks.md").read_text()
    assert "make test-torch-range" in (DOCS / "supported-versions.md").read_text()
    assert "RecursionError" in (DOCS / "supported-versions.md").read_text()
    assert "## Benchmarks" not in README and "## Supported Python and torch" not in README
