"""The JSON report of a run (``run --report FILE``), read by scripts and CI
jobs: one document whose every key is always present, whatever the outcome.
Its shape is fixed by the JSON schema shipped in this package,
``run-report.schema.json`` (:data:`SCHEMA_FILE`; the docs site serves the same
file).

::

    {"plugin": "chemtools", "flow": "Molecule properties", "flowFile": ".../molecule_properties.flow",
     "status": "failed", "seconds": 12.5, "problems": [], "problemDetails": [],
     "blocks": [{"placedID": 3, "blockID": "chemtools.properties", "name": "Compute properties",
                 "kind": "slurm", "status": "failed", "seconds": 9.1, "error": "...",
                 "outputs": {}, "jobs": [{"JobId": "45", "JobState": "FAILED", ..., "label": "45_9",
                                          "array": false, "assumed": false}]}]}
"""

from __future__ import annotations

import enum
import json
import math
import os
from collections.abc import Iterable, Mapping
from datetime import datetime
from typing import Any, Optional, Union

from . import joblabels
from .loading import PROBLEM_DETAILS, Problem
from .planning import BlockRun, BlockState
from .workstate import writeJSON

__all__ = ["BlockStatus", "JOB_CONTENT_KEYS", "RunStatus", "SCHEMA_FILE", "blockEntry", "blockStatus", "buildReport", "problemDetail",
           "writeReport"]

# Fields of a job record left out of the report: file contents, which can be large.
# The JSON schema of the report, in this package.
SCHEMA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-report.schema.json")

JOB_CONTENT_KEYS = ("StdOutContent", "StdErrContent", "SubmissionScript")


class RunStatus(enum.Enum):
    COMPLETED = "completed"
    FAILED = "failed"  # a block failed, or the run refused to start ("problems" says why)
    INTERRUPTED = "interrupted"


class BlockStatus(enum.Enum):
    COMPLETED = "completed"
    FAILED = "failed"
    SKIPPED = "skipped"  # not run: an earlier failure, a refusal, an interruption, or a note
    INTERRUPTED = "interrupted"


def blockStatus(run: BlockRun) -> BlockStatus:
    if run.status == BlockState.COMPLETED:
        return BlockStatus.COMPLETED
    if run.status == BlockState.FAILED:
        return BlockStatus.INTERRUPTED if run.interrupted else BlockStatus.FAILED
    if run.status in (BlockState.RUNNING, BlockState.WAITING):
        # Still running when the run stopped: only an interruption leaves a block so.
        return BlockStatus.INTERRUPTED
    return BlockStatus.SKIPPED


def _plain(value: Any) -> Any:
    """A JSON value for ``value`` as the flow document stores it: enumeration
    members as their values, times as POSIX seconds; anything else JSON
    cannot hold becomes its text (the report is written whatever it holds)."""
    if isinstance(value, enum.Enum):
        return _plain(value.value)
    if isinstance(value, datetime):
        return value.timestamp()
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    if isinstance(value, Mapping):
        return {str(key): _plain(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    return str(value)


def jobEntry(job: Any, assumed: set[str]) -> dict[str, Any]:
    """A job record's serialized form without its contents, plus its label,
    whether it is an array's own record and whether its state was assumed."""
    data = job.toDict()
    entry = {key: _plain(value) for key, value in data.items() if key not in JOB_CONTENT_KEYS}
    entry["label"] = joblabels.jobLabel(job)
    entry["array"] = joblabels.isArrayRecord(job)
    entry["assumed"] = joblabels.trackingID(job) in assumed
    return entry


def _outputs(run: BlockRun, status: BlockStatus) -> Mapping[str, Any]:
    """A completed block's outputs; for one that failed, what it had set
    before failing (the flow stores those too)."""
    if status is BlockStatus.COMPLETED or run.ghost or run.block is None:
        return run.outputs
    try:
        return dict(run.block.outputs)
    except Exception:
        return {}


def blockEntry(run: BlockRun, assumed: set[str]) -> dict[str, Any]:
    status = blockStatus(run)
    ran = status is not BlockStatus.SKIPPED
    error: Optional[str] = None
    if status in (BlockStatus.FAILED, BlockStatus.INTERRUPTED):
        error = run.cause or "Interrupted by the user"
    return {
        "placedID": run.placedID,
        "blockID": run.blockID,
        "name": run.name,
        "kind": run.kind,
        "status": status.value,
        "seconds": float(run.seconds) if ran else 0.0,
        "error": error,
        "outputs": {str(key): _plain(value) for key, value in _outputs(run, status).items()} if ran else {},
        "jobs": [jobEntry(job, assumed) for job in run.jobs],
    }


def problemDetail(problem: Union[str, Problem]) -> dict[str, Any]:
    """One entry of "problemDetails": the problem's text, its file and the
    parts of its message (null where the problem does not give them)."""
    if not isinstance(problem, Problem):
        return {"message": str(problem), "file": None, **{key: None for key in PROBLEM_DETAILS}}
    details = {key: _plain(problem.details.get(key)) for key in PROBLEM_DETAILS}
    return {"message": str(problem), "file": problem.where or None, **details}


def buildReport(
    status: RunStatus,
    seconds: float,
    plugin: Optional[str] = None,
    flow: Optional[str] = None,
    flowFile: Optional[str] = None,
    problems: Iterable[Union[str, Problem]] = (),
    runs: Iterable[BlockRun] = (),
    assumed: Optional[Mapping[int, set[str]]] = None,
) -> dict[str, Any]:
    """The report document. ``assumed`` gives, per placement, the tracking ids
    of jobs whose state was assumed."""
    marks = assumed or {}
    problems = list(problems)
    return {
        "plugin": plugin,
        "flow": flow,
        "flowFile": flowFile,
        "status": status.value,
        "seconds": float(seconds),
        "problems": [str(problem) for problem in problems],
        "problemDetails": [problemDetail(problem) for problem in problems],
        "blocks": [blockEntry(run, marks.get(run.placedID, set())) for run in runs],
    }


def writeReport(path: str, document: Mapping[str, Any]) -> None:
    """Writes the report atomically (a reader never sees half a document)."""
    json.dumps(document)  # fail here, before the file is touched
    writeJSON(path, dict(document))
