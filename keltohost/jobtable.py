"""A Slurm block's jobs on the terminal while the runner waits for them: a
live table redrawn by ``rich`` (the elapsed time and the time to the next
poll are computed each time it is drawn), or, on plain output, a line each
time the jobs' states change.
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any, Optional

from . import joblabels
from .planning import BlockRun
from .progress import JobProgress
from .slurmwait import JobView

if TYPE_CHECKING:
    from .terminal import Terminal

__all__ = ["JOB_ROWS", "JobBoard", "LineProgress", "LiveProgress", "clock", "jobState", "jobStateText", "noticeText"]

# Rows of jobs a table shows before "… N more".
JOB_ROWS = 20

_STATE_STYLE = {
    "COMPLETED": "green",
    "RUNNING": "cyan",
    "PENDING": "yellow",
    "FAILED": "red",
    "CANCELLED": "red",
    "TIMEOUT": "red",
}


def jobState(job: Any) -> str:
    state = getattr(job, "state", None)
    return str(getattr(state, "value", state))


def jobStateText(job: Any, assumed: set[str]) -> str:
    """The job's state, marked when it was assumed (Slurm could not tell)."""
    state = jobState(job)
    return f"{state} (assumed)" if joblabels.trackingID(job) in assumed else state


def clock(seconds: float) -> str:
    seconds = int(seconds)
    return f"{seconds // 3600:d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


class JobBoard:
    """The live view of a Slurm block's jobs; the elapsed time is computed
    each time rich draws it."""

    def __init__(self, run: BlockRun, pollSeconds: float) -> None:
        self.run = run
        self.pollSeconds = pollSeconds
        self.started = time.monotonic()
        self.lastPoll = self.started
        self.jobs: list[Any] = []
        self.status = "PENDING"
        self.view: Optional[JobView] = None

    def __rich__(self) -> Any:
        from rich.console import Group
        from rich.table import Table
        from rich.text import Text

        now = time.monotonic()
        nextPoll = max(0.0, self.pollSeconds - (now - self.lastPoll))
        header = Text.assemble(
            ("Waiting for the Slurm jobs of ", ""),
            (f"#{self.run.placedID} {self.run.name}", "bold"),
            (f"  {clock(now - self.started)} elapsed", "cyan"),
            (f"  block status {self.status}", _STATE_STYLE.get(self.status, "")),
            (f"  next poll in {nextPoll:.0f} s", "dim"),
        )
        view = self.view
        assumed = view.assumed if view is not None else set()
        notice = noticeText(view)
        table = Table(box=None, padding=(0, 2), show_edge=False)
        for column in ("Job", "State", "Run time", "Exit code", "Node"):
            table.add_column(column)
        for job in self.jobs[:JOB_ROWS]:
            state = jobState(job)
            table.add_row(
                joblabels.jobLabel(job),
                Text(jobStateText(job, assumed), style=_STATE_STYLE.get(state, "")),
                str(getattr(job, "elapsed_time", None) or ""),
                str(getattr(job, "exit_code", None) or ""),
                str(getattr(job, "nodes", None) or ""),
            )
        if len(self.jobs) > JOB_ROWS:
            table.add_row(f"… {len(self.jobs) - JOB_ROWS} more", "", "", "", "")
        parts = [header] + ([Text(notice, style="bold yellow")] if notice else []) + [table]
        return Group(*parts, Text(joblabels.summarize(self.jobs), style="dim"))


def noticeText(view: Optional[JobView]) -> Optional[str]:
    """What the runner says beside the jobs: Slurm out of reach, or the jobs cancelled."""
    if view is None:
        return None
    if view.unreachable is not None:
        return (
            f"Slurm cannot be reached (for {clock(view.unreachableSeconds)}); still waiting, giving up after "
            f"{clock(view.unreachableLimit)}. {view.unreachable}"
        )
    if view.note == "cancelled":
        return "Interrupted: the jobs were cancelled"
    return None


class LiveProgress(JobProgress):
    def __init__(self, board: JobBoard, live: Any) -> None:
        self.board = board
        self.live = live

    def update(self, run: BlockRun, view: JobView) -> None:
        self.board.jobs = list(view.jobs)
        self.board.status = view.status
        self.board.view = view
        self.board.lastPoll = time.monotonic()
        self.live.refresh()


class LineProgress(JobProgress):
    """Plain output: one line each time the jobs' states change, one when
    Slurm goes out of reach and one when it answers again."""

    def __init__(self, terminal: "Terminal") -> None:
        self.terminal = terminal
        self.last: Optional[str] = None
        self.outOfReach = False

    def update(self, run: BlockRun, view: JobView) -> None:
        if (view.unreachable is not None) != self.outOfReach:
            self.outOfReach = view.unreachable is not None
            text = noticeText(view) if self.outOfReach else "Slurm answers again"
            self.terminal.line(f"    [{clock(view.elapsed)}] {text}", "yellow")
        text = f"{joblabels.summarize(view.jobs)}; block status {view.status}"
        if view.note == "cancelled":
            text += "; " + (noticeText(view) or "")
        if text != self.last:
            self.last = text
            self.terminal.line(f"    [{clock(view.elapsed)}] jobs: {text}", "dim")
