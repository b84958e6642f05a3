import json

import pytest
from tests.helpers.blocks import group, make_block, table, var

import keltohost
from KeltoAPI.plugins import BlockConnection, BlockVarPair, PluginBlock, PluginBlockTypes
from Server.RemotesManager import RemotesManager

MINIMAL_KEYS = [
    "id", "isPlaced", "position", "isRunning", "error", "blockLogs", "placedID", "finishedExecution",
    "outputs", "variables", "variableConnections", "variableConnectionsReference", "selectedInputGroup",
    "selectedRemote", "extensionsToOpen", "time", "extraData", "dirty", "category", "color",
]
FULL_KEYS = MINIMAL_KEYS + ["externalURL", "name", "description", "inputs", "type", "isCustom", "rawBlock"]


def connection(placed, cycle=0):
    return BlockConnection(BlockVarPair(placed, "a", "v", "string"), BlockVarPair(9, "b", "w", "string"),
                           False, 1, cycle)


def test_fresh_block_minimal_form(host_app):
    d = make_block()._minimalEncode()
    assert list(d) == MINIMAL_KEYS
    assert d["isPlaced"] is False and d["position"] == {"x": 0, "y": 0}
    assert (d["placedID"], d["blockLogs"], d["finishedExecution"], d["time"]) == (0, "", False, 0)
    assert d["variableConnections"] == d["variableConnectionsReference"] == []
    assert (d["selectedInputGroup"], d["extraData"]) == ("default", {})
    assert d["variables"][0] == {"id": "a", "value": "x", "type": "string"}
    assert d["variables"][1]["variables"][1] == {"id": "m2", "value": 0, "type": "number"}
    assert d["outputs"] == [{"id": "out", "value": None, "type": "file"},
                            {"id": "score", "value": None, "type": "number"}]


def test_full_form(host_app):
    block = make_block(externalURL="https://docs", category="cat", color="blue")
    block.rawBlock = {"raw": True}
    d = block._toDict()
    assert list(d) == FULL_KEYS and len(d) == 27
    assert d["variables"][0] == block._variables[0].toDict()
    assert d["outputs"] == [o.toDict() for o in block._outputs]
    assert [g["id"] for g in d["inputs"]] == ["default"]
    assert d["inputs"][0] == block._inputGroups["default"].toDict()
    assert (d["type"], d["name"], d["description"], d["externalURL"]) == ("base", "Dock", "Docks", "https://docs")
    assert type(d["type"]) is str
    assert d["rawBlock"] is block.rawBlock and d["extraData"] is block.extraData
    assert make_block(inputs=[])._toDict()["inputs"] == []
    assert PluginBlock("n", "d", id="x", blockType="note")._toDict()["type"] == "note"


def test_connections_in_their_own_keys(host_app):
    block = make_block()
    block._variableConnections = [connection(1), connection(2)]
    block._variableConnectionsReferences = [connection(3, cycle=1)]
    d = block._minimalEncode()
    assert [c["origin"]["placedID"] for c in d["variableConnections"]] == [1, 2]
    assert d["variableConnectionsReference"] == [connection(3, cycle=1)._toDict()]
    assert block._connectionsToDict() == d["variableConnections"]
    assert block._connectionsToDict(True) == d["variableConnectionsReference"]


def test_unknown_remote_falls_back_to_local(host_app):
    block = make_block()
    block.selectedRemote = "gone"
    assert block._minimalEncode()["selectedRemote"] == RemotesManager.LOCAL_REMOTE_NAME
    assert block.selectedRemote == RemotesManager.LOCAL_REMOTE_NAME


def test_remote_check_uses_the_support_folder_when_set(tmp_path):
    (tmp_path / "remotes.json").write_text(json.dumps({"remotes": [{"name": "cluster"}]}))
    keltohost.configure(str(tmp_path))
    try:
        block = make_block()
        block.selectedRemote = "cluster"
        assert block._minimalEncode()["selectedRemote"] == "cluster"
    finally:
        keltohost.reset()
    assert block._minimalEncode()["selectedRemote"] == RemotesManager.LOCAL_REMOTE_NAME


def test_to_dict_uses_the_subclass_minimal_form(host_app):
    class Extended(PluginBlock):
        def _minimalEncode(self):
            d = super()._minimalEncode()
            d["variables"] = "replaced"
            d["extra"] = 1
            return d

    d = Extended("n", "d", id="e")._toDict()
    assert d["extra"] == 1 and isinstance(d["variables"], list)
    assert list(d)[:len(MINIMAL_KEYS)] == MINIMAL_KEYS and list(d)[len(MINIMAL_KEYS)] == "extra"


def test_monkeypatched_minimal_encode_is_honoured(monkeypatch, host_app):
    monkeypatch.setattr(PluginBlock, "_minimalEncode", lambda self: {"only": True})
    assert list(make_block()._toDict())[:2] == ["only", "externalURL"]


def test_helper_argument_checks_and_forms():
    block = make_block()
    with pytest.raises(TypeError, match="^Argument 'vars' must be list"):
        block._variablesToDict((1,))
    with pytest.raises(TypeError, match="^Argument 'inputGroups' must be dict"):
        block._inputGroupsToDict([])
    rows = table("rows", var("k"))
    assert block._variablesToDict([rows], True) == [rows.toDict(True)]
    assert block._inputGroupsToDict({"x": group("x", var("a"))})[0]["id"] == "x"


def test_host_failures_propagate(monkeypatch):
    import App

    def broken():
        raise RuntimeError("no app")

    monkeypatch.setattr(App, "AppDelegate", broken)
    with pytest.raises(RuntimeError, match="no app"):
        make_block()._minimalEncode()


def test_block_type_text_form():
    assert make_block(blockType=PluginBlockTypes.ACTION)._toDict()["type"] == "action"
