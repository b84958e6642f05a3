"""Running a flow of a loaded plugin end to end, on a copy of the flow
document in a work folder.

:class:`FlowRun` loads the plugin's configuration from the file
``<data folder>/plugins/<plugin id>/config.json`` (``_updateConfigs``),
copies the flow document into the work folder (the plugin's own flow file is
never written) and plans the flow (:mod:`keltohost.planning`). Each
placement gets its remote (``_setRemote``, the host's local remote bound to
the flow's folder unless the entry names another configured remote), is reset
(``_cleanRun``) and runs in the plan's order: values from the entry's
"inputValues" and the outputs of origin blocks reach it through
``_updateInputs`` (``_updateVariables`` for a connection that ends on a plain
variable), then the block is called.

A Slurm block runs in two phases: its first action submits jobs; the run
waits for them (:mod:`keltohost.slurmwait`), then raises
``_executeSecondAction`` and calls the block again. An interrupt (Ctrl-C)
cancels the block's jobs (``cancelAllJobs``) and saves the flow. A run killed
on the way is taken up again by :mod:`keltohost.resume`.

After each block the flow document is saved (each placement's
``_minimalEncode``), and SMILES actions the block queued are taken off the
flow. The first failing block stops the run; its entry in the saved flow
carries ``error`` and the cause in ``blockLogs``. The run tells what happens
through a :class:`~keltohost.progress.Reporter`.
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import shutil
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Optional

from . import app as _app
from . import slurmwait
from .diagnostics import BlockError, collectLogs, describeException, pluginLocation
from .flows import Flow
from .loading import LoadedPlugin, PluginLoadError, Problem, configPathFor
from .planning import BlockRun, BlockState, FlowPlan
from .progress import Reporter
from .validation import configProblems, declaredRemotes, flowProblems, pluginProblems, remoteProblems
from .workstate import RunState, writeManifest

__all__ = ["DEFAULT_POLL_SECONDS", "FlowRun", "RunInterrupted", "RunResult"]

# Seconds between two polls of a Slurm block's jobs.
DEFAULT_POLL_SECONDS = 3.0


class RunInterrupted(Exception):
    """The run was interrupted by the user; the flow has been saved. ``result``
    tells what each block had done."""

    def __init__(self, message: str, result: Optional["RunResult"] = None) -> None:
        super().__init__(message)
        self.result = result


@dataclass
class RunResult:
    flowPath: str
    workDir: str
    runs: list[BlockRun]
    success: bool
    interrupted: bool = False
    failed: Optional[BlockRun] = None
    error: Optional[str] = None
    problems: list[str] = field(default_factory=list)  # why the run refused to start; nothing ran
    refusals: list[Problem] = field(default_factory=list)  # the same problems, with their details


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
        remote: Optional[str] = None,
    ) -> None:
        self.loaded = loaded
        self.remote = remote  # where blocks that would run on this machine run instead (run --remote)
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
        self._refusals: Optional[list[Problem]] = None

    # -- validation --------------------------------------------------------------

    def validate(self) -> list[Problem]:
        """What stops this run from starting: values, identifiers and
        connections of the flow, defaults of the plugin script, configuration
        values to store, cycles. Reads the flow asked for and changes nothing
        on disk. The findings (warnings too) are in :attr:`plan`'s problems.
        A placeholder for a missing or unrestorable block does not stop the
        run: it fails when the run reaches it."""
        if self._refusals is None:
            plan = FlowPlan(self.loaded, Flow.read(self.sourceFlow))
            plan.problems[:0] = configProblems(self.loaded, self.configValues) + pluginProblems(self.loaded)
            remotes, unreadable = declaredRemotes(self.dataDir)
            plan.problems[:0] = unreadable + remoteProblems(self.remote, remotes)
            plan.problems.extend(flowProblems(plan, remotes))
            self.plan = plan
            self._refusals = [problem for problem in plan.problems
                              if problem.level == "error" and problem.refusesRun]
        return self._refusals

    def _refuse(self, refusals: list[Problem]) -> RunResult:
        """The result of a run that does not start: every block skipped."""
        assert self.plan is not None
        self.reporter.problems(self.plan)
        for run in self.plan.order:
            run.status = BlockState.SKIPPED
        count = len(refusals)
        result = RunResult(self.sourceFlow, self.workDir, self.plan.order, success=False,
                           error=f"{count} problem{'s' if count != 1 else ''} to fix first",
                           problems=[str(problem) for problem in refusals], refusals=list(refusals))
        self.reporter.flowFinished(result)
        return result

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
        if wanted == manager.LOCAL_REMOTE_NAME and self.remote:
            wanted = self.remote
        if not manager.remoteExists(wanted):
            # A fresh run refused this up front (validate); a resumed run whose remote has gone must not
            # look for its jobs on another machine.
            raise PluginLoadError(f"block #{run.placedID} '{run.name}' runs on the remote '{wanted}', which is not "
                                  f"declared in {os.path.join(self.dataDir, 'remotes.json')}")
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
        run.status = BlockState.RUNNING
        self.reporter.blockStarted(run)
        started = time.monotonic()
        waiter: Optional[slurmwait.SlurmWait] = None
        with collectLogs(logging.INFO) as collector:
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
                        run.status = BlockState.WAITING
                        waiter.wait()
                    except Exception as error:
                        # Nothing will gather these jobs: stop them.
                        raise BlockError(describeException(error) + slurmwait.cancelJobs(block)) from error
                    failure = slurmwait.failureMessage(block)
                    if failure is not None:
                        raise BlockError(failure)
                    block._executeSecondAction = True
                    self.save()
                    run.status = BlockState.RUNNING
                    self.reporter.phase(run, "second action (gathering results)")
                    self._call(run)
                    run.jobs = list(block.jobs)
                else:
                    self._call(run)
                run.outputs = dict(block.outputs)
                self._takeSmilesActions(run)
                run.status = BlockState.COMPLETED
            except KeyboardInterrupt:
                run.status = BlockState.FAILED
                run.interrupted = True
                run.cause = "Interrupted by the user"
                if run.isSlurm and not block._executeSecondAction:
                    cancelled = waiter.cancelNote if waiter is not None else None
                    run.cause += slurmwait.cancelJobs(block) if cancelled is None else cancelled
            except Exception as error:
                run.status = BlockState.FAILED
                run.cause = describeException(error)
                where = pluginLocation(error, self.loaded.folder)
                if where is not None:
                    run.cause += f"\n  at {where}"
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
        if run.status == BlockState.FAILED:
            savedLogs += f"Error: {run.cause}\n"
        block._isRunning = False
        block.time = run.seconds
        block.error = run.status == BlockState.FAILED
        block._finishedExecution = run.status == BlockState.COMPLETED
        block.blockLogs = savedLogs
        if run.status == BlockState.COMPLETED:
            produced[run.placedID] = run.outputs
        if run.ghost or run.restoreError is not None:
            self._markEntry(run, savedLogs)

    # -- the whole flow -------------------------------------------------------

    def run(self) -> RunResult:
        """Prepares and runs the flow; :class:`RunInterrupted` after an
        interrupt (the flow is saved first). A flow that :meth:`validate`
        refuses is not started: nothing is written, every block is skipped."""
        refusals = self.validate()
        if refusals:
            return self._refuse(refusals)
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
                    run.status = BlockState.SKIPPED
                    continue
                if run.kept:
                    run.status = BlockState.COMPLETED
                    produced[run.placedID] = run.outputs
                    self.reporter.blockFinished(run)
                    continue
                if run.isNote:
                    run.status = BlockState.SKIPPED
                    self.reporter.blockFinished(run)
                    continue
                self._runBlock(run, produced)
                try:
                    self.save()
                except Exception as error:
                    result.success = False
                    result.error = f"Saving the flow failed: {describeException(error)}"
                self.reporter.blockFinished(run)
                if run.status == BlockState.FAILED:
                    result.success = False
                    result.failed = run
                    if run.interrupted:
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
