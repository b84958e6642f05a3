"""What `kelto run` and `kelto check` say when something goes wrong: where in the plugin's files an
exception came from (without --verbose), a failed command's own error before the SDK's wrapper, each problem
once, and --verbose showing the SDK's and the plugin's debug lines but not other libraries'."""

from __future__ import annotations

import json

import pytest

from .conftest import DEMO_SCRIPT, connection

FAILING_ADD = [{"blockID": "demo.add", "placedID": 1, "variables": [{"id": "fail", "value": True}]}]

# A script whose action runs a command that fails, and logs on the way.
COMMAND_SCRIPT = '''\
import asyncio
import logging

from KeltoAPI.plugins import Plugin, PluginBlock

plugin = Plugin()


def listing(block):
    asyncio.new_event_loop().close()  # asyncio logs "Using selector: ..." at DEBUG
    logging.getLogger("chatty.library").warning("library warning")
    logging.getLogger(__name__).debug("plugin debug line")
    block.remote.command("ls /no-such-folder-kelto")


plugin.addBlock(PluginBlock("Listing", "Lists a folder", action=listing, id="listing"))
'''

WRONG_PARTITION_SCRIPT = '''\
import os

from KeltoAPI.plugins import Plugin, SlurmBlock

plugin = Plugin()


def submit(block):
    folder = block.unique_block_dir_local
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "job.sh"), "w") as handle:
        handle.write("#!/bin/bash\\ntrue\\n")
    block.remote.submitJob(os.path.join(folder, "job.sh"), arguments=["--partition=nowhere"])


plugin.addBlock(SlurmBlock("Submit", "Submits to a partition that does not exist", submit, None, id="submit"))
'''

GROUP_SCRIPT = DEMO_SCRIPT.replace("from KeltoAPI.plugins import ", "from KeltoAPI.plugins import VariableGroup, ") + '''
plugin.addBlock(PluginBlock("Options", "A group of options", action=print, id="options", variables=[
    VariableGroup("opts", "Options", "options", [PluginVariable("x", "X", "x", VariableTypes.INTEGER, 1)])]))
'''

BAD_TYPE_SCRIPT = DEMO_SCRIPT.replace('''    inputs=[PluginVariable("a", "A", "a", VariableTypes.INTEGER, 0),''', '''    inputs=[PluginVariable(
                "a",
                "A",
                "a",
                "integer number",
            ),''')

LOAD_FAILURE_SCRIPT = DEMO_SCRIPT + "\nplugin.getBlock('demo.subtract')\n"

MESSAGES = [
    pytest.param(None, FAILING_ADD, ["run"], [
        "      ValueError: asked to fail",
        '      at demo.py, line 9: raise ValueError("asked to fail")',
    ], id="action-exception"),
    pytest.param(COMMAND_SCRIPT, [{"blockID": "demo.listing", "placedID": 1}], ["run"], [
        "      ls: cannot access '/no-such-folder-kelto': No such file or directory",
        "        the command (exit status 2): ls /no-such-folder-kelto",
        '        at demo.py, line 13: block.remote.command("ls /no-such-folder-kelto")',
    ], id="failed-command"),
    pytest.param(WRONG_PARTITION_SCRIPT, [{"blockID": "demo.submit", "placedID": 1}], ["run"], [
        "      sbatch: error: invalid partition specified: nowhere",
        "at demo.py, line 13: block.remote.submitJob(",
        "        reported as Exception: Error submitting job. Does the machine 'Local' have SLURM installed?",
        "Flow failed at block #1 'Submit': sbatch: error: invalid partition specified: nowhere",
    ], id="failed-submission", marks=pytest.mark.slurm),
    pytest.param(GROUP_SCRIPT, [{"blockID": "demo.options", "placedID": 1, "variables": [{"id": "opts", "value": 5}]}],
                 ["check"], [
        "block #1 'demo.options' cannot be restored: TypeError: Variable group 'opts' takes a map of its members' "
        "identifiers to values, not int",
    ], id="group-restore"),
    pytest.param(BAD_TYPE_SCRIPT, [], ["check"], [
        "Exception: Invalid type integer number.",
        'at demo.py, line 19: inputs=[PluginVariable( "a", "A", "a", "integer number", ),',
    ], id="unknown-variable-type"),
    pytest.param(LOAD_FAILURE_SCRIPT, [], ["run"], [
        "Exception: Block demo.subtract not found.",
        "at demo.py, line 24: plugin.getBlock('demo.subtract')",
    ], id="script-failure"),
]


@pytest.mark.parametrize("script, blocks, command, lines", MESSAGES)
def test_each_failure_says_where_and_what(request, demo_plugin, run_host, tmp_path, script, blocks, command, lines):
    if request.node.get_closest_marker("slurm"):
        request.getfixturevalue("slurm_cluster")
    folder = demo_plugin(blocks)
    if script is not None:
        (folder / "demo.py").write_text(script, encoding="utf-8")

    done = run_host(*command, str(folder), *(["--data-dir", str(tmp_path / "data")] if command == ["run"] else []))

    assert done.returncode == 1
    output = done.stdout
    positions = [output.find(line) for line in lines]
    assert -1 not in positions, output
    assert positions == sorted(positions), output
    assert "Traceback" not in output + done.stderr


def test_verbose_shows_the_sdks_and_the_plugins_debug_lines_not_other_libraries(demo_plugin, run_host, tmp_path):
    folder = demo_plugin([{"blockID": "demo.listing", "placedID": 1}])
    (folder / "demo.py").write_text(COMMAND_SCRIPT, encoding="utf-8")

    quiet = run_host("run", str(folder), "--data-dir", str(tmp_path / "quiet"))
    verbose = run_host("run", str(folder), "--data-dir", str(tmp_path / "verbose"), "--verbose")

    assert (quiet.stdout + quiet.stderr).count("library warning") == 1
    assert "plugin debug line" not in quiet.stdout + quiet.stderr
    shown = verbose.stdout + verbose.stderr
    assert "plugin debug line" in shown and "library warning" in shown
    assert "Using selector" not in shown
    assert shown.count("library warning") == 1


def test_a_broken_preset_flow_is_reported_once(demo_plugin, run_host, tmp_path):
    folder = demo_plugin([])
    (folder / "Flows" / "test.flow").write_text('{"version": 1, "blocks": [', encoding="utf-8")

    for command in (["check", str(folder)], ["run", str(folder), "--data-dir", str(tmp_path / "data")]):
        done = run_host(*command)
        assert done.returncode == 1
        shown = done.stdout + done.stderr
        assert shown.count("is not valid JSON") == 1, shown
