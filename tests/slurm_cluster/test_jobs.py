"""Slurm blocks running real jobs on the local cluster through the host's local remote: submission,
following the jobs to their end, failures, cancellation, saving and restoring a block mid-run, and the
accounting fallbacks for jobs that Slurm has forgotten or while accounting is down."""

from __future__ import annotations

import json
import logging
import os
import subprocess
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from KeltoAPI.plugins import PluginVariable, SlurmBlock, SlurmJob, Status, VariableTypes
from Server.FlowManager import Flow

from tests.helpers.cluster import Placer, cluster, wait_for, wait_until_done, wait_until_running, write_script
from tests.helpers.remote import FakeRemote

pytestmark = pytest.mark.slurm

SINGLE = """#SBATCH --output=%x-%j.out
#SBATCH --error=%x-%j.err
echo "single out"
echo "single err" >&2
sleep 1
"""
# Without --output/--error Slurm writes both streams of a task to slurm-ARRAYJOB_TASK.out.
ARRAY = """echo "task $SLURM_ARRAY_TASK_ID out"
echo "task $SLURM_ARRAY_TASK_ID err" >&2
sleep 1
"""
FAILING = """echo "about to fail"
exit 3
"""
SLEEPER = "sleep 60\n"


def errors(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "Kelto" and r.levelno >= logging.ERROR]


def submit_single_and_array(block: SlurmBlock) -> None:
    folder = block.unique_block_dir_local
    single = write_script(folder, "single.sh", SINGLE)
    array = write_script(folder, "array.sh", ARRAY)
    block.submitted = {
        "single": block.remote.submitJob(single),
        "array": block.remote.submitJob([array], arguments=["--array=0-3%2"]),
        # What Slurm reported at submission for the array job itself.
        "arrayTasks": block.jobs[1].array_task_id,
    }


def submit_failing(block: SlurmBlock) -> None:
    block.submitted = block.remote.submitJob(write_script(block.unique_block_dir_local, "fail.sh", FAILING))


def submit_sleepers(count: int) -> Any:
    def submit(block: SlurmBlock) -> None:
        scripts = [write_script(block.unique_block_dir_local, f"sleep{i}.sh", SLEEPER) for i in range(count)]
        block.submitted = block.remote.submitJob(scripts)

    return submit


def template(action: Any, final: Any = None, **kwargs: Any) -> SlurmBlock:
    return SlurmBlock("Cluster jobs", "runs jobs on the local cluster", action, final, id="cluster_jobs", **kwargs)


@pytest.fixture(scope="module", autouse=True)
def early(place_for_session: Placer) -> SimpleNamespace:
    """Blocks submitted as soon as this module starts, so that their jobs run while other tests run,
    and Slurm has forgotten the failing job by the time the last test asks about it."""
    fails = place_for_session(template(submit_failing))
    runs = place_for_session(template(submit_single_and_array))
    # The failing job first: it ends at once, and the countdown to Slurm forgetting it starts.
    fails()
    runs()
    return SimpleNamespace(runs=runs, fails=fails)


def test_a_single_job_and_a_throttled_array_run_to_completion(early):
    block = early.runs
    single_id, array_ids = block.submitted["single"], block.submitted["array"]
    assert isinstance(single_id, str) and single_id.isdigit()
    # The array job's own record, then one per task; the throttle reached Slurm intact.
    assert len(array_ids) == 5 and block.submitted["arrayTasks"] == "0-3%2"
    assert [job.job_id for job in block.jobs][:2] == [single_id, array_ids[0]]
    assert block.status is Status.PENDING

    wait_until_done(block)
    assert block.status is Status.COMPLETED and block.isWaitingForJob is False
    assert [job.state for job in block.jobs] == [Status.COMPLETED] * 6

    single = block.jobs[0]
    assert single.script_content == "#!/bin/bash\n" + SINGLE
    assert (single.stdout_content, single.stderr_content) == ("\nsingle out\n", "\nsingle err\n")
    assert single.exit_code == "0:0" and single.end_time is not None

    tasks = block.jobs[2:]
    assert [task.array_task_id for task in tasks] == ["0", "1", "2", "3"]
    assert {task.array_job_id for task in tasks} == {array_ids[0]}
    # Each task was followed under its own id to its own end.
    assert len({task.job_id for task in tasks}) == 4
    for task in tasks:
        assert task.script_content == "#!/bin/bash\n" + ARRAY
        assert task.stdout_content == task.stderr_content == f"\ntask {task.array_task_id} out\ntask {task.array_task_id} err\n"


def test_a_failing_job_fails_the_block(early):
    block = early.fails
    wait_until_done(block)
    (job,) = block.jobs
    assert job.job_id == block.submitted
    assert job.state is Status.FAILED and job.exit_code == "3:0"
    assert job.stdout_content == "\nabout to fail\n"
    assert block.status is Status.FAILED and block.isWaitingForJob is False


def test_cancel_all_jobs_cancels_running_jobs(place):
    block = place(template(submit_sleepers(2)))
    block()
    wait_until_running(block)
    block.cancelAllJobs()
    wait_until_done(block, timeout=30)
    assert [job.state for job in block.jobs] == [Status.CANCELLED, Status.CANCELLED]
    assert block.status is Status.FAILED


def submit_sleeping_array(block: SlurmBlock) -> None:
    block.remote.submitJob(write_script(block.unique_block_dir_local, "sleep.sh", SLEEPER), arguments=["--array=0-9%4"])


def test_cancel_all_jobs_cancels_every_task_of_a_running_array(place):
    # Four tasks run, six wait behind the throttle: cancelling the array's jobs stops them all.
    block = place(template(submit_sleeping_array))
    block()
    wait_until_running(block)
    block.cancelAllJobs()
    wait_until_done(block, timeout=30)
    assert {job.array_task_id: job.state for job in block.jobs} == {
        **{str(task): Status.CANCELLED for task in range(10)}, "0-9%4": Status.CANCELLED}
    left = subprocess.run(["squeue", "-h", "-j", block.jobs[0].job_id], capture_output=True, text=True)
    assert left.stdout.strip() == ""


def submit_pair(block: SlurmBlock) -> None:
    folder = block.unique_block_dir_local
    scripts = [write_script(folder, f"part{i}.sh", f'sleep 2\necho "part {i} done"\n') for i in range(2)]
    block.remote.submitJob(scripts)


def gather(block: SlurmBlock) -> None:
    block.setOutput("lines", [job.stdout_content.strip() for job in block.jobs])


def test_a_block_saved_mid_run_is_restored_and_follows_its_jobs_to_the_end(place):
    outputs = [PluginVariable("lines", "Lines", "what the jobs printed", VariableTypes.ANY)]
    blueprint = template(submit_pair, gather, outputs=outputs)
    first = place(blueprint)
    first()
    assert first.isWaitingForJob is True
    ids = [job.job_id for job in first.jobs]

    # The host saves the flow while the jobs run and later reopens it in a new process.
    first.flow.write()
    entry = json.loads(Path(first.flow.path).read_text(encoding="utf-8"))["blocks"][0]
    assert entry["status"] in ("PENDING", "RUNNING") and [job["JobId"] for job in entry["jobs"]] == ids
    again = place(blueprint, flow=Flow.read(first.flow.path), entry=json.loads(json.dumps(entry)))
    assert again.status in (Status.PENDING, Status.RUNNING) and [job.job_id for job in again.jobs] == ids

    wait_until_done(again)
    assert again.status is Status.COMPLETED
    again._executeSecondAction = True
    assert again()["lines"] == ["part 0 done", "part 1 done"]
    assert again._executeSecondAction is False


class SlowerThanTheScheduler(FakeRemote):
    """The host's local remote on a machine slower than Slurm's scheduler: a submission line asks for its
    job's record only once Slurm has started a task of it (bounded wait). `outputs` holds what the local
    remote answered."""

    STATUS_QUERY = "scontrol show jobid $jobid --oneline"
    WAIT = 'for _ in $(seq 300); do squeue -h -t RUNNING -j "$jobid" | grep -q . && break; sleep 0.2; done; '

    def __init__(self, remote: Any) -> None:
        super().__init__(name=remote.name)
        self.remote = remote
        self.outputs: list[str] = []

    def reply(self, line: str, *args: Any, **kwargs: Any) -> str:
        output = self.remote.command(line.replace(self.STATUS_QUERY, self.WAIT + self.STATUS_QUERY), *args, **kwargs)
        self.outputs.append(output)
        return output


def test_an_array_that_starts_before_its_record_is_read_is_followed_task_by_task(place):
    block = place(template(None))
    folder = block.unique_block_dir_local
    script = write_script(folder, "tasks.sh", 'sleep 1\necho "$SLURM_ARRAY_TASK_ID" > "done_$SLURM_ARRAY_TASK_ID"\n')
    remote = SlowerThanTheScheduler(block.remote)

    block.jobs = SlurmJob._submitJob(remote, [script], arguments=["--array=0-2"])
    # The array's id reported its started tasks and the rest on separate lines.
    assert remote.outputs[0].strip().count("\n") >= 1, remote.outputs[0]
    array, *tasks = block.jobs
    assert array.array_task_id == "0-2" and array.job_id == array.array_job_id
    assert [task.array_task_id for task in tasks] == ["0", "1", "2"]

    wait_until_done(block)
    assert block.status is Status.COMPLETED
    assert sorted(name for name in os.listdir(folder) if name.startswith("done_")) == ["done_0", "done_1", "done_2"]


def sacct_works() -> bool:
    return subprocess.run(["sacct", "-n", "-X", "-j", "1"], capture_output=True, stdin=subprocess.DEVNULL).returncode == 0


def test_with_accounting_down_squeue_answers(place, kelto_log):
    block = place(template(submit_sleepers(1)))
    block()
    try:
        wait_until_running(block)
        (job_id,) = [job.job_id for job in block.jobs]
        stopped = cluster("accounting-stop")
        assert stopped.returncode == 0, stopped.stderr
        assert not sacct_works()
        assert SlurmJob.getSacctStatus(block.remote, job_id) is Status.RUNNING
        (message,) = errors(kelto_log)
        assert message.startswith(f"Failed to check sactt state for job {job_id}. ")
        assert message.endswith(". Trying with less reliable squeue.")
        # Neither knows a job that never was: it is assumed to have ended well.
        kelto_log.clear()
        assert SlurmJob.getSacctStatus(block.remote, "999999") is Status.COMPLETED
        assert [message.split(".")[0] for message in errors(kelto_log)] == [
            "Failed to check sactt state for job 999999",
            "Failed to check Slurm state for job 999999",
        ]
    finally:
        restarted = cluster("accounting-start")
    assert restarted.returncode == 0, restarted.stderr
    assert sacct_works()


def scontrol_forgot(job_id: str) -> bool:
    shown = subprocess.run(["scontrol", "show", "jobid", job_id], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL)
    return shown.returncode != 0 and "invalid job id specified" in (shown.stdout + shown.stderr).lower()


def test_a_job_slurm_has_forgotten_is_answered_from_accounting(early, kelto_log):
    # Runs last in this module: the failing job ended long ago, and Slurm forgets a finished job some
    # ten seconds after its end.
    block = early.fails
    wait_until_done(block)
    job_id = block.submitted
    wait_for(lambda: scontrol_forgot(job_id), f"Slurm to forget job {job_id}", timeout=40, every=1)

    # FAILED, not the COMPLETED that is assumed when no tool answers: accounting answered.
    assert SlurmJob.getSacctStatus(block.remote, job_id) is Status.FAILED
    forgotten = SlurmJob.fromJobID(block.remote, job_id)
    assert (forgotten.job_id, forgotten.state, forgotten.command, forgotten.exit_code) == (job_id, Status.FAILED, None, None)

    job = block.jobs[0].model_copy()
    job.state = Status.RUNNING
    job.stdout_content = None
    job.updateLogs(block.remote)
    assert job.state is Status.FAILED
    assert job.stdout_content == "\nabout to fail\n"
    assert errors(kelto_log) == []
