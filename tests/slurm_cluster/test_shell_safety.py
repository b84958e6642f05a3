"""Outside text in the command lines sent to the real cluster: script paths, sbatch option values and
job ids holding shell syntax reach Slurm's tools as plain words and never run anything, while an
ordinary submission sends exactly the usual command text. Each test runs on the host's local remote and
on an SSH remote, where every command line goes through one more shell (the remote login shell's)."""

from __future__ import annotations

import contextlib
import os
import shlex
from pathlib import Path
from typing import Any

import pytest

from KeltoAPI.plugins import SlurmBlock, SlurmJob, Status
from Server.RemotesManager import CommandFailed

from tests.helpers.cluster import write_script

pytestmark = pytest.mark.slurm

# Each payload tries to create the file `pwned` in the directory it runs in.
PAYLOADS = [
    "$(touch pwned)",
    "`touch pwned`",
    ";touch pwned;",
    "&& touch pwned",
    "' ; touch pwned ; '",
    '" ; touch pwned ; "',
    "\ntouch pwned\n",
    "a b  c",
]


def no_action(block: SlurmBlock) -> None:
    pass


@pytest.fixture(params=["local", "ssh"])
def sandbox(request, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Any:
    """A placed block whose commands run inside a fresh folder `block.folder` of its machine (so a
    payload that ran would leave its file there), `block.write_script(folder, name, body)` that writes a
    batch script there, and a check that no payload ran."""
    template = SlurmBlock("Hostile", "hostile input", no_action, None, id="hostile")
    if request.param == "local":
        monkeypatch.chdir(tmp_path)
        block = request.getfixturevalue("place")(template)
        block.folder = str(tmp_path)
        block.write_script = write_script

        def assert_nothing_ran() -> None:
            assert not list(tmp_path.rglob("pwned*")), "a payload was executed"

        block.assert_nothing_ran = assert_nothing_ran
        yield block
        return
    block = request.getfixturevalue("place_over_ssh")(template)
    remote = block.remote._remote
    folder = remote.command("mktemp -d ~/hostile.XXXXXX", mergeStdErr=False).strip()
    block.folder = folder

    def write_remote_script(where: str, name: str, body: str) -> str:
        path = os.path.join(where, name)
        remote.command(f"mkdir -p {shlex.quote(where)} && printf '%s' {shlex.quote('#!/bin/bash' + chr(10) + body)}"
                       f" > {shlex.quote(path)} && chmod +x {shlex.quote(path)}")
        return path

    def assert_nothing_ran_remotely() -> None:
        # Anywhere in the remote user's home: commands start there, or in the folder.
        assert remote.command("find ~ -name 'pwned*' | wc -l").strip() == "0", "a payload was executed"

    block.write_script = write_remote_script
    block.assert_nothing_ran = assert_nothing_ran_remotely
    with remote.cd(folder):
        yield block
    remote.command(f"rm -rf {shlex.quote(folder)}")


def test_script_paths(sandbox):
    block = sandbox
    scripts = []
    for index, payload in enumerate(PAYLOADS):
        folder = os.path.join(block.folder, f"dir{index}{payload}")
        scripts.append(block.write_script(folder, f"job{payload}.sh", "true\n"))
        assert isinstance(block.remote.submitJob(scripts[-1]), str)
        block.remote.submitJob([os.path.relpath(scripts[-1], block.folder)], changeDir=False)
    block.cancelAllJobs()
    block.assert_nothing_ran()
    # Slurm took the very scripts given (scontrol prints the path up to its first space).
    assert [job.command for job in block.jobs] == [script.split(" ")[0] for script in scripts for _ in (0, 1)]
    assert all(job.state in (Status.PENDING, Status.RUNNING, Status.COMPLETED) for job in block.jobs)


def test_option_values(sandbox):
    block = sandbox
    for payload in PAYLOADS:
        block.remote.submitJob(block.write_script(block.folder, "job.sh", "true\n"),
                               arguments=[f"--job-name=n{payload}", f"--comment={payload}"])
        # An option without "=" is one word too: sbatch refuses it instead of the shell running it.
        with pytest.raises(Exception, match="Error submitting job") as refused:
            block.remote.submitJob("job.sh", arguments=[f"--hold{payload}"])
        assert isinstance(refused.value.__cause__, CommandFailed)
    block.cancelAllJobs()
    block.assert_nothing_ran()
    cleaned = [payload.replace("'", "").replace('"', "").replace(" ", "_") for payload in PAYLOADS]
    assert [job.job_name for job in block.jobs] == [f"n{name}".split(" ")[0] for name in cleaned]


@pytest.mark.parametrize("payload", PAYLOADS)
def test_job_ids(sandbox, payload):
    block = sandbox
    # Slurm reads a job id as far as it is a number: 0 is no job.
    job_id = f"0{payload}"
    assert isinstance(SlurmJob.getSacctStatus(block.remote, job_id), Status)
    assert SlurmJob.fromJobID(block.remote, job_id).job_id == job_id
    job = SlurmJob(JobId=job_id, JobState="RUNNING")
    job.updateLogs(block.remote)
    # scancel refuses an id that is not a number; whether it says so by its exit status is Slurm's affair.
    with contextlib.suppress(CommandFailed):
        job.cancel(block.remote)
    block.jobs = [job]
    with contextlib.suppress(CommandFailed):
        block.cancelAllJobs()
    block.assert_nothing_ran()


def test_ordinary_submission_keeps_the_exact_command_text(sandbox, monkeypatch):
    block = sandbox
    folder = os.path.join(block.folder, "run")
    first = block.write_script(folder, "a.sh", "true\n")
    block.write_script(folder, "b.sh", "true\n")
    host_remote = block.remote._remote
    received = []
    run = host_remote.command

    def recording(command, *args, **kwargs):
        received.append(command)
        return run(command, *args, **kwargs)

    monkeypatch.setattr(host_remote, "command", recording)
    ids = block.remote.submitJob([first, "b.sh"], arguments=["--time=01:00:00", "--exclusive"])
    tail = "| awk '{print $4}'); if [ -z \"$jobid\" ]; then exit 1; fi; scontrol show jobid $jobid --oneline"
    options = '--time="01:00:00" "--exclusive"'
    assert received[0] == (
        f"cd {folder} && jobid=$(sbatch {options} {first} {tail}; echo {SlurmJob.SEPARATOR};"
        f"cd . && jobid=$(sbatch {options} b.sh {tail}"
    )
    assert len(ids) == 2 and len(set(ids)) == 2
    assert [job.command for job in block.jobs] == [first, os.path.join(folder, "b.sh")]
    block.cancelAllJobs()
