"""`run --report` and `run --resume` on the command line: the report is written however the run ends
(completed, failed, refused, interrupted) and always has the schema's shape; a work folder is used by
one runner at a time; resuming refuses what it cannot take up."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import pytest

import keltohost
from keltohost import cli
from keltohost.workstate import lockWorkDir

from .conftest import DEMO_META, DEMO_SCRIPT, checked_report, connection

INTERRUPTING = DEMO_SCRIPT + '''

def interrupt(block):
    raise KeyboardInterrupt


plugin.addBlock(PluginBlock("Stop", "Interrupts the run", action=interrupt, id="stop"))
'''

FLOW = [
    {"blockID": "demo.number", "placedID": 1, "variables": [{"id": "n", "value": 2}]},
    {"blockID": "demo.add", "placedID": 2, "inputValues": {"b": 5},
     "variableConnections": [connection((1, "n"), (2, "a"))]},
]


@pytest.fixture(autouse=True)
def fresh_host(monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setattr(sys, "path", list(sys.path))
    yield
    keltohost.reset()


def run(tmp_path: Path, *arguments: str) -> tuple[int, dict[str, Any]]:
    report = tmp_path / "out" / "report.json"
    if report.exists():
        report.unlink()
    code = cli.main(["run", *arguments, "--report", str(report)])
    return code, checked_report(report)


def folders(tmp_path: Path) -> list[str]:
    return ["--work-dir", str(tmp_path / "work"), "--data-dir", str(tmp_path / "data")]


def test_a_completed_run_reports_every_block_with_its_outputs(demo_plugin, tmp_path):
    folder = demo_plugin(FLOW + [{"blockID": "demo.add", "placedID": 3, "inputValues": {"a": 1},
                                  "variableConnections": [connection((2, "sum"), (3, "b"))]}])

    code, report = run(tmp_path, str(folder), *folders(tmp_path))

    assert code == 0
    assert {key: report[key] for key in ("plugin", "flow", "status", "problems")} == {
        "plugin": "demo", "flow": "Test flow", "status": "completed", "problems": []}
    assert report["flowFile"] == str(tmp_path / "work" / "test.flow")
    assert [(block["placedID"], block["status"], block["outputs"], block["error"]) for block in report["blocks"]] == [
        (1, "completed", {"n": 2}, None), (2, "completed", {"sum": 7}, None), (3, "completed", {"sum": 8}, None)]


@pytest.mark.parametrize("blocks, meta, status, problem, statuses", [
    # The plugin cannot be loaded: nothing is known beyond the problem.
    (FLOW, "{broken", "failed", "Invalid plugin folder", []),
    # The connections form a cycle: the run refuses to start, every block is skipped.
    ([{"blockID": "demo.add", "placedID": 1, "variableConnections": [connection((2, "sum"), (1, "a"))]},
      {"blockID": "demo.add", "placedID": 2, "variableConnections": [connection((1, "sum"), (2, "a"))]}],
     DEMO_META, "failed", "the connections form a cycle", ["skipped", "skipped"]),
    # A failing block: no problem (the run started), later blocks skipped.
    ([{"blockID": "demo.add", "placedID": 9, "variables": [{"id": "fail", "value": True}]}] + FLOW,
     DEMO_META, "failed", None, ["failed", "skipped", "skipped"]),
    # Ctrl-C in a block: that block is interrupted, the rest skipped.
    (FLOW[:1] + [{"blockID": "demo.stop", "placedID": 5}] + FLOW[1:], DEMO_META, "interrupted", None,
     ["completed", "interrupted", "skipped"]),
])
def test_the_report_is_written_however_the_run_ends(demo_plugin, tmp_path, blocks, meta, status, problem, statuses):
    folder = demo_plugin(blocks, meta=meta)
    (folder / "demo.py").write_text(INTERRUPTING, encoding="utf-8")

    code, report = run(tmp_path, str(folder), *folders(tmp_path))

    assert code == {"failed": 1, "interrupted": 130}[status]
    assert report["status"] == status
    assert [block["status"] for block in report["blocks"]] == statuses
    if problem is None:
        assert report["problems"] == []
    else:
        (text,) = report["problems"]
        assert problem in text
    for block in report["blocks"]:
        assert (block["error"] is None) == (block["status"] in ("completed", "skipped"))
        if block["status"] == "skipped":
            assert block["seconds"] == 0 and block["outputs"] == {}


def test_a_work_folder_is_used_by_one_runner_at_a_time(demo_plugin, tmp_path):
    folder = demo_plugin(FLOW)
    with lockWorkDir(str(tmp_path / "work")):
        code, report = run(tmp_path, str(folder), *folders(tmp_path))
    assert code == 1 and report["problems"] == [f"Another runner is working in '{tmp_path / 'work'}'"]
    assert not (tmp_path / "work" / "test.flow").exists()


def test_resume_refuses_a_folder_that_is_not_a_run_and_takes_up_a_finished_one_without_rerunning(
        demo_plugin, tmp_path, capsys):
    code, report = run(tmp_path, "--resume", str(tmp_path))
    assert code == 1 and report["status"] == "failed"
    assert report["problems"] == [f"'{tmp_path}' holds no keltohost-run.json: it is not the work folder of a run"]

    folder = demo_plugin(FLOW)
    assert run(tmp_path, str(folder), *folders(tmp_path))[0] == 0
    saved = (tmp_path / "work" / "test.flow").read_text()
    capsys.readouterr()

    code, report = run(tmp_path, "--resume", str(tmp_path / "work"))

    assert code == 0 and "#2 Add completed in an earlier run" in capsys.readouterr().out
    assert [(block["status"], block["outputs"]) for block in report["blocks"]] == [
        ("completed", {"n": 2}), ("completed", {"sum": 7})]
    assert json.loads((tmp_path / "work" / "test.flow").read_text())["blocks"] == json.loads(saved)["blocks"]


@pytest.mark.parametrize("arguments, message", [
    (["--resume", "w", "plugin"], "--resume takes the plugin"),
    (["--resume", "w", "--config", "a=1"], "--resume takes the plugin"),
    ([], "run needs PLUGIN_DIR"),
    (["p", "--unreachable-timeout", "0"], "must be more than 0 seconds"),
])
def test_bad_usage_is_refused(arguments, message, capsys):
    with pytest.raises(SystemExit) as exited:
        cli.main(["run", *arguments])
    assert exited.value.code == 2 and message in capsys.readouterr().err
