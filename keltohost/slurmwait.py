"""The Slurm phase of a flow run: waiting for a Slurm block's jobs, riding
out a controller that cannot be reached, cancelling on Ctrl-C and telling why
the jobs failed.

Each poll asks the block ``isWaitingForJob`` while watching what the SDK logs
on the "Kelto" logger:

- "Slurm could not be reached while refreshing job ..." means the refresh
  kept the job's previous state: the poll says nothing about the jobs, so the
  runner keeps waiting whatever the block's status, up to a time limit;
- "Failed to check Slurm state for job ... Assuming job ended successfully."
  means neither sacct nor squeue could tell: the job's COMPLETED is an
  assumption, which is marked on the job (and kept in the work folder).
"""

from __future__ import annotations

import contextlib
import logging
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional

from . import joblabels
from .diagnostics import OwnReason, describeException

if TYPE_CHECKING:
    from .planning import BlockRun
    from .progress import JobProgress, Reporter
    from .workstate import RunState

__all__ = [
    "ASSUMED_MESSAGE",
    "DEFAULT_UNREACHABLE_SECONDS",
    "JobView",
    "SlurmWait",
    "UNREACHABLE_MESSAGE",
    "WaitFailed",
    "cancelJobs",
    "failureMessage",
]

UNREACHABLE_MESSAGE = "Slurm could not be reached while refreshing job %s; keeping its state %s: %s"
ASSUMED_MESSAGE = "Failed to check Slurm state for job %s. %s. Assuming job ended successfully."
# Texts of a failed query that mean the controller is out of reach, not that the job is in trouble.
_UNREACHABLE_TEXTS = ("unable to contact slurm controller", "socket timed out", "could not be reached")
# How long the runner keeps waiting while Slurm cannot be reached.
DEFAULT_UNREACHABLE_SECONDS = 600.0
# After a cancellation, how long the runner waits for Slurm to show the jobs as ended.
_CANCEL_SETTLE_SECONDS = 10.0


class WaitFailed(OwnReason):
    """Waiting for the jobs cannot go on (the reason is the message)."""


@dataclass
class JobView:
    """What the runner knows of a Slurm block's jobs after a poll."""

    jobs: list[Any]
    status: str
    elapsed: float
    unreachable: Optional[str] = None  # the last "could not be reached" text while Slurm is out of reach
    unreachableSeconds: float = 0.0
    unreachableLimit: float = DEFAULT_UNREACHABLE_SECONDS
    assumed: set[str] = field(default_factory=set)  # tracking ids whose state is assumed
    note: Optional[str] = None


class _KeltoWatch(logging.Filter):
    """Sees every record logged on "Kelto" during a poll, before any handler:
    keeps them for the poll to read, and lets through only the first
    "could not be reached" warning of each job while Slurm stays out of reach
    (the runner says so itself; a warning per job and poll would bury the
    block's logs)."""

    def __init__(self, warned: set[str]) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []
        self.warned = warned

    def filter(self, record: logging.LogRecord) -> bool:
        self.records.append(record)
        if record.msg == UNREACHABLE_MESSAGE and isinstance(record.args, tuple) and record.args:
            job = str(record.args[0])
            if job in self.warned:
                return False
            self.warned.add(job)
        return True


@contextlib.contextmanager
def _watchKelto(warned: set[str]) -> Iterator[_KeltoWatch]:
    """Watches what is logged on "Kelto" (warnings included) while active."""
    logger = logging.getLogger("Kelto")
    watch = _KeltoWatch(warned)
    previous = logger.level
    if not logger.isEnabledFor(logging.WARNING):
        logger.setLevel(logging.WARNING)
    logger.addFilter(watch)
    try:
        yield watch
    finally:
        logger.removeFilter(watch)
        logger.setLevel(previous)


def _reason(text: str) -> str:
    """The line of a long failure text that says why Slurm is out of reach."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    for line in reversed(lines):
        if isUnreachableText(line) and not line.startswith("Slurm could not be reached"):
            return line[:300]
    return (lines[0] if lines else text)[:300]


def _chainText(error: BaseException) -> str:
    texts, current, seen = [], error, set()
    item: Optional[BaseException] = current
    while item is not None and id(item) not in seen:
        seen.add(id(item))
        texts.append(str(item))
        item = item.__cause__ or item.__context__
    return " ".join(texts)


def isUnreachableText(text: str) -> bool:
    lowered = text.lower()
    return any(marker in lowered for marker in _UNREACHABLE_TEXTS)


def _clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 60}:{seconds % 60:02d}" if seconds < 3600 else f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def cancelJobs(block: Any) -> str:
    """Cancels the block's jobs; says how that went (empty when it has none)."""
    if not block.jobs:
        return ""
    try:
        block.cancelAllJobs()
    except Exception as error:
        return f"; cancelling its Slurm jobs failed: {describeException(error)}"
    return "; its Slurm jobs were cancelled"


def _stderrOf(block: Any, job: Any) -> Optional[str]:
    """The end of a job's standard-error file, read now (the copy the last
    refresh fetched may predate the job's last words), else that copy."""
    path = joblabels._text(getattr(job, "stderr_path", None))
    if path and path != "None":
        with contextlib.suppress(Exception):
            return str(block.remote.command(joblabels.tailCommand(path), timeout=20))
    content = getattr(job, "stderr_content", None)
    return str(content) if content is not None else None


def failureMessage(block: Any) -> Optional[str]:
    """Why the jobs of a finished Slurm block count as failed (None: they do
    not): the block status, the summary, then each failed job or task with
    its exit code and the end of its standard error."""
    from KeltoAPI.plugins import Status

    status = block.status
    failed = status in Status.FAILED_STATUSES() or status == Status.UNKNOWN
    if not failed or not getattr(block, "failOnSlurmError", True):
        return None
    bad = joblabels.failedUnits(block.jobs)
    stderr = {unit.label: _stderrOf(block, unit.job) for unit in bad[: joblabels.MAX_NAMED_FAILURES]}
    lines = [f"The Slurm jobs of the block ended with status {status.value}: {joblabels.summarize(block.jobs)}"]
    lines.extend("  " + line for line in joblabels.failureLines(bad, stderr))
    return "\n".join(lines)


class SlurmWait:
    """Polls a Slurm block until its jobs have ended."""

    def __init__(
        self,
        run: "BlockRun",
        reporter: "Reporter",
        save: Callable[[], None],
        sleep: Callable[[float], None],
        pollSeconds: float,
        unreachableSeconds: float,
        state: "RunState",
    ) -> None:
        self.run = run
        self.block = run.block
        self.reporter = reporter
        self.save = save
        self.sleep = sleep
        self.pollSeconds = pollSeconds
        self.unreachableSeconds = unreachableSeconds
        self.state = state
        self.started = time.monotonic()
        self.unreachableSince: Optional[float] = None
        self.warned: set[str] = set()  # jobs whose out-of-reach warning was let through in this outage
        self.cancelNote: Optional[str] = None  # set once an interrupt has cancelled the jobs

    @property
    def assumed(self) -> set[str]:
        return self.state.assumed(self.run.placedID)

    def view(self, unreachable: Optional[str] = None, note: Optional[str] = None) -> JobView:
        now = time.monotonic()
        return JobView(
            jobs=list(self.block.jobs),
            status=str(getattr(self.block.status, "value", self.block.status)),
            elapsed=now - self.started,
            unreachable=unreachable,
            unreachableSeconds=0.0 if self.unreachableSince is None else now - self.unreachableSince,
            unreachableLimit=self.unreachableSeconds,
            assumed=self.assumed,
            note=note,
        )

    def poll(self) -> tuple[bool, Optional[str]]:
        """One refresh: (whether the block still waits, the text saying Slurm
        could not be reached, or None)."""
        unreachable: Optional[str] = None
        with _watchKelto(self.warned) as watch:
            try:
                waiting = bool(self.block.isWaitingForJob)
            except Exception as error:
                text = _chainText(error)
                if not isUnreachableText(text):
                    raise
                waiting, unreachable = True, _reason(text)
        assumed: set[str] = set()
        for record in watch.records:
            if record.msg == UNREACHABLE_MESSAGE:
                unreachable = _reason(record.getMessage())
            elif record.msg == ASSUMED_MESSAGE and isinstance(record.args, tuple) and record.args:
                assumed.add(str(record.args[0]))
        if assumed - self.assumed:
            self.state.addAssumed(self.run.placedID, assumed)
        return waiting, unreachable

    def _publish(self, progress: "JobProgress", view: JobView) -> None:
        self.run.jobs = view.jobs
        self.run.slurmStatus = view.status
        progress.update(self.run, view)

    def _wait(self, progress: "JobProgress") -> None:
        while True:
            waiting, unreachable = self.poll()
            now = time.monotonic()
            if unreachable is None:
                self.unreachableSince = None
                self.warned.clear()
            elif self.unreachableSince is None:
                self.unreachableSince = now
            self._publish(progress, self.view(unreachable))
            self.save()
            if unreachable is not None:
                assert self.unreachableSince is not None
                if now - self.unreachableSince >= self.unreachableSeconds:
                    raise WaitFailed(
                        f"Slurm could not be reached for {_clock(now - self.unreachableSince)}, the limit set by "
                        f"--unreachable-timeout ({self.unreachableSeconds:g} s); the jobs may still run. "
                        f"Last answer: {unreachable}"
                    )
            elif not waiting:
                return
            self.sleep(self.pollSeconds)

    def _settleAfterCancel(self, progress: "JobProgress") -> None:
        """Refreshes the jobs until Slurm shows them ended (bounded), so the
        tables show them CANCELLED rather than as they were."""
        from KeltoAPI.plugins import Status

        active = Status.RUNNING_STATUSES()
        deadline = time.monotonic() + _CANCEL_SETTLE_SECONDS
        while True:
            with contextlib.suppress(Exception):
                self.block.parseStatus()
            if not any(job.state in active for job in self.block.jobs) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self._publish(progress, self.view(note="cancelled"))

    def wait(self) -> None:
        """Waits with the reporter's live view; on Ctrl-C cancels the jobs,
        shows their final states and re-raises."""
        with self.reporter.waitingForJobs(self.run) as progress:
            try:
                self._wait(progress)
            except KeyboardInterrupt:
                self.cancelNote = cancelJobs(self.block)
                with contextlib.suppress(KeyboardInterrupt):
                    self._settleAfterCancel(progress)
                raise
