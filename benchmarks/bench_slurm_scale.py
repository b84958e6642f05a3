"""Slurm array jobs at scale on the local cluster (scripts/slurm-cluster.sh; it must be up).

For each array size (default 50, 100, 200 and 500 tasks, throttled to 32 running at once, each task
sleeping 0.2 s, every 50th task from task 7 on exiting 3):

- submits the array held (``--hold``) from a Slurm block placed on the host's local remote and times a
  status poll (``parseStatus(skipCompleted=False)``, which refreshes every record: the array's own and each
  task's; the median of three) while every task waits, so that every size is measured in the same state;
  then releases the array;
- polls the block once a second until no job is waiting, timing each poll (finished tasks are skipped);
- once Slurm has forgotten the finished tasks (``MinJobAge``), times a full poll again, now answered
  from accounting, and checks that every task ends in its true state and the array's record sums them up.

Then runs the flow runner itself on the 500-task array (``python -m keltohost run`` on the test plugin
``tests/slurm_cluster/array_plugin``) and reports its wall time, CPU time and peak memory.

    python benchmarks/bench_slurm_scale.py [--sizes 50,100,200,500] [--no-runner]

Takes about five minutes; exits with status 1 when a state is wrong or a poll grows faster than linearly
(time per record at the largest size more than twice that at the smallest).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import keltohost  # noqa: E402

keltohost.install()

from KeltoAPI.plugins import SlurmBlock, Status  # noqa: E402
from Server.FlowManager import Flow  # noqa: E402
from Server.RemotesManager import RemotesManager  # noqa: E402

PLUGIN = os.path.join(ROOT, "tests", "slurm_cluster", "array_plugin")
FORGET_SECONDS = 20.0  # MinJobAge=10 plus the purge interval
TASK = """#!/bin/bash
#SBATCH --output=task_%a.out
sleep 0.2
if [ $((SLURM_ARRAY_TASK_ID % 50)) = 7 ]; then echo "task $SLURM_ARRAY_TASK_ID failed" >&2; exit 3; fi
"""


def failing(tasks: int) -> set[int]:
    return {task for task in range(tasks) if task % 50 == 7}


def place(folder: str, tasks: int) -> SlurmBlock:
    def submit(block: SlurmBlock) -> None:
        script = os.path.join(block.unique_block_dir_local, "task.sh")
        os.makedirs(os.path.dirname(script), exist_ok=True)
        with open(script, "w", encoding="utf-8") as handle:
            handle.write(TASK)
        block.remote.submitJob(script, arguments=[f"--array=0-{tasks - 1}%32", "--job-name=scale", "--hold"])

    template = SlurmBlock("Scale", "An array job", submit, None, id="scale")
    block = template.copy()
    block._placedID = 1
    flow = Flow(path=os.path.join(folder, "scale.flow"), name="scale")
    block._setRemote(RemotesManager().getRemote(RemotesManager.LOCAL_REMOTE_NAME, flowPath=flow.path))
    block.flow = flow
    flow.liveBlocks.append(block)
    return block


def timed_poll(block: SlurmBlock, skipCompleted: bool) -> tuple[float, Any]:
    start = time.perf_counter()
    status = block.parseStatus(skipCompleted)
    return time.perf_counter() - start, status


def check_states(block: SlurmBlock, tasks: int) -> list[str]:
    problems = []
    records = {job.array_task_id: job for job in block.jobs}
    array = block.jobs[0]
    if array.state is not (Status.FAILED if failing(tasks) else Status.COMPLETED):
        problems.append(f"array record {array.job_id} ended {array.state}")
    for task in range(tasks):
        job = records.get(str(task))
        want = Status.FAILED if task in failing(tasks) else Status.COMPLETED
        if job is None or job.state is not want:
            problems.append(f"task {task}: {job.state if job else 'missing'} instead of {want.value}")
    if len(block.jobs) != tasks + 1:
        problems.append(f"{len(block.jobs)} records for {tasks} tasks")
    return problems


def run_size(folder: str, tasks: int) -> dict[str, Any]:
    block = place(folder, tasks)
    block()
    first = statistics.median(timed_poll(block, skipCompleted=False)[0] for _ in range(3))
    subprocess.run(["scontrol", "release", block.jobs[0].job_id], check=True, stdin=subprocess.DEVNULL)
    polls = []
    started = time.monotonic()
    while True:
        seconds, status = timed_poll(block, skipCompleted=True)
        polls.append(seconds)
        if status in Status.FINISHED_STATUSES() or status in Status.FAILED_STATUSES():
            break
        if time.monotonic() - started > 600:
            raise SystemExit(f"{tasks} tasks: still {status} after 600 s")
        time.sleep(1)
    tracked = time.monotonic() - started
    time.sleep(FORGET_SECONDS)
    accounting, _ = timed_poll(block, skipCompleted=False)
    return {"tasks": tasks, "first": first, "polls": polls, "tracked": tracked, "accounting": accounting,
            "problems": check_states(block, tasks)}


def run_runner(tasks: int) -> dict[str, float]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(
            [sys.executable, "-m", "keltohost", "run", PLUGIN, "--poll", "1", "--work-dir", work,
             "--data-dir", os.path.join(work, "data"), "--config", f"tasks={tasks}", "--config", "throttle=32"],
            cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        print(done.stdout[-3000:], done.stderr[-3000:])
        raise SystemExit(f"the runner failed on {tasks} tasks (exit {done.returncode})")
    return {"wall": wall, "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
            "peakMiB": after.ru_maxrss / 1024}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="50,100,200,500")
    parser.add_argument("--no-runner", action="store_true")
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for tasks in sizes:
            result = run_size(os.path.join(folder, str(tasks)), tasks)
            results.append(result)
            records = tasks + 1
            print(f"{tasks:4d} tasks: poll {result['first'] * 1000:7.0f} ms ({result['first'] / records * 1e3:.2f} ms "
                  f"per record), {len(result['polls'])} polls in {result['tracked']:.1f} s (longest "
                  f"{max(result['polls']) * 1000:.0f} ms), poll from accounting {result['accounting'] * 1000:.0f} ms",
                  flush=True)
            for problem in result["problems"]:
                print("   WRONG:", problem)
    bad = any(result["problems"] for result in results)
    if len(results) > 1:
        small, large = results[0], results[-1]
        growth = (large["first"] / (large["tasks"] + 1)) / (small["first"] / (small["tasks"] + 1))
        print(f"time per record, {large['tasks']} tasks against {small['tasks']}: {growth:.2f}x")
        bad = bad or growth > 2.0
    if not options.no_runner:
        figures = run_runner(sizes[-1])
        print(f"runner on {sizes[-1]} tasks: {figures['wall']:.1f} s wall, {figures['cpu']:.1f} s CPU, "
              f"peak {figures['peakMiB']:.0f} MiB")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
