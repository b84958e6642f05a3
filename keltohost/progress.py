"""What the runner tells about a run as it goes. The runner calls a
:class:`Reporter` at each step (the command line draws it on the terminal)
and, while it waits for a Slurm block's jobs, gives each poll's view of them
to a :class:`JobProgress`. The base classes do nothing.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .execution import FlowRun, RunResult
    from .planning import BlockRun, FlowPlan
    from .slurmwait import JobView

__all__ = ["JobProgress", "Reporter"]


class JobProgress:
    """Receives the state of a Slurm block's jobs while the runner waits."""

    def update(self, run: "BlockRun", view: "JobView") -> None:
        pass


class Reporter:
    """What the runner tells about a run; every method does nothing here."""

    def problems(self, plan: "FlowPlan") -> None:
        pass

    def flowStarted(self, flowRun: "FlowRun") -> None:
        pass

    def blockStarted(self, run: "BlockRun") -> None:
        pass

    def phase(self, run: "BlockRun", text: str) -> None:
        pass

    @contextlib.contextmanager
    def waitingForJobs(self, run: "BlockRun") -> Iterator[JobProgress]:
        yield JobProgress()

    def blockFinished(self, run: "BlockRun") -> None:
        pass

    def flowFinished(self, result: "RunResult") -> None:
        pass
