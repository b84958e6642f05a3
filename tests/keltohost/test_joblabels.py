"""Slurm names of a Slurm block's job records, the summary that counts tasks, and the lines naming failed
jobs."""

from __future__ import annotations

from typing import Any, Optional

import pytest

from KeltoAPI.plugins import SlurmJob
from keltohost import joblabels


def job(job_id: str, state: str, array: Optional[str] = None, task: Optional[str] = None,
        exit_code: Optional[str] = None) -> Any:
    return SlurmJob(JobId=job_id, JobState=state, ArrayJobId=array, ArrayTaskId=task, ExitCode=exit_code)


def array_of(array_id: int, states: list[str], throttle: str = "") -> list[Any]:
    """An array's own record followed by its task records; as on a real cluster, the last task to start
    reports the array's own job id."""
    records = [job(str(array_id), "FAILED", str(array_id), f"0-{len(states) - 1}{throttle}")]
    for number, state in enumerate(states):
        job_id = str(array_id) if number == len(states) - 1 else str(array_id + 1 + number)
        records.append(job(job_id, state, str(array_id), str(number)))
    return records


@pytest.mark.parametrize("record, label, tracking, is_array", [
    (job("46", "COMPLETED"), "46", "46", False),
    (job("47", "FAILED", "45", "9"), "45_9", "45_9", False),
    (job("45", "RUNNING", "45", "0-29%16"), "45 array 0-29%16", "45", True),
    (job("45", "PENDING", "45", "1,3-5"), "45 array 1,3-5", "45", True),
    # The last task to start takes the array's id: its name still tells which task it is.
    (job("45", "COMPLETED", "45", "29"), "45_29", "45_29", False),
])
def test_each_record_is_named_as_slurm_names_it(record, label, tracking, is_array):
    assert joblabels.jobLabel(record) == label
    assert joblabels.trackingID(record) == tracking
    assert joblabels.isArrayRecord(record) is is_array


@pytest.mark.parametrize("records, summary", [
    # The array's own record sums up its tasks: it is not counted as one more.
    (array_of(45, ["COMPLETED"] * 27 + ["FAILED"] * 3, "%16"), "30 tasks of array 45: 27 COMPLETED, 3 FAILED"),
    (array_of(45, ["COMPLETED"]) + [job("47", "FAILED"), job("48", "COMPLETED"), job("49", "COMPLETED")],
     "1 task of array 45: 1 COMPLETED; 3 jobs: 2 COMPLETED, 1 FAILED"),
    ([job("46", "RUNNING")], "job 46: RUNNING"),
    # Records that name one task twice are one task.
    ([job("45", "COMPLETED", "45", "0"), job("46", "COMPLETED", "45", "0"), job("47", "FAILED", "45", "1")],
     "2 tasks of array 45: 1 COMPLETED, 1 FAILED"),
    # Before its tasks are known, the array stands for itself.
    ([job("45", "PENDING", "45", "0-3")], "45 array 0-3: PENDING"),
    ([], "no jobs"),
])
def test_the_summary_counts_jobs_and_tasks_not_records(records, summary):
    assert joblabels.summarize(records) == summary


def test_failed_jobs_are_named_with_exit_code_and_the_end_of_standard_error():
    records = array_of(45, ["COMPLETED", "FAILED", "TIMEOUT", "FAILED", "FAILED", "CANCELLED", "OUT_OF_ME", "FAILED"])
    records[2].exit_code = "3:0"
    records[3].exit_code = "0:9"
    records.append(job("60", "UNKNOWN"))
    stderr = {"45_1": "starting\n\n  point 1 diverged  \n", "45_2": "a\nb\nc\nd\n", "45_3": ""}

    failed = joblabels.failedUnits(records)
    lines = joblabels.failureLines(failed, stderr)

    assert [unit.label for unit in failed] == ["45_1", "45_2", "45_3", "45_4", "45_5", "45_6", "45_7", "60"]
    assert lines == [
        "45_1 FAILED (exit 3): starting | point 1 diverged",
        "45_2 TIMEOUT (signal 9): b | c | d",
        "45_3 FAILED",
        "45_4 FAILED",
        "45_5 CANCELLED",
        "and 3 more",
    ]


def test_a_long_line_of_standard_error_is_cut():
    (line,) = joblabels.failureLines(joblabels.failedUnits([job("7", "FAILED")]), {"7": "x" * 1000})
    assert len(line) < 260 and line.endswith("…")
