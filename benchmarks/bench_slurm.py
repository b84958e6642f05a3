"""Speed of the Slurm job operations on large job sets, with a remote that answers at once.

Reports, as medians of the process's CPU time over one run:

- ``SlurmBlock.parseStatus`` over a block of 1,000 running jobs: microseconds per job (each job's
  refresh builds its command, asks the remote, splits the answer and parses the job's scontrol line);
  target under 15;
- ``SlurmJob.parseScontrolToSlurmJob`` on a real ``scontrol show jobid ... --oneline`` line;
- ``SlurmJob._submitJob`` of one array script with 1,000 tasks: milliseconds of SDK time (the fake
  remote's own time, measured apart, taken off); target under 20.

Run from the repository root after a build::

    PYTHONPATH=build/release python benchmarks/bench_slurm.py [--check]

``--check`` exits with status 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from typing import Any, Callable, Dict, Iterator, List

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from timing import median_seconds  # noqa: E402
import keltohost  # noqa: E402

keltohost.install()

from KeltoAPI.plugins import SlurmBlock, SlurmJob, Status  # noqa: E402

JOBS = 1000
TASKS = 1000
SEP = SlurmJob.SEPARATOR

# A line printed by the local test cluster for one task of an array job.
SCONTROL_LINE = (
    "JobId={job} {array}JobName=arr.sh UserId=root(0) "
    "GroupId=root(0) MCS_label=N/A Priority=4294901730 Nice=0 Account=root QOS=normal JobState={state} "
    "Reason=None Dependency=(null) Requeue=1 Restarts=0 BatchFlag=1 Reboot=0 ExitCode=0:0 RunTime=00:00:01 "
    "TimeLimit=UNLIMITED TimeMin=N/A SubmitTime=2026-12-12T18:00:13 EligibleTime=2026-12-12T18:00:13 "
    "AccrueTime=Unknown StartTime=2026-12-12T18:00:13 EndTime={end} Deadline=N/A SuspendTime=None "
    "SecsPreSuspend=0 LastSchedEval=2026-12-12T18:00:13 Scheduler=Main Partition=debug "
    "AllocNode:Sid=localhost:21686 ReqNodeList=(null) ExcNodeList=(null) NodeList=localhost BatchHost=localhost "
    "NumNodes=1 NumCPUs=1 NumTasks=1 CPUs/Task=1 ReqB:S:C:T=0:0:*:* TRES=cpu=1,node=1,billing=1 Socks/Node=* "
    "NtasksPerN:B:S:C=0:0:*:* CoreSpec=* MinCPUsNode=1 MinMemoryNode=0 MinTmpDiskNode=0 Features=(null) "
    "DelayBoot=00:00:00 OverSubscribe=OK Contiguous=0 Licenses=(null) Network=(null) "
    "Command=/tmp/slurmit-exp/arr.sh WorkDir=/tmp/slurmit-exp StdErr=/tmp/slurmit-exp/slurm-{out}.out "
    "StdIn=/dev/null StdOut=/tmp/slurmit-exp/slurm-{out}.out Power="
)


def scontrol_line(job: int, task: Any = None, state: str = "RUNNING", end: str = "Unknown") -> str:
    """The line of a job, or of a task of array job 69 when `task` is given."""
    if task is None:
        return SCONTROL_LINE.format(job=job, array="", state=state, end=end, out=job)
    array = f"ArrayJobId=69 ArrayTaskId={task} ArrayTaskThrottle=2 "
    return SCONTROL_LINE.format(job=job, array=array, state=state, end=end, out=f"69_{task}")


class InstantRemote:
    """Answers every command at once from a table keyed by the job id the command ends with (the
    id before "--oneline"), or by the whole command."""

    name = "bench"
    host = "localhost"
    workDir = userHome = "/home/u"

    def __init__(self, answers: Dict[str, str]) -> None:
        self.answers = answers

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        yield

    def command(self, command: str, *args: Any, **kwargs: Any) -> str:
        answer = self.answers.get(command)
        if answer is None:
            answer = self.answers[command.rsplit(" ", 2)[1]]
        return answer


class FlowStub:
    def write(self) -> None:
        pass


def median(run: Callable[[], Any], rounds: int, inner: int = 1) -> float:
    """Median CPU time of the process for one call, in seconds, over `rounds` samples of `inner` calls.
    CPU time rather than wall-clock time, so that other work on a shared machine does not count;
    parseStatus's worker threads hold the GIL while they work, so their CPU time is what the refresh
    costs."""
    return median_seconds(run, rounds, inner, clock=time.process_time)


def parse_status_block() -> tuple[SlurmBlock, InstantRemote]:
    answers = {}
    jobs: List[SlurmJob] = []
    for index in range(JOBS):
        job_id = str(1000 + index)
        line = scontrol_line(1000 + index)
        # The batch script, its two output files and the scontrol line, as one run of the refresh prints them.
        answers[job_id] = f"#!/bin/bash\nsleep 1\n{SEP}\njob {index} out\n{SEP}\n{SEP}\n{line}\n"
        jobs.append(SlurmJob.parseScontrolToSlurmJob(line))
    remote = InstantRemote(answers)
    block = SlurmBlock("Bench", "benchmark", lambda block: None, None, id="bench").copy()
    block._setRemote(remote)
    block.flow = FlowStub()
    block.jobs = jobs
    return block, remote


def submit_answers() -> Dict[str, str]:
    array = scontrol_line(69, f"0-{TASKS - 1}%10", state="PENDING")
    tasks = f"\n{SEP}\n".join(scontrol_line(5001 + task, task, state="PENDING") for task in range(TASKS))
    return {"submit": array + "\n", "tasks": tasks + "\n"}


class SubmitRemote(InstantRemote):
    """The submission line gets the array job's scontrol line; the task queries get all tasks."""

    def command(self, command: str, *args: Any, **kwargs: Any) -> str:
        return self.answers["submit" if command.startswith("cd ") else "tasks"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--rounds", type=int, default=21)
    options = parser.parse_args()
    rounds = options.rounds

    block, remote = parse_status_block()
    assert block.parseStatus() is Status.RUNNING and all(job.state is Status.RUNNING for job in block.jobs)
    per_job = median(block.parseStatus, rounds) / JOBS * 1e6
    commands = [f"cat x; scontrol show jobid {job.job_id} --oneline" for job in block.jobs]
    remote_share = median(lambda: [remote.command(c) for c in commands], rounds) / JOBS * 1e6

    line = scontrol_line(70, 0, state="COMPLETED", end="2026-12-12T18:00:14")
    parse = median(lambda: SlurmJob.parseScontrolToSlurmJob(line), rounds * 10, inner=200) * 1e6

    submit_remote = SubmitRemote(submit_answers())
    records = SlurmJob._submitJob(submit_remote, ["/home/u/run/array.sh"], True)
    assert len(records) == TASKS + 1 and records[-1].array_task_id == str(TASKS - 1)
    submit = median(lambda: SlurmJob._submitJob(submit_remote, ["/home/u/run/array.sh"], True), rounds) * 1e3
    submit_remote_time = median(lambda: (submit_remote.command("cd x"), submit_remote.command("scontrol")),
                                rounds, inner=1000) * 1e3
    sdk_submit = submit - submit_remote_time

    rows = [
        (f"parseStatus, {JOBS} jobs", f"{per_job:.2f} us/job", f"remote {remote_share:.2f} us/job", per_job < 15.0,
         "< 15 us/job"),
        ("parseScontrolToSlurmJob", f"{parse:.2f} us", "", True, ""),
        (f"_submitJob, {TASKS}-task array", f"{sdk_submit:.2f} ms", f"remote {submit_remote_time:.3f} ms",
         sdk_submit < 20.0, "< 20 ms"),
    ]
    failed = False
    print(f"{'operation':<34}{'median':>14}  {'of which':<22}target")
    for name, took, share, ok, target in rows:
        failed |= not ok
        verdict = f"{target} {'ok' if ok else 'MISSED'}" if target else ""
        print(f"{name:<34}{took:>14}  {share:<22}{verdict}")
    return 1 if (failed and options.check) else 0


if __name__ == "__main__":
    sys.exit(main())
