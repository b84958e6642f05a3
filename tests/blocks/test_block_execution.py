import logging
import os

import pytest
from tests.helpers.blocks import group, make_block, table, var
from tests.helpers.remote import FakeFlow

from KeltoAPI import plugins
from KeltoAPI.plugins import BlockConnection, BlockVarPair, PluginBlock, PluginRemote, VariableGroup, VariableTypes
from Server.FlowManager import Flow
from Server.RemotesManager import RemotesManager


def connection_entry(placed=1, cycle=0, origin_type="string"):
    origin = {"placedID": placed, "blockID": "a", "variableID": "v", "variableAllowedValues": None}
    if origin_type is not None:
        origin["variableType"] = origin_type
    return {
        "origin": origin,
        "destination": {"placedID": 9, "blockID": "b", "variableID": "w", "variableType": "file"},
        "isCyclic": True,
        "cycles": 3,
        "currentCycle": cycle,
    }


@pytest.fixture
def placed():
    return make_block(color="green").copy()


def test_empty_entry_restores_defaults(placed):
    before = placed._toDict()
    placed._parseInternalVariables({})
    assert (placed._isPlaced, placed._isRunning, placed.error, placed.blockLogs) == (False, False, False, "")
    assert (placed._placedID, placed._finishedExecution, placed.selectedInputGroup) == (0, True, "default")
    assert (placed.selectedRemote, placed.category, placed.color) == (RemotesManager.LOCAL_REMOTE_NAME, None, "green")
    assert placed._position == [0.0, 0.0] and all(type(c) is float for c in placed._position)
    assert placed._variableConnections == [] and placed._variableConnectionsReferences == []
    assert placed._extensionsToOpen == [] and placed.extraData == {} and placed.time == 0 and placed.dirty is False
    after = placed._toDict()
    assert (after["variables"], after["outputs"]) == (before["variables"], before["outputs"])


def test_full_entry_restores_every_key(placed):
    entry = {
        "isPlaced": True, "isRunning": True, "error": True, "blockLogs": "log", "placedID": 4,
        "finishedExecution": False, "selectedInputGroup": "default", "selectedRemote": "cluster",
        "category": "cat", "color": None, "extensionsToOpen": [{"e": 1}], "time": 2.5,
        "extraData": {"k": "v"}, "dirty": True, "position": {"x": 3, "y": 4.5},
        "variableConnections": [connection_entry(1, 2)],
        "variableConnectionsReference": [connection_entry(2)],
        "variables": [
            {"id": "a", "type": "string", "value": "new", "buttonTitle": "Press"},
            {"id": "g", "type": "group", "variables": [{"id": "m1", "value": 1}, {"id": "zz", "value": 2}]},
            {"id": "unknown", "value": 5},
        ],
        "outputs": [{"id": "nope", "value": 0}, {"id": "score", "value": 7}],
        "name": "ignored", "type": "ignored",
    }
    placed._parseInternalVariables(entry)
    assert (placed._isPlaced, placed._isRunning, placed.error, placed.blockLogs, placed._placedID) == (True, True, True, "log", 4)
    assert (placed._finishedExecution, placed.selectedRemote, placed.category, placed.color) == (False, "cluster", "cat", None)
    assert placed._extensionsToOpen == [{"e": 1}] and placed.time == 2.5 and placed.dirty is True
    assert placed.extraData is entry["extraData"]
    assert placed._position == [3.0, 4.5]
    assert placed._variableConnections == [BlockConnection(
        BlockVarPair(1, "a", "v", "string", None), BlockVarPair(9, "b", "w", "file", None), True, 3, 2)]
    assert placed._variableConnectionsReferences[0].origin.blockPlacedID == 2
    assert placed.variables == {"a": "new", "g": {"m1": 1, "m2": 0}}
    assert placed._variables[0].buttonTitle == "Press"
    assert placed.outputs == {"out": None, "score": 7}
    assert [v.placedID for v in placed._variables] == [4, 4]
    assert placed.name == "Dock"


def test_disabled_variables_are_left_alone():
    block = make_block(variables=[var("a", value="keep", disabled=True), var("b")]).copy()
    block._parseInternalVariables({"variables": [{"id": "a", "value": "x"}, {"id": "b", "value": "y"}]})
    assert block.variables == {"a": "keep", "b": "y"}


class SpyGroup(VariableGroup):
    def _updateVariablesInGroup(self, values):
        self.seen.append(values)


@pytest.mark.parametrize("members, expected", [(None, {}), ([], {}), ([{"id": "a", "value": 1}], {"a": 1}),
                                               ([{"id": "a"}], {"a": None})])
def test_group_entry_hands_the_group_a_map(members, expected):
    block = PluginBlock("n", "d", variables=[SpyGroup("g", "G", "d", [var("a")])], id="b").copy()
    block._variables[0].seen = []
    entry = {"id": "g", "type": VariableTypes._GROUP}
    if members is not None:
        entry["variables"] = members
    block._parseInternalVariables({"variables": [entry]})
    assert block._variables[0].seen == [expected]


def test_missing_type_in_a_connection_warns_once_per_pair(placed, kelto_log):
    placed._parseInternalVariables({"variableConnections": [connection_entry(origin_type=None)]})
    warnings = [r for r in kelto_log.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "variable 'v' of block 'a'" in warnings[0].getMessage()
    assert placed._variableConnections[0].origin.variableType == VariableTypes.ANY


@pytest.mark.parametrize(
    "entry, error, message",
    [
        ({"variableConnections": [{"destination": {}}]}, Exception, "^Invalid flow object.$"),
        ({"variableConnections": [{"origin": None, "destination": {}}]}, Exception, "^Invalid flow object.$"),
        ({"variables": [{"value": 1}]}, Exception, "^Invalid flow object.$"),
        ({"variableConnections": [dict(connection_entry(), cycles="2")]}, TypeError, "'cycles'"),
        ({"variableConnections": [{"origin": {"blockID": "a", "variableID": "v"}, "destination": {}}]},
         TypeError, "'blockPlacedID'"),
        ({"variableConnections": ["x"]}, TypeError, "must be dict"),
        ({"variableConnections": None}, TypeError, "'variableConnections' must be list"),
        ({"variableConnectionsReference": {}}, TypeError, "'variableConnectionsReference' must be list"),
        ({"variables": {}}, TypeError, "'variables' must be list"),
        ({"extensionsToOpen": "x"}, TypeError, "'extensionsToOpen'"),
        ({"blockLogs": 3}, TypeError, "'blockLogs' must be str"),
        ({"selectedInputGroup": 3}, TypeError, "'selectedInputGroup'"),
        ({"selectedRemote": []}, TypeError, "'selectedRemote'"),
        ({"placedID": "3"}, TypeError, "'placedID' must be int"),
        ({"placedID": True}, TypeError, "'placedID' must be int"),
        ({"position": [1, 2]}, TypeError, "'position' must be dict"),
        ({"position": None}, AttributeError, "'NoneType' object has no attribute 'get'"),
        ({"position": {"x": "1"}}, TypeError, "'x'"),
        ({"position": {"y": 10 ** 400}}, TypeError, "'y'"),
        ({"outputs": [{"id": "score"}]}, KeyError, "value"),
        ({"outputs": [{"value": 1}]}, KeyError, "id"),
    ],
)
def test_malformed_entries(placed, entry, error, message):
    with pytest.raises(error, match=message):
        placed._parseInternalVariables(entry)


def test_non_map_entry_is_refused(placed):
    with pytest.raises(TypeError, match="^Argument 'blockJSON' must be dict"):
        placed._parseInternalVariables(None)


def test_failure_leaves_early_steps_applied(placed):
    with pytest.raises(KeyError):
        placed._parseInternalVariables({"category": "c", "selectedRemote": "r", "isPlaced": True,
                                        "variables": [{"id": "a", "value": "v"}], "outputs": [{"id": "x"}]})
    assert (placed.category, placed.selectedRemote, placed.variables["a"]) == ("c", "r", "v")
    assert placed._isPlaced is False


def test_update_variables_and_inputs():
    block = make_block(variables=[var("a"), var("off", disabled=True, value=0),
                                  group("g", var("m")), table("t", var("c", disabled=True, value=0), var("d"))]).copy()
    block._updateVariables({"a": 1, "off": 2, "g": {"m": 3}, "t": [{"c": 5, "d": 6}], "zz": 0})
    assert block.variables == {"a": 1, "off": 0, "g": {"m": 3}, "t": [{"c": 0, "d": 6}]}
    block._updateInputs({"in1": "x", "other": 1})
    assert block.inputs == {"in1": "x", "in2": 2}
    with pytest.raises(TypeError, match="'values' must be dict"):
        block._updateVariables([])
    with pytest.raises(TypeError, match="'values' must be dict"):
        block._updateInputs(None)
    PluginBlock("n", "d", id="plain")._updateInputs({"a": 1})  # no input groups: nothing to do


def test_update_inputs_with_a_missing_group_raises_and_selects_the_first():
    block = make_block(inputs=[], inputGroups=[group("g1", var("a")), group("g2", var("b"))]).copy()
    block.selectedInputGroup = "gone"
    with pytest.raises(Exception, match="^Input group 'gone' not found"):
        block._updateInputs({"a": 1})
    assert block.selectedInputGroup == "g1"


def test_call_runs_the_action_with_the_block_and_arguments():
    calls = []

    def action(block, *args, **kwargs):
        calls.append((block, args, kwargs))
        block.setOutput("score", 10)
        return "ignored"

    block = make_block(action=action).copy()
    assert block(1, key=2) == {"out": None, "score": 10}
    assert calls == [(block, (1,), {"key": 2})]


def test_call_without_action_prints_the_warning(capsys):
    block = make_block().copy()
    block.setOutput("out", "f")
    assert block() == {"out": "f", "score": None}
    assert capsys.readouterr().out == "WARNING: No action defined for block Dock\n"


def test_action_errors_propagate_and_state_is_unchanged():
    def action(block):
        raise LookupError("boom")

    block = make_block(action=action).copy()
    with pytest.raises(LookupError, match="boom"):
        block()
    assert block._isRunning is False and block._finishedExecution is False


def test_clean_run(placed):
    placed._parseInternalVariables({
        "finishedExecution": True, "error": True, "blockLogs": "x", "isRunning": True, "time": 3, "dirty": True,
        "extensionsToOpen": [{}], "variableConnections": [connection_entry(cycle=2)],
        "variableConnectionsReference": [connection_entry(cycle=2)],
    })
    placed._cleanRun()
    assert (placed._finishedExecution, placed.error, placed.blockLogs, placed._isRunning) == (False, False, "", False)
    assert (placed._extensionsToOpen, placed.time, placed.dirty) == ([], 0, True)
    assert placed._variableConnections[0].currentCycle == 0
    assert placed._variableConnectionsReferences[0].currentCycle == 2
    placed._variableConnections[0].currentCycle = 5
    placed._cleanRun(cleanCycles=False, cleanDirty=True)
    assert placed.dirty is False and placed._variableConnections[0].currentCycle == 5


def test_set_remote_only_on_copies(recording_remote, kelto_log):
    template = make_block()
    with pytest.raises(Exception) as raised:
        template._setRemote(recording_remote)
    message = ("Setting remote on original block is not allowed. This can lead to unexpected behaviour. "
               "Remember to copy the block using block.copy() if you want to use it in the pipeline.")
    assert str(raised.value) == message
    assert [(r.levelno, r.getMessage()) for r in kelto_log.records] == [(logging.ERROR, message)]
    placed = template.copy()
    placed._setRemote(recording_remote)
    first = placed.remote
    assert isinstance(first, PluginRemote) and first._remote is recording_remote and first.block is placed
    placed._setRemote(recording_remote)
    assert placed.remote is not first


def test_working_directories(monkeypatch, recording_remote, tmp_path):
    calls = []

    def unique(block, name):
        calls.append((block, name))
        return "dir-" + name

    monkeypatch.setattr(plugins, "get_unique_dir_name", unique)
    block = make_block().copy()
    block._placedID = 3
    block.flow = FakeFlow(str(tmp_path / "dock.flow"))
    block._setRemote(recording_remote)
    work = Flow.flowWorkDir(str(tmp_path / "dock.flow"))
    assert block.unique_block_dir_local == os.path.join(work, "dir-dock_3")
    assert block.unique_block_dir_remote == os.path.join("/scratch/kelto", os.path.basename(work), "dir-dock_3")
    assert calls == [(block, "dock_3")]
    assert block.copy().unique_block_dir_local == block.unique_block_dir_local
    assert len(calls) == 1


@pytest.mark.parametrize("path", [None, ""])
def test_working_directory_of_an_unsaved_flow(path):
    block = make_block().copy()
    block.flow = FakeFlow(path)
    for prop in ("unique_block_dir_local", "unique_block_dir_remote"):
        with pytest.raises(ValueError, match="^The flow does not have a path.$"):
            getattr(block, prop)
    assert block._unique_dir


def test_output_entries_are_read_as_their_list_gives_them(placed):
    class Backwards(list):
        def __iter__(self):
            return reversed(self[:])

    entries = [{"id": "score", "value": 1}, {"id": "score", "value": 2}]
    placed._parseInternalVariables({"outputs": list(entries)})
    assert placed.outputs["score"] == 2
    placed._parseInternalVariables({"outputs": Backwards(entries)})
    assert placed.outputs["score"] == 1


def test_a_set_output_override_may_change_the_entries_while_they_are_restored():
    entries = [{"id": "score", "value": 1}, {"id": "out", "value": 2}, {"id": "score", "value": 3}]
    seen = []

    class Clearing(PluginBlock):
        def setOutput(self, id, value):
            seen.append((id, value))
            entries.clear()  # the rest of the list is gone: restoring stops there

    block = Clearing("c", "d", outputs=[var("score"), var("out")], id="c").copy()
    block._parseInternalVariables({"outputs": entries})
    assert seen == [("score", 1)]
