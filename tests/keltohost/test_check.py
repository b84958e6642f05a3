"""`python -m keltohost check`: what it lists for a sound plugin and how it reports a broken one."""

from __future__ import annotations

import json
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from keltohost import checking
from tests.helpers.budgets import property_settings

from .conftest import DEMO_META, DEMO_SCRIPT, EXAMPLE


def test_check_lists_what_the_example_plugin_holds(run_host):
    done = run_host("check", str(EXAMPLE))

    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "plugin.meta   chemtools: Chem Tools 1.0.0" in out
    assert "logo.png      64x64 PNG" in out
    for line in ("Blocks (3)", "chemtools.molecules  input", "chemtools.prepare  action",
                 "chemtools.properties  slurm", "inputs [fromText]: smiles (text_area)",
                 "inputs [fromFile]: smilesFile (file)", "Pages (0)", "Configuration blocks (1)",
                 "chemtools.config.cluster", "Preset flows (1)",
                 "run order #1 chemtools.molecules -> #2 chemtools.prepare -> #3 chemtools.properties",
                 "0 errors, 0 warnings"):
        assert line in out


BROKEN_META = [
    ('{"id": "demo",', "plugin.meta: is not valid JSON"),
    ('["demo"]', "plugin.meta: must hold one JSON object"),
    ({key: value for key, value in DEMO_META.items() if key != "pluginFile"}, "plugin.meta: 'pluginFile': Field required"),
    ({**DEMO_META, "version": 3}, "plugin.meta: 'version': Input should be a valid string (got 3)"),
    ({**DEMO_META, "platforms": ["windows"]}, "plugin.meta: 'platforms.0': Input should be 'universal'"),
    ({**DEMO_META, "pluginFile": "../demo.py"}, "'pluginFile' must name a file inside the plugin folder"),
    ({**DEMO_META, "pluginFile": "missing.py"}, "'pluginFile' names 'missing.py', which does not exist"),
]


@pytest.mark.parametrize("meta, message", BROKEN_META)
def test_check_and_run_report_a_broken_plugin_meta(demo_plugin, run_host, tmp_path, meta, message):
    folder = demo_plugin([], meta=meta)

    checked = run_host("check", str(folder))
    assert checked.returncode == 1
    assert message in checked.stdout
    assert "Blocks (" not in checked.stdout

    ran = run_host("run", str(folder), "--data-dir", str(tmp_path / "data"))
    assert ran.returncode == 1
    assert "Cannot load the plugin: Invalid plugin folder:" in ran.stdout and message in ran.stdout
    assert not (tmp_path / "data").exists()


def test_check_reports_script_errors_flow_faults_and_warnings(demo_plugin):
    folder = demo_plugin([
        {"blockID": "demo.add", "placedID": 1,
         "variableConnections": [{"origin": {"placedID": 9, "blockID": "demo.number", "variableID": "n"},
                                  "destination": {"placedID": 1, "blockID": "demo.add", "variableID": "a"}}]},
        {"blockID": "demo.number", "placedID": 2, "variables": "not a list"},
    ], meta={**DEMO_META, "homepage": "x"})
    (folder / "logo.png").write_bytes(b"GIF89a not a png")
    (folder / "Flows" / "broken.flow").write_text("{", encoding="utf-8")

    report = checking.checkPlugin(str(folder))

    texts = [(problem.level, str(problem)) for problem in report.problems]
    assert ("warning", "plugin.meta: unknown key 'homepage' is ignored") in texts
    assert ("error", "logo.png: is not a PNG image") in texts
    assert any(level == "error" and text.startswith("Flows/broken.flow: FlowError: Flow file") for level, text in texts)
    assert ("error", "Flows/test.flow: connection #9.n -> #1.a names block #9, which the flow does not hold") in texts
    assert any(level == "error" and text.startswith("Flows/test.flow: block #2 'demo.number' cannot be restored: TypeError")
               for level, text in texts)

    (folder / "demo.py").write_text(DEMO_SCRIPT + "\nraise RuntimeError('broken script')\n", encoding="utf-8")
    failed = checking.checkPlugin(str(folder))
    assert any("RuntimeError: broken script" in str(problem) for problem in failed.errors)


JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
ENTRY_KEYS = st.sampled_from(["placedID", "blockID", "variables", "outputs", "variableConnections", "position",
                              "selectedInputGroup", "inputValues", "error", "blockLogs", "extraData"])


@property_settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    meta=st.one_of(st.just(DEMO_META), st.text(max_size=40),
                   st.dictionaries(st.sampled_from(list(DEMO_META) + ["platforms"]), JSON)),
    entries=st.lists(st.dictionaries(ENTRY_KEYS, JSON, max_size=5), max_size=3),
)
def test_check_answers_any_plugin_meta_and_flow_with_a_report(meta, entries):
    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        (folder / "Flows").mkdir()
        (folder / "plugin.meta").write_text(meta if isinstance(meta, str) else json.dumps(meta), encoding="utf-8")
        (folder / "demo.py").write_text(DEMO_SCRIPT, encoding="utf-8")
        (folder / "Flows" / "fuzz.flow").write_text(
            json.dumps({"version": 1, "blocks": entries}), encoding="utf-8")

        report = checking.checkPlugin(str(folder))

        assert all(problem.level in ("error", "warning") for problem in report.problems)
        if report.meta is None:
            assert report.errors
        elif not report.errors:
            assert len(report.flows) == 1


def test_check_and_run_refuse_a_remote_that_is_not_declared(example_copy, run_host, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    (data / "remotes.json").write_text(json.dumps({"remotes": [
        {"name": "cluster", "transport": "ssh", "host": "login.example.org"}]}))
    flow = example_copy / "Flows" / "molecule_properties.flow"
    document = json.loads(flow.read_text())
    document["blocks"][2]["selectedRemote"] = "clustr"
    flow.write_text(json.dumps(document))
    checked = run_host("check", str(example_copy), "--data-dir", str(data))
    assert checked.returncode == 1
    assert ("block #3 'Compute properties': its remote 'clustr' is not declared (did you mean 'cluster'?); "
            "declared remotes: Local, cluster") in checked.stdout
    ran = run_host("run", str(example_copy), "--data-dir", str(data), "--work-dir", str(tmp_path / "work"))
    assert ran.returncode == 1 and "its remote 'clustr' is not declared" in ran.stdout
    assert not (tmp_path / "work").exists()
    ran = run_host("run", str(example_copy), "--remote", "elsewhere", "--data-dir", str(data))
    assert ran.returncode == 1 and "the remote 'elsewhere' is not declared" in ran.stdout
