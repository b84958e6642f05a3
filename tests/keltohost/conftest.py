"""Fixtures of the flow runner tests (the local Slurm cluster is the shared `slurm_cluster` fixture of
tests/conftest.py): small plugin folders and a way to run `python -m keltohost` as a user would, in a
child process."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

import KeltoAPI
from keltohost.report import SCHEMA_FILE

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "chemtools"
SLURM_TOOLS = {"sbatch", "squeue", "scontrol", "sacct", "scancel", "srun", "salloc", "sinfo", "sstat"}


def host_environment(path: Optional[str] = None) -> dict[str, str]:
    """The environment of a child `python -m keltohost`: this repository and the KeltoAPI package the
    tests import on its path."""
    env = dict(os.environ)
    package_parent = str(Path(KeltoAPI.__file__).resolve().parents[1])
    entries = [str(ROOT), package_parent] + [entry for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry]
    env["PYTHONPATH"] = os.pathsep.join(entries)
    env.pop("KELTOHOST_DATA", None)
    if path is not None:
        env["PATH"] = path
    return env


@pytest.fixture
def run_host(tmp_path: Path) -> Callable[..., subprocess.CompletedProcess[str]]:
    """run_host(*arguments, path=None) -> the finished `python -m keltohost` (output captured)."""

    def run(*arguments: str, path: Optional[str] = None, timeout: float = 300) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "keltohost", *arguments],
            cwd=tmp_path,
            env=host_environment(path),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


@pytest.fixture
def path_without_slurm(tmp_path: Path) -> str:
    """A PATH holding every program of this machine's PATH but the Slurm tools, as on a machine
    without a cluster."""
    folder = tmp_path / "bin-without-slurm"
    folder.mkdir()
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            target = os.path.join(directory, name)
            link = folder / name
            if name in SLURM_TOOLS or link.exists() or not os.access(target, os.X_OK):
                continue
            link.symlink_to(target)
    return str(folder)


def read_json(path: Path) -> Any:
    return json.loads(path.read_text(encoding="utf-8"))


def saved_flow(work_dir: Path) -> dict[str, Any]:
    """The flow document a run saved in its work folder."""
    (flow,) = work_dir.glob("*.flow")
    return read_json(flow)


def entry(document: dict[str, Any], placed_id: int) -> dict[str, Any]:
    (found,) = [block for block in document["blocks"] if block["placedID"] == placed_id]
    return found


def connection(origin: tuple[int, str], destination: tuple[int, str]) -> dict[str, Any]:
    """A connection entry of a flow document."""

    def end(placed_id: int, variable: str) -> dict[str, Any]:
        return {"placedID": placed_id, "blockID": "", "variableID": variable, "variableType": "any"}

    return {"origin": end(*origin), "destination": end(*destination), "isCyclic": False}


DEMO_SCRIPT = '''\
from KeltoAPI.plugins import InputBlock, Plugin, PluginBlock, PluginVariable, VariableTypes

plugin = Plugin()


def add(block):
    print("adding", block.inputs["a"], "and", block.inputs["b"])
    if block.variables["fail"]:
        raise ValueError("asked to fail")
    block.setOutput("sum", block.inputs["a"] + block.inputs["b"] + block.variables["offset"])


plugin.addBlock(InputBlock("Number", "A number", PluginVariable("n", "N", "a number", VariableTypes.INTEGER, 1),
                           id="number"))
plugin.addBlock(PluginBlock(
    "Add", "Adds two numbers and an offset", action=add,
    variables=[PluginVariable("offset", "Offset", "added too", VariableTypes.INTEGER, 0),
               PluginVariable("fail", "Fail", "raise in the action", VariableTypes.BOOLEAN, False)],
    inputs=[PluginVariable("a", "A", "a", VariableTypes.INTEGER, 0),
            PluginVariable("b", "B", "b", VariableTypes.INTEGER, 0)],
    outputs=[PluginVariable("sum", "Sum", "a + b + offset", VariableTypes.INTEGER)],
    id="add"))
'''

DEMO_META = {
    "id": "demo",
    "name": "Demo",
    "description": "Small plugin of the runner tests",
    "author": "tests",
    "version": "0.1",
    "pluginFile": "demo.py",
}


@pytest.fixture
def demo_plugin(tmp_path: Path) -> Callable[..., Path]:
    """demo_plugin(blocks, meta=DEMO_META) -> a plugin folder with two blocks (demo.number, an input
    block; demo.add, which adds its inputs a and b and its variable offset) and the preset flow
    Flows/test.flow holding `blocks`."""

    def make(blocks: list[dict[str, Any]], meta: Any = DEMO_META) -> Path:
        folder = tmp_path / "demo"
        (folder / "Flows").mkdir(parents=True)
        (folder / "plugin.meta").write_text(meta if isinstance(meta, str) else json.dumps(meta), encoding="utf-8")
        (folder / "demo.py").write_text(DEMO_SCRIPT, encoding="utf-8")
        document = {"version": 1, "name": "Test flow", "blocks": blocks}
        (folder / "Flows" / "test.flow").write_text(json.dumps(document, indent=4), encoding="utf-8")
        return folder

    return make


@pytest.fixture
def example_copy(tmp_path: Path) -> Path:
    """A copy of the example plugin folder."""
    return Path(shutil.copytree(EXAMPLE, tmp_path / "chemtools"))


REPORT_SCHEMA = Path(SCHEMA_FILE)


def checked_report(path: Path) -> dict[str, Any]:
    """The run report at `path`, validated against the schema the repository ships."""
    import jsonschema

    document = read_json(path)
    jsonschema.Draft202012Validator(read_json(REPORT_SCHEMA)).validate(document)
    return document


class HostProcess:
    """A `python -m keltohost` started in the background; its output goes to a file read as it grows."""

    def __init__(self, arguments: tuple[str, ...], folder: Path, path: Optional[str], env: dict[str, str]) -> None:
        self.output = folder / f"host-{id(self):x}.out"
        environment = host_environment(path)
        environment.update(env)
        with open(self.output, "wb") as sink:
            self.process = subprocess.Popen([sys.executable, "-m", "keltohost", *arguments], cwd=folder,
                                            env=environment, stdin=subprocess.DEVNULL, stdout=sink,
                                            stderr=subprocess.STDOUT)

    @property
    def text(self) -> str:
        return self.output.read_text(encoding="utf-8", errors="replace")

    def wait(self, timeout: float = 180) -> int:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise

    def kill(self) -> None:
        """SIGKILL, as a machine going down would stop it: nothing of the runner runs after it."""
        self.process.kill()
        self.process.wait(30)


@pytest.fixture
def spawn_host(tmp_path: Path) -> Any:
    """spawn_host(*arguments, path=None, env={}) -> a HostProcess; any still running at the end is killed."""
    started: list[HostProcess] = []

    def spawn(*arguments: str, path: Optional[str] = None, env: Optional[dict[str, str]] = None) -> HostProcess:
        host = HostProcess(arguments, tmp_path, path, env or {})
        started.append(host)
        return host

    yield spawn
    for host in started:
        if host.process.poll() is None:
            host.kill()
