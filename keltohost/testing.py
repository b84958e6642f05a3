"""Running a plugin's blocks and flows from its tests, on the local host: what
the fixtures of :mod:`keltohost.pytest_plugin` hand out.

:class:`PluginHost` loads plugin folders (:class:`PluginUnderTest`) with a data
folder of its own; a plugin under test checks itself as ``kelto check`` does,
runs one block or a whole flow as ``kelto run`` does, and answers with what
each block did (:class:`BlockOutcome`, :class:`FlowOutcome`): its status,
outputs, logs, Slurm jobs and error. A run that places a Slurm block is
skipped, saying why, where no Slurm cluster answers.
"""

from __future__ import annotations

import itertools
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional, Union

import pytest

from . import install, installed, reset, uninstall
from .checking import CheckReport, checkPlugin
from .execution import FlowRun, RunResult
from .loading import LoadedPlugin, findFlow, loadPlugin
from .planning import BlockRun

__all__ = ["BlockOutcome", "FlowOutcome", "PluginHost", "PluginUnderTest", "slurmProblem"]

# Seconds between two polls of Slurm jobs in tests (jobs of tests are short).
POLL_SECONDS = 1.0


def slurmProblem() -> Optional[str]:
    """Why Slurm jobs cannot run on this machine now, or None when a Slurm
    controller answers. ``KELTO_SKIP_SLURM=1`` leaves Slurm out on request."""
    if os.environ.get("KELTO_SKIP_SLURM") == "1":
        return "KELTO_SKIP_SLURM=1: runs on Slurm skipped on request"
    if shutil.which("sbatch") is None or shutil.which("scontrol") is None:
        return "no Slurm cluster on this machine (sbatch and scontrol are not on the PATH)"
    try:
        done = subprocess.run(["scontrol", "ping"], capture_output=True, text=True, timeout=20,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as error:
        return f"the Slurm controller does not answer (scontrol ping: {error})"
    answer = " ".join((done.stdout + done.stderr).split())
    if done.returncode != 0 or " UP" not in f" {done.stdout}":
        return f"the Slurm controller does not answer (scontrol ping: {answer or f'exit status {done.returncode}'})"
    return None


def requireSlurm() -> None:
    """Skips the calling test, saying why, unless a Slurm cluster answers."""
    problem = slurmProblem()
    if problem is not None:
        pytest.skip(problem)


@dataclass
class BlockOutcome:
    """What one placement did: ``status`` is "completed", "failed", "skipped",
    or "refused" (the run did not start: ``error`` lists why)."""

    placedID: int
    blockID: str
    name: str
    status: str
    outputs: dict[str, Any] = field(default_factory=dict)
    logs: str = ""
    error: Optional[str] = None
    traceback: Optional[str] = None
    jobs: list[Any] = field(default_factory=list)
    smilesActions: list[Any] = field(default_factory=list)

    @classmethod
    def of(cls, run: BlockRun) -> "BlockOutcome":
        return cls(run.placedID, run.blockID, run.name, str(run.status), dict(run.outputs), run.logs, run.cause,
                   run.details, list(run.jobs), list(run.smilesActions))

    def __repr__(self) -> str:
        error = f", error={self.error!r}" if self.error else ""
        return f"<BlockOutcome #{self.placedID} {self.blockID} {self.status}{error}>"


@dataclass
class FlowOutcome:
    """What a flow run did: ``status`` is "completed", "failed", or "refused"
    (problems found before anything ran, listed in ``problems``); ``error``
    says why it did not complete."""

    status: str
    blocks: list[BlockOutcome]
    error: Optional[str]
    problems: list[str]
    flowPath: str
    workDir: str
    result: RunResult

    @classmethod
    def of(cls, result: RunResult) -> "FlowOutcome":
        blocks = [BlockOutcome.of(run) for run in result.runs]
        if result.success:
            status, error = "completed", None
        elif result.problems:
            status, error = "refused", "\n".join(result.problems)
            for block in blocks:
                block.status, block.error = "refused", error
        else:
            status = "failed"
            failed = result.failed
            error = f"#{failed.placedID} {failed.name}: {failed.cause}" if failed is not None else result.error
        return cls(status, blocks, error, list(result.problems), result.flowPath, result.workDir, result)

    def block(self, key: Union[int, str]) -> BlockOutcome:
        """The placement numbered ``key`` (an int), or the only placement of
        the block ``key`` (its identifier, with or without the plugin's)."""
        if isinstance(key, int):
            found = [block for block in self.blocks if block.placedID == key]
        else:
            found = [block for block in self.blocks if block.blockID == key or block.blockID.endswith("." + key)]
        if len(found) != 1:
            held = ", ".join(f"#{block.placedID} {block.blockID}" for block in self.blocks)
            raise KeyError(f"{key!r} names {len(found)} placements of the flow (it holds {held or 'none'})")
        return found[0]

    def __repr__(self) -> str:
        error = f", error={self.error!r}" if self.error else ""
        return f"<FlowOutcome {self.status}{error}>"


class PluginUnderTest:
    """A loaded plugin folder; runs its blocks and flows on the local host."""

    def __init__(self, host: "PluginHost", loaded: LoadedPlugin) -> None:
        self.host = host
        self.loaded = loaded

    @property
    def folder(self) -> str:
        return self.loaded.folder

    @property
    def id(self) -> str:
        return self.loaded.id

    @property
    def plugin(self) -> Any:
        """The ``Plugin`` object the script built."""
        return self.loaded.plugin

    def blockID(self, blockID: str) -> str:
        """The registered identifier of a block: "greet" or "myplugin.greet"."""
        prefix = f"{self.id}."
        return blockID if blockID.startswith(prefix) else prefix + blockID

    def block(self, blockID: str) -> Any:
        """The registered block (a template: runs place copies of it)."""
        return self.plugin.getBlock(self.blockID(blockID))

    def check(self) -> CheckReport:
        """What ``kelto check`` finds: ``problems`` (``errors``, ``warnings``),
        and what the folder holds."""
        return checkPlugin(self.folder)

    def runFlow(self, flow: Optional[str] = None, config: Optional[dict[str, Any]] = None) -> FlowOutcome:
        """Runs ``flow`` (a flow file, or the name of a preset flow; default:
        the first preset flow) as ``kelto run`` does, with the configuration
        values ``config`` stored first. Skipped where the flow places a Slurm
        block and no Slurm cluster answers."""
        return self._run(findFlow(self.folder, flow), config)

    def runBlock(self, blockID: str, variables: Optional[dict[str, Any]] = None,
                 inputs: Optional[dict[str, Any]] = None, inputGroup: Optional[str] = None,
                 config: Optional[dict[str, Any]] = None) -> BlockOutcome:
        """Places the block alone in a flow and runs it: ``variables`` set
        its variables, ``inputs`` its inputs (of ``inputGroup`` when it has
        input groups). The values are checked as in a flow. Skipped for a
        Slurm block where no Slurm cluster answers."""
        entry: dict[str, Any] = {"blockID": self.blockID(blockID), "placedID": 1}
        if variables:
            entry["variables"] = [{"id": key, "value": value} for key, value in variables.items()]
        if inputs:
            entry["inputValues"] = dict(inputs)
        if inputGroup is not None:
            entry["selectedInputGroup"] = inputGroup
        document = {"version": 1, "name": f"Test of {entry['blockID']}", "blocks": [entry]}
        path = self.host.newPath("flows", f"{blockID.rsplit('.', 1)[-1]}.flow")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(document, handle, indent=4)
        (outcome,) = self._run(path, config).blocks
        return outcome

    def _run(self, flowFile: str, config: Optional[dict[str, Any]]) -> FlowOutcome:
        stem = os.path.splitext(os.path.basename(flowFile))[0]
        flowRun = FlowRun(self.loaded, flowFile, self.host.newPath("runs", stem), self.host.dataDir,
                          pollSeconds=POLL_SECONDS, configValues=config)
        if not flowRun.validate():
            assert flowRun.plan is not None
            if any(run.isSlurm for run in flowRun.plan.order):
                requireSlurm()
        return FlowOutcome.of(flowRun.run())


class PluginHost:
    """The local host of one test: plugin folders loaded with a data folder
    (configuration, runs) under ``root``. The server's module names are
    installed when it is made; :meth:`close` puts back what it changed."""

    def __init__(self, root: Union[str, Path]) -> None:
        self.root = Path(root)
        self.dataDir = str(self.root / "data")
        self._numbers = itertools.count(1)
        self._path = list(sys.path)  # loading a plugin puts its folder on the path
        self._installedHere = not installed()
        install()

    def load(self, folder: Union[str, Path]) -> PluginUnderTest:
        """Loads a plugin folder as the server does (:class:`PluginLoadError`
        when it cannot be loaded)."""
        return PluginUnderTest(self, loadPlugin(str(folder)))

    def newPath(self, kind: str, name: str) -> str:
        """A new path under the host's folder ``kind`` (its folder is made)."""
        folder = self.root / kind / f"{next(self._numbers)}"
        folder.mkdir(parents=True, exist_ok=True)
        return str(folder / name)

    def close(self) -> None:
        reset()
        sys.path[:] = self._path
        if self._installedHere:
            uninstall()
