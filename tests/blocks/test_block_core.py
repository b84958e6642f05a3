import copy
import logging
import pickle

import pytest
from tests.helpers.blocks import group, make_block, table, var

from KeltoAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    OutputIDNotFound,
    PluginBlock,
    PluginBlockTypes,
    UniqueVariableIDException,
)
from Server.RemotesManager import RemotesManager


def test_initial_state_of_a_block():
    block = PluginBlock("Name", "Description", id="b")
    expected = {
        "_position": [0, 0],
        "_isPlaced": False,
        "_isRunning": False,
        "error": False,
        "blockLogs": "",
        "_placedID": 0,
        "_finishedExecution": False,
        "_variableConnections": [],
        "_variableConnectionsReferences": [],
        "selectedInputGroup": "default",
        "selectedRemote": RemotesManager.LOCAL_REMOTE_NAME,
        "_extensionsToOpen": [],
        "time": 0,
        "extraData": {},
        "flow": None,
        "pluginDir": None,
        "dirty": False,
        "category": None,
        "_unique_dir": None,
        "isCustom": False,
        "rawBlock": None,
        "color": None,
        "remote": None,
        "config": {},
        "_isOriginal": True,
        "name": "Name",
        "description": "Description",
        "action": None,
        "externalURL": None,
        "_variables": [],
        "_outputs": [],
        "_inputGroups": {},
        "TYPE": PluginBlockTypes.BASE,
        "inputs": {},
    }
    assert {name: getattr(block, name) for name in expected} == expected
    # Per-block state: two blocks never share the mutable initial values.
    other = PluginBlock("Other", "d", id="o")
    block.extraData["k"] = 1
    block._position.append(3)
    assert other.extraData == {} and other._position == [0, 0]


def test_every_attribute_is_assignable_under_its_name():
    block = PluginBlock("n", "d", id="b")
    for name in ("_isPlaced", "_placedID", "_unique_dir", "TYPE", "selectedRemote", "pluginDir"):
        setattr(block, name, "set-" + name)
        assert getattr(block, name) == "set-" + name
    block.anything = 1
    assert block.anything == 1


@pytest.mark.parametrize(
    "given, expected",
    [("My Block", "my_block"), ("Run-Step 2", "run_step_2"), ("Été", "_t_"), ("abc", "abc")],
)
def test_identifiers_are_normalised(given, expected):
    assert PluginBlock("n", "d", id=given).id == expected


def test_missing_id_logs_and_uses_the_name(kelto_log):
    block = PluginBlock("My Block", "d")
    assert block.id == "my_block"
    [record] = [r for r in kelto_log.records if r.name == "Kelto"]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "Block 'My Block' does not have a unique ID assigned. The name of the block will be used instead. "
        "For consistency, please define an ID for your block."
    )


@pytest.mark.parametrize(
    "arguments, argument",
    [
        (dict(name=1, description="d"), "name"),
        (dict(name="n", description=None), "description"),
        (dict(name="n", description="d", variables=None), "variables"),
        (dict(name="n", description="d", inputs=()), "inputs"),
        (dict(name="n", description="d", inputGroups={}), "inputGroups"),
        (dict(name="n", description="d", outputs="o"), "outputs"),
        (dict(name="n", description="d", id=3), "id"),
        (dict(name="n", description="d", externalURL=3), "externalURL"),
        (dict(name="n", description="d", category=[]), "category"),
        (dict(name="n", description="d", color=1.5), "color"),
    ],
)
def test_constructor_argument_types(arguments, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' must be "):
        PluginBlock(**arguments)


def test_block_owns_copies_of_its_variables():
    shared = var("a", value="x")
    one = PluginBlock("one", "d", variables=[shared], id="one")
    two = PluginBlock("two", "d", variables=[shared], id="two")
    one._variables[0].value = "changed"
    assert two.variables == {"a": "x"} and shared.value == "x"
    assert one._variables[0] is not shared


def test_inputs_become_the_default_group():
    block = make_block()
    [group_] = block._inputGroups.values()
    assert list(block._inputGroups) == ["default"]
    assert (group_.id, group_.name, group_.description) == ("default", "Default", "The default input group")
    assert block.selectedInputGroup == "default"
    assert block.inputs == {"in1": 1, "in2": 2}


def test_input_groups_select_the_first_and_fall_back_when_missing():
    g1, g2 = group("g1", var("a", value=1)), group("g2", var("b", value=2))
    block = PluginBlock("n", "d", inputGroups=[g1, g2], id="b")
    assert block.selectedInputGroup == "g1"
    assert block._inputGroups["g1"] is g1  # groups are kept, not copied
    block.selectedInputGroup = "zz"
    with pytest.raises(Exception) as raised:
        block.inputs
    assert str(raised.value) == "Input group 'zz' not found in block inputs. Current block inputs are: g1, g2"
    assert isinstance(raised.value.__cause__, KeyError)
    assert block.selectedInputGroup == "g1"
    assert block.inputs == {"a": 1}


def test_inputs_and_input_groups_together_are_refused():
    with pytest.raises(Exception, match="^A block can only have inputs or input groups, not both.$"):
        PluginBlock("n", "d", inputs=[var("a")], inputGroups=[group("g")], id="b")


@pytest.mark.parametrize("where", ["variables", "outputs"])
def test_repeated_identifiers_are_refused(where):
    with pytest.raises(UniqueVariableIDException) as raised:
        PluginBlock("n", "d", id="blk", **{where: [var("a"), var("b"), var("a")]})
    assert str(raised.value) == "Variable 'a' is used more than once on block 'blk'. Variable IDs must be unique."
    assert raised.value.variableId == "a"


def test_a_variable_and_an_output_may_share_an_identifier():
    block = PluginBlock("n", "d", variables=[var("a", value=1)], outputs=[var("a", value=2)], id="b")
    assert block.variables == {"a": 1} and block.outputs == {"a": 2}


def test_repeated_inputs_raise_the_input_group_form_chained():
    with pytest.raises(UniqueVariableIDException) as raised:
        PluginBlock("n", "d", inputs=[var("a"), var("a")], id="blk")
    assert str(raised.value) == (
        "Variable 'a' is used more than once on block 'blk' input group 'default'. Variable IDs must be unique."
    )
    assert raised.value.variableId == "a"
    assert isinstance(raised.value.__cause__, UniqueVariableIDException)


def test_repeated_member_in_a_given_group_is_reported_with_the_group():
    g = group("g1", var("a"))
    g.variables.append(var("a"))
    with pytest.raises(UniqueVariableIDException) as raised:
        PluginBlock("n", "d", inputGroups=[g], id="blk")
    assert "on block 'blk' input group 'g1'." in str(raised.value)
    assert str(raised.value.__cause__) == (
        "Variable 'a' is used more than once on block 'blk'. Variable IDs must be unique."
    )


@pytest.mark.parametrize("where", ["variables", "outputs", "inputGroups"])
def test_nested_groups_are_refused(where):
    nested = group("outer", group("inner", var("x")))
    if where == "inputGroups":
        nested = group("ig", nested)  # an input group holding a group that holds a group
    with pytest.raises(ValueError) as raised:
        PluginBlock("n", "d", id="blk", **{where: [nested]})
    assert str(raised.value) == (
        "Variable inner is a VariableGroup inside outer on block blk. You cannot use nested VariableGroups."
    )


@pytest.mark.parametrize("block_type", [PluginBlockTypes.ACTION, "slurm"])
def test_block_type_member_or_value_is_kept_unchanged(block_type):
    assert PluginBlock("n", "d", blockType=block_type, id="b").TYPE is block_type


def test_invalid_block_type():
    with pytest.raises(Exception) as raised:
        PluginBlock("n", "d", blockType="bogus", id="b")
    assert str(raised.value) == "Invalid block type bogus. Allowed types: <enum 'PluginBlockTypes'>"


def test_access_properties():
    block = make_block()
    assert block.variables == {"a": "x", "g": {"m1": None, "m2": 0}}
    assert block.outputs == {"out": None, "score": None}
    assert block._getVariables() is block._variables
    assert PluginBlock._parseVariablesForBlockAccess(var("q", value=5)) == 5
    rows = table("rows", var("k"), defaultValue=[{"k": 1}])
    assert PluginBlock._parseVariablesForBlockAccess(rows) == [{"k": 1}]


def test_set_output():
    block = make_block(outputs=[var("out"), var("off", disabled=True, value="keep"), group("grp", var("a"))])
    assert block.setOutput("out", 5) is None
    block.setOutput("off", "new")
    block.setOutput("grp", {"a": 1, "zz": 2})
    assert block.outputs == {"out": 5, "off": "keep", "grp": {"a": 1}}
    with pytest.raises(OutputIDNotFound, match="^Output ID 'nope' not found.$"):
        block.setOutput("nope", 1)


def test_set_output_on_a_list_takes_rows_through_the_list():
    block = make_block(outputs=[table("rows", var("c", disabled=True, value=0), var("d"))])
    block.setOutput("rows", [{"c": 5, "d": 1}])
    assert block.outputs == {"rows": [{"c": 0, "d": 1}]}


def test_equality_and_hash():
    block = make_block()
    placed = block.copy()
    assert placed == block and block == placed
    placed._placedID = 4
    assert placed != block
    with pytest.raises(TypeError):
        hash(block)
    with pytest.raises(AttributeError):
        block == object()


def test_copy_is_deep_and_shares_the_action():
    def action(block):
        return None

    template = make_block(action=action, color="red")
    template.extraData = {"nested": [1, {"x": 2}]}
    template._variableConnections = [BlockConnection(BlockVarPair(1, "a", "v", "string"), BlockVarPair(2, "b", "w", "string"), False)]
    placed = template.copy()
    assert placed._isOriginal is False and template._isOriginal is True
    assert placed.action is action
    assert placed._toDict() == template._toDict()
    placed.extraData["nested"][1]["x"] = 99
    placed._variables[1].variables[0].value = "changed"
    placed._inputGroups["default"].variables[0].value = 42
    placed._variableConnections[0].origin.blockID = "other"
    assert template.extraData == {"nested": [1, {"x": 2}]}
    assert template.variables["g"]["m1"] is None
    assert template.inputs["in1"] == 1
    assert template._variableConnections[0].origin.blockID == "a"


def test_copy_keeps_references_shared_inside_the_block():
    block = make_block()
    shared = [1, 2]
    block.extraData = {"one": shared, "two": shared}
    block.rawBlock = {"again": shared}
    placed = block.copy()
    assert placed.extraData["one"] is placed.extraData["two"] is placed.rawBlock["again"]
    assert placed.extraData["one"] is not shared


def test_copy_keeps_python_subclasses_and_instance_attributes():
    class Mine(PluginBlock):
        pass

    block = Mine("n", "d", id="m")
    block.custom = {"k": [1]}
    placed = block.copy()
    assert type(placed) is Mine
    assert placed.custom == {"k": [1]} and placed.custom["k"] is not block.custom["k"]


def test_copy_shares_the_flow_and_duplicates_the_remote_wrapper(recording_remote):
    block = make_block().copy()
    block.flow = object()
    block._setRemote(recording_remote)
    placed = block.copy()
    assert placed.flow is block.flow
    assert placed.remote is not block.remote
    assert placed.remote.block is placed and block.remote.block is block
    assert placed.remote._remote is recording_remote
    assert placed.remote.cd == recording_remote.cd


def test_deepcopy_pickle_and_shallow_copy():
    block = make_block(category="c")
    block.note = "kept"
    deep = copy.deepcopy(block)
    assert deep._isOriginal is True and deep._toDict() == block._toDict() and deep.note == "kept"
    assert deep._variables[0] is not block._variables[0]
    shallow = copy.copy(block)
    assert shallow._variables is block._variables
    restored = pickle.loads(pickle.dumps(block))
    assert type(restored) is PluginBlock
    assert restored._toDict() == block._toDict() and restored.note == "kept"


def test_python_subclass_class_attributes_and_overrides_are_honoured():
    class Shaded(PluginBlock):
        selectedRemote = "cluster"

        def _parseID(self, id):
            return "custom-" + id

    block = Shaded("n", "d", id="X Y")
    assert block.id == "custom-X Y"
    assert block.selectedRemote == "cluster"  # not replaced: it was already non-empty


def test_str_is_the_full_form_as_json():
    import json

    block = make_block()
    assert json.loads(str(block)) == json.loads(json.dumps(block._toDict()))
    assert str(block).startswith('{\n    "id": "dock",')
