"""Taking up a run again (``run --resume WORK_DIR``) after its runner was
killed, for instance while its Slurm jobs ran.

The work folder's manifest says how the run was started. Resuming reopens
the flow saved there as it is (no clean run) and, placement by placement:

- a block that had completed is kept: not run again, its outputs feed the
  blocks after it;
- a Slurm block whose entry records submitted jobs, without an error, is
  re-attached: nothing is submitted, the runner waits for those jobs, then
  runs the second action;
- any other block (never reached, or failed) runs afresh.

Every placement keeps its working folder (the flow entry's "uniqueDir"), so
a second action finds what the first one and the jobs wrote.

Submission writes the flow as soon as ``sbatch`` has answered, so a job is
lost only when the runner dies between that answer and the end of that write.
A block that was inside its first action when the run stopped is reported:
when its flow records no job, jobs submitted in that moment may run
unfollowed.
"""

from __future__ import annotations

import os
from typing import Any, Optional

from .execution import FlowRun
from .flows import Flow
from .loading import LoadedPlugin, PluginLoadError, Problem, loadPlugin
from .planning import BlockRun, FlowPlan
from .workstate import ManifestError, readManifest

__all__ = ["ResumedFlowRun", "manifestFor", "openResumed"]


def manifestFor(
    pluginDir: str,
    flowFile: str,
    dataDir: str,
    config: dict[str, Any],
    options: dict[str, Any],
) -> dict[str, Any]:
    """The manifest of a run (the work copy's path is added when the flow is
    copied). ``options`` holds the run's options by their command-line
    names (poll, unreachable_timeout, report, ...)."""
    return {
        "pluginDir": os.path.abspath(pluginDir),
        "flow": os.path.abspath(flowFile),
        "dataDir": os.path.abspath(dataDir),
        "config": dict(config),
        "options": dict(options),
    }


class ResumedFlowRun(FlowRun):
    """A run taken up from its work folder: the saved flow is opened in place
    and each placement keeps, re-attaches or reruns as the module says."""

    def __init__(self, loaded: LoadedPlugin, manifest: dict[str, Any], workDir: str, **options: Any) -> None:
        super().__init__(loaded, manifest["flow"], workDir, manifest["dataDir"], **options)
        self.flowPath = os.path.abspath(manifest["flowFile"])
        self.notes: list[str] = []

    def validate(self) -> list[Problem]:
        """Nothing stops a resumed run: it was validated when it started."""
        return []

    def _copyFlow(self) -> Flow:
        if not os.path.isfile(self.flowPath):
            raise PluginLoadError(f"The work folder has lost its flow '{self.flowPath}'")
        return Flow.read(self.flowPath)

    def _preparePlacement(self, run: BlockRun) -> None:
        block, entry = run.block, run.entry
        uniqueDir = entry.get("uniqueDir")
        if isinstance(uniqueDir, str) and uniqueDir == os.path.basename(uniqueDir) and uniqueDir not in (".", ".."):
            # The placement works in the folder it had: its files and its jobs' outputs are there.
            block._unique_dir = uniqueDir
        wasSubmitting = self.state.wasSubmitting(run.placedID)
        if entry.get("finishedExecution") is True and not entry.get("error"):
            run.kept = True
            run.outputs = dict(block.outputs)
            run.seconds = float(entry.get("time") or 0.0)
            run.jobs = list(block.jobs) if run.isSlurm else []
        elif run.isSlurm and block.jobs and not entry.get("error"):
            run.reattach = True
            if wasSubmitting:
                self.notes.append(
                    f"block #{run.placedID} '{run.name}' was inside its first action when the run stopped; "
                    f"waiting for the {len(block.jobs)} job records its flow holds"
                )
                self.state.clearSubmitting(run.placedID)
        else:
            if run.isSlurm and wasSubmitting:
                self.notes.append(
                    f"block #{run.placedID} '{run.name}' was submitting jobs when the run stopped and its flow "
                    "records none; it submits again, and a job submitted in that moment (if any) is not "
                    "followed: look for it with squeue"
                )
            block._cleanRun()
            self.state.forget(run.placedID)
        block._setRemote(self._remoteFor(run))

    def prepare(self) -> FlowPlan:
        plan = super().prepare()
        plan.problems.extend(Problem("warning", plan.where, note) for note in self.notes)
        return plan


def openResumed(workDir: str, **options: Any) -> tuple[ResumedFlowRun, dict[str, Any]]:
    """The run of ``workDir`` made ready to resume, and its manifest.
    :class:`ManifestError` or :class:`~keltohost.loading.PluginLoadError` when it cannot."""
    workDir = os.path.abspath(workDir)
    manifest = readManifest(workDir)
    loaded = loadPlugin(manifest["pluginDir"])
    config = manifest.get("config")
    if not isinstance(config, dict):
        raise ManifestError(f"The manifest of '{workDir}' has no \"config\" object")
    flowRun = ResumedFlowRun(loaded, manifest, workDir, configValues=config, **options)
    return flowRun, manifest


def manifestOption(manifest: dict[str, Any], name: str, default: Optional[Any] = None) -> Any:
    options = manifest.get("options")
    if isinstance(options, dict) and options.get(name) is not None:
        return options[name]
    return default
