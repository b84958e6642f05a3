"""The SDK under threads: a Slurm block refreshing thousands of jobs on its pool of eight workers while the
remote sleeps with the GIL released, and several threads each placing, restoring, running and encoding
their own blocks at once. Results must equal those of the same work done on one thread."""

from __future__ import annotations

import json
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Iterator, List

import pytest

from KeltoAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    InputBlock,
    NoteBlock,
    PluginBlock,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    Status,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from tests.helpers.remote import FakeRemote, scontrol_reply

V = VariableTypes
JOBS = 2000
WORKERS = 8


@pytest.fixture(autouse=True)
def frequent_switches() -> Iterator[None]:
    """Hands the GIL over every few microseconds, so that threads interleave inside the SDK's calls."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def final_state(job_id: int) -> str:
    return "FAILED" if job_id % 97 == 0 else "RUNNING" if job_id % 89 == 0 else "COMPLETED"


def start_jobs() -> List[Any]:
    return [SlurmJob(JobId=str(i), JobState="RUNNING" if i % 3 else "PENDING") for i in range(1, JOBS + 1)]


def records(jobs: List[Any]) -> List[str]:
    return [job.model_dump_json() for job in jobs]


def test_parse_status_with_eight_workers_matches_one_thread(scontrol_remote):
    remote = scontrol_remote(final_state, delay=0.001)
    # One thread: every record refreshed in turn.
    expected = start_jobs()
    for job in expected:
        job.updateLogs(remote)

    lock = threading.Lock()
    active, most = [0], [0]

    answer = scontrol_reply(final_state)

    def counted(command: str) -> str:
        assert threading.current_thread() is not threading.main_thread()
        with lock:
            active[0] += 1
            most[0] = max(most[0], active[0])
        try:
            time.sleep(0.001)  # the answer takes a millisecond, with the GIL released
            return answer(command)
        finally:
            with lock:
                active[0] -= 1

    for _ in range(2):
        block = SlurmBlock("Slurm", "d", None, None, id="slurm").copy()
        block._setRemote(FakeRemote(default=counted))
        block.jobs = start_jobs()
        started = time.monotonic()
        # FAILED and RUNNING jobs among the refreshed ones: the block is still running.
        assert block.parseStatus() is Status.RUNNING
        elapsed = time.monotonic() - started
        assert records(block.jobs) == records(expected)
        assert most[0] == WORKERS
        print(f"{JOBS} jobs refreshed on {WORKERS} workers in {elapsed:.2f} s")
        # Every record now holds its final state; the running ones are asked again, with the same answer.
        assert block.parseStatus() is Status.RUNNING and records(block.jobs) == records(expected)


def test_parse_status_failures_on_workers_are_reported_like_on_one_thread(kelto_log):
    completed = scontrol_reply(lambda job_id: "COMPLETED")

    def flaky(command: str) -> str:
        if command.endswith("7 --oneline"):
            raise RuntimeError("connection lost")
        return completed(command)

    block = SlurmBlock("Slurm", "d", None, None, id="slurm").copy()
    block._setRemote(FakeRemote(default=flaky, delay=0.0005))
    block.jobs = start_jobs()
    assert block.parseStatus() is Status.RUNNING
    failed = sorted(int(j.job_id) for j in block.jobs if j.state is not Status.COMPLETED)
    assert failed == [i for i in range(1, JOBS + 1) if i % 10 == 7]
    messages = [r.getMessage() for r in kelto_log.records if r.name == "Kelto"]
    assert len(messages) == len(failed) and all(m.endswith(": connection lost") for m in messages)


def double(block: PluginBlock) -> None:
    time.sleep(0)  # gives the GIL away in the middle of the action
    rows = block.variables["rows"]
    block.setOutput("out", {"in": block.inputs["in1"] * 2, "rows": len(rows), "g": block.variables["g"]})


def template() -> PluginBlock:
    return PluginBlock(
        "Calc", "Doubles", action=double, id="calc",
        variables=[
            PluginVariable("a", "A", "d", V.STRING, "x", allowedValues=["x", "y"]),
            VariableGroup("g", "G", "d", [PluginVariable("m", "M", "d", V.NUMBER, 1)]),
            VariableList("rows", "Rows", "d", [PluginVariable("k", "K", "d", V.STRING)], defaultValue=[]),
        ],
        inputs=[PluginVariable("in1", "In", "d", V.INTEGER, 0)],
        outputs=[PluginVariable("out", "Out", "d", V.OBJECT)],
    )


def drive(templates: List[PluginBlock], worker: int, rounds: int) -> List[str]:
    """Places, restores, runs and encodes blocks; returns the encoded forms as JSON texts."""
    results = []
    for i in range(rounds):
        for kept in templates:
            placed = kept.copy()
            entry = placed._minimalEncode()
            entry.update({"placedID": i, "variableConnections": [BlockConnection(
                BlockVarPair(i, "src", "o", "integer", None), BlockVarPair(i + 1, kept.id, "in1", "integer", None),
                False)._toDict()]})
            if isinstance(placed, PluginBlock) and kept.id == "calc":
                entry["variables"] = [{"id": "a", "value": "y"}, {"id": "g", "value": {"m": worker}},
                                      {"id": "rows", "value": [{"k": str(n)} for n in range(i % 4)]}]
            restored = kept.copy()
            restored._parseInternalVariables(entry)
            if kept.id == "calc":
                restored._updateInputs({"in1": worker * 1000 + i})
                restored()
            elif isinstance(restored, InputBlock):
                restored()
            results.append(json.dumps([restored._minimalEncode(), restored._toDict()], default=str,
                                      sort_keys=True))
    return results


def test_threads_driving_their_own_blocks_match_one_thread():
    def own_blocks() -> List[PluginBlock]:
        return [template(), InputBlock("In", "d", PluginVariable("v", "V", "d", V.STRING, "val"), id="in"),
                NoteBlock("Note", "d", id="note"), SlurmBlock("Slurm", "d", None, None, id="slurm")]

    threads, rounds = 6, 60
    expected = [drive(own_blocks(), worker, rounds) for worker in range(threads)]
    shared = own_blocks()  # templates read by every thread at once, as placements do on the server
    with ThreadPoolExecutor(max_workers=threads) as pool:
        own = [pool.submit(drive, own_blocks(), worker, rounds) for worker in range(threads)]
        from_shared = [pool.submit(drive, shared, worker, rounds) for worker in range(threads)]
        assert [f.result() for f in own] == expected
        assert [f.result() for f in from_shared] == expected
