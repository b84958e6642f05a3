"""Slurm jobs followed over SSH when the connection drops in the middle of a status poll: the master
connection is killed while eight refreshes are on the wire and the tests' sshd restarts. The records
keep their states (nothing turns UNKNOWN), the next poll connects again, and the jobs end as submitted,
none lost or submitted again."""

from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import threading

import pytest

from KeltoAPI.plugins import SlurmBlock, Status

from tests.helpers.cluster import wait_for, wait_until_done, wait_until_running
from tests.helpers.sshd import sshd

pytestmark = pytest.mark.slurm


def no_action(block: SlurmBlock) -> None:
    pass


PAUSE = "sleep 2.5"


def pauses(user: str) -> list[str]:
    """The refreshes waiting on the remote (the jobs themselves sleep otherwise)."""
    return subprocess.run(["pgrep", "-u", user, "-f", f"^{PAUSE}$"], capture_output=True, text=True).stdout.split()


def master_pid(remote) -> int:
    check = subprocess.run(["ssh", *remote.connection._common(), "-O", "check", "--", remote.connection.target],
                           capture_output=True, text=True)
    found = re.search(r"pid=(\d+)", check.stderr + check.stdout)
    assert found, check.stderr
    return int(found.group(1))


def test_a_dropped_connection_keeps_every_state_and_the_next_poll_reconnects(place_over_ssh, ssh_remote,
                                                                              ssh_server, kelto_log, monkeypatch):
    block = place_over_ssh(SlurmBlock("Dropped", "jobs over SSH", no_action, None, id="dropped"))
    folder = ssh_remote.command("mktemp -d ~/dropped.XXXXXX").strip()
    script = f"{folder}/job.sh"
    ssh_remote.command(f"printf '#!/bin/bash\\nsleep 6\\n' > {script}")
    block.remote.submitJob(script, arguments=["--array=0-9", "--job-name=kelto-ssh-drop"])
    wait_until_running(block)
    before = {job.job_id + "/" + str(job.array_task_id): job.state for job in block.jobs}

    # Every refresh of this poll waits on the remote before answering, so that the first eight are all on
    # the wire when the master connection is killed.
    real = ssh_remote.command
    monkeypatch.setattr(ssh_remote, "command",
                        lambda command, *rest, **named: real(f"{PAUSE}; " + command if command.startswith("cat ")
                                                             else command, *rest, **named))
    poll = threading.Thread(target=block.parseStatus)
    poll.start()
    wait_for(lambda: len(pauses(ssh_server.user)) == 8, "eight refreshes on the wire", timeout=30, every=0.05)
    logins = ssh_server.logins()
    os.kill(master_pid(ssh_remote), signal.SIGKILL)
    restarted = sshd("restart")
    poll.join(60)
    assert restarted.returncode == 0, restarted.stderr
    monkeypatch.setattr(ssh_remote, "command", real)

    kept = [record for record in kelto_log.records if "could not be reached while refreshing job" in record.getMessage()]
    assert len(kept) >= 8
    after = {job.job_id + "/" + str(job.array_task_id): job.state for job in block.jobs}
    assert set(after) == set(before)
    assert Status.UNKNOWN not in after.values()
    wait_until_done(block)
    assert ssh_server.logins() > logins  # the next polls connected again
    assert len(block.jobs) == 11 and {job.state for job in block.jobs} == {Status.COMPLETED}
    names = subprocess.run(["squeue", "-h", "-u", ssh_server.user, "-n", "kelto-ssh-drop", "-o", "%i"],
                           capture_output=True, text=True).stdout.split()
    assert names == []  # nothing left over, nothing submitted again
    ssh_remote.command(f"rm -rf {shlex.quote(folder)}")
