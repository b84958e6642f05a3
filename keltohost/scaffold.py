"""``kelto new NAME [DIR]``: a new plugin folder that passes ``kelto check``
without a warning, runs with ``kelto run`` and carries its own tests.

The folder holds ``plugin.meta``, a small logo, a script with one action block
and one Slurm block, a preset flow connecting them, and ``tests/`` using the
fixtures of :mod:`keltohost.pytest_plugin`.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import struct
import unicodedata
import zlib
from typing import Any

__all__ = ["ScaffoldError", "addParser", "commandNew", "createPlugin", "logoPNG", "pluginID"]


class ScaffoldError(Exception):
    """The plugin folder cannot be made (a bad name, a folder already in use)."""


def pluginID(name: str) -> str:
    """The identifier of a plugin called ``name``: lower-case letters, digits
    and underscores, starting with a letter ("My Tools 2" gives "my_tools_2")."""
    plain = unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode("ascii")
    words = re.findall(r"[a-z0-9]+", plain.lower())
    identifier = "_".join(words)
    if not identifier or not identifier[0].isalpha():
        raise ScaffoldError(f"'{name}' does not make a plugin identifier: the name must start with a letter (a-z)")
    return identifier


def logoPNG(size: int = 64) -> bytes:
    """A small square PNG (8-bit RGB): a coloured disc on a light background."""
    rows = []
    middle, radius = (size - 1) / 2, size * 0.4
    for y in range(size):
        row = bytearray([0])  # filter type "none"
        for x in range(size):
            inside = (x - middle) ** 2 + (y - middle) ** 2 <= radius**2
            row += bytes((40, 110, 200) if inside else (240, 244, 250))
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


SCRIPT = '''\
"""{name}: a Kelto plugin.

Its preset flow (Flows/{id}.flow) connects its two blocks:

1. "Greet" (an action block) makes a greeting for a name.
2. "Count characters" (a Slurm block): its first action submits a batch job
   that counts the characters of the greeting; once the job has ended, its
   second action reads the count.

    kelto check .          check the folder
    kelto run .            run the preset flow on this machine
    python -m pytest tests run its tests
"""

from __future__ import annotations

import os
import shlex

from KeltoAPI.plugins import (
    Plugin,
    PluginBlock,
    PluginBlockTypes,
    PluginRemote,
    PluginVariable,
    SlurmBlock,
    VariableTypes,
)

# The plugin finds its own folder and reads plugin.meta from it.
plugin = Plugin()


def remoteOf(block: PluginBlock) -> PluginRemote:
    """The machine the block runs on, given by the server before the run."""
    remote = block.remote
    assert remote is not None, "the block has no remote"
    return remote


# -- 1. An action block: its action runs when the flow reaches it


def greet(block: PluginBlock) -> None:
    greeting = f"Hello, {{block.variables['name']}}!"
    print(greeting)  # printed lines land in the block's logs
    block.setOutput("greeting", greeting)


greetBlock = PluginBlock(
    name="Greet",
    description="Makes a greeting for a name.",
    action=greet,
    variables=[PluginVariable("name", "Name", "Who to greet", VariableTypes.STRING, "world")],
    outputs=[PluginVariable("greeting", "Greeting", "The greeting", VariableTypes.STRING)],
    blockType=PluginBlockTypes.ACTION,
    id="greet",
)
plugin.addBlock(greetBlock)


# -- 2. A Slurm block: the first action submits jobs, the second reads what they wrote

JOB_SCRIPT = """#!/bin/bash
#SBATCH --output=count.out
printf '%s' {{text}} | wc -m > count.txt
"""


def submitCount(block: SlurmBlock) -> None:
    localDir = block.unique_block_dir_local
    os.makedirs(localDir, exist_ok=True)
    script = os.path.join(localDir, "count.sh")
    with open(script, "w", encoding="utf-8") as handle:
        handle.write(JOB_SCRIPT.format(text=shlex.quote(str(block.inputs["text"]))))

    remote = remoteOf(block)
    remoteDir = block.unique_block_dir_remote
    remote.command(f"mkdir -p {{shlex.quote(remoteDir)}}")
    remote.sendData(script, remoteDir + "/count.sh")
    jobID = remote.submitJob(remoteDir + "/count.sh", arguments=["--job-name={id}-count", "--time=00:05:00"])
    print(f"submitted job {{jobID}}")


def readCount(block: SlurmBlock) -> None:
    remote = remoteOf(block)
    with remote.cd(block.unique_block_dir_remote):
        count = int(remote.command("cat count.txt").strip())
    block.setOutput("characters", count)


countBlock = SlurmBlock(
    name="Count characters",
    description="Counts the characters of a text in a Slurm batch job.",
    initialAction=submitCount,
    finalAction=readCount,
    inputs=[PluginVariable("text", "Text", "The text to count", VariableTypes.STRING, required=True)],
    outputs=[PluginVariable("characters", "Characters", "How many characters the text has", VariableTypes.INTEGER)],
    id="count",
)
plugin.addBlock(countBlock)
'''

TESTS = '''\
"""Tests of the {name} plugin, with the fixtures that the KeltoAPI package gives pytest
(`kelto_plugin` is the plugin folder above this file, loaded on the local host)."""

GREETING = "Hello, world!"


def test_greet_makes_a_greeting(kelto_plugin):
    greeted = kelto_plugin.runBlock("greet", variables={{"name": "Ada"}})

    assert greeted.status == "completed", greeted.error
    assert greeted.outputs == {{"greeting": "Hello, Ada!"}}
    assert "Hello, Ada!" in greeted.logs


def test_the_plugin_checks_clean(kelto_plugin):
    report = kelto_plugin.check()

    assert [str(problem) for problem in report.problems] == []


def test_the_preset_flow_counts_the_greeting_on_slurm(kelto_plugin):
    # Skipped, saying why, where no Slurm cluster answers.
    run = kelto_plugin.runFlow("{id}")

    assert run.status == "completed", run.error
    counted = run.block("count")
    assert counted.outputs == {{"characters": len(GREETING)}}
    assert [job.state.value for job in counted.jobs] == ["COMPLETED"]
'''


def _connection(greetID: str, countID: str) -> dict[str, Any]:
    def end(placedID: int, blockID: str, variableID: str) -> dict[str, Any]:
        return {"placedID": placedID, "blockID": blockID, "variableID": variableID, "variableType": "string"}

    return {"origin": end(1, greetID, "greeting"), "destination": end(2, countID, "text"), "isCyclic": False}


def presetFlow(identifier: str, name: str) -> dict[str, Any]:
    """The preset flow: "Greet" at #1 feeding "Count characters" at #2."""
    greetID, countID = f"{identifier}.greet", f"{identifier}.count"
    connection = _connection(greetID, countID)
    return {
        "version": 1,
        "name": f"{name}: greet and count",
        "description": "Makes a greeting, then counts its characters in a Slurm job.",
        "blocks": [
            {"blockID": greetID, "placedID": 1, "isPlaced": True, "position": {"x": 80, "y": 120},
             "variables": [{"id": "name", "type": "string", "value": "world"}],
             "variableConnections": [connection]},
            {"blockID": countID, "placedID": 2, "isPlaced": True, "position": {"x": 380, "y": 120},
             "variableConnections": [connection]},
        ],
    }


def _meta(identifier: str, name: str) -> dict[str, Any]:
    return {
        "id": identifier,
        "name": name,
        "description": f"{name}: a Kelto plugin.",
        "author": os.environ.get("USER") or "me",
        "version": "0.1.0",
        "pluginFile": f"{identifier}.py",
        "platforms": ["linux"],
        "dependencies": [],
        "pluginRequires": [],
    }


def createPlugin(name: str, folder: str | None = None) -> str:
    """Creates the plugin folder ``folder`` (default: the plugin's identifier
    in the current folder) and returns its path. A folder that exists must be
    empty: nothing is overwritten."""
    name = " ".join(name.split())
    if not name:
        raise ScaffoldError("the plugin needs a name")
    identifier = pluginID(name)
    folder = os.path.abspath(folder or identifier)
    if os.path.exists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
        raise ScaffoldError(f"'{folder}' exists and is not an empty folder; nothing was written")
    files = {
        "plugin.meta": json.dumps(_meta(identifier, name), indent=4) + "\n",
        f"{identifier}.py": SCRIPT.format(name=name, id=identifier),
        os.path.join("Flows", f"{identifier}.flow"): json.dumps(presetFlow(identifier, name), indent=4) + "\n",
        os.path.join("tests", f"test_{identifier}.py"): TESTS.format(name=name, id=identifier),
    }
    os.makedirs(os.path.join(folder, "Flows"), exist_ok=True)
    os.makedirs(os.path.join(folder, "tests"), exist_ok=True)
    for relative, text in files.items():
        with open(os.path.join(folder, relative), "w", encoding="utf-8") as handle:
            handle.write(text)
    with open(os.path.join(folder, "logo.png"), "wb") as handle:
        handle.write(logoPNG())
    return folder


# ---------------------------------------------------------------------------
# The command


def addParser(commands: Any) -> None:
    """The ``new`` subcommand, on the subparsers of the ``kelto`` parser."""
    new = commands.add_parser(
        "new",
        help="create a new plugin folder",
        description="Create a plugin folder: plugin.meta, a logo, a script with an action block and a Slurm "
        "block, a preset flow connecting them and tests. It passes `kelto check` and runs with `kelto run`.",
    )
    new.add_argument("name", metavar="NAME", help="the plugin's name (its identifier is made from it)")
    new.add_argument("folder", metavar="DIR", nargs="?",
                     help="the folder to create (default: the plugin's identifier, here); must be new or empty")


def commandNew(arguments: argparse.Namespace, terminal: Any) -> int:
    """Creates the folder and says what to do next; 0, or 1 when it cannot."""
    try:
        folder = createPlugin(arguments.name, arguments.folder)
    except (ScaffoldError, OSError) as error:
        terminal.line(f"Cannot create the plugin: {error}", "bold red")
        return 1
    shown = os.path.relpath(folder)
    shown = folder if shown.startswith(os.pardir) else shown
    terminal.parts(("Created ", "dim"), (shown, "bold"))
    for line in (f"kelto check {shown}", f"kelto run {shown}", f"python -m pytest {os.path.join(shown, 'tests')}"):
        terminal.line("  " + line)
    return 0
