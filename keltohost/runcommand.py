"""The ``run`` command: opens the run asked for (a new one, or one taken up
again with ``--resume``), holds its work folder's lock, runs it, and writes
the JSON report however it ends (``--report``). What it tells goes to the
terminal; the outcome is a :class:`~keltohost.report.RunStatus`.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import time
from typing import Any, Optional, Union

from . import resume, slurmwait
from .diagnostics import describeException
from .execution import DEFAULT_POLL_SECONDS, FlowRun, RunInterrupted
from .flows import Flow
from .loading import PluginLoadError, Problem, defaultDataDir, defaultWorkDir, findFlow, loadPlugin
from .planning import BlockRun, BlockState
from .report import RunStatus, buildReport, writeReport
from .validation import configValueFromText
from .terminal import Terminal, TerminalReporter
from .workstate import ManifestError, lockWorkDir, readManifest

__all__ = ["commandRun"]


class _RunRecord:
    """What the report of a run needs, filled in as the run goes."""

    def __init__(self) -> None:
        self.plugin: Optional[str] = None
        self.flow: Optional[str] = None
        self.flowFile: Optional[str] = None
        self.problems: list[Union[str, Problem]] = []
        self.flowRun: Optional[FlowRun] = None
        self.runs: list[BlockRun] = []
        self.status = RunStatus.FAILED
        self.manifestReport: Optional[str] = None  # where the run being resumed was asked to report

    def refused(self, text: str) -> None:
        self.problems.append(text)
        self.status = RunStatus.FAILED

    def document(self, seconds: float) -> dict[str, Any]:
        flowRun = self.flowRun
        if flowRun is not None:
            if flowRun.flow is not None:
                self.flow = flowRun.flow.name
                self.flowFile = flowRun.flowPath
            if flowRun.plan is not None:
                self.runs = flowRun.plan.order
        assumed = {run.placedID: flowRun.state.assumed(run.placedID) for run in self.runs} if flowRun else {}
        return buildReport(self.status, seconds, self.plugin, self.flow, self.flowFile, self.problems, self.runs,
                           assumed)


def _flowName(path: str) -> Optional[str]:
    with contextlib.suppress(Exception):
        return Flow.read(path).name
    return None


def _option(arguments: argparse.Namespace, manifest: Optional[dict[str, Any]], name: str, default: Any) -> Any:
    """An option given on the command line, else the one the resumed run was started with, else the default."""
    given = getattr(arguments, name)
    if given is not None:
        return given
    return resume.manifestOption(manifest, name, default) if manifest is not None else default


def _startRun(arguments: argparse.Namespace, terminal: Terminal, record: _RunRecord,
              stack: contextlib.ExitStack) -> Optional[FlowRun]:
    """The run to start (a new one, or the resumed one); None when it is refused."""
    poll = _option(arguments, None, "poll", DEFAULT_POLL_SECONDS)
    limit = _option(arguments, None, "unreachable_timeout", slurmwait.DEFAULT_UNREACHABLE_SECONDS)
    if arguments.resume:
        workDir = os.path.abspath(arguments.resume)
        try:
            manifest = readManifest(workDir)
            record.flowFile = manifest["flowFile"]
            record.manifestReport = resume.manifestOption(manifest, "report")
            stack.enter_context(lockWorkDir(workDir))
            poll = _option(arguments, manifest, "poll", DEFAULT_POLL_SECONDS)
            limit = _option(arguments, manifest, "unreachable_timeout", slurmwait.DEFAULT_UNREACHABLE_SECONDS)
            # --remote given with --resume replaces the remote the run was started with.
            remote = _option(arguments, manifest, "remote", None)
            reporter = TerminalReporter(terminal, poll, arguments.verbose)
            resumed, _ = resume.openResumed(workDir, reporter=reporter, pollSeconds=poll, unreachableSeconds=limit,
                                            remote=remote)
        except (ManifestError, PluginLoadError, OSError) as error:
            terminal.line(f"Cannot resume the run: {error}", "bold red")
            record.refused(str(error))
            return None
        record.plugin = resumed.loaded.id
        terminal.parts(("Resuming ", "dim"), (workDir, "bold"), (f"  (plugin {resumed.loaded.id})", "dim"))
        return resumed

    dataDir = os.path.abspath(arguments.data_dir or defaultDataDir())
    try:
        loaded = loadPlugin(arguments.plugin_dir)
        record.plugin = loaded.id
        flowFile = findFlow(loaded.folder, arguments.flow)
    except PluginLoadError as error:
        terminal.line(f"Cannot load the plugin: {error}", "bold red")
        record.refused(str(error))
        return None
    record.flowFile, record.flow = flowFile, _flowName(flowFile)
    for line in loaded.loadRecords([flowFile]):  # the run reports its own flow's problems
        terminal.line(f"{line.levelname.lower()}: {line.getMessage()}", "yellow")
    workDir = os.path.abspath(arguments.work_dir or defaultWorkDir(dataDir, loaded.id, flowFile))
    meta = loaded.meta
    terminal.parts(("Plugin ", "dim"), (f"{meta.name}", "bold"), (f" ({loaded.id} {meta.version})", "dim"))
    shown = os.path.relpath(flowFile)
    terminal.parts(("Flow   ", "dim"), (flowFile if shown.startswith(os.pardir) else shown, "bold"))
    terminal.parts(("Work   ", "dim"), (workDir, ""))
    config = {key: configValueFromText(loaded, key, text) for key, text in arguments.config or []}
    options = {"poll": poll, "unreachable_timeout": limit,
               "report": os.path.abspath(arguments.report) if arguments.report else None,
               "remote": arguments.remote}
    flowRun = FlowRun(
        loaded,
        flowFile,
        workDir,
        dataDir,
        reporter=TerminalReporter(terminal, poll, arguments.verbose),
        pollSeconds=poll,
        configValues=config,
        unreachableSeconds=limit,
        manifest=resume.manifestFor(loaded.folder, flowFile, dataDir, config, options),
        remote=arguments.remote,
    )
    try:
        refused = bool(flowRun.validate())
    except Exception:
        refused = True  # the flow cannot be read: running it raises that again, and the run is refused
    if refused:
        return flowRun  # it refuses without touching the work folder
    try:
        stack.enter_context(lockWorkDir(workDir))
    except (ManifestError, OSError) as error:
        terminal.line(f"Cannot run the flow: {error}", "bold red")
        record.refused(str(error))
        return None
    return flowRun


def _runFlow(arguments: argparse.Namespace, terminal: Terminal, record: _RunRecord) -> None:
    """Runs the flow; ``record.status`` tells how it ended."""
    with contextlib.ExitStack() as stack:
        flowRun = _startRun(arguments, terminal, record, stack)
        if flowRun is None:
            return
        record.flowRun = flowRun
        try:
            result = flowRun.run()
        except RunInterrupted as error:
            record.status = RunStatus.INTERRUPTED
            terminal.line(str(error), "bold yellow")
            if arguments.resume is None:
                terminal.line(f"Take it up again with: kelto run --resume {flowRun.workDir}", "yellow")
            return
        except Exception as error:
            text = str(error) if isinstance(error, PluginLoadError) else describeException(error)
            terminal.line(f"Cannot run the flow: {text}", "bold red")
            record.refused(text)
            if arguments.verbose and not isinstance(error, PluginLoadError):
                raise
            return
        record.status = RunStatus.COMPLETED if result.success else RunStatus.FAILED
        if result.refusals:
            record.problems.extend(result.refusals)  # the run refused to start
        elif not result.success and result.failed is None and result.error:
            if all(run.status == BlockState.SKIPPED for run in result.runs):
                record.problems.append(result.error)  # nothing ran: the run refused to start


def commandRun(arguments: argparse.Namespace, terminal: Terminal) -> RunStatus:
    """Runs (or resumes) a flow; with --report, writes the report however the run ends. The outcome is
    FAILED when the report cannot be written."""
    started = time.monotonic()
    record = _RunRecord()
    reportPath = arguments.report
    try:
        _runFlow(arguments, terminal, record)
        outcome = record.status
    except KeyboardInterrupt:
        record.status = outcome = RunStatus.INTERRUPTED
        terminal.line("Interrupted.", "bold yellow")
    finally:
        # A resumed run reports where the run it resumes was asked to, unless told otherwise.
        reportPath = reportPath or record.manifestReport
        if reportPath:
            try:
                writeReport(reportPath, record.document(time.monotonic() - started))
            except Exception as error:
                terminal.line(f"Cannot write the report '{reportPath}': {describeException(error)}", "bold red")
                outcome = RunStatus.FAILED
    return outcome
