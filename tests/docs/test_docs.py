"""The docs site: it builds with mkdocs in strict mode (a broken link or reference fails), and every code
example in its pages runs. Python examples run as the script of a plugin folder of their own (those fenced
as `python slurm` also run a flow placing each of their blocks on the local cluster); command lines run from
a folder of their own that sees the repository's examples, `kelto` as `python -m keltohost`; Python examples
fenced as `python pytest` are test files, run with pytest in a plugin folder made by `kelto new "Hello Tools"`;
JSON examples parse."""

from __future__ import annotations

import json
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from keltohost.scaffold import createPlugin
from tests.helpers.plugintests import outcome_counts, run_plugin_tests
from tests.keltohost.conftest import host_environment

# The same answer on every interpreter and build: run once per CI run.
pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```([\w-]+)([^\n]*)\n(.*?)^```", re.MULTILINE | re.DOTALL)
RUN = "import runpy, keltohost; keltohost.install(); runpy.run_path('example.py', run_name='__main__')"

# Places every block of the plugin in the folder given once in a preset flow, then runs it.
RUN_BLOCKS = """
import json, os, sys
from keltohost import cli
from keltohost.loading import loadPlugin
folder = sys.argv[1]
blocks = [{"blockID": block.id, "placedID": number} for number, block in
          enumerate(loadPlugin(folder).plugin.getBlocks(), 1)]
os.makedirs(os.path.join(folder, "Flows"), exist_ok=True)
with open(os.path.join(folder, "Flows", "docs.flow"), "w") as handle:
    json.dump({"version": 1, "name": "Docs", "blocks": blocks}, handle)
sys.exit(cli.main(["run", folder, "--poll", "1", "--data-dir", sys.argv[2]]))
"""


def examples() -> list[object]:
    found = []
    for page in sorted(DOCS.glob("*.md")):
        for number, match in enumerate(FENCE.finditer(page.read_text(encoding="utf-8")), 1):
            language, flags, code = match.group(1), match.group(2).split(), match.group(3)
            if language not in ("python", "bash", "json"):
                continue
            marks = [pytest.mark.slurm] if "slurm" in flags else []
            if "pytest" in flags:
                language = "pytest"
            found.append(pytest.param(language, "slurm" in flags, code, marks=marks,
                                      id=f"{page.name}-{number}-{language}"))
    return found


def test_the_site_builds_in_strict_mode(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(tmp_path / "site")],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    api = (tmp_path / "site" / "api" / "index.html").read_text(encoding="utf-8")
    assert 'id="KeltoAPI.plugins.PluginBlock.setOutput"' in api  # the reference comes from the stubs


def run_python(code: str, on_cluster: bool, tmp_path: Path) -> None:
    folder = tmp_path / "example"
    folder.mkdir()
    (folder / "plugin.meta").write_text(json.dumps({
        "id": "example", "name": "Example", "description": "A docs example", "author": "docs", "version": "1.0",
        "pluginFile": "example.py"}), encoding="utf-8")
    (folder / "example.py").write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, "-c", RUN], cwd=folder, env=host_environment(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if on_cluster:
        done = subprocess.run([sys.executable, "-c", RUN_BLOCKS, str(folder), str(tmp_path / "data")],
                              cwd=folder, env=host_environment(), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr


def run_tests(code: str, on_cluster: bool, tmp_path: Path) -> None:
    folder = Path(createPlugin("Hello Tools", str(tmp_path / "hello_tools")))
    (folder / "tests" / "test_docs_example.py").write_text(code, encoding="utf-8")
    done = run_plugin_tests(folder, host_environment(), "tests/test_docs_example.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert set(outcome_counts(done.stdout)) == {"passed"}, done.stdout  # nothing skipped


def run_commands(code: str, tmp_path: Path) -> None:
    env = host_environment()
    env["KELTOHOST_DATA"] = str(tmp_path / "data")
    # A folder of its own (what `kelto new` makes lands there) that sees the repository's examples.
    work = tmp_path / "work"
    work.mkdir()
    (work / "examples").symlink_to(ROOT / "examples")
    for line in code.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        assert words[0] == "kelto", f"a command example runs kelto: {line}"
        done = subprocess.run([sys.executable, "-m", "keltohost", *words[1:]], cwd=work, env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("language, on_cluster, code", examples())
def test_each_code_example_runs(request, tmp_path, language, on_cluster, code):
    if on_cluster:
        request.getfixturevalue("slurm_cluster")
    if language == "json":
        json.loads(code)
    elif language == "python":
        run_python(code, on_cluster, tmp_path)
    elif language == "pytest":
        run_tests(code, on_cluster, tmp_path)
    else:
        run_commands(code, tmp_path)
