"""The live table of a Slurm block's jobs, drawn as rich draws it on a terminal: the notice beside the jobs,
assumed states marked, long lists cut, and the task summary."""

from __future__ import annotations

import io
from types import SimpleNamespace
from typing import Any, Optional

import pytest

pytest.importorskip("rich")
from rich.console import Console  # noqa: E402

from keltohost.jobtable import JobBoard  # noqa: E402
from keltohost.planning import BlockRun  # noqa: E402
from keltohost.slurmwait import JobView  # noqa: E402


def task(number: int, state: str) -> Any:
    return SimpleNamespace(job_id=str(50 + number), array_job_id="45", array_task_id=str(number),
                           state=SimpleNamespace(value=state), elapsed_time="0:05", exit_code="0:0", nodes="n1")


def drawn(board: JobBoard) -> str:
    stream = io.StringIO()
    Console(file=stream, width=120, force_terminal=True, color_system=None).print(board)
    return stream.getvalue()


@pytest.mark.parametrize("unreachable, note, notice", [
    (None, None, None),
    ("socket timed out", None, "Slurm cannot be reached (for 0:01:05); still waiting, giving up after 0:10:00. "
                               "socket timed out"),
    (None, "cancelled", "Interrupted: the jobs were cancelled"),
])
def test_live_table_shows_the_notice_the_jobs_and_their_summary(unreachable: Optional[str], note: Optional[str],
                                                                notice: Optional[str]) -> None:
    jobs = [task(number, "FAILED" if number == 3 else "COMPLETED") for number in range(25)]
    board = JobBoard(BlockRun(3, "demo.compute", {}), 3.0)
    board.jobs, board.status = jobs, "RUNNING"
    board.view = JobView(jobs, "RUNNING", 12.0, unreachable=unreachable, unreachableSeconds=65, assumed={"45_0"},
                         note=note)
    text = drawn(board)
    assert "Waiting for the Slurm jobs of #3 demo.compute" in text and "block status RUNNING" in text
    assert (notice in text) if notice else ("Slurm cannot be reached" not in text and "Interrupted" not in text)
    rows = [line.split() for line in text.splitlines()]
    assert ["45_0", "COMPLETED", "(assumed)", "0:05", "0:0", "n1"] in rows
    assert ["45_3", "FAILED", "0:05", "0:0", "n1"] in rows
    assert ["…", "5", "more"] in rows and not any(row[:1] == ["45_20"] for row in rows)
    assert "25 tasks of array 45: 24 COMPLETED, 1 FAILED" in text
