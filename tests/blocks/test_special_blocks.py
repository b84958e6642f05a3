import copy
import pickle

import pytest
from tests.helpers.blocks import var

from KeltoAPI.plugins import (
    GhostBlock,
    InputBlock,
    NoteBlock,
    OutputIDNotFound,
    PluginBlock,
    PluginBlockTypes,
    PluginConfig,
)

FULL_KEYS_END = ["externalURL", "name", "description", "inputs", "type", "isCustom", "rawBlock"]


@pytest.mark.parametrize(
    "block, kind",
    [
        (lambda: InputBlock("In", "d", var("v")), PluginBlockTypes.INPUT),
        (lambda: PluginConfig("Cfg", "d", variables=[var("v")]), PluginBlockTypes.CONFIG),
        (lambda: NoteBlock("Note", "d"), PluginBlockTypes.NOTE),
        (lambda: GhostBlock("x"), PluginBlockTypes.GHOST),
    ],
)
def test_kinds_are_blocks_with_their_type(block, kind, host_app):
    made = block()
    assert isinstance(made, PluginBlock) and made.TYPE is kind
    assert made._toDict()["type"] == kind.value
    copied = made.copy()
    assert type(copied) is type(made) and copied._isOriginal is False
    assert type(pickle.loads(pickle.dumps(made))) is type(made)


def test_input_block_without_action_passes_its_value_on():
    block = InputBlock("In", "d", var("v", value="val"), id="in")
    assert block._inputGroups == {}
    assert block.inputs == block.variables == {"v": "val"}
    assert block._variables[0] is not block._outputs[0]
    assert block() == {"v": "val"}


def test_input_block_with_separate_output():
    def convert(block):
        block.setOutput("n", int(block.inputs["v"]) * 2)

    block = InputBlock("In", "d", var("v", value="21"), var("n"), action=convert, id="in")
    assert block() == {"n": 42}
    no_set = InputBlock("In", "d", var("v", value="1"), var("n", value="old"), action=lambda b: "ret", id="in2")
    assert no_set() == {"n": "old"}
    without_action = InputBlock("In", "d", var("v", value=1), var("n"), id="in3")
    with pytest.raises(OutputIDNotFound, match="^Output ID 'v' not found.$"):
        without_action()


@pytest.mark.parametrize("variable", [[var("v")], None, "v"])
def test_input_block_needs_one_variable(variable):
    with pytest.raises(Exception) as raised:
        InputBlock("In", "d", variable)
    assert str(raised.value) == "The input variable of block In must be a single PluginVariable instance."


def test_plugin_config():
    config = PluginConfig("Settings", "d", variables=[var("key", value="k")], id="settings")
    assert config.variables == {"key": "k"} and config.id == "settings"
    with pytest.raises(Exception, match="^A PluginConfig must have at least one variable.$"):
        PluginConfig("Settings", "d")
    with pytest.raises(TypeError, match="^Argument 'variables' must be list"):
        PluginConfig("Settings", "d", variables=(var("a"),))


def test_note_block(host_app):
    note = NoteBlock("Note", "d", id="note")
    assert note.contents == "" and note._variables == [] and note._outputs == []
    note.copy()._parseInternalVariables({})  # no contents: empty note
    placed = note.copy()
    placed._parseInternalVariables({"contents": "hello", "placedID": 2})
    d = placed._toDict()
    assert list(d)[-len(FULL_KEYS_END) - 1:] == FULL_KEYS_END + ["contents"]
    assert d["contents"] == "hello" and placed._placedID == 2
    assert placed.copy().contents == "hello"
    empty = note.copy()
    empty.contents = "x"
    empty._parseInternalVariables({})
    assert empty.contents == ""
    with pytest.raises(Exception, match="^Cannot execute a note block.$"):
        placed()


def test_ghost_block(host_app):
    ghost = GhostBlock("My.Block")
    assert (ghost.id, ghost.name, ghost.description) == ("My.Block", "My.Block", "Missing or unavailable block.")
    assert ghost.error is True and ghost.blockLogs == "Missing or unavailable block."
    assert ghost._parseID("A b") == "A b"
    ghost._cleanRun()
    assert ghost.error is False
    d = ghost._toDict()
    assert d["error"] is True and d["blockLogs"] == "Missing or unavailable block." and ghost.error is True
    with pytest.raises(Exception, match="^Cannot execute a ghost block.$"):
        ghost()
    with pytest.raises(TypeError, match="^Argument 'id' must be str"):
        GhostBlock(3)


def test_initialisers_refuse_instances_of_another_kind():
    note = NoteBlock.__new__(NoteBlock)
    with pytest.raises(TypeError):
        PluginBlock.__init__(note, "n", "d")
    with pytest.raises(TypeError):
        PluginBlock.__setstate__(note, PluginBlock("n", "d", id="b").__getstate__())
    with pytest.raises(TypeError):
        NoteBlock.__init__(GhostBlock("g"), "n", "d")
    note.__init__("n", "d", id="n")
    assert note.id == "n"


def test_deepcopy_of_a_kind_keeps_its_own_state():
    note = NoteBlock("Note", "d", id="n")
    note.contents = ["mutable"]
    deep = copy.deepcopy(note)
    assert deep.contents == ["mutable"] and deep.contents is not note.contents
