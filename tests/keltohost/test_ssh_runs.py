"""The example flow end to end on the local cluster reached over SSH (`run --remote`), as the tests'
sshd user: the Slurm array runs as that user in that user's work folder, a run killed while its jobs run
is resumed on the same remote without submitting again (and not at all once that remote is gone), and a
run whose connection drops while it waits for its jobs (master killed, sshd restarted) ends as it would
have, nothing lost or submitted again."""

from __future__ import annotations

import json
import subprocess
import time
from pathlib import Path
from typing import Callable

import pytest

from keltohost.remotes import RemotesManager
from keltohost.workstate import MANIFEST_FILE
from tests.helpers.sshd import sshd

from .conftest import checked_report, entry, saved_flow

pytestmark = pytest.mark.slurm


def declare(data: Path, *entries: dict) -> None:
    data.mkdir(parents=True, exist_ok=True)
    (data / "remotes.json").write_text(json.dumps({"remotes": list(entries)}), encoding="utf-8")


def wait_for(condition: Callable[[], bool], what: str, timeout: float = 90) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.05)


def slurm_jobs(work: Path) -> list[dict]:
    try:
        return entry(saved_flow(work), 3).get("jobs") or []
    except (ValueError, OSError):
        return []



def submitted_since(user: str, started: str) -> list[str]:
    """The example's Slurm tasks that `user` submitted at or after `started`, by job id. sacct's -S also lists
    jobs submitted earlier that were still running then (a previous test's), so the submit time is compared."""
    lines = subprocess.run(["sacct", "-X", "-n", "-P", "-u", user, "-S", started, "--name", "chemtools-properties",
                            "-o", "JobID,Submit"], capture_output=True, text=True, check=True).stdout.split()
    return sorted(job for job, submitted in (line.split("|", 1) for line in lines) if submitted >= started)

def test_example_flow_runs_over_ssh_and_resumes_there(slurm_cluster, ssh_server, example_copy, spawn_host,
                                                      tmp_path, request):
    data, work, report = tmp_path / "data", tmp_path / "work", tmp_path / "report.json"
    declare(data, ssh_server.entry())
    # The runs' master connection to the remote outlives them for a while: end it with the test.
    request.addfinalizer(RemotesManager(str(data)).close)
    started = time.strftime("%Y-%m-%dT%H:%M:%S")
    first = spawn_host("run", str(example_copy), "--remote", "cluster", "--data-dir", str(data), "--work-dir",
                       str(work), "--poll", "0.5", "--report", str(report))
    wait_for(lambda: len(slurm_jobs(work)) == 4, "the array's submission to be recorded")
    first.kill()
    manifest = json.loads((work / MANIFEST_FILE).read_text())
    assert manifest["options"]["remote"] == "cluster"

    # With its remote gone the run is not taken up: its jobs are not looked for on another machine.
    declare(data)
    refused = spawn_host("run", "--resume", str(work))
    assert refused.wait() == 1, refused.text
    assert "runs on the remote 'cluster', which is not declared" in refused.text
    declare(data, ssh_server.entry())

    resumed = spawn_host("run", "--resume", str(work))
    assert resumed.wait() == 0, resumed.text
    document = checked_report(report)
    assert document["status"] == "completed"
    outputs = [block["outputs"] for block in document["blocks"]]
    assert outputs[1]["count"] == 6  # the seven molecules less one duplicate
    rows = outputs[2]["table"].splitlines()[1:]
    assert len(rows) == 6 and outputs[2]["largest"] == "c1ccc2ccccc2c1"

    # Everything happened as the remote user, in its work folder on the remote.
    jobs = slurm_jobs(work)
    array = jobs[0]["ArrayJobId"] or jobs[0]["JobId"]
    assert all(job["StdOut"].startswith(f"{ssh_server.home}/kelto/") for job in jobs)
    batch = outputs[1]["batch"]
    assert batch.startswith(f"{ssh_server.home}/kelto/") and Path(batch).read_text().count("\n") == 6

    def accounted() -> list[str]:
        return submitted_since(ssh_server.user, started)

    # One array, submitted once (accounting records arrive a moment after the jobs end).
    wait_for(lambda: len(accounted()) >= 3, "the accounting records of the tasks", timeout=30)
    assert accounted() == [f"{array}_{task}" for task in range(3)]


def test_a_connection_dropped_while_the_run_waits_loses_nothing(slurm_cluster, ssh_server, example_copy, spawn_host,
                                                               tmp_path, request):
    data, work, report = tmp_path / "data", tmp_path / "work", tmp_path / "report.json"
    declare(data, ssh_server.entry())
    # Tasks long enough for the outage to fall while the run waits for them, not while it gathers.
    script = example_copy / "chemtools.py"
    script.write_text(script.read_text().replace("sleep 2  #", "sleep 8  #"))
    remote = RemotesManager(str(data)).getRemote("cluster")
    request.addfinalizer(remote.close)
    started = time.strftime("%Y-%m-%dT%H:%M:%S")
    run = spawn_host("run", str(example_copy), "--remote", "cluster", "--data-dir", str(data), "--work-dir",
                     str(work), "--poll", "0.3", "--report", str(report))
    wait_for(lambda: len(slurm_jobs(work)) == 4, "the array's submission to be recorded")
    # The run's master connection goes (killed, as a dropped link ends it) and the server restarts.
    check = subprocess.run(["ssh", *remote.connection._common(), "-O", "check", "--", remote.connection.target],
                           capture_output=True, text=True)
    master = int(check.stderr.split("pid=")[1].split(")")[0])
    subprocess.run(["kill", "-9", str(master)], check=True)
    assert sshd("restart").returncode == 0
    assert run.wait() == 0, run.text
    assert checked_report(report)["status"] == "completed"
    # The outage hit its polls: the states were kept, and the run waited until the remote answered again.
    assert "keeping its state" in run.text and "Slurm answers again" in run.text
    array = slurm_jobs(work)[0]["ArrayJobId"] or slurm_jobs(work)[0]["JobId"]

    def accounted() -> list[str]:
        return submitted_since(ssh_server.user, started)

    wait_for(lambda: len(accounted()) >= 3, "the accounting records of the tasks", timeout=30)
    assert accounted() == [f"{array}_{task}" for task in range(3)]  # nothing lost, nothing submitted again
