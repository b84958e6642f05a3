"""A two-block flow driven the way the server drives it: templates copied, restored from the flow file,
given the local remote, fed values, run (a real shell command in the placement's folder), the output
passed along the connection, saved and restored again."""

import json
import os

from tests.helpers.blocks import var

from KeltoAPI.plugins import PluginBlock, VariableTypes
from Server.FlowManager import Flow
from Server.RemotesManager import RemotesManager


def produce(block):
    folder = block.unique_block_dir_local
    os.makedirs(folder, exist_ok=True)
    with block.remote.cd(folder):
        text = block.remote.command('printf "%s" "$WORD" > word.txt && cat word.txt',
                                    env={"WORD": block.variables["word"] * block.inputs["times"]})
    block.setOutput("text", text)
    block.setOutput("where", os.path.join(folder, "word.txt"))


def shout(block):
    block.setOutput("loud", block.inputs["text"].upper() + block.variables["suffix"])


def templates():
    producer = PluginBlock("Producer", "Writes a word", action=produce, id="producer",
                           variables=[var("word", value="hey")], inputs=[var("times", VariableTypes.INTEGER, 1)],
                           outputs=[var("text"), var("where", VariableTypes.FILE)])
    consumer = PluginBlock("Consumer", "Shouts", action=shout, id="consumer",
                           variables=[var("suffix", value="!")], inputs=[var("text")], outputs=[var("loud")])
    return {"producer": producer, "consumer": consumer}


FLOW_TEXT = """{
    "version": 1,
    "name": "demo",
    "blocks": [
        {"blockID": "producer", "id": "producer", "placedID": 1, "isPlaced": true,
         "position": {"x": 10, "y": 20}, "variables": [{"id": "word", "type": "string", "value": "ab"}],
         "variableConnectionsReference": [{
             "origin": {"placedID": 1, "blockID": "producer", "variableID": "text", "variableType": "string"},
             "destination": {"placedID": 2, "blockID": "consumer", "variableID": "text", "variableType": "string"}}]},
        {"blockID": "consumer", "id": "consumer", "placedID": 2, "isPlaced": true,
         "position": {"x": 200, "y": 20}, "variables": [{"id": "suffix", "type": "string", "value": "?!"}],
         "variableConnections": [{
             "origin": {"placedID": 1, "blockID": "producer", "variableID": "text", "variableType": "string"},
             "destination": {"placedID": 2, "blockID": "consumer", "variableID": "text", "variableType": "string"},
             "isCyclic": false, "cycles": 1, "currentCycle": 0}]}
    ]
}
"""


def place(flow, registry):
    placed = {}
    for entry in flow.blocks:
        block = registry[entry["blockID"]].copy()
        block.flow = flow
        block._parseInternalVariables(entry)
        placed[block._placedID] = block
    return placed


def test_flow_runs_end_to_end(tmp_path, host_app):
    path = tmp_path / "demo.flow"
    path.write_text(FLOW_TEXT, encoding="utf-8")
    registry = templates()
    flow = Flow.read(str(path))
    placed = place(flow, registry)
    local = RemotesManager().localRemote
    for block in placed.values():
        block._cleanRun()
        block._setRemote(local)
    producer, consumer = placed[1], placed[2]

    producer._updateInputs({"times": 3})
    assert producer() == {"text": "ababab", "where": os.path.join(producer.unique_block_dir_local, "word.txt")}
    assert (tmp_path / "demo" / producer._unique_dir / "word.txt").read_text() == "ababab"
    for connection in consumer._variableConnections:
        source = placed[connection.origin.blockPlacedID]
        consumer._updateInputs({connection.destination.variableID: source.outputs[connection.origin.variableID]})
    assert consumer() == {"loud": "ABABAB?!"}
    assert registry["producer"].variables == {"word": "hey"}  # templates untouched

    saved = {"version": 1, "name": "demo", "blocks": []}
    for block in placed.values():
        saved["blocks"].append(dict(block._minimalEncode(), blockID=block.id))
    path.write_text(json.dumps(saved, indent=4), encoding="utf-8")

    reopened = place(Flow.read(str(path)), templates())
    for placedID, block in placed.items():
        again = reopened[placedID]
        assert again._minimalEncode() == block._minimalEncode()
        assert json.dumps(again._minimalEncode()) == json.dumps(block._minimalEncode())
    assert reopened[2].outputs == {"loud": "ABABAB?!"}
    assert reopened[1]._position == [10.0, 20.0]
