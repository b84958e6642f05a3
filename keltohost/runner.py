"""Flow runner of the local stand-in host: loads a plugin folder the way the
Kelto server does and runs one of its flows end to end on this machine.

The road of a run:

1. :func:`loadPlugin` validates ``plugin.meta``, imports the script it names
   (``pluginFile``) as a fresh module (the SDK's ``Plugin`` finds the folder
   by itself) and collects blocks and pages held as attributes of a
   ``Plugin`` subclass (``_addBlocks``, ``_addPages``).
2. :class:`FlowRun` loads the plugin's configuration from the file
   ``<data folder>/plugins/<plugin id>/config.json`` (``_updateConfigs``),
   copies the flow document into a work folder (the plugin's own flow file is
   never written), and restores each placement as a copy of its registered
   block (``copy`` then ``_parseInternalVariables``); a block the plugin does
   not provide becomes a ``GhostBlock`` placeholder that fails when reached.
3. Each placement gets its remote (``_setRemote``, the host's local remote
   bound to the flow's folder unless the entry names another configured
   remote), is reset (``_cleanRun``) and runs in dependency order along the
   connections: values from the entry's "inputValues" and the outputs of
   origin blocks reach it through ``_updateInputs`` (``_updateVariables`` for a
   connection that ends on a plain variable), then the block is called.
4. A Slurm block runs in two phases: its first action submits jobs; the run
   waits for them (:mod:`keltohost.slurmwait`), then raises
   ``_executeSecondAction`` and calls the block again. An interrupt
   (Ctrl-C) cancels the block's jobs (``cancelAllJobs``) and saves the flow.
   A run killed on the way is taken up again by :mod:`keltohost.resume`.
5. After each block the flow document is saved (each placement's
   ``_minimalEncode``), and SMILES actions the block queued are taken off the
   flow. The first failing block stops the run; its entry in the saved flow
   carries ``error`` and the cause in ``blockLogs``.

The runner reports through a :class:`Reporter` (the command line draws it on
the terminal); :func:`checkPlugin` gives the findings of ``keltohost check``.
"""

from __future__ import annotations

import contextlib
import heapq
import importlib.util
import io
import itertools
import json
import logging
import os
import shutil
import sys
import time
import traceback
import types
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, Optional

from . import app as _app
from . import install as _installHost
from . import slurmwait
from .flows import Flow
from .workstate import RunState, writeManifest

__all__ = [
    "BlockRun",
    "CheckReport",
    "Connection",
    "FlowPlan",
    "FlowRun",
    "LoadedPlugin",
    "PluginLoadError",
    "Problem",
    "Reporter",
    "RunInterrupted",
    "RunResult",
    "checkPlugin",
    "configPathFor",
    "defaultDataDir",
    "defaultWorkDir",
    "describeException",
    "isCollectingLogs",
    "findFlow",
    "loadPlugin",
    "presetFlowFiles",
    "readPluginMeta",
]

META_FILE = "plugin.meta"
LOGO_FILE = "logo.png"
FLOWS_FOLDER = "Flows"
FLOW_EXTENSION = ".flow"
CONFIG_FILE = "config.json"
# Seconds between two polls of a Slurm block's jobs.
DEFAULT_POLL_SECONDS = 3.0
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

_moduleCounter = itertools.count(1)


class PluginLoadError(Exception):
    """The plugin folder cannot be loaded (its metadata, its script or the
    ``Plugin`` object it should build)."""


class RunInterrupted(Exception):
    """The run was interrupted by the user; the flow has been saved. ``result``
    tells what each block had done."""

    def __init__(self, message: str, result: Optional["RunResult"] = None) -> None:
        super().__init__(message)
        self.result = result


class BlockError(Exception):
    """A placement cannot run: the runner's own reason, reported as it is."""


# ---------------------------------------------------------------------------
# Small helpers


def defaultDataDir() -> str:
    """Where the host keeps plugin configuration files and flow runs:
    ``$KELTOHOST_DATA``, else ``$XDG_DATA_HOME/keltohost``, else
    ``~/.local/share/keltohost``."""
    explicit = os.environ.get("KELTOHOST_DATA")
    if explicit:
        return os.path.abspath(os.path.expanduser(explicit))
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(os.path.abspath(base), "keltohost")


def configPathFor(dataDir: str, pluginID: str) -> str:
    """The configuration file of the plugin ``pluginID`` in the data folder."""
    return os.path.join(dataDir, "plugins", pluginID, CONFIG_FILE)


def describeException(error: BaseException) -> str:
    """One readable text for an exception and the chain of its causes:
    "Exception: message (caused by CommandFailed: ...)"."""

    def one(item: BaseException) -> str:
        text = str(item).strip()
        if isinstance(item, (BlockError, slurmwait.WaitFailed)):
            return text
        return f"{type(item).__name__}: {text}" if text else type(item).__name__

    parts = [one(error)]
    seen = {id(error)}
    current: Optional[BaseException] = error
    while current is not None:
        following = current.__cause__
        if following is None and not current.__suppress_context__:
            following = current.__context__
        if following is None or id(following) in seen:
            break
        seen.add(id(following))
        parts.append(one(following))
        current = following
    text = parts[0]
    for part in parts[1:]:
        # A wrapper often repeats its cause's text; say it once.
        if part.split(": ", 1)[-1] and part.split(": ", 1)[-1] in text:
            continue
        text += f"\n  caused by {part}"
    return text


def _sdk() -> types.ModuleType:
    _installHost()
    import KeltoAPI.plugins as plugins

    return plugins


def _sdkClass(name: str) -> Optional[type]:
    value = getattr(_sdk(), name, None)
    return value if isinstance(value, type) else None


def _isSlurmBlock(block: Any) -> bool:
    cls = _sdkClass("SlurmBlock")
    return cls is not None and isinstance(block, cls)


def _typeText(block: Any) -> str:
    kind = getattr(block, "TYPE", "")
    return str(getattr(kind, "value", kind))


class _RecordCollector(logging.Handler):
    """Keeps the log records emitted while it is attached, as text lines."""

    def __init__(self, level: int) -> None:
        super().__init__(level)
        self.lines: list[str] = []
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.records.append(record)
            self.lines.append(self.format(record))
        except Exception:  # a broken record must not break the run
            self.handleError(record)


_collecting = 0


def isCollectingLogs() -> bool:
    """True while the runner keeps log records for a block or a plugin load
    (a terminal handler can then leave them to the runner's report)."""
    return _collecting > 0


@contextlib.contextmanager
def _collectLogs(level: int = logging.INFO) -> Iterator[_RecordCollector]:
    """Collects records of every logger at ``level`` and above while active."""
    global _collecting
    root = logging.getLogger()
    collector = _RecordCollector(level)
    previous = root.level
    root.addHandler(collector)
    if previous == logging.NOTSET or previous > level:
        root.setLevel(level)
    _collecting += 1
    try:
        yield collector
    finally:
        _collecting -= 1
        root.removeHandler(collector)
        root.setLevel(previous)


# ---------------------------------------------------------------------------
# Loading a plugin folder


@dataclass
class Problem:
    """One finding about a plugin folder: ``level`` is "error" or "warning"."""

    level: str
    where: str
    message: str

    def __str__(self) -> str:
        return f"{self.where}: {self.message}" if self.where else self.message


@dataclass
class LoadedPlugin:
    folder: str
    meta: Any  # the validated PluginMetaModel
    scriptPath: str
    module: types.ModuleType
    plugin: Any  # the Plugin object the script built
    logRecords: list[logging.LogRecord] = field(default_factory=list)

    @property
    def id(self) -> str:
        return str(self.plugin.id)


def _metaProblems(folder: str) -> tuple[Any, list[Problem]]:
    """Reads and validates ``plugin.meta``: the validated record (None when it
    is unusable) and the problems found."""
    problems: list[Problem] = []
    where = META_FILE
    path = os.path.join(folder, META_FILE)
    if not os.path.isdir(folder):
        return None, [Problem("error", "", f"'{folder}' is not a folder")]
    if not os.path.isfile(path):
        return None, [Problem("error", where, f"file not found in '{folder}'")]
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as error:
        return None, [Problem("error", where, f"cannot be read: {error}")]
    try:
        document = json.loads(text)
    except ValueError as error:
        return None, [Problem("error", where, f"is not valid JSON: {error}")]
    if not isinstance(document, dict):
        return None, [Problem("error", where, "must hold one JSON object")]

    model = _sdk().PluginMetaModel
    known = set(getattr(model, "model_fields", {}))
    for key in document:
        if known and key not in known:
            problems.append(Problem("warning", where, f"unknown key '{key}' is ignored"))
    from pydantic import ValidationError

    try:
        meta = model.model_validate(document)
    except ValidationError as error:
        for item in error.errors():
            location = ".".join(str(part) for part in item.get("loc", ())) or "(file)"
            value = ""
            if item.get("type") != "missing" and "input" in item:
                value = f" (got {item['input']!r})"
            problems.append(Problem("error", where, f"'{location}': {item.get('msg')}{value}"))
        return None, problems

    pluginFile = meta.pluginFile
    script = os.path.normpath(os.path.join(folder, pluginFile))
    if os.path.isabs(pluginFile) or os.path.relpath(script, folder).startswith(os.pardir):
        problems.append(
            Problem("error", where, f"'pluginFile' must name a file inside the plugin folder, not '{pluginFile}'")
        )
        return None, problems
    if not os.path.isfile(script):
        problems.append(Problem("error", where, f"'pluginFile' names '{pluginFile}', which does not exist"))
        return None, problems
    if not pluginFile.endswith(".py"):
        problems.append(Problem("warning", where, f"'pluginFile' '{pluginFile}' is not a .py file"))
    return meta, problems


def readPluginMeta(folder: str) -> Any:
    """The validated ``plugin.meta`` of ``folder``; :class:`PluginLoadError`
    listing every problem when it is unusable."""
    meta, problems = _metaProblems(os.path.abspath(folder))
    errors = [str(problem) for problem in problems if problem.level == "error"]
    if meta is None or errors:
        raise PluginLoadError("Invalid plugin folder:\n  " + "\n  ".join(errors))
    return meta


def _findPluginObject(module: types.ModuleType, plugins: types.ModuleType) -> Any:
    """The ``Plugin`` the script built: its global ``plugin`` when that is
    one, else the only ``Plugin`` among its globals."""
    pluginClass = plugins.Plugin
    named = getattr(module, "plugin", None)
    if isinstance(named, pluginClass):
        return named
    found: list[Any] = []
    for value in vars(module).values():
        if isinstance(value, pluginClass) and not any(value is other for other in found):
            found.append(value)
    if len(found) == 1:
        return found[0]
    if not found:
        raise PluginLoadError(
            f"The plugin script '{module.__file__}' builds no Plugin object "
            "(give it a global such as: plugin = Plugin())"
        )
    raise PluginLoadError(
        f"The plugin script '{module.__file__}' builds {len(found)} Plugin objects; "
        "name the one to use 'plugin'"
    )


def loadPlugin(folder: str) -> LoadedPlugin:
    """Loads the plugin folder as the server does: validates ``plugin.meta``,
    imports the plugin script as a new module, finds its ``Plugin`` and
    collects the blocks and pages held as its attributes."""
    folder = os.path.abspath(folder)
    meta = readPluginMeta(folder)
    plugins = _sdk()
    scriptPath = os.path.normpath(os.path.join(folder, meta.pluginFile))
    stem = "".join(c if c.isalnum() else "_" for c in os.path.splitext(os.path.basename(scriptPath))[0])
    moduleName = f"keltoplugin_{stem}_{next(_moduleCounter)}"
    spec = importlib.util.spec_from_file_location(moduleName, scriptPath)
    if spec is None or spec.loader is None:
        raise PluginLoadError(f"Cannot import the plugin script '{scriptPath}'")
    module = importlib.util.module_from_spec(spec)
    # The script may import modules that lie beside it.
    if folder not in sys.path:
        sys.path.insert(0, folder)
    sys.modules[moduleName] = module
    with _collectLogs(logging.WARNING) as collector:
        try:
            spec.loader.exec_module(module)
        except BaseException as error:
            sys.modules.pop(moduleName, None)
            if not isinstance(error, Exception):
                raise
            raise PluginLoadError(
                f"The plugin script '{scriptPath}' failed: {describeException(error)}"
            ) from error
        plugin = _findPluginObject(module, plugins)
        try:
            plugin._addBlocks()
            plugin._addPages()
        except Exception as error:
            raise PluginLoadError(
                f"Collecting the blocks and pages of '{scriptPath}' failed: {describeException(error)}"
            ) from error
    return LoadedPlugin(folder, meta, scriptPath, module, plugin, collector.records)


def presetFlowFiles(folder: str) -> list[str]:
    """The preset flow files of a plugin folder, sorted by file name."""
    flowsDir = os.path.join(folder, FLOWS_FOLDER)
    if not os.path.isdir(flowsDir):
        return []
    return [
        os.path.join(flowsDir, name)
        for name in sorted(os.listdir(flowsDir))
        if name.endswith(FLOW_EXTENSION) and os.path.isfile(os.path.join(flowsDir, name))
    ]


def findFlow(folder: str, flow: Optional[str]) -> str:
    """The flow file to run: ``flow`` when it is a file; else the preset flow
    whose file name (with or without ".flow") is ``flow``; without ``flow``,
    the first preset flow."""
    presets = presetFlowFiles(folder)
    if flow is None:
        if not presets:
            raise PluginLoadError(
                f"The plugin has no preset flow in '{os.path.join(folder, FLOWS_FOLDER)}'; "
                "name a flow file to run"
            )
        return presets[0]
    if os.path.isfile(flow):
        return os.path.abspath(flow)
    for path in presets:
        name = os.path.basename(path)
        if flow in (name, name[: -len(FLOW_EXTENSION)]):
            return path
    names = ", ".join(os.path.basename(path) for path in presets) or "none"
    raise PluginLoadError(f"No flow file '{flow}' (preset flows of the plugin: {names})")


# ---------------------------------------------------------------------------
# A flow made ready to run


@dataclass(frozen=True)
class Connection:
    originPlacedID: int
    originVariable: str
    destinationPlacedID: int
    destinationVariable: str
    isCyclic: bool = False


@dataclass
class BlockRun:
    """One placement of the flow and what happened to it in this run.

    ``status``: "pending", "running", "waiting" (Slurm jobs), "completed",
    "failed", "skipped" (a note, or not reached after a failure)."""

    placedID: int
    blockID: str
    entry: dict[str, Any]
    block: Any = None
    ghost: bool = False
    restoreError: Optional[str] = None
    status: str = "pending"
    seconds: float = 0.0
    outputs: dict[str, Any] = field(default_factory=dict)
    logs: str = ""
    cause: Optional[str] = None
    details: Optional[str] = None
    smilesActions: list[Any] = field(default_factory=list)
    jobs: list[Any] = field(default_factory=list)
    slurmStatus: Optional[str] = None
    kept: bool = False  # completed in an earlier run that this one resumes: not run again
    reattach: bool = False  # a Slurm block whose submitted jobs this run waits for without submitting

    @property
    def name(self) -> str:
        if self.block is not None and not self.ghost:
            return str(self.block.name)
        return self.blockID

    @property
    def kind(self) -> str:
        if self.ghost or self.block is None:
            return "missing"
        return _typeText(self.block)

    @property
    def isNote(self) -> bool:
        return not self.ghost and self.block is not None and self.kind == "note"

    @property
    def isSlurm(self) -> bool:
        return not self.ghost and _isSlurmBlock(self.block)


class FlowPlan:
    """The placements of a flow restored from a loaded plugin, the connections
    between them and the order they run in. Building a plan changes nothing
    on disk; its ``problems`` say what is wrong with the flow."""

    def __init__(self, loaded: LoadedPlugin, flow: Flow) -> None:
        self.loaded = loaded
        self.flow = flow
        self.runs: list[BlockRun] = []
        self.connections: list[Connection] = []
        self.problems: list[Problem] = []
        self.order: list[BlockRun] = []
        self._restore()
        self._connect()
        self._sort()

    @property
    def where(self) -> str:
        return os.path.basename(self.flow.path or self.flow.name)

    def byPlacedID(self, placedID: int) -> Optional[BlockRun]:
        for run in self.runs:
            if run.placedID == placedID:
                return run
        return None

    def _restore(self) -> None:
        plugins = _sdk()
        plugin = self.loaded.plugin
        for entry in self.flow.blocks:
            blockID = entry["blockID"]
            run = BlockRun(entry["placedID"], blockID, entry)
            try:
                template = plugin.getBlock(blockID)
            except Exception:
                template = None
            if template is None:
                run.ghost = True
                run.block = plugins.GhostBlock(blockID).copy()
                # The placeholder keeps the placement's connections, so the
                # blocks around it still run in order; its values stay in
                # the entry.
                with contextlib.suppress(Exception):
                    run.block._parseInternalVariables(entry)
                self.problems.append(
                    Problem(
                        "error",
                        self.where,
                        f"block #{run.placedID} '{blockID}' is not provided by plugin "
                        f"'{plugin.id}' (a placeholder stands in for it)",
                    )
                )
            else:
                block = template.copy()
                try:
                    block._parseInternalVariables(entry)
                except Exception as error:
                    run.restoreError = describeException(error)
                    self.problems.append(
                        Problem(
                            "error",
                            self.where,
                            f"block #{run.placedID} '{blockID}' cannot be restored: {run.restoreError}",
                        )
                    )
                run.block = block
            inputValues = entry.get("inputValues")
            if inputValues is not None and not isinstance(inputValues, dict):
                self.problems.append(
                    Problem("error", self.where, f"block #{run.placedID}: \"inputValues\" must be an object")
                )
            self.runs.append(run)

    def _variableIDs(self, run: BlockRun, side: str) -> Optional[set[str]]:
        """Identifiers a connection may name on ``run`` (None: unknown, e.g. a
        placeholder)."""
        block = run.block
        if block is None or run.ghost or run.restoreError:
            return None
        try:
            if side == "origin":
                return set(block.outputs) | set(block.variables)
            names = set(block.variables)
            for group in block._inputGroups.values():
                names.update(variable.id for variable in group.variables)
            return names
        except Exception:
            return None

    def _connect(self) -> None:
        seen: set[Connection] = set()
        for run in self.runs:
            if run.restoreError or run.block is None:
                continue
            for connection in run.block._variableConnections:
                item = Connection(
                    connection.origin.blockPlacedID,
                    connection.origin.variableID,
                    connection.destination.blockPlacedID,
                    connection.destination.variableID,
                    bool(connection.isCyclic),
                )
                if item in seen:
                    continue
                seen.add(item)
                text = (
                    f"connection #{item.originPlacedID}.{item.originVariable} -> "
                    f"#{item.destinationPlacedID}.{item.destinationVariable}"
                )
                origin = self.byPlacedID(item.originPlacedID)
                destination = self.byPlacedID(item.destinationPlacedID)
                if origin is None or destination is None:
                    missing = item.originPlacedID if origin is None else item.destinationPlacedID
                    self.problems.append(
                        Problem("error", self.where, f"{text} names block #{missing}, which the flow does not hold")
                    )
                    continue
                if item.isCyclic:
                    self.problems.append(
                        Problem("warning", self.where, f"{text} is cyclic; this runner runs each block once and ignores it")
                    )
                    continue
                for side, end, variable in (
                    ("origin", origin, item.originVariable),
                    ("destination", destination, item.destinationVariable),
                ):
                    names = self._variableIDs(end, side)
                    if names is not None and variable not in names:
                        what = "an output" if side == "origin" else "an input or variable"
                        self.problems.append(
                            Problem(
                                "error",
                                self.where,
                                f"{text}: '{variable}' is not {what} of block #{end.placedID} '{end.name}'",
                            )
                        )
                self.connections.append(item)

    def _sort(self) -> None:
        """Dependency order; among blocks that are ready, the flow's order."""
        index = {run.placedID: number for number, run in enumerate(self.runs)}
        after: dict[int, set[int]] = {run.placedID: set() for run in self.runs}
        waiting = {run.placedID: 0 for run in self.runs}
        for connection in self.connections:
            source, target = connection.originPlacedID, connection.destinationPlacedID
            if source == target or target in after[source]:
                continue
            after[source].add(target)
            waiting[target] += 1
        ready = [(index[placedID], placedID) for placedID, count in waiting.items() if count == 0]
        heapq.heapify(ready)
        order: list[BlockRun] = []
        while ready:
            _, placedID = heapq.heappop(ready)
            run = self.byPlacedID(placedID)
            assert run is not None
            order.append(run)
            for target in after[placedID]:
                waiting[target] -= 1
                if waiting[target] == 0:
                    heapq.heappush(ready, (index[target], target))
        if len(order) < len(self.runs):
            stuck = [f"#{run.placedID} '{run.name}'" for run in self.runs if waiting[run.placedID] > 0]
            self.problems.append(
                Problem("error", self.where, "the connections form a cycle through " + ", ".join(stuck))
            )
            ordered = {run.placedID for run in order}
            order.extend(run for run in self.runs if run.placedID not in ordered)
        self.order = order

    @property
    def errors(self) -> list[Problem]:
        return [problem for problem in self.problems if problem.level == "error"]


# ---------------------------------------------------------------------------
# Running a flow


class JobProgress:
    """Receives the state of a Slurm block's jobs while the runner waits."""

    def update(self, run: BlockRun, view: slurmwait.JobView) -> None:
        pass


class Reporter:
    """What the runner tells about a run; every method does nothing here."""

    def problems(self, plan: FlowPlan) -> None:
        pass

    def flowStarted(self, flowRun: "FlowRun") -> None:
        pass

    def blockStarted(self, run: BlockRun) -> None:
        pass

    def phase(self, run: BlockRun, text: str) -> None:
        pass

    @contextlib.contextmanager
    def waitingForJobs(self, run: BlockRun) -> Iterator[JobProgress]:
        yield JobProgress()

    def blockFinished(self, run: BlockRun) -> None:
        pass

    def flowFinished(self, result: "RunResult") -> None:
        pass


@dataclass
class RunResult:
    flowPath: str
    workDir: str
    runs: list[BlockRun]
    success: bool
    interrupted: bool = False
    failed: Optional[BlockRun] = None
    error: Optional[str] = None


class FlowRun:
    """One run of a flow of a loaded plugin, on a copy of the flow document in
    ``workDir``."""

    def __init__(
        self,
        loaded: LoadedPlugin,
        flowFile: str,
        workDir: str,
        dataDir: str,
        reporter: Optional[Reporter] = None,
        pollSeconds: float = DEFAULT_POLL_SECONDS,
        configValues: Optional[dict[str, Any]] = None,
        sleep: Callable[[float], None] = time.sleep,
        unreachableSeconds: float = slurmwait.DEFAULT_UNREACHABLE_SECONDS,
        manifest: Optional[dict[str, Any]] = None,
    ) -> None:
        self.loaded = loaded
        self.sourceFlow = os.path.abspath(flowFile)
        self.workDir = os.path.abspath(workDir)
        self.dataDir = os.path.abspath(dataDir)
        self.reporter = reporter or Reporter()
        self.pollSeconds = pollSeconds
        self.configValues = configValues or {}
        self.sleep = sleep
        self.flowPath = os.path.join(self.workDir, os.path.basename(self.sourceFlow))
        self.configPath = configPathFor(self.dataDir, loaded.id)
        self.flow: Optional[Flow] = None
        self.plan: Optional[FlowPlan] = None
        self.unreachableSeconds = unreachableSeconds
        self.manifest = manifest  # written into the work folder once the flow is copied there
        self.state = RunState(self.workDir)

    # -- preparation -----------------------------------------------------------

    def _loadConfiguration(self) -> None:
        plugin = self.loaded.plugin
        os.makedirs(os.path.dirname(self.configPath), exist_ok=True)
        if self.configValues:
            plugin._saveConfig(self.configPath, dict(self.configValues))
        else:
            plugin._updateConfigs(self.configPath)

    def _copyFlow(self) -> Flow:
        if os.path.exists(self.flowPath):
            raise PluginLoadError(f"The work folder already holds '{self.flowPath}'; choose another work folder")
        os.makedirs(self.workDir, exist_ok=True)
        shutil.copyfile(self.sourceFlow, self.flowPath)
        return Flow.read(self.flowPath)

    def _remoteFor(self, run: BlockRun) -> Any:
        manager = _app.AppDelegate().server.remoteManager
        wanted = getattr(run.block, "selectedRemote", "") or manager.LOCAL_REMOTE_NAME
        if not manager.remoteExists(wanted):
            run.logs += f"Remote '{wanted}' is not configured; the block runs on the local machine.\n"
            wanted = manager.LOCAL_REMOTE_NAME
        return manager.getRemote(wanted, self.flowPath)

    def prepare(self) -> FlowPlan:
        """Configuration, the flow copy and the restored placements."""
        _app.configure(self.dataDir)
        self._loadConfiguration()
        self.flow = self._copyFlow()
        if self.manifest is not None:
            writeManifest(self.workDir, {**self.manifest, "flowFile": self.flowPath})
        plan = FlowPlan(self.loaded, self.flow)
        self.plan = plan
        for run in plan.runs:
            run.block.flow = self.flow
            if not run.ghost and run.restoreError is None:
                self._preparePlacement(run)
        # Placeholders and placements that could not be restored keep their
        # entries as read, so the saved flow loses none of their values.
        self.flow.liveBlocks = [run.block for run in plan.runs if not run.ghost and run.restoreError is None]
        return plan

    def _preparePlacement(self, run: BlockRun) -> None:
        """A fresh run starts every placement clean."""
        self.state.forget(run.placedID)
        run.block._cleanRun()
        run.block._setRemote(self._remoteFor(run))

    # -- saving ----------------------------------------------------------------

    def save(self) -> None:
        assert self.flow is not None
        self.flow.write()

    def _markEntry(self, run: BlockRun, logs: str) -> None:
        """Error state of a placement that is not encoded afresh."""
        run.entry["error"] = True
        run.entry["blockLogs"] = logs
        run.entry["finishedExecution"] = False

    # -- running one block ------------------------------------------------------

    def _feed(self, run: BlockRun, produced: dict[int, dict[str, Any]]) -> None:
        """Gives the block its input values: the entry's "inputValues", then the
        outputs of origin blocks along the connections. A value goes to the
        input of that name in the selected input group, else to the variable
        of that name (an input block's input is its variable)."""
        block = run.block
        assert self.plan is not None
        values: dict[str, tuple[str, Any]] = {}
        inputValues = run.entry.get("inputValues")
        if inputValues:
            if not isinstance(inputValues, dict):
                raise BlockError("\"inputValues\" of the block entry must be an object")
            for key, value in inputValues.items():
                values[key] = ("the block entry's \"inputValues\"", value)
        for connection in self.plan.connections:
            if connection.destinationPlacedID != run.placedID:
                continue
            outputs = produced.get(connection.originPlacedID)
            if outputs is None or connection.originVariable not in outputs:
                continue
            values[connection.destinationVariable] = (
                f"a connection from block #{connection.originPlacedID}",
                outputs[connection.originVariable],
            )
        if not values:
            return
        inputIDs = set(block.inputs) if block._inputGroups else set()
        variableIDs = set(block.variables)
        toInputs: dict[str, Any] = {}
        toVariables: dict[str, Any] = {}
        for key, (source, value) in values.items():
            if key in inputIDs:
                toInputs[key] = value
            elif key in variableIDs:
                toVariables[key] = value
            else:
                raise BlockError(f"'{key}', given by {source}, is not an input or variable of this block")
        if toVariables:
            block._updateVariables(toVariables)
        if toInputs:
            block._updateInputs(toInputs)

    def _takeSmilesActions(self, run: BlockRun) -> None:
        assert self.flow is not None
        pending = self.flow.pendingSmilesActions
        run.smilesActions.extend(pending)
        del pending[:]

    def _call(self, run: BlockRun) -> Any:
        """Calls the block, its printed output kept in the block's logs."""
        buffer = io.StringIO()
        try:
            with contextlib.redirect_stdout(buffer), contextlib.redirect_stderr(buffer):
                return run.block()
        finally:
            run.logs += buffer.getvalue()

    def _runBlock(self, run: BlockRun, produced: dict[int, dict[str, Any]]) -> None:
        block = run.block
        run.status = "running"
        self.reporter.blockStarted(run)
        started = time.monotonic()
        waiter: Optional[slurmwait.SlurmWait] = None
        with _collectLogs(logging.INFO) as collector:
            try:
                if run.ghost:
                    try:
                        block()
                    except Exception as error:
                        raise BlockError(
                            f"Block '{run.blockID}' is not provided by plugin '{self.loaded.id}'"
                        ) from error
                if run.restoreError is not None:
                    raise BlockError("The block cannot be restored from the flow document: " + run.restoreError)
                block.config = self.loaded.plugin.config
                self._feed(run, produced)
                block._isRunning = True
                if run.isSlurm:
                    waiter = slurmwait.SlurmWait(run, self.reporter, self.save, self.sleep, self.pollSeconds,
                                                 self.unreachableSeconds, self.state)
                    try:
                        if not run.reattach:
                            self.reporter.phase(run, "first action (submitting jobs)")
                            with self.state.submitting(run.placedID):
                                self._call(run)
                            self._takeSmilesActions(run)
                        run.status = "waiting"
                        waiter.wait()
                    except Exception as error:
                        # Nothing will gather these jobs: stop them.
                        raise BlockError(describeException(error) + slurmwait.cancelJobs(block)) from error
                    failure = slurmwait.failureMessage(block)
                    if failure is not None:
                        raise BlockError(failure)
                    block._executeSecondAction = True
                    self.save()
                    run.status = "running"
                    self.reporter.phase(run, "second action (gathering results)")
                    self._call(run)
                    run.jobs = list(block.jobs)
                else:
                    self._call(run)
                run.outputs = dict(block.outputs)
                self._takeSmilesActions(run)
                run.status = "completed"
            except KeyboardInterrupt:
                run.status = "failed"
                run.cause = "Interrupted by the user"
                if run.isSlurm and not block._executeSecondAction:
                    cancelled = waiter.cancelNote if waiter is not None else None
                    run.cause += slurmwait.cancelJobs(block) if cancelled is None else cancelled
            except Exception as error:
                run.status = "failed"
                run.cause = describeException(error)
                cause = error.__cause__ if isinstance(error, BlockError) and error.__cause__ else error
                run.details = "".join(traceback.format_exception(cause))
                self._takeSmilesActions(run)
            finally:
                run.seconds = time.monotonic() - started
                for line in collector.lines:
                    run.logs += line + "\n"
        if run.isSlurm:
            run.jobs = list(block.jobs)
            run.slurmStatus = str(block.status)
        savedLogs = run.logs
        if run.status == "failed":
            savedLogs += f"Error: {run.cause}\n"
        block._isRunning = False
        block.time = run.seconds
        block.error = run.status == "failed"
        block._finishedExecution = run.status == "completed"
        block.blockLogs = savedLogs
        if run.status == "completed":
            produced[run.placedID] = run.outputs
        if run.ghost or run.restoreError is not None:
            self._markEntry(run, savedLogs)

    # -- the whole flow -------------------------------------------------------

    def run(self) -> RunResult:
        """Prepares and runs the flow; :class:`RunInterrupted` after an
        interrupt (the flow is saved first)."""
        plan = self.prepare()
        self.reporter.problems(plan)
        self.reporter.flowStarted(self)
        from KeltoAPI.smiles import SmilesAPI

        smiles = SmilesAPI()
        previousFlow = smiles._flow
        smiles._flow = self.flow
        produced: dict[int, dict[str, Any]] = {}
        result = RunResult(self.flowPath, self.workDir, plan.order, success=True)
        try:
            cycle = [problem for problem in plan.errors if "form a cycle" in problem.message]
            if cycle:
                result.success = False
                result.error = str(cycle[0])
            for run in plan.order:
                if not result.success:
                    run.status = "skipped"
                    continue
                if run.kept:
                    run.status = "completed"
                    produced[run.placedID] = run.outputs
                    self.reporter.blockFinished(run)
                    continue
                if run.isNote:
                    run.status = "skipped"
                    self.reporter.blockFinished(run)
                    continue
                self._runBlock(run, produced)
                try:
                    self.save()
                except Exception as error:
                    result.success = False
                    result.error = f"Saving the flow failed: {describeException(error)}"
                self.reporter.blockFinished(run)
                if run.status == "failed":
                    result.success = False
                    result.failed = run
                    if run.cause and run.cause.startswith("Interrupted"):
                        result.interrupted = True
        finally:
            smiles._flow = previousFlow
        if result.success:
            # Nothing was left unsaved, but a flow without blocks is saved here.
            self.save()
        self.reporter.flowFinished(result)
        if result.interrupted:
            raise RunInterrupted(f"Interrupted; the flow was saved to '{self.flowPath}'", result)
        return result


def defaultWorkDir(dataDir: str, pluginID: str, flowFile: str) -> str:
    """A new folder for one run: ``<data>/runs/<plugin>/<flow>-<time>``."""
    stem = os.path.splitext(os.path.basename(flowFile))[0] or "flow"
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S")
    base = os.path.join(dataDir, "runs", pluginID, f"{stem}-{stamp}")
    candidate, number = base, 1
    while os.path.exists(candidate):
        number += 1
        candidate = f"{base}-{number}"
    return candidate


# ---------------------------------------------------------------------------
# Checking a plugin folder


@dataclass
class CheckReport:
    folder: str
    problems: list[Problem] = field(default_factory=list)
    meta: Any = None
    loaded: bool = False  # the plugin script ran and built its Plugin
    logo: Optional[str] = None
    blocks: list[dict[str, Any]] = field(default_factory=list)
    pages: list[dict[str, Any]] = field(default_factory=list)
    configs: list[dict[str, Any]] = field(default_factory=list)
    flows: list[dict[str, Any]] = field(default_factory=list)

    @property
    def errors(self) -> list[Problem]:
        return [problem for problem in self.problems if problem.level == "error"]

    @property
    def warnings(self) -> list[Problem]:
        return [problem for problem in self.problems if problem.level == "warning"]


def _pngSize(path: str) -> Optional[tuple[int, int]]:
    with open(path, "rb") as handle:
        head = handle.read(24)
    if len(head) < 24 or not head.startswith(PNG_SIGNATURE) or head[12:16] != b"IHDR":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def _variableSummary(variables: Sequence[Any]) -> list[str]:
    return [f"{variable.id} ({getattr(variable.type, 'value', variable.type)})" for variable in variables]


def checkPlugin(folder: str) -> CheckReport:
    """Loads the plugin folder and reports what it holds and what is wrong."""
    folder = os.path.abspath(folder)
    report = CheckReport(folder)
    meta, problems = _metaProblems(folder)
    report.problems.extend(problems)
    report.meta = meta

    logoPath = os.path.join(folder, LOGO_FILE)
    if os.path.isfile(logoPath):
        try:
            size = _pngSize(logoPath)
        except OSError as error:
            report.problems.append(Problem("error", LOGO_FILE, f"cannot be read: {error}"))
        else:
            if size is None:
                report.problems.append(Problem("error", LOGO_FILE, "is not a PNG image"))
            else:
                report.logo = f"{size[0]}x{size[1]} PNG"
    if meta is None or any(problem.level == "error" for problem in problems):
        return report

    try:
        loaded = loadPlugin(folder)
    except PluginLoadError as error:
        report.problems.append(Problem("error", meta.pluginFile, str(error)))
        return report
    plugin = loaded.plugin
    report.loaded = True
    seen: set[str] = set()
    for record in loaded.logRecords:
        text = f"{record.name} {record.levelname}: {record.getMessage()}"
        if text not in seen:  # collecting reads properties such as _flows twice
            seen.add(text)
            report.problems.append(Problem("warning", meta.pluginFile, text))

    doubled = f"{plugin.id}.{plugin.id}."
    for block in plugin.getBlocks():
        info = {
            "id": block.id,
            "name": block.name,
            "type": _typeText(block),
            "variables": _variableSummary(block._getVariables()),
            "inputs": {
                groupID: _variableSummary(group.variables) for groupID, group in block._inputGroups.items()
            },
            "outputs": _variableSummary(block._outputs),
        }
        report.blocks.append(info)
        where = f"block '{block.id}'"
        if str(block.id).startswith(doubled):
            report.problems.append(
                Problem("warning", where, "is registered twice (with addBlock and as an attribute of the plugin)")
            )
        if _isSlurmBlock(block):
            if block.initalAction is None:
                report.problems.append(Problem("warning", where, "has no first action: it submits no jobs"))
            if block.finalAction is None:
                report.problems.append(Problem("warning", where, "has no second action: its job results are not gathered"))
        elif block.action is None and info["type"] not in ("input", "note"):
            report.problems.append(Problem("warning", where, "has no action"))
    for page in plugin.getPages():
        report.pages.append({"id": page.id, "name": page.name, "path": page.path, "hidden": page.hidden})
    for config in plugin._getConfigs():
        report.configs.append(
            {"id": config.id, "name": config.name, "variables": _variableSummary(config._getVariables())}
        )

    for path in presetFlowFiles(folder):
        name = os.path.join(FLOWS_FOLDER, os.path.basename(path))
        try:
            flow = Flow.read(path)
        except Exception as error:
            report.problems.append(Problem("error", name, describeException(error)))
            continue
        with _collectLogs(logging.WARNING) as collector:
            plan = FlowPlan(loaded, flow)
        for record in collector.records:
            plan.problems.append(Problem("warning", name, f"{record.name} {record.levelname}: {record.getMessage()}"))
        for problem in plan.problems:
            problem.where = name
        report.problems.extend(plan.problems)
        report.flows.append(
            {
                "file": name,
                "name": flow.name,
                "blocks": [f"#{run.placedID} {run.blockID}" for run in plan.order],
                "connections": len(plan.connections),
            }
        )
    if os.path.isdir(os.path.join(folder, FLOWS_FOLDER)) and not report.flows and not report.errors:
        report.problems.append(Problem("warning", FLOWS_FOLDER, "holds no .flow file"))
    return report
