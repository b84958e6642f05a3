"""The flow runner: order and values along connections, failures and what the saved flow records,
placeholders for missing blocks, Slurm blocks on the local cluster and without one."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import keltohost
from keltohost.execution import FlowRun, RunInterrupted, RunResult
from keltohost.loading import PluginLoadError, findFlow, loadPlugin

from .conftest import EXAMPLE, connection, entry, read_json, saved_flow


@pytest.fixture(autouse=True)
def fresh_host(monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setattr(sys, "path", list(sys.path))  # loading a plugin puts its folder on the path
    yield
    keltohost.reset()


def run_in_process(folder: Path, tmp_path: Path, **options: Any) -> RunResult:
    """Runs the preset flow test.flow in this process, with FlowRun options of the test's own."""
    loaded = loadPlugin(str(folder))
    flow_run = FlowRun(
        loaded, str(folder / "Flows" / "test.flow"), str(tmp_path / "work"), str(tmp_path / "data"), **options
    )
    return flow_run.run()


def test_blocks_run_in_dependency_order_and_values_follow_the_connections(demo_plugin, kelto_host):
    blocks = [
        # Listed first, but needs #1 and #2.
        {"blockID": "demo.add", "placedID": 3,
         "variableConnections": [connection((1, "n"), (3, "a")), connection((2, "sum"), (3, "b"))]},
        {"blockID": "demo.number", "placedID": 1, "variables": [{"id": "n", "value": 2}]},
        {"blockID": "demo.add", "placedID": 2, "inputValues": {"a": 10, "b": 5},
         "variables": [{"id": "offset", "value": 100}]},
        # A connection may end on a plain variable.
        {"blockID": "demo.add", "placedID": 4, "inputValues": {"a": 1, "b": 1},
         "variableConnections": [connection((1, "n"), (4, "offset"))]},
        # An input block's input is its variable.
        {"blockID": "demo.number", "placedID": 5, "inputValues": {"n": 3}},
    ]
    folder = demo_plugin(blocks)
    source = (folder / "Flows" / "test.flow").read_bytes()

    result = kelto_host.load(folder).runFlow("test").result

    assert result.success
    assert [run.placedID for run in result.runs] == [1, 2, 3, 4, 5]
    assert [run.outputs for run in result.runs] == [{"n": 2}, {"sum": 115}, {"sum": 117}, {"sum": 4}, {"n": 3}]
    document = saved_flow(Path(result.workDir))
    assert entry(document, 3)["outputs"] == [{"id": "sum", "value": 117, "type": "integer"}]
    assert entry(document, 2)["inputValues"] == {"a": 10, "b": 5}  # the host's key survives re-encoding
    assert entry(document, 2)["blockLogs"] == "adding 10 and 5\n"
    assert all(block["finishedExecution"] and not block["error"] for block in document["blocks"])
    assert (folder / "Flows" / "test.flow").read_bytes() == source  # the run worked on a copy


# An unknown "inputValues" key or input group stops the run before it starts (test_validation.py).
@pytest.mark.parametrize("first, logs", [
    ({"variables": [{"id": "fail", "value": True}]},
     'adding 1 and 0\nError: ValueError: asked to fail\n  at demo.py, line 9: raise ValueError("asked to fail")\n'),
])
def test_a_failing_block_stops_the_run_and_the_saved_flow_shows_it(demo_plugin, kelto_host, first, logs):
    blocks = [
        {"blockID": "demo.add", "placedID": 1, "inputValues": {"a": 1}, **first},
        {"blockID": "demo.add", "placedID": 2, "variableConnections": [connection((1, "sum"), (2, "a"))]},
    ]
    result = kelto_host.load(demo_plugin(blocks)).runFlow("test").result

    assert not result.success and result.failed is not None
    assert result.failed.placedID == 1 and logs.endswith(f"Error: {result.failed.cause}\n")
    assert [run.status for run in result.runs] == ["failed", "skipped"]
    document = saved_flow(Path(result.workDir))
    failed = entry(document, 1)
    assert failed["error"] is True and failed["finishedExecution"] is False
    assert failed["blockLogs"] == logs
    assert entry(document, 2)["finishedExecution"] is False


def test_connections_that_form_a_cycle_run_nothing(demo_plugin, kelto_host):
    blocks = [
        {"blockID": "demo.add", "placedID": 1, "variableConnections": [connection((2, "sum"), (1, "a"))]},
        {"blockID": "demo.add", "placedID": 2, "variableConnections": [connection((1, "sum"), (2, "a"))]},
    ]
    result = kelto_host.load(demo_plugin(blocks)).runFlow("test").result

    assert not result.success and result.problems == ["test.flow: the connections form a cycle through #1 'Add', #2 'Add'"]
    assert [run.status for run in result.runs] == ["skipped", "skipped"]


def test_a_missing_block_runs_as_a_placeholder_reported_as_an_error(demo_plugin, run_host, tmp_path):
    blocks = [
        {"blockID": "demo.number", "placedID": 1, "variables": [{"id": "n", "value": 7}]},
        {"blockID": "demo.gone", "placedID": 2, "variables": [{"id": "keep", "value": "me"}],
         "variableConnections": [connection((1, "n"), (2, "x"))]},
        {"blockID": "demo.add", "placedID": 3},
    ]
    folder = demo_plugin(blocks)

    done = run_host("run", str(folder), "--data-dir", str(tmp_path / "data"), "--work-dir", str(tmp_path / "work"))

    assert done.returncode == 1, done.stdout + done.stderr
    assert "error: test.flow: block #2 'demo.gone' is not provided by plugin 'demo'" in done.stdout
    assert "Flow failed at block #2 'demo.gone': Block 'demo.gone' is not provided by plugin 'demo'" in done.stdout
    assert "caused by Exception: Cannot execute a ghost block." in done.stdout
    document = saved_flow(tmp_path / "work")
    ghost = entry(document, 2)
    assert ghost["error"] is True
    assert ghost["blockLogs"].startswith("Error: Block 'demo.gone' is not provided by plugin 'demo'")
    assert ghost["variables"] == [{"id": "keep", "value": "me"}]  # the placement's values are kept
    assert entry(document, 1)["finishedExecution"] is True and entry(document, 1)["error"] is False


EXAMPLE_FLOW = EXAMPLE / "Flows" / "molecule_properties.flow"


@pytest.mark.slurm
def test_the_example_flow_runs_end_to_end_on_the_local_cluster(slurm_cluster, run_host, tmp_path):
    source = EXAMPLE_FLOW.read_bytes()
    work = tmp_path / "work"

    done = run_host("run", str(EXAMPLE), "--data-dir", str(tmp_path / "data"), "--work-dir", str(work),
                    "--poll", "1", "--config", "timeLimit=00:04:00")

    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "Flow completed: 3 of 3 blocks ran." in out
    # The Slurm block's gathered outputs, largest molecule first.
    assert "| c1ccc2ccccc2c1  10              10              2" in out
    assert 'largest = "c1ccc2ccccc2c1"' in out
    assert "addSmiles CCO (group Input)" in out and "addSmilesWithData: 6 molecules" in out

    document = saved_flow(work)
    assert all(block["finishedExecution"] and not block["error"] for block in document["blocks"])
    slurm = entry(document, 3)
    assert slurm["status"] == "COMPLETED" and slurm["jobs"]
    assert {job["JobState"] for job in slurm["jobs"]} == {"COMPLETED"}
    outputs = {output["id"]: output["value"] for output in slurm["outputs"]}
    assert outputs["largest"] == "c1ccc2ccccc2c1" and len(outputs["table"].splitlines()) == 7
    assert read_json(tmp_path / "data" / "plugins" / "chemtools" / "config.json") == {
        "chemtools.config.cluster": {"partition": "debug", "timeLimit": "00:05:00"}, "timeLimit": "00:04:00"}
    assert EXAMPLE_FLOW.read_bytes() == source


def test_without_a_cluster_the_slurm_block_fails_with_the_submission_error(run_host, path_without_slurm, tmp_path):
    work = tmp_path / "work"

    done = run_host("run", str(EXAMPLE), "--data-dir", str(tmp_path / "data"), "--work-dir", str(work),
                    path=path_without_slurm)

    assert done.returncode == 1, done.stdout + done.stderr
    # What the shell said comes first, the SDK's wrapper after it.
    message = "bash: line 1: sbatch: command not found"
    assert f"Flow failed at block #3 'Compute properties': {message}" in done.stdout
    wrapper = "reported as Exception: Error submitting job. Does the machine 'Local' have SLURM installed?"
    assert done.stdout.count(wrapper) == 1 and done.stdout.index(message) < done.stdout.index(wrapper)
    document = saved_flow(work)
    assert [entry(document, placed)["finishedExecution"] for placed in (1, 2, 3)] == [True, True, False]
    slurm = entry(document, 3)
    assert slurm["error"] is True and slurm["blockLogs"].startswith("Error: " + message)
    assert slurm["jobs"] == [] and slurm["status"] == "IDLE"


SLEEPER_SCRIPT = '''\
import os

from KeltoAPI.plugins import Plugin, SlurmBlock

plugin = Plugin()


def submit(block):
    folder = block.unique_block_dir_local
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "sleep.sh"), "w") as handle:
        handle.write("#!/bin/bash\\n#SBATCH --output=sleep.out\\nsleep 300\\n")
    block.remote.submitJob(os.path.join(folder, "sleep.sh"), arguments=["--job-name=kelto-interrupt-test"])


plugin.addBlock(SlurmBlock("Sleeper", "Sleeps on the cluster", submit, None, id="sleeper"))
'''


@pytest.mark.slurm
def test_an_interrupt_while_waiting_cancels_the_jobs_and_saves_the_flow(slurm_cluster, demo_plugin, tmp_path):
    folder = demo_plugin([{"blockID": "demo.sleeper", "placedID": 1}])
    (folder / "demo.py").write_text(SLEEPER_SCRIPT, encoding="utf-8")

    def interrupt(seconds: float) -> None:
        raise KeyboardInterrupt

    with pytest.raises(RunInterrupted):
        run_in_process(folder, tmp_path, sleep=interrupt)

    document = saved_flow(tmp_path / "work")
    sleeper = entry(document, 1)
    assert sleeper["error"] is True
    assert "Error: Interrupted by the user; its Slurm jobs were cancelled" in sleeper["blockLogs"]
    (job,) = sleeper["jobs"]
    state = subprocess.run(["scontrol", "show", "jobid", job["JobId"], "--oneline"],
                           capture_output=True, text=True).stdout
    accounted = subprocess.run(["sacct", "-X", "-n", "-o", "State", "-j", job["JobId"]],
                               capture_output=True, text=True).stdout
    assert "JobState=CANCELLED" in state or "CANCELLED" in accounted


def test_flow_to_run_is_found_by_file_or_preset_name(demo_plugin, tmp_path):
    folder = demo_plugin([])
    preset = str(folder / "Flows" / "test.flow")
    assert findFlow(str(folder), None) == preset
    assert findFlow(str(folder), "test") == preset
    with pytest.raises(PluginLoadError, match=r"No flow file 'other' \(preset flows of the plugin: test.flow\)"):
        findFlow(str(folder), "other")


SUBCLASS_SCRIPT = '''\
from KeltoAPI.plugins import Plugin, PluginBlock, PluginPage, PluginVariable, VariableTypes


def greet(block):
    block.setOutput("text", "hello " + block.variables["who"])


class Greeter(Plugin):
    def __init__(self):
        super().__init__()
        self.greet = PluginBlock("Greet", "Greets", action=greet,
                                 variables=[PluginVariable("who", "Who", "name", VariableTypes.STRING, "world")],
                                 outputs=[PluginVariable("text", "Text", "greeting", VariableTypes.STRING)], id="greet")
        self.help = PluginPage("help", "Help", "How to greet", "<p>hi</p>")


greeter = Greeter()
'''


def test_blocks_and_pages_held_by_a_plugin_subclass_are_collected(demo_plugin, kelto_host):
    folder = demo_plugin([{"blockID": "demo.greet", "placedID": 1, "variables": [{"id": "who", "value": "Kelto"}]}])
    (folder / "demo.py").write_text(SUBCLASS_SCRIPT, encoding="utf-8")

    greeted = kelto_host.load(folder).runBlock("greet", variables={"who": "Kelto"})

    assert greeted.status == "completed" and greeted.outputs == {"text": "hello Kelto"}
    loaded = loadPlugin(str(folder))
    assert [page.id for page in loaded.plugin.getPages()] == ["demo.help"]
    assert loaded.plugin._path == str(folder)
