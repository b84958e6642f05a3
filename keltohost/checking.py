"""``keltohost check``: what a plugin folder holds and what is wrong with it.

:func:`checkPlugin` validates ``plugin.meta``, ``pluginFile`` and
``logo.png``, loads the plugin, lists its blocks, pages, configuration blocks
and preset flows, and plans each preset flow to find what is wrong with it
(blocks the plugin does not provide, unreadable entries, cycles). The checks
that ``run`` shares (:mod:`keltohost.validation`) find defaults, values,
identifiers and connections of the wrong type or name.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Optional

from .diagnostics import collectLogs, describeException
from .flows import Flow
from .loading import (
    FLOWS_FOLDER,
    LOGO_FILE,
    PluginLoadError,
    Problem,
    isSlurmBlock,
    loadPlugin,
    metaProblems,
    presetFlowFiles,
    typeText,
)
from .planning import FlowPlan
from .loading import defaultDataDir
from .validation import declaredRemotes, flowProblems, pluginProblems

__all__ = ["CheckReport", "checkPlugin"]

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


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


def checkPlugin(folder: str, dataDir: Optional[str] = None) -> CheckReport:
    """Loads the plugin folder and reports what it holds and what is wrong; the
    remotes the flows' blocks name must be declared in the host's data folder
    ``dataDir`` (default: the host's own)."""
    folder = os.path.abspath(folder)
    report = CheckReport(folder)
    meta, problems = metaProblems(folder)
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
    # Each preset flow's problems are reported with the flow below.
    for record in loaded.loadRecords(presetFlowFiles(folder)):
        report.problems.append(Problem("warning", meta.pluginFile, f"{record.name} {record.levelname}: {record.getMessage()}"))

    doubled = f"{plugin.id}.{plugin.id}."
    for block in plugin.getBlocks():
        info = {
            "id": block.id,
            "name": block.name,
            "type": typeText(block),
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
        if isSlurmBlock(block):
            if block.initalAction is None:
                report.problems.append(Problem("warning", where, "has no first action: it submits no jobs"))
            if block.finalAction is None:
                report.problems.append(Problem("warning", where, "has no second action: its job results are not gathered"))
        elif block.action is None and info["type"] not in ("input", "note"):
            report.problems.append(Problem("warning", where, "has no action"))
    report.problems.extend(pluginProblems(loaded))
    for page in plugin.getPages():
        report.pages.append({"id": page.id, "name": page.name, "path": page.path, "hidden": page.hidden})
    for config in plugin._getConfigs():
        report.configs.append(
            {"id": config.id, "name": config.name, "variables": _variableSummary(config._getVariables())}
        )

    remotes, unreadable = declaredRemotes(os.path.abspath(dataDir or defaultDataDir()))
    report.problems.extend(unreadable)
    for path in presetFlowFiles(folder):
        name = os.path.join(FLOWS_FOLDER, os.path.basename(path))
        try:
            flow = Flow.read(path)
        except Exception as error:
            report.problems.append(Problem("error", name, describeException(error)))
            continue
        with collectLogs(logging.WARNING) as collector:
            plan = FlowPlan(loaded, flow)
        for record in collector.records:
            plan.problems.append(Problem("warning", name, f"{record.name} {record.levelname}: {record.getMessage()}"))
        plan.problems.extend(flowProblems(plan, remotes))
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
