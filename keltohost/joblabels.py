"""Slurm's own names for the jobs a Slurm block follows, and the texts the
runner builds from them: a summary that counts tasks rather than records, and
the message of a block whose jobs failed.

A block's ``jobs`` hold three kinds of record:

- a plain job: shown by its id (``46``);
- one task of an array: shown as ``ARRAYJOB_TASK`` (``45_9``), the name Slurm
  itself accepts; on a real cluster the task that starts last reports the
  array's own id as its ``JobId``, so the job id alone cannot tell tasks apart;
- the array's own record, whose task id is a range expression: shown as the
  array (``45 array 0-29%16``). Its state sums up its tasks' states, so it is
  left out of counts whenever its tasks are known.
"""

from __future__ import annotations

import re
import shlex
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Optional

__all__ = [
    "MAX_NAMED_FAILURES",
    "Unit",
    "exitText",
    "failureLines",
    "failedUnits",
    "isArrayRecord",
    "jobLabel",
    "stateText",
    "summarize",
    "trackingID",
    "units",
]

# A failed block's message names this many failed jobs or tasks, then says how many more.
MAX_NAMED_FAILURES = 5
# Lines of a failed job's standard error quoted in its line, and the width each keeps.
STDERR_LINES = 3
_LINE_CHARS = 200

_TASK_NUMBER = re.compile(r"^\s*\d+\s*$")
# States after which nothing is wrong with a job.
_FINE_STATES = ("COMPLETED", "IDLE")


def _text(value: Any) -> Optional[str]:
    if value is None:
        return None
    text = str(getattr(value, "value", value)).strip()
    return text or None


def stateText(job: Any) -> str:
    return _text(getattr(job, "state", None)) or "UNKNOWN"


def isArrayRecord(job: Any) -> bool:
    """True for an array's own record: its task id is a range expression
    (``0-29%16``, ``1,3``), not one task number."""
    task = _text(getattr(job, "array_task_id", None))
    return task is not None and not _TASK_NUMBER.match(task)


def _arrayID(job: Any) -> str:
    return _text(getattr(job, "array_job_id", None)) or str(getattr(job, "job_id", "?"))


def trackingID(job: Any) -> str:
    """The id Slurm's tools take for this record: ``ARRAYJOB_TASK`` for one
    task of an array, else the job id."""
    task = _text(getattr(job, "array_task_id", None))
    if task is not None and _TASK_NUMBER.match(task):
        return f"{_arrayID(job)}_{task.strip()}"
    return str(getattr(job, "job_id", "?"))


def jobLabel(job: Any) -> str:
    """The name shown for a record: ``45_9``, ``45 array 0-29%16`` or ``46``."""
    if isArrayRecord(job):
        return f"{_arrayID(job)} array {_text(job.array_task_id)}"
    return trackingID(job)


@dataclass
class Unit:
    """One job or task as the user counts them (records that name the same
    job or task are one unit; the last record wins)."""

    label: str
    job: Any
    arrayID: Optional[str]  # the array a task belongs to (None: a plain job)


def units(jobs: Iterable[Any]) -> list[Unit]:
    """The plain jobs and array tasks among ``jobs``, in order of first
    appearance. An array's own record stands for its tasks only while none
    of them is known."""
    found: dict[str, Unit] = {}
    arrays: dict[str, Any] = {}
    for job in jobs:
        if isArrayRecord(job):
            arrays[_arrayID(job)] = job
            continue
        label = trackingID(job)
        task = _text(getattr(job, "array_task_id", None))
        arrayID = _arrayID(job) if task is not None else None
        if label in found:
            found[label].job = job
        else:
            found[label] = Unit(label, job, arrayID)
    withTasks = {unit.arrayID for unit in found.values() if unit.arrayID is not None}
    result = list(found.values())
    for arrayID, job in arrays.items():
        if arrayID not in withTasks:
            result.append(Unit(jobLabel(job), job, None))
    return result


def _counts(items: Sequence[Unit]) -> str:
    counted = Counter(stateText(unit.job) for unit in items)
    return ", ".join(f"{count} {state}" for state, count in counted.most_common())


def summarize(jobs: Iterable[Any]) -> str:
    """"30 tasks of array 45: 27 COMPLETED, 3 FAILED; job 46: COMPLETED"."""
    parts: list[str] = []
    byArray: dict[str, list[Unit]] = {}
    plain: list[Unit] = []
    for unit in units(jobs):
        if unit.arrayID is None:
            plain.append(unit)
        else:
            byArray.setdefault(unit.arrayID, []).append(unit)
    for arrayID, tasks in byArray.items():
        noun = "task" if len(tasks) == 1 else "tasks"
        parts.append(f"{len(tasks)} {noun} of array {arrayID}: {_counts(tasks)}")
    if len(plain) == 1:
        parts.append(f"{'job ' if ' array ' not in plain[0].label else ''}{plain[0].label}: {stateText(plain[0].job)}")
    elif plain:
        parts.append(f"{len(plain)} jobs: {_counts(plain)}")
    return "; ".join(parts) or "no jobs"


def exitText(job: Any) -> Optional[str]:
    """"exit 3" from Slurm's ExitCode "3:0", "signal 9" from "0:9"."""
    code = _text(getattr(job, "exit_code", None))
    if code is None:
        return None
    status, _, signal = code.partition(":")
    if signal.strip() not in ("", "0"):
        return f"signal {signal.strip()}"
    return f"exit {status.strip()}"


def failedUnits(jobs: Iterable[Any]) -> list[Unit]:
    """The jobs and tasks that did not end well (any state but COMPLETED)."""
    return [unit for unit in units(jobs) if stateText(unit.job) not in _FINE_STATES]


def lastLines(text: Optional[str], count: int = STDERR_LINES) -> list[str]:
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return [line if len(line) <= _LINE_CHARS else line[: _LINE_CHARS - 1] + "…" for line in lines[-count:]]


def tailCommand(path: str) -> str:
    return f"tail -n {STDERR_LINES * 4} -- {shlex.quote(path)}"


def failureLines(failed: Sequence[Unit], stderr: Mapping[str, Optional[str]]) -> list[str]:
    """One line per failed job or task, at most :data:`MAX_NAMED_FAILURES`
    of them, then "and N more": ``45_9 FAILED (exit 3): point 9 diverged``.
    ``stderr`` gives the standard error text by label."""
    lines = []
    for unit in failed[:MAX_NAMED_FAILURES]:
        line = f"{unit.label} {stateText(unit.job)}"
        code = exitText(unit.job)
        if code is not None:
            line += f" ({code})"
        tail = lastLines(stderr.get(unit.label))
        if tail:
            line += ": " + " | ".join(tail)
        lines.append(line)
    if len(failed) > MAX_NAMED_FAILURES:
        lines.append(f"and {len(failed) - MAX_NAMED_FAILURES} more")
    return lines
