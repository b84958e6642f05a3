"""`kelto new`: the plugin folder it makes passes `check` without a warning, runs, and its own tests pass
(on the local cluster, where the Slurm half runs); names and folders it refuses."""

from __future__ import annotations

import struct
import zlib
from pathlib import Path

import pytest

from keltohost.scaffold import ScaffoldError, createPlugin, logoPNG, pluginID
from tests.helpers.plugintests import outcome_counts, run_plugin_tests

from .conftest import checked_report, host_environment


def test_the_new_plugin_checks_clean(run_host, tmp_path):
    made = run_host("new", "Hello Tools")
    assert made.returncode == 0, made.stdout + made.stderr
    folder = tmp_path / "hello_tools"
    assert "Created hello_tools" in made.stdout
    assert sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file()) == [
        "Flows/hello_tools.flow", "hello_tools.py", "logo.png", "plugin.meta", "tests/test_hello_tools.py"]

    checked = run_host("check", str(folder))
    assert checked.returncode == 0, checked.stdout
    for line in ("plugin.meta   hello_tools: Hello Tools 0.1.0", "logo.png      64x64 PNG",
                 "hello_tools.greet  action", "hello_tools.count  slurm",
                 "run order #1 hello_tools.greet -> #2 hello_tools.count", "0 errors, 0 warnings"):
        assert line in checked.stdout


@pytest.mark.slurm
def test_the_new_plugin_runs_and_its_tests_pass_on_the_cluster(slurm_cluster, run_host, tmp_path):
    folder = createPlugin("Hello Tools", str(tmp_path / "made"))

    ran = run_host("run", folder, "--poll", "1", "--data-dir", str(tmp_path / "data"), "--report", "report.json")
    assert ran.returncode == 0, ran.stdout + ran.stderr
    report = checked_report(tmp_path / "report.json")
    assert [(block["blockID"], block["status"], block["outputs"]) for block in report["blocks"]] == [
        ("hello_tools.greet", "completed", {"greeting": "Hello, world!"}),
        ("hello_tools.count", "completed", {"characters": 13}),
    ]

    tested = run_plugin_tests(Path(folder), host_environment())
    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert outcome_counts(tested.stdout) == {"passed": 3}


def test_without_a_cluster_the_new_plugins_slurm_test_skips_saying_why(tmp_path):
    folder = createPlugin("Hello Tools", str(tmp_path / "made"))
    env = host_environment()
    env["KELTO_SKIP_SLURM"] = "1"

    tested = run_plugin_tests(Path(folder), env)

    assert tested.returncode == 0, tested.stdout + tested.stderr
    assert outcome_counts(tested.stdout) == {"passed": 2, "skipped": 1}
    assert "KELTO_SKIP_SLURM=1: runs on Slurm skipped on request" in tested.stdout


@pytest.mark.parametrize("name, identifier", [
    ("Hello Tools", "hello_tools"), ("  My   tools 2 ", "my_tools_2"), ("Ärger-Über", "arger_uber"), ("x", "x"),
])
def test_the_plugin_identifier_is_made_from_the_name(name, identifier):
    assert pluginID(name) == identifier


@pytest.mark.parametrize("name, occupied, message", [
    ("2 tools", False, "must start with a letter"),
    ("   ", False, "the plugin needs a name"),
    ("Hello", True, "exists and is not an empty folder; nothing was written"),
])
def test_new_refuses_a_bad_name_or_a_folder_in_use(run_host, tmp_path, name, occupied, message):
    target = tmp_path / "target"
    if occupied:
        target.mkdir()
        (target / "mine.txt").write_text("keep", encoding="utf-8")

    done = run_host("new", name, str(target))

    assert done.returncode == 1 and message in done.stdout
    assert sorted(path.name for path in target.glob("*")) == (["mine.txt"] if occupied else [])
    with pytest.raises(ScaffoldError, match=message):
        createPlugin(name, str(target))


def test_the_logo_is_a_valid_png():
    data = logoPNG(16)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks = 8, {}
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind, body = data[position + 4:position + 8], data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        assert crc == zlib.crc32(kind + body)
        chunks[kind] = body
        position += 12 + length
    assert list(chunks) == [b"IHDR", b"IDAT", b"IEND"]
    assert struct.unpack(">II", chunks[b"IHDR"][:8]) == (16, 16)
    assert len(zlib.decompress(chunks[b"IDAT"])) == 16 * (1 + 16 * 3)
