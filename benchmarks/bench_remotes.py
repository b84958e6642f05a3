"""Cost of a remote command and of a Slurm status poll, on the host's local remote and on an SSH remote
reaching the same machine through the tests' own sshd (scripts/test-sshd.sh; the local Slurm cluster and
that sshd must be up: ``bash scripts/test-sshd.sh start``).

- one ``command("true")`` round trip: the median of 50, local and over SSH's master connection (the
  first SSH command, which logs in and starts the master, is reported apart);
- a status poll over 100 jobs: a held array of 99 tasks (its own record plus one per task) is submitted
  from a Slurm block on each remote, and ``parseStatus(skipCompleted=False)`` refreshes every record
  (eight at a time); the median of five polls. The arrays are cancelled afterwards.

    python benchmarks/bench_remotes.py [--rounds 50]
"""

from __future__ import annotations

import argparse
import os
import shlex
import sys
import tempfile
import time
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import keltohost  # noqa: E402

keltohost.install()

from KeltoAPI.plugins import SlurmBlock  # noqa: E402
from Server.FlowManager import Flow  # noqa: E402
from Server.RemotesManager import RemotesManager  # noqa: E402

from keltohost.remotes.manager import remoteFromEntry  # noqa: E402
from tests.helpers.sshd import read_server  # noqa: E402
from timing import median_seconds  # noqa: E402

TASK = "#!/bin/bash\nsleep 1\n"
RECORDS = 100


def place(remote: Any, folder: str, scriptDir: str) -> SlurmBlock:
    def submit(block: SlurmBlock) -> None:
        script = f"{scriptDir}/task.sh"
        block.remote.command(f"mkdir -p {shlex.quote(scriptDir)} && printf '%s' {shlex.quote(TASK)} > "
                             f"{shlex.quote(script)}")
        block.remote.submitJob(script, arguments=[f"--array=0-{RECORDS - 2}", "--job-name=bench-remotes",
                                                  "--hold"])

    block = SlurmBlock("Bench", "An array job", submit, None, id="bench").copy()
    block._placedID = 1
    flow = Flow(path=os.path.join(folder, "bench.flow"), name="bench")
    block._setRemote(remote)
    block.flow = flow
    flow.liveBlocks.append(block)
    return block


def poll_seconds(remote: Any, folder: str, scriptDir: str) -> float:
    block = place(remote, folder, scriptDir)
    block()
    try:
        assert len(block.jobs) == RECORDS, f"{len(block.jobs)} records"
        return median_seconds(lambda: block.parseStatus(False), rounds=5)
    finally:
        block.cancelAllJobs()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=50)
    arguments = parser.parse_args()
    server = read_server()
    with tempfile.TemporaryDirectory() as folder:
        local = RemotesManager().getRemote(RemotesManager.LOCAL_REMOTE_NAME, flowPath=os.path.join(folder, "x"))
        ssh = remoteFromEntry(server.entry("bench"))
        try:
            started = time.perf_counter()
            ssh.command("true")
            login = time.perf_counter() - started
            localTrip = median_seconds(lambda: local.command("true"), arguments.rounds)
            sshTrip = median_seconds(lambda: ssh.command("true"), arguments.rounds)
            localPoll = poll_seconds(local, folder, os.path.join(folder, "local"))
            sshPoll = poll_seconds(ssh, folder, f"{ssh.workDir}/bench")
            ssh.command(f"rm -rf {shlex.quote(ssh.workDir)}/bench")
        finally:
            ssh.close()
    print(f"command('true') round trip     local {localTrip * 1e3:7.1f} ms   ssh {sshTrip * 1e3:7.1f} ms"
          f"   (ssh first command, logging in: {login * 1e3:.0f} ms)")
    print(f"status poll over {RECORDS} jobs       local {localPoll * 1e3:7.1f} ms   ssh {sshPoll * 1e3:7.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
