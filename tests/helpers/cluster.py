"""The local Slurm cluster (scripts/slurm-cluster.sh) for the tests that run jobs on it: starting it
once per session (tests/conftest.py makes this the `slurm_cluster` fixture), Slurm blocks placed in a
saved flow and running on it through the host's local remote, and bounded waits for their jobs."""

from __future__ import annotations

import contextlib
import os
import stat
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

from KeltoAPI.plugins import SlurmBlock, Status
from Server.FlowManager import Flow
from Server.RemotesManager import RemotesManager

ROOT = Path(__file__).resolve().parents[2]
CLUSTER_SCRIPT = ROOT / "scripts" / "slurm-cluster.sh"
SKIP_REASON = "KELTO_SKIP_SLURM=1: local Slurm cluster tests skipped on request"
# Upper bound for any wait on the cluster; jobs here last a second or two.
WAIT_SECONDS = 60.0


def cluster(command: str) -> subprocess.CompletedProcess[str]:
    """Runs `slurm-cluster.sh COMMAND` (start, stop, status, accounting-stop, accounting-start)."""
    return subprocess.run(
        ["bash", str(CLUSTER_SCRIPT), command],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=600,
    )


def cluster_session() -> Iterator[None]:
    """The local cluster, up for the whole session. It is left running afterwards when it was up
    already (the test runner script starts it, and other test sessions may share it); a cluster that
    this session started is stopped again at its end. Skipped with KELTO_SKIP_SLURM=1."""
    if os.environ.get("KELTO_SKIP_SLURM") == "1":
        pytest.skip(SKIP_REASON)
    was_up = cluster("status").returncode == 0
    if not was_up:
        started = cluster("start")
        if started.returncode != 0:
            pytest.fail(f"the local Slurm cluster did not start:\n{started.stderr}")
    yield
    if not was_up:
        cluster("stop")


def write_script(folder: str, name: str, body: str) -> str:
    """Writes an executable bash batch script and returns its path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!/bin/bash\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class Placer:
    """Places copies of Slurm block templates the way the host does: each copy gets a placement
    number, a flow saved under `root` (so `unique_block_dir_local` and `flow.write()` work) and the
    host's local remote bound to that flow's folder, or the host remote `remote` when given."""

    def __init__(self, root: Path, remote: Any = None) -> None:
        self.root = root
        self.remote = remote
        self.count = 0
        self.placed: list[SlurmBlock] = []

    def flow(self, name: str) -> Flow:
        folder = self.root / name
        folder.mkdir(parents=True, exist_ok=True)
        return Flow(path=str(folder / f"{name}.flow"), name=name)

    def __call__(self, template: SlurmBlock, flow: Optional[Flow] = None,
                 entry: Optional[dict[str, Any]] = None) -> SlurmBlock:
        """A placed copy of `template`, restored from the block entry `entry` of a saved flow when
        given (as the host reopens a flow), else a fresh placement in a new flow."""
        self.count += 1
        flow = flow or self.flow(f"flow{self.count}")
        block = template.copy()
        if entry is None:
            block._placedID = self.count
        else:
            block._parseInternalVariables(entry)
        if self.remote is not None:
            block._setRemote(self.remote)
        else:
            manager = RemotesManager()
            block._setRemote(manager.getRemote(RemotesManager.LOCAL_REMOTE_NAME, flowPath=flow.path))
        block.flow = flow
        # flow.write() (which submitJob calls) saves the block's current minimal form.
        flow.liveBlocks.append(block)
        self.placed.append(block)
        return block

    def cancel_leftovers(self) -> None:
        """Cancels whatever the placed blocks still run (after a failed test), so that no job holds the
        cluster's CPUs for later tests."""
        for block in self.placed:
            if block.jobs:
                with contextlib.suppress(Exception):
                    block.cancelAllJobs()


def describe(blocks: Any) -> str:
    return "; ".join(
        f"{block.name}: {block.status} [" + ", ".join(f"{job.job_id}={job.state}" for job in block.jobs) + "]"
        for block in blocks
    )


def wait_until_done(*blocks: SlurmBlock, timeout: float = WAIT_SECONDS) -> None:
    """Asks every block `isWaitingForJob` about once a second until none waits any more."""
    deadline = time.monotonic() + timeout
    waiting = list(blocks)
    while True:
        waiting = [block for block in waiting if block.isWaitingForJob]
        if not waiting:
            return
        if time.monotonic() > deadline:
            pytest.fail(f"jobs still running after {timeout:.0f} s: {describe(waiting)}")
        time.sleep(1)


def wait_for(condition: Callable[[], bool], what: str, timeout: float = WAIT_SECONDS, every: float = 0.5) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up after {timeout:.0f} s waiting for {what}")
        time.sleep(every)


def wait_until_running(block: SlurmBlock) -> None:
    """Polls the block's jobs until one of them runs."""
    wait_for(lambda: block.parseStatus() is Status.RUNNING and any(job.state is Status.RUNNING for job in block.jobs),
             f"a running job ({describe([block])})")
