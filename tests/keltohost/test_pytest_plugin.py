"""The pytest plugin for plugin authors (keltohost.pytest_plugin): loading it is cheap and installs nothing;
its fixtures run one block or a flow on the local host and answer with outputs, logs, errors and problems;
a Slurm run skips, saying why, where no cluster answers."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

import keltohost
from keltohost.pytest_plugin import findPluginFolder
from keltohost.testing import PluginHost

from .conftest import connection, host_environment

LOADED = """
import sys
import keltohost.pytest_plugin
heavy = sorted(name for name in sys.modules
               if name.startswith(("keltohost.", "KeltoAPI", "App", "Server", "pydantic", "rich")))
print(heavy)
"""


def test_loading_the_plugin_imports_nothing_heavy_and_installs_no_host_module():
    done = subprocess.run([sys.executable, "-c", LOADED], env=host_environment(), capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["['keltohost.pytest_plugin']"]


@pytest.mark.parametrize("start, found", [("plugin/tests/deeper", "plugin"), ("plugin", "plugin"), ("other", None)])
def test_the_plugin_folder_is_the_nearest_one_holding_plugin_meta(tmp_path, start, found):
    (tmp_path / "plugin" / "tests" / "deeper").mkdir(parents=True)
    (tmp_path / "other").mkdir()
    (tmp_path / "plugin" / "plugin.meta").write_text("{}", encoding="utf-8")

    assert findPluginFolder(tmp_path / start) == (tmp_path / found if found else None)


# The plugin under test in this module: the demo plugin.
@pytest.fixture
def kelto_plugin_dir(demo_plugin):
    return demo_plugin([])


def test_run_block_gives_outputs_and_logs(kelto_plugin):
    added = kelto_plugin.runBlock("add", variables={"offset": 100}, inputs={"a": 1, "b": 2})

    assert added.status == "completed", added.error
    assert added.outputs == {"sum": 103}
    assert added.logs == "adding 1 and 2\n"
    assert (added.placedID, added.blockID, added.name) == (1, "demo.add", "Add")


@pytest.mark.parametrize("options, status, error", [
    ({"variables": {"fail": True}}, "failed", "ValueError: asked to fail\n  at demo.py, line 9: "
                                              "raise ValueError(\"asked to fail\")"),
    ({"variables": {"offset": "ten"}}, "refused", "variable 'offset'"),
    ({"inputs": {"c": 1}}, "refused", "'c'"),
])
def test_run_block_reports_a_failure_or_a_refusal(kelto_plugin, options, status, error):
    outcome = kelto_plugin.runBlock("demo.add", **options)

    assert outcome.status == status
    assert error in outcome.error
    assert status in repr(outcome)


def test_run_flow_gives_each_block_and_its_saved_flow(kelto_host, demo_plugin):
    folder = demo_plugin([
        {"blockID": "demo.number", "placedID": 1, "variables": [{"id": "n", "value": 2}]},
        {"blockID": "demo.add", "placedID": 2, "inputValues": {"b": 5},
         "variableConnections": [connection((1, "n"), (2, "a"))]},
    ])

    run = kelto_host.load(folder).runFlow("test")

    assert run.status == "completed" and run.error is None
    assert run.block(2).outputs == {"sum": 7}
    assert run.block("number").outputs == {"n": 2}
    assert Path(run.flowPath).parent == Path(run.workDir) and Path(run.flowPath).is_file()
    with pytest.raises(KeyError, match=r"'gone' names 0 placements of the flow \(it holds #1 demo.number, #2 demo.add\)"):
        run.block("gone")


SLURM_SCRIPT = '''\
from KeltoAPI.plugins import Plugin, SlurmBlock

plugin = Plugin()
plugin.addBlock(SlurmBlock("Sleeper", "Sleeps on the cluster", lambda block: None, None, id="sleeper"))
'''


def test_a_slurm_run_skips_saying_why_where_no_cluster_answers(kelto_host, demo_plugin, monkeypatch):
    folder = demo_plugin([{"blockID": "demo.sleeper", "placedID": 1}])
    (folder / "demo.py").write_text(SLURM_SCRIPT, encoding="utf-8")
    monkeypatch.setenv("KELTO_SKIP_SLURM", "1")
    plugin = kelto_host.load(folder)

    for run in (lambda: plugin.runFlow(), lambda: plugin.runBlock("sleeper")):
        with pytest.raises(pytest.skip.Exception, match="KELTO_SKIP_SLURM=1: runs on Slurm skipped on request"):
            run()


def test_the_host_installs_the_server_modules_and_puts_back_what_it_changed(tmp_path, demo_plugin):
    keltohost.uninstall()
    try:
        path = list(sys.path)
        host = PluginHost(tmp_path / "host")
        assert keltohost.installed()
        host.load(demo_plugin([])).runBlock("add", inputs={"a": 1, "b": 1})
        host.close()
        assert sys.path == path and keltohost.installed() == []
    finally:
        keltohost.install()
