"""Custom blocks on the local host: parsed and run in a fresh interpreter where nothing registered the
host's modules before (the SDK's parsers alone fail there with ModuleNotFoundError 'Server')."""

from __future__ import annotations

import json
import subprocess
import sys

from .conftest import host_environment

BLOCK = {
    "id": "double", "name": "Double", "description": "Doubles a number", "category": "Maths",
    "action": "def blockAction(block):\n    block.setOutput('twice', 2 * block.inputs['n'])\n",
    "variables": [], "inputs": [{"id": "n", "name": "N", "description": "a number", "type": "integer"}],
    "outputs": [{"id": "twice", "name": "Twice", "description": "2 n", "type": "integer"}],
}

PROGRAM = """
import json, sys
from keltohost.customblocks import loadCustomBlock
loaded = loadCustomBlock(sys.argv[1], sys.argv[2])
placed = loaded.block.copy()
placed._updateInputs({"n": 21})
print(json.dumps({"outputs": placed(), "blocks": [block.id for block in loaded.plugin.getBlocks()],
                  "custom": placed.isCustom}))
"""


def test_a_custom_block_file_is_parsed_and_runs_in_a_fresh_interpreter(tmp_path):
    source = tmp_path / "double.json"
    source.write_text(json.dumps(BLOCK), encoding="utf-8")

    done = subprocess.run([sys.executable, "-c", PROGRAM, str(source), str(tmp_path / "custom")],
                          env=host_environment(), capture_output=True, text=True, timeout=60)

    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"outputs": {"twice": 42}, "blocks": ["double.double"], "custom": True}
    assert (tmp_path / "custom" / "double").is_dir()
