"""The runner scripts' build-once logic (scripts/venv.sh): which changes make the package build again, and
how an interpreter is found from --python."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

VENV_SH = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "venv.sh"

# A tree holding one file of each kind of build input, and files that are not inputs.
TREE = {
    "src/plugins/module.cpp": "int x;\n",
    "src/plugins/blocks/block_internal.hpp": "#pragma once\n",
    "CMakeLists.txt": "project(x)\n",
    "CMakePresets.json": "{}\n",
    "pyproject.toml": '[build-system]\nrequires = ["scikit-build-core>=0.10", "pybind11>=3,<4"]\n\n[project]\n',
    "README.md": "# x\n",
    "python/KeltoAPI/plugins.pyi": "x: int\n",
    "keltohost/cli.py": "x = 1\n",
    "tests/test_x.py": "x = 1\n",
    "docs/index.md": "x\n",
}


def bash(tree: pathlib.Path, script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["bash", "-c", f'source "{VENV_SH}"; {script}'], cwd=tree, capture_output=True, text=True, check=False
    )


def inputs_hash(tree: pathlib.Path, *words: str) -> str:
    done = bash(tree, "build_inputs_hash " + " ".join(words))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def tree(tmp_path: pathlib.Path) -> pathlib.Path:
    for name, text in TREE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    return tmp_path


@pytest.mark.parametrize(
    ("path", "text", "rebuilds"),
    [
        ("src/plugins/module.cpp", "int y;\n", True),
        ("src/plugins/blocks/block_internal.hpp", "#pragma once\n// changed\n", True),
        ("src/plugins/new_file.cpp", "int z;\n", True),
        ("CMakeLists.txt", "project(y)\n", True),
        ("CMakePresets.json", '{"version": 3}\n', True),
        ("pyproject.toml", TREE["pyproject.toml"] + 'name = "x"\n', True),
        ("README.md", "# y\n", True),
        ("python/KeltoAPI/plugins.pyi", "x: str\n", True),
        ("keltohost/cli.py", "x = 2\n", True),
        ("tests/test_x.py", "x = 2\n", False),
        ("docs/index.md", "y\n", False),
        ("keltohost/__pycache__/cli.cpython-311.pyc", "compiled", False),
    ],
)
def test_hash_changes_with_the_inputs_of_the_build_only(
    tree: pathlib.Path, path: str, text: str, rebuilds: bool
) -> None:
    before = inputs_hash(tree)
    (tree / path).parent.mkdir(parents=True, exist_ok=True)
    (tree / path).write_text(text)
    assert (inputs_hash(tree) != before) is rebuilds


def test_hash_covers_a_renamed_file_and_the_build_options(tree: pathlib.Path) -> None:
    before = inputs_hash(tree)
    (tree / "src/plugins/module.cpp").rename(tree / "src/plugins/module2.cpp")
    assert inputs_hash(tree) != before
    assert inputs_hash(tree, "-Ccmake.define.KELTO_SANITIZE=ON") != inputs_hash(tree)


def test_build_requirements_are_read_from_the_project_file(tree: pathlib.Path) -> None:
    done = bash(tree, f'build_requirements "{sys.executable}"')
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["scikit-build-core>=0.10", "pybind11>=3,<4"]


def test_find_python_takes_a_path_or_says_what_it_could_not_find(tree: pathlib.Path) -> None:
    found = bash(tree, f'find_python "{sys.executable}"')
    assert found.returncode == 0 and found.stdout.strip() == sys.executable
    version = "%d.%d" % sys.version_info[:2]
    assert bash(tree, f'python_version "$(find_python {version})"').stdout.strip() == version
    missing = bash(tree, "find_python 2.99")
    assert missing.returncode != 0
    assert "no Python interpreter found for '2.99'" in missing.stderr
