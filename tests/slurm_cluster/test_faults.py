"""Faults on the local cluster while Slurm jobs run, each checked for lost work: the controller going away
mid-run, a task that outlives its time limit, and cancelling a running array. The minute-long ones are
marked `slurm_faults` (the test command runs them once; the sanitizer run leaves them out)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from KeltoAPI.plugins import SlurmBlock, Status

from .conftest import ROOT, Placer, cluster, wait_for, wait_until_done, wait_until_running, write_script

pytestmark = pytest.mark.slurm

PLUGIN = Path(__file__).parent / "array_plugin"


class RunnerProcess:
    """`python -m keltohost run` on the array test plugin, in its own work folder."""

    def __init__(self, tmp_path: Path, *config: str) -> None:
        self.work = tmp_path / "work"
        command = [sys.executable, "-m", "keltohost", "run", str(PLUGIN), "--poll", "1", "--work-dir", str(self.work),
                   "--data-dir", str(tmp_path / "data")]
        for item in config:
            command += ["--config", item]
        self.process = subprocess.Popen(command, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, env=dict(os.environ, COLUMNS="200"))

    def saved_jobs(self) -> list[dict[str, Any]]:
        try:
            with open(self.work / "array.flow", encoding="utf-8") as handle:
                return list(json.load(handle)["blocks"][0].get("jobs") or [])
        except (OSError, ValueError, KeyError, IndexError):
            return []

    def finish(self, timeout: float) -> tuple[int, str]:
        try:
            output, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            output, _ = self.process.communicate()
            pytest.fail(f"the runner did not end within {timeout:.0f} s:\n{output[-4000:]}")
        return self.process.returncode, output


def task_states(jobs: list[dict[str, Any]]) -> dict[str, str]:
    """Each array task's final state by task number; the array's own record under "array"."""
    states = {}
    for job in jobs:
        task = job.get("ArrayTaskId")
        states["array" if task and not task.isdigit() else task] = job["JobState"]
    return states


@pytest.mark.slurm_faults
def test_a_controller_outage_mid_run_is_waited_out_and_nothing_is_lost(slurm_cluster: None, tmp_path: Path) -> None:
    runner = RunnerProcess(tmp_path, "tasks=24", "throttle=6", "seconds=2", "failing=5,17")
    try:
        wait_for(lambda: len(runner.saved_jobs()) == 25, "the submission to be saved", timeout=60)
        stopped = cluster("controller-stop")
        assert stopped.returncode == 0, stopped.stderr
        time.sleep(15)
    finally:
        started = cluster("controller-start")
    assert started.returncode == 0, started.stderr
    code, output = runner.finish(timeout=240)
    states = task_states(runner.saved_jobs())
    expected = {str(task): "FAILED" if task in (5, 17) else "COMPLETED" for task in range(24)}
    assert states == dict(expected, array="FAILED"), output[-4000:]
    # The flow fails because two tasks failed, not because Slurm was away (a refresh during the outage
    # waits out the client's own retries, about 18 s, or keeps what the record knew).
    assert code == 1 and "UNKNOWN" not in output, output[-4000:]
    # Every task ran to the end: the outage lost none of them.
    results = {name for name in os.listdir(next(runner.work.rglob("array.sh")).parent) if name.startswith("result_")}
    assert len(results) == 22


@pytest.mark.slurm_faults
def test_a_task_past_its_time_limit_ends_timeout_and_fails_the_block(slurm_cluster: None, tmp_path: Path) -> None:
    # Slurm's limits count in minutes: a one-minute limit on a task that would run for three.
    runner = RunnerProcess(tmp_path, "tasks=2", "seconds=180", "timeLimit=1")
    code, output = runner.finish(timeout=300)
    states = task_states(runner.saved_jobs())
    assert states == {"0": "TIMEOUT", "1": "TIMEOUT", "array": "TIMEOUT"}, output[-4000:]
    assert code == 1 and "TIMEOUT" in output


SLEEPER = "sleep 120\n"


def submit_sleeping_array(block: SlurmBlock) -> None:
    script = write_script(block.unique_block_dir_local, "sleep.sh", SLEEPER)
    block.remote.submitJob(script, arguments=["--array=0-9%4"])


def test_cancel_all_jobs_cancels_every_task_of_a_running_array(place: Placer) -> None:
    block = place(SlurmBlock("Sleepers", "An array that sleeps", submit_sleeping_array, None, id="sleepers"))
    block()
    wait_until_running(block)
    block.cancelAllJobs()
    wait_until_done(block)
    assert len(block.jobs) == 11
    assert {job.array_task_id: job.state for job in block.jobs} == {
        **{str(task): Status.CANCELLED for task in range(10)}, "0-9%4": Status.CANCELLED}
    array = block.jobs[0].array_job_id
    left = subprocess.run(["squeue", "-h", "-j", array], capture_output=True, text=True)
    assert left.stdout.strip() == ""
