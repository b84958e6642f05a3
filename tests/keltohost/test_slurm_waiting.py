"""The runner's Slurm phase, the JSON report and resuming, driven by a Slurm block whose polls are
scripted (no cluster needed): Slurm out of reach, states assumed, failed tasks named, a run stopped
at each point of a Slurm block and taken up again."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import pytest

import keltohost
from keltohost import report, resume
from keltohost.execution import FlowRun
from keltohost.loading import loadPlugin
from keltohost.workstate import MANIFEST_FILE, STATE_FILE, RunState

from .conftest import DEMO_SCRIPT, REPORT_SCHEMA, checked_report, connection, entry, read_json, saved_flow

SCRIPTED = DEMO_SCRIPT + '''
import logging
import os

from KeltoAPI.plugins import SlurmBlock, SlurmJob, Status

SCRIPT = {"polls": [], "jobs": [], "calls": [], "kill": None}
UNREACHABLE = "Slurm could not be reached while refreshing job %s; keeping its state %s: %s"
ASSUMED = "Failed to check Slurm state for job %s. %s. Assuming job ended successfully."


class Killed(BaseException):
    """Stands for the runner's process dying where it is raised."""


def submit(block):
    SCRIPT["calls"].append("submit")
    if SCRIPT["kill"] == "before-record":
        raise Killed()
    block.jobs = [SlurmJob(**record) for record in SCRIPT["jobs"]]
    block.status = Status.PENDING
    os.makedirs(block.unique_block_dir_local, exist_ok=True)
    with open(os.path.join(block.unique_block_dir_local, "count"), "w") as handle:
        handle.write(str(len(block.jobs)))
    block.flow.write()  # as submission does once sbatch has answered
    if SCRIPT["kill"] == "after-record":
        raise Killed()


def gather(block):
    SCRIPT["calls"].append("gather")
    # What the first action (or its jobs) left in the placement's folder.
    with open(os.path.join(block.unique_block_dir_local, "count")) as handle:
        block.setOutput("sum", int(handle.read()))


class Scripted(SlurmBlock):
    @property
    def isWaitingForJob(self):
        step = SCRIPT["polls"].pop(0)
        if step == "kill":
            raise Killed()
        log = logging.getLogger("Kelto")
        for record, state in zip(self.jobs, step.get("states", [])):
            record.state = Status(state)
        for name in step.get("unreachable", []):
            log.warning(UNREACHABLE, name, "RUNNING", "CommandFailed: Unable to contact slurm controller")
        for name in step.get("assumed", []):
            log.error(ASSUMED, name, "CommandFailed: sacct: error")
        if "raise" in step:
            raise Exception("An error occurred while checking if the job is finished.") from RuntimeError(step["raise"])
        self.status = Status(step["status"])
        return step["waiting"]

    def cancelAllJobs(self):
        SCRIPT["calls"].append("cancel")


plugin.addBlock(Scripted("Scripted", "Scripted jobs", submit, gather,
                         outputs=[PluginVariable("sum", "Sum", "job count", VariableTypes.INTEGER)], id="scripted"))
'''

# #1 gives a number to #3; #2 is the Slurm block; #3 runs after it.
FLOW = [
    {"blockID": "demo.number", "placedID": 1, "variables": [{"id": "n", "value": 4}]},
    {"blockID": "demo.scripted", "placedID": 2},
    {"blockID": "demo.add", "placedID": 3, "inputValues": {"b": 1},
     "variableConnections": [connection((1, "n"), (3, "a")), connection((2, "sum"), (3, "offset"))]},
]


def task(array: str, number: int, state: str = "RUNNING", **more: Any) -> dict[str, Any]:
    return {"JobId": str(int(array) + 1 + number), "JobState": state, "ArrayJobId": array,
            "ArrayTaskId": str(number), **more}


def array_jobs(count: int) -> list[dict[str, Any]]:
    return [{"JobId": "45", "JobState": "PENDING", "ArrayJobId": "45", "ArrayTaskId": f"0-{count - 1}"}] + [
        task("45", number) for number in range(count)]


@pytest.fixture(autouse=True)
def fresh_host(monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setattr(sys, "path", list(sys.path))
    yield
    keltohost.reset()


@pytest.fixture
def scripted(demo_plugin):
    folder = demo_plugin(FLOW)
    (folder / "demo.py").write_text(SCRIPTED, encoding="utf-8")
    return folder


def start(folder: Path, tmp_path: Path, polls: list[Any], jobs: list[dict[str, Any]], kill: Any = None,
          **options: Any) -> FlowRun:
    loaded = loadPlugin(str(folder))
    loaded.module.SCRIPT.update(polls=list(polls), jobs=jobs, kill=kill)
    flow = str(folder / "Flows" / "test.flow")
    manifest = resume.manifestFor(str(folder), flow, str(tmp_path / "data"), {}, {"poll": 0.01})
    return FlowRun(loaded, flow, str(tmp_path / "work"), str(tmp_path / "data"), pollSeconds=0.01,
                          sleep=lambda seconds: None, manifest=manifest, **options)


def report_of(flow_run: FlowRun, status: report.RunStatus) -> dict[str, Any]:
    assert flow_run.plan is not None and flow_run.flow is not None
    assumed = {run.placedID: flow_run.state.assumed(run.placedID) for run in flow_run.plan.order}
    document = report.buildReport(status, 1.5, flow_run.loaded.id, flow_run.flow.name, flow_run.flowPath, [],
                                  flow_run.plan.order, assumed)
    path = flow_run.workDir + "/report.json"
    report.writeReport(path, document)
    return checked_report(Path(path))


def test_an_unreachable_controller_is_waited_out_and_assumed_states_are_marked(scripted, tmp_path):
    polls = [
        {"status": "RUNNING", "waiting": True},
        # Out of reach: the states kept say nothing, even an answer "not waiting" does not end the block.
        {"status": "UNKNOWN", "waiting": False, "unreachable": ["45_0"]},
        {"status": "RUNNING", "waiting": True, "raise": "slurm_load_jobs error: Unable to contact slurm controller"},
        {"status": "COMPLETED", "waiting": False, "states": ["COMPLETED"] * 3, "assumed": ["45_1"]},
    ]
    flow_run = start(scripted, tmp_path, polls, array_jobs(2))

    result = flow_run.run()

    assert result.success, result.runs[1].cause
    assert flow_run.loaded.module.SCRIPT["calls"] == ["submit", "gather"]
    assert [run.outputs for run in result.runs] == [{"n": 4}, {"sum": 3}, {"sum": 8}]
    assert RunState(flow_run.workDir).assumed(2) == {"45_1"}  # kept for a resumed run
    document = report_of(flow_run, report.RunStatus.COMPLETED)
    jobs = document["blocks"][1]["jobs"]
    assert [(job["label"], job["array"], job["assumed"]) for job in jobs] == [
        ("45 array 0-1", True, False), ("45_0", False, False), ("45_1", False, True)]
    assert not any(key in job for job in jobs for key in report.JOB_CONTENT_KEYS)
    assert document["blocks"][2]["outputs"] == {"sum": 8}


def test_slurm_out_of_reach_for_longer_than_the_limit_fails_the_block_saying_why(scripted, tmp_path):
    polls = [{"status": "RUNNING", "waiting": True, "unreachable": ["45_0"]}] * 400
    flow_run = start(scripted, tmp_path, polls, array_jobs(1), unreachableSeconds=0.05)
    flow_run.sleep = lambda seconds: __import__("time").sleep(0.01)

    result = flow_run.run()

    cause = result.runs[1].cause or ""
    assert not result.success and result.failed is result.runs[1]
    assert cause.startswith("Slurm could not be reached for 0:00, the limit set by --unreachable-timeout (0.05 s)")
    assert "Last answer: Slurm could not be reached while refreshing job 45_0; keeping its state RUNNING" in cause
    assert cause.endswith("its Slurm jobs were cancelled")
    # One warning per job and outage reaches the block's logs, not one per poll.
    assert result.runs[1].logs.count("Slurm could not be reached while refreshing job 45_0") == 1
    assert [run.status for run in result.runs] == ["completed", "failed", "skipped"]


def test_a_failed_array_names_its_failed_tasks_with_exit_code_and_standard_error(scripted, tmp_path):
    errors = tmp_path / "err"
    errors.mkdir()
    jobs = array_jobs(8)
    for number in range(1, 8):
        (errors / f"{number}.err").write_text(f"reading input\npoint {number} diverged\n", encoding="utf-8")
        jobs[number + 1].update(StdErr=str(errors / f"{number}.err"), ExitCode="3:0")
    states = ["FAILED", "COMPLETED"] + ["FAILED"] * 7
    flow_run = start(scripted, tmp_path, [{"status": "FAILED", "waiting": False, "states": states}], jobs)

    result = flow_run.run()

    lines = (result.runs[1].cause or "").splitlines()
    assert lines[0] == "The Slurm jobs of the block ended with status FAILED: 8 tasks of array 45: 7 FAILED, 1 COMPLETED"
    assert lines[1:] == [f"  45_{n} FAILED (exit 3): reading input | point {n} diverged" for n in range(1, 6)] + [
        "  and 2 more"]
    document = report_of(flow_run, report.RunStatus.FAILED)
    assert [block["status"] for block in document["blocks"]] == ["completed", "failed", "skipped"]
    assert document["blocks"][1]["error"] == result.runs[1].cause
    assert document["blocks"][2] == {"placedID": 3, "blockID": "demo.add", "name": "Add", "kind": "base",
                                     "status": "skipped", "seconds": 0.0, "error": None, "outputs": {}, "jobs": []}


@pytest.mark.parametrize("kill, polls, note", [
    # Killed right after the submission was recorded: the jobs are waited for, not submitted again.
    ("after-record", [], "was inside its first action when the run stopped; waiting for the 3 job records"),
    # Killed while waiting.
    (None, [{"status": "RUNNING", "waiting": True}, "kill"], None),
    # Killed inside the first action before anything was recorded: it runs again, and says what may be lost.
    ("before-record", [], "was submitting jobs when the run stopped and its flow records none"),
])
def test_a_killed_run_resumes_where_it_stopped(scripted, tmp_path, kill, polls, note):
    flow_run = start(scripted, tmp_path, polls, array_jobs(2), kill=kill)
    with pytest.raises(BaseException) as killed:
        flow_run.run()
    assert type(killed.value).__name__ == "Killed"
    manifest = read_json(tmp_path / "work" / MANIFEST_FILE)
    assert manifest["flowFile"] == flow_run.flowPath and manifest["options"] == {"poll": 0.01}
    keltohost.reset()

    resumed, _ = resume.openResumed(str(tmp_path / "work"), pollSeconds=0.01, sleep=lambda seconds: None)
    script = resumed.loaded.module.SCRIPT
    script.update(jobs=array_jobs(2), polls=[{"status": "COMPLETED", "waiting": False, "states": ["COMPLETED"] * 3}])
    result = resumed.run()

    assert result.success, [run.cause for run in result.runs]
    resubmitted = kill == "before-record"
    assert script["calls"] == (["submit", "gather"] if resubmitted else ["gather"])
    assert [run.kept for run in result.runs] == [True, False, False]
    assert [run.outputs for run in result.runs] == [{"n": 4}, {"sum": 3}, {"sum": 8}]
    assert resumed.plan is not None
    warnings = [problem.message for problem in resumed.plan.problems]
    assert len(warnings) == (1 if note else 0) and all(note in warning for warning in warnings)
    document = saved_flow(tmp_path / "work")
    assert all(block["finishedExecution"] and not block["error"] for block in document["blocks"])
    assert [job["JobId"] for job in entry(document, 2)["jobs"]] == ["45", "46", "47"]
    assert json.loads((tmp_path / "work" / STATE_FILE).read_text())["submitting"] == []


def test_the_schema_is_a_valid_json_schema():
    import jsonschema

    jsonschema.Draft202012Validator.check_schema(read_json(REPORT_SCHEMA))
