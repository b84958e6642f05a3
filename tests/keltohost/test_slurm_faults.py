"""Faults on the local cluster while a flow's Slurm jobs run, each checked for lost work: the controller going
away mid-run, a task that outlives its time limit, and accounting down when a killed run is resumed after
Slurm has forgotten its jobs. These take a minute or two each: they are marked `slurm_faults`, which the
test command runs once (the sanitizer run leaves them out)."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Any

import pytest

from tests.helpers.cluster import ROOT, cluster, wait_for

from .conftest import checked_report, saved_flow

pytestmark = [pytest.mark.slurm, pytest.mark.slurm_faults]

PLUGIN = ROOT / "tests" / "slurm_cluster" / "array_plugin"


def cluster_does(command: str) -> None:
    done = cluster(command)
    assert done.returncode == 0, done.stderr


def run_arguments(work: Path, report: Path, *config: str) -> list[str]:
    arguments = ["run", str(PLUGIN), "--poll", "1", "--work-dir", str(work), "--data-dir", str(work.parent / "data"),
                 "--report", str(report)]
    for item in config:
        arguments += ["--config", item]
    return arguments


def saved_jobs(work: Path) -> list[dict[str, Any]]:
    try:
        return list(saved_flow(work)["blocks"][0].get("jobs") or [])
    except (OSError, ValueError, KeyError, IndexError):
        return []


def states_by_task(jobs: list[dict[str, Any]]) -> dict[str, str]:
    """Each array task's state by task number; the array's own record under "array"."""
    return {"array" if job["array"] else job["ArrayTaskId"]: job["JobState"] for job in jobs}


def test_a_controller_outage_mid_run_is_waited_out_and_nothing_is_lost(slurm_cluster, spawn_host, tmp_path):
    work, report = tmp_path / "work", tmp_path / "report.json"
    host = spawn_host(*run_arguments(work, report, "tasks=24", "throttle=6", "seconds=2", "failing=5,17"))
    try:
        wait_for(lambda: len(saved_jobs(work)) == 25, "the submission to be saved")
        cluster_does("controller-stop")
        time.sleep(15)
    finally:
        cluster_does("controller-start")
    assert host.wait(240) == 1, host.text[-4000:]
    document = checked_report(report)
    [block] = document["blocks"]
    expected = {str(task): "FAILED" if task in (5, 17) else "COMPLETED" for task in range(24)}
    assert states_by_task(block["jobs"]) == dict(expected, array="FAILED"), host.text[-4000:]
    assert not any(job["assumed"] for job in block["jobs"])
    # The flow fails because two tasks failed, not because Slurm was away.
    assert block["error"].count("FAILED (exit 3)") == 2 and "UNKNOWN" not in host.text
    # Every task ran to its end: the outage lost none of them.
    folder = next(work.rglob("array.sh")).parent
    assert len([name for name in os.listdir(folder) if name.startswith("result_")]) == 22


def test_a_task_past_its_time_limit_ends_timeout_and_fails_the_block(slurm_cluster, run_host, tmp_path):
    # Slurm's limits count in minutes: a one-minute limit on tasks that would run for three.
    work, report = tmp_path / "work", tmp_path / "report.json"
    done = run_host(*run_arguments(work, report, "tasks=2", "seconds=180", "timeLimit=1"), timeout=300)
    assert done.returncode == 1, done.stdout[-4000:]
    [block] = checked_report(report)["blocks"]
    assert block["status"] == "failed"
    assert states_by_task(block["jobs"]) == {"0": "TIMEOUT", "1": "TIMEOUT", "array": "TIMEOUT"}
    assert "TIMEOUT" in block["error"]


def forgotten_by_slurm(job_id: str) -> bool:
    answer = subprocess.run(["scontrol", "show", "jobid", job_id], capture_output=True, text=True)
    return "invalid job id" in (answer.stdout + answer.stderr).lower()


def test_a_run_resumed_after_slurm_forgot_its_jobs_with_accounting_down_marks_the_states_assumed(
        slurm_cluster, spawn_host, run_host, tmp_path):
    work, report = tmp_path / "work", tmp_path / "report.json"
    first = spawn_host(*run_arguments(work, report, "tasks=3", "seconds=1"))
    wait_for(lambda: len(saved_jobs(work)) == 4, "the submission to be saved")
    first.kill()
    array_id = saved_jobs(work)[0]["JobId"]
    cluster_does("accounting-stop")
    try:
        # Slurm forgets finished jobs MinJobAge (10 s) after they end, give or take its purge interval.
        wait_for(lambda: forgotten_by_slurm(array_id), f"Slurm to forget job {array_id}", timeout=120)
        resumed = run_host("run", "--resume", str(work), "--report", str(report), timeout=300)
    finally:
        cluster_does("accounting-start")
    assert resumed.returncode == 0, resumed.stdout[-4000:]
    [block] = checked_report(report)["blocks"]
    # Neither sacct nor squeue could tell: every state is the documented assumption, and marked so.
    assert block["status"] == "completed" and len(block["jobs"]) == 4
    assert all(job["JobState"] == "COMPLETED" and job["assumed"] for job in block["jobs"])
    assert "assumed" in resumed.stdout.lower()
    # The tasks did run to their end meanwhile: the second action counted their results.
    assert block["outputs"] == {"results": 3}
