"""Loading a plugin folder the way the Kelto server does.

:func:`loadPlugin` validates ``plugin.meta``, imports the script it names
(``pluginFile``) as a fresh module (the SDK's ``Plugin`` finds the folder by
itself) and collects blocks and pages held as attributes of a ``Plugin``
subclass (``_addBlocks``, ``_addPages``). :func:`findFlow` picks the flow to
run among the folder's preset flows; the data folder holds each plugin's
configuration and the work folders of runs (:func:`defaultDataDir`,
:func:`configPathFor`, :func:`defaultWorkDir`).
"""

from __future__ import annotations

import importlib.util
import itertools
import json
import logging
import os
import sys
import types
from dataclasses import dataclass, field
from datetime import datetime
from collections.abc import Iterable
from typing import Any, Optional

from . import install as _installHost
from .diagnostics import addPluginFolder, collectLogs, describeWithLocation

__all__ = [
    "LoadedPlugin",
    "PluginLoadError",
    "Problem",
    "configPathFor",
    "defaultDataDir",
    "defaultWorkDir",
    "findFlow",
    "isSlurmBlock",
    "loadPlugin",
    "metaProblems",
    "presetFlowFiles",
    "readPluginMeta",
    "sdk",
    "typeText",
]

META_FILE = "plugin.meta"
LOGO_FILE = "logo.png"
FLOWS_FOLDER = "Flows"
FLOW_EXTENSION = ".flow"
CONFIG_FILE = "config.json"

_moduleCounter = itertools.count(1)

# How the SDK logs a preset flow file it cannot read while collecting a plugin's flows.
_PRESET_FLOW_ERROR = "Error reading preset flow file "


# The parts of a problem's message that its ``details`` may give apart.
PROBLEM_DETAILS = ("placedID", "block", "variable", "expected", "found", "suggestion")


class PluginLoadError(Exception):
    """The plugin folder cannot be loaded (its metadata, its script or the
    ``Plugin`` object it should build)."""


# ---------------------------------------------------------------------------
# The data folder and the SDK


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


def sdk() -> types.ModuleType:
    _installHost()
    import KeltoAPI.plugins as plugins

    return plugins


def _sdkClass(name: str) -> Optional[type]:
    value = getattr(sdk(), name, None)
    return value if isinstance(value, type) else None


def isSlurmBlock(block: Any) -> bool:
    cls = _sdkClass("SlurmBlock")
    return cls is not None and isinstance(block, cls)


def typeText(block: Any) -> str:
    kind = getattr(block, "TYPE", "")
    return str(getattr(kind, "value", kind))


# ---------------------------------------------------------------------------
# Loading a plugin folder


@dataclass
class Problem:
    """One finding about a plugin folder: ``level`` is "error" or "warning".
    An error with ``refusesRun`` false (a placeholder for a missing block)
    lets a run start; the run fails when it reaches the block. ``details``
    gives the parts of the message apart (:data:`PROBLEM_DETAILS`)."""

    level: str
    where: str
    message: str
    refusesRun: bool = True
    # What a script reading the run report can use, when known: "placedID", "block" (its identifier),
    # "variable", "expected", "found" and "suggestion" (the near miss of a "did you mean").
    details: dict[str, Any] = field(default_factory=dict)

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

    def loadRecords(self, reportedFlows: Iterable[str] = ()) -> list[logging.LogRecord]:
        """The records logged while the plugin loaded, each once (the SDK reads
        some properties twice), without the SDK's errors about reading the
        preset flow files ``reportedFlows``: the caller reports those flows'
        problems itself."""
        reported = {os.path.abspath(path) for path in reportedFlows}
        kept: list[logging.LogRecord] = []
        seen: set[tuple[str, int, str]] = set()
        for record in self.logRecords:
            args = record.args if isinstance(record.args, tuple) else ()
            if (str(record.msg).startswith(_PRESET_FLOW_ERROR) and args
                    and os.path.abspath(str(args[0])) in reported):
                continue
            key = (record.name, record.levelno, record.getMessage())
            if key not in seen:
                seen.add(key)
                kept.append(record)
        return kept


def metaProblems(folder: str) -> tuple[Any, list[Problem]]:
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

    model = sdk().PluginMetaModel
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
    meta, problems = metaProblems(os.path.abspath(folder))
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
    plugins = sdk()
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
    addPluginFolder(folder)
    with collectLogs(logging.WARNING) as collector:
        try:
            spec.loader.exec_module(module)
        except BaseException as error:
            sys.modules.pop(moduleName, None)
            if not isinstance(error, Exception):
                raise
            raise PluginLoadError(
                f"The plugin script '{scriptPath}' failed: {describeWithLocation(error, folder)}"
            ) from error
        plugin = _findPluginObject(module, plugins)
        try:
            plugin._addBlocks()
            plugin._addPages()
        except Exception as error:
            raise PluginLoadError(
                f"Collecting the blocks and pages of '{scriptPath}' failed: {describeWithLocation(error, folder)}"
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
