"""The runner on the local Slurm cluster: a failed array reported by task names with what the tasks wrote
on standard error, and a run killed (SIGKILL) after submitting and again while waiting, taken up with
--resume without submitting anything twice."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import time
import uuid
from pathlib import Path
from typing import Any, Callable

import pytest

from .conftest import DEMO_SCRIPT, checked_report, connection, entry, saved_flow

pytestmark = pytest.mark.slurm

ARRAY_SCRIPT = DEMO_SCRIPT + '''
import os

from KeltoAPI.plugins import SlurmBlock

BATCH = """#!/bin/bash
#SBATCH --output=point-%A_%a.out
#SBATCH --error=point-%A_%a.err
case " $FAILING " in *" $SLURM_ARRAY_TASK_ID "*)
    echo "reading point $SLURM_ARRAY_TASK_ID" >&2
    echo "point $SLURM_ARRAY_TASK_ID diverged" >&2
    exit 3;;
esac
sleep $PAUSE
echo $((SLURM_ARRAY_TASK_ID * SLURM_ARRAY_TASK_ID)) > square-$SLURM_ARRAY_TASK_ID.txt
"""


def submit(block):
    folder = block.unique_block_dir_local
    os.makedirs(folder, exist_ok=True)
    script = os.path.join(folder, "points.sh")
    with open(script, "w") as handle:
        handle.write(BATCH.replace("$FAILING", block.variables["failing"]).replace("$PAUSE", block.variables["pause"]))
    block.remote.submitJob([script], arguments=[f"--array={block.variables['tasks']}",
                                                f"--job-name={block.variables['name']}"])


def gather(block):
    folder = block.unique_block_dir_local
    squares = [name for name in os.listdir(folder) if name.startswith("square-")]
    block.setOutput("sum", sum(int(open(os.path.join(folder, name)).read()) for name in squares))


plugin.addBlock(SlurmBlock("Points", "An array of points", submit, gather, variables=[
    PluginVariable("tasks", "Tasks", "array range", VariableTypes.STRING, "0-29%16"),
    PluginVariable("failing", "Failing", "task numbers that fail", VariableTypes.STRING, ""),
    PluginVariable("pause", "Pause", "seconds each task sleeps", VariableTypes.STRING, "0"),
    PluginVariable("name", "Name", "job name", VariableTypes.STRING, "kelto-points"),
], outputs=[PluginVariable("sum", "Sum", "sum of squares", VariableTypes.INTEGER)], id="points"))
'''


def points_flow(**values: str) -> list[dict[str, Any]]:
    return [
        {"blockID": "demo.points", "placedID": 1, "variables": [{"id": key, "value": value}
                                                                for key, value in values.items()]},
        {"blockID": "demo.add", "placedID": 2, "inputValues": {"b": 1000},
         "variableConnections": [connection((1, "sum"), (2, "a"))]},
    ]


@pytest.fixture
def points_plugin(demo_plugin: Callable[..., Path]) -> Callable[..., Path]:
    def make(**values: str) -> Path:
        folder = demo_plugin(points_flow(**values))
        (folder / "demo.py").write_text(ARRAY_SCRIPT, encoding="utf-8")
        return folder

    return make


def test_a_failed_array_names_its_failed_tasks_with_their_standard_error(slurm_cluster, points_plugin, run_host,
                                                                         tmp_path):
    folder = points_plugin(failing="4 9 17", name=f"kelto-fail-{tmp_path.name}")
    work, report = tmp_path / "work", tmp_path / "report.json"

    done = run_host("run", str(folder), "--work-dir", str(work), "--data-dir", str(tmp_path / "data"),
                    "--poll", "1", "--report", str(report))

    assert done.returncode == 1, done.stdout + done.stderr
    document = checked_report(report)
    points = document["blocks"][0]
    array = points["jobs"][0]["ArrayJobId"]
    out = done.stdout
    head = f"The Slurm jobs of the block ended with status FAILED: 30 tasks of array {array}: 27 COMPLETED, 3 FAILED"
    assert f"Flow failed at block #1 'Points': {head}" in out
    for task in (4, 9, 17):
        assert f"{array}_{task} FAILED (exit 3): reading point {task} | point {task} diverged" in out
    assert [block["status"] for block in document["blocks"]] == ["failed", "skipped"]
    assert points["error"].splitlines()[0] == head
    tasks = [job for job in points["jobs"] if not job["array"]]
    assert sorted(job["label"] for job in tasks) == sorted(f"{array}_{n}" for n in range(30))
    assert {job["label"]: job["JobState"] for job in tasks if job["JobState"] != "COMPLETED"} == {
        f"{array}_{n}": "FAILED" for n in (4, 9, 17)}
    (own,) = [job for job in points["jobs"] if job["array"]]
    assert own["label"] == f"{array} array 0-29%16" and own["JobState"] == "FAILED"
    assert not any(job["assumed"] for job in points["jobs"])


def job_ids(work: Path) -> list[str]:
    """The jobs the saved flow follows, as array id/task (a pending task reports the array's job id and
    gets its own once it starts, so the task, not that id, names it)."""
    return [f"{job['ArrayJobId'] or job['JobId']}/{job['ArrayTaskId']}" for job in entry(saved_flow(work), 1)["jobs"]]


def wait_for(condition: Callable[[], bool], what: str, timeout: float = 90) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.05)


def recorded_jobs(work: Path) -> bool:
    try:
        return bool(entry(saved_flow(work), 1).get("jobs"))
    except (ValueError, OSError):
        return False


@pytest.fixture
def slow_task_queries(tmp_path: Path) -> str:
    """A PATH whose scontrol takes half a minute to answer about one array task (ARRAYJOB_TASK), as the
    queries for the tasks of a very large array take, and is the real scontrol otherwise."""
    folder = tmp_path / "bin-slow"
    folder.mkdir()
    real = shutil.which("scontrol")
    assert real is not None
    script = folder / "scontrol"
    script.write_text(f"""#!/bin/bash
for word in "$@"; do
    case $word in [0-9]*_[0-9]*) sleep 30 ;; esac
done
exec {shlex.quote(real)} "$@"
""", encoding="utf-8")
    script.chmod(0o755)
    return f"{folder}{os.pathsep}{os.environ['PATH']}"


@pytest.mark.parametrize("moment", ["array record saved", "task records saved"])
def test_a_killed_run_is_resumed_without_submitting_again(slurm_cluster, points_plugin, spawn_host, slow_task_queries,
                                                          tmp_path, moment):
    name = f"kelto-resume-{uuid.uuid4().hex[:12]}"
    folder = points_plugin(tasks="0-3", pause="4", name=name)
    work, report = tmp_path / "work", tmp_path / "report.json"

    # Killed as soon as the submission is on disk, the runner never gets to wait: either while it asks
    # about each array task (the array's own record is saved already) or once every record is saved.
    early = moment == "array record saved"
    first = spawn_host("run", str(folder), "--work-dir", str(work), "--data-dir", str(tmp_path / "data"),
                       "--poll", "0.5", "--report", str(report), path=slow_task_queries if early else None)
    wait_for(lambda: recorded_jobs(work) and (early or len(job_ids(work)) == 5), "the submission to be recorded")
    first.kill()
    submitted = job_ids(work)
    array = submitted[0].split("/")[0]
    assert submitted[0] == f"{array}/0-3" and len(submitted) == (1 if early else 5) and not report.exists()

    second = spawn_host("run", "--resume", str(work))
    wait_for(lambda: "jobs:" in second.text, "the resumed run to poll its jobs")
    second.kill()  # while it waits

    third = spawn_host("run", "--resume", str(work))
    assert third.wait() == 0, third.text
    assert "#1 Points completed" in third.text

    assert job_ids(work) == submitted
    document = checked_report(report)  # the path given to the first run
    assert document["status"] == "completed"
    assert [(block["status"], block["outputs"]) for block in document["blocks"]] == [
        ("completed", {"sum": 0 + 1 + 4 + 9}), ("completed", {"sum": 1014})]
    def accounted() -> list[str]:
        return sorted(subprocess.run(["sacct", "-X", "-n", "-P", "--name", name, "-o", "JobID", "-S", "now-1hour"],
                                     capture_output=True, text=True, check=True).stdout.split())

    # Slurm knows one array of four tasks under this name: nothing was submitted twice. (Accounting
    # records arrive a moment after the jobs end.)
    wait_for(lambda: len(accounted()) >= 4, "the accounting records of the tasks", timeout=30)
    assert accounted() == [f"{array}_{n}" for n in range(4)]


@pytest.fixture
def flaky_scontrol(tmp_path: Path) -> tuple[str, Path]:
    """(PATH, flag): a PATH whose scontrol answers as when the controller is out of reach while the flag
    file exists, and is the real scontrol otherwise. The shared cluster's controller keeps running."""
    folder, flag = tmp_path / "bin-flaky", tmp_path / "controller-down"
    folder.mkdir()
    real = shutil.which("scontrol")
    assert real is not None
    script = folder / "scontrol"
    script.write_text(f"""#!/bin/bash
if [ -e {shlex.quote(str(flag))} ]; then
    echo "slurm_load_jobs error: Unable to contact slurm controller (connect failure)" >&2
    exit 1
fi
exec {shlex.quote(real)} "$@"
""", encoding="utf-8")
    script.chmod(0o755)
    return f"{folder}{os.pathsep}{os.environ['PATH']}", flag


@pytest.mark.parametrize("limit, code", [(None, 0), ("1.5", 1)])
def test_slurm_out_of_reach_is_waited_out_up_to_the_limit(slurm_cluster, points_plugin, spawn_host, flaky_scontrol,
                                                          tmp_path, limit, code):
    path, flag = flaky_scontrol
    folder = points_plugin(tasks="0-1", pause="2", name=f"kelto-reach-{tmp_path.name}")
    work, report = tmp_path / "work", tmp_path / "report.json"
    options = ["--unreachable-timeout", limit] if limit else []

    host = spawn_host("run", str(folder), "--work-dir", str(work), "--data-dir", str(tmp_path / "data"),
                      "--poll", "0.5", "--report", str(report), *options, path=path)
    # Slurm goes out of reach once the submission is over: the array's record and both tasks' are saved.
    wait_for(lambda: recorded_jobs(work) and len(job_ids(work)) == 3, "the submission to be recorded")
    flag.touch()
    wait_for(lambda: "Slurm cannot be reached" in host.text, "the runner to notice")
    time.sleep(4)  # the jobs end while Slurm is out of reach
    flag.unlink()

    assert host.wait() == code, host.text
    document = checked_report(report)
    if code == 0:
        assert "Slurm answers again" in host.text
        assert "Slurm cannot be reached (for 0:00:00); still waiting, giving up after 0:10:00. " \
               "slurm_load_jobs error: Unable to contact slurm controller (connect failure)" in host.text
        assert document["blocks"][0]["outputs"] == {"sum": 0 + 1}
        assert {job["JobState"] for job in document["blocks"][0]["jobs"]} == {"COMPLETED"}
    else:
        error = document["blocks"][0]["error"]
        assert error.startswith("Slurm could not be reached for 0:0") and "--unreachable-timeout (1.5 s)" in error
        assert "unable to contact slurm controller" in error.lower()
        assert document["status"] == "failed"
