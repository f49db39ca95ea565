"""The development tools' settings agree: pre-commit's hooks, which `make lint` runs, pin the
versions of pyproject.toml's lint group."""

from __future__ import annotations

import re
import tomllib
from pathlib import Path

import pytest

pytestmark = pytest.mark.torch_independent

ROOT = Path(__file__).resolve().parent.parent
PRE_COMMIT = ROOT / ".pre-commit-config.yaml"


@pytest.mark.skipif(not PRE_COMMIT.exists(), reason="a tree without the development tools' settings (the sdist)")
def test_pre_commit_hooks_pin_the_lint_groups_versions():
    lint = tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"]["lint"]
    pinned = re.findall(r"additional_dependencies: \[(.*)\]", PRE_COMMIT.read_text())
    hooks = {pin.strip().strip("\"'") for line in pinned for pin in line.split(",")}
    assert hooks, "no hook pins a version"
    assert hooks <= set(lint), hooks - set(lint)
    # Every tool of the group runs as a hook but pre-commit itself and clang-tidy, which the lint
    # session runs after the hooks (it needs a compile database of the whole build).
    tools = {pin.split("==")[0] for pin in lint} - {pin.split("==")[0] for pin in hooks}
    assert tools == {"pre-commit", "clang-tidy"}, tools
