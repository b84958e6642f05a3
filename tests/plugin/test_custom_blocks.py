import json
import os

import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from KeltoAPI.plugins import (
    CustomBlockParser,
    CustomInputsParser,
    CustomVariableParser,
    InputBlock,
    Plugin,
    PluginBlock,
    PluginVariable,
    VariableTypes,
)
from tests.helpers.budgets import property_settings

ACTION = """
import os

def helper(text):
    return text.upper()

def blockAction(block):
    name = block.inputs["name"]
    with block.remote.cd(block.unique_block_dir_local):
        out = block.remote.command("printf '%s' \\"$GREETING\\"", env={"GREETING": "hello " + name})
    block.setOutput("greeting", helper(out) + os.sep)
"""


def variable(id, type="string", **extra):
    return {"id": id, "name": id.title(), "description": "About " + id, "type": type, **extra}


def description(**overrides):
    block = {
        "id": "my_block_1",
        "name": "My block",
        "description": "Greets",
        "category": "Custom",
        "action": ACTION,
        "variables": [variable("level", "number", defaultValue=2)],
        "inputs": [variable("name")],
        "outputs": [variable("greeting")],
    }
    block.update(overrides)
    return block


def test_variable_parser_filters_unknown_keys_in_place():
    entry = variable("x", "number", defaultValue=3, colour="red", extra=[1])
    built = CustomVariableParser.parse(entry)
    assert isinstance(built, PluginVariable)
    assert (built.id, built.type, built.defaultValue) == ("x", "number", 3)
    assert entry == {"id": "x", "name": "X", "description": "About x", "type": "number", "defaultValue": 3}
    # The description of a custom variable is optional in the JSON but required by PluginVariable.
    with pytest.raises(TypeError):
        CustomVariableParser.parse({"id": "a", "name": "n", "type": "string"})
    assert CustomInputsParser.parse(variable("y")).id == "y"
    assert CustomVariableParser.ALLOWED_FIELDS == [
        "name", "id", "description", "type", "defaultValue", "category",
        "disabled", "required", "placeholder", "showInCanvas",
    ]
    assert issubclass(CustomInputsParser, CustomVariableParser)


@pytest.mark.parametrize(
    "entry, error, message",
    [
        ({"name": "n", "type": "string"}, ValueError, "Variable is missing required field: id"),
        ({"id": "a", "type": "string"}, ValueError, "Variable is missing required field: name"),
        ({"id": "a", "name": "n"}, ValueError, "Variable is missing required field: type"),
        ({"id": "a", "name": "n", "description": "d", "type": "numbers"}, Exception, "Invalid type numbers."),
        (["id"], TypeError, "Argument 'variable' must be dict, not list"),
    ],
)
def test_variable_parser_errors(entry, error, message):
    with pytest.raises(error, match="^" + message.replace(".", r"\.") + "$"):
        CustomVariableParser.parse(entry)


@pytest.mark.parametrize(
    "missing", ["id", "name", "description", "action", "variables", "inputs", "outputs"]
)
def test_block_parser_reports_first_missing_field(missing):
    block = description()
    del block[missing]
    if missing == "inputs":
        del block["outputs"]  # both missing: "inputs" comes first
    with pytest.raises(ValueError, match=f"^Block is missing required field: {missing}$"):
        CustomBlockParser.parse(block, "/unused")


@pytest.mark.parametrize("bad_id", ["my block", "my-block", "../x", "", "é"])
def test_block_identifier_pattern(bad_id, tmp_path):
    message = "^Block ID must be alphanumeric and can only contain underscores\\.$"
    with pytest.raises(ValueError, match=message):
        CustomBlockParser.parse(description(id=bad_id), str(tmp_path))
    with pytest.raises(ValueError, match=message):
        CustomBlockParser.getFakePlugin(description(id=bad_id), str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_action_code_errors():
    with pytest.raises(ValueError, match="^No function named 'blockAction' was defined in the action code.$"):
        CustomBlockParser.parse(description(action="def helper():\n    pass\n"), "/x")
    with pytest.raises(ValueError, match="blockAction"):
        CustomBlockParser.parse(description(action="blockAction = None"), "/x")
    with pytest.raises(ZeroDivisionError):
        CustomBlockParser.parse(description(action="1 / 0"), "/x")
    with pytest.raises(KeyError):
        CustomBlockParser.parse({k: v for k, v in description().items() if k != "category"}, "/x")
    with pytest.raises(TypeError):
        CustomBlockParser.parse(description(), 5)


def test_plain_block_keeps_description_and_filtered_variables():
    block = description()
    block["variables"][0]["unknown"] = True
    built = CustomBlockParser.parse(block, "/unused")
    assert type(built) is PluginBlock
    assert built.isCustom is True and built.rawBlock is block
    assert "unknown" not in block["variables"][0]
    assert built.id == "my_block_1" and built.category == "Custom"
    full = built._toDict()
    assert full["isCustom"] is True and full["rawBlock"] is block


def test_input_block_from_first_variable_and_output():
    built = CustomBlockParser.parse(
        description(type="input", action="def blockAction(block):\n    pass\n", outputs=[]), "/x"
    )
    assert isinstance(built, InputBlock)
    assert list(built.variables) == ["level"] and list(built.outputs) == ["level"]
    with pytest.raises(IndexError):
        CustomBlockParser.parse(description(type="input", variables=[]), "/x")


def test_slurm_block_with_and_without_final_action():
    from KeltoAPI.plugins import SlurmBlock

    without = CustomBlockParser.parse(description(type="slurm"), "/x")
    assert isinstance(without, SlurmBlock) and without.finalAction is None
    assert without.initalAction.__name__ == "blockAction"
    final_code = "def finalAction(block):\n    block.setOutput('greeting', helper('done'))\n"
    built = CustomBlockParser.parse(description(type="slurm", finalAction=final_code, failOnSlurmError=False), "/x")
    assert built.finalAction.__name__ == "finalAction" and built.failOnSlurmError is False
    # The final action shares the action code's namespace.
    assert built.finalAction.__globals__ is built.initalAction.__globals__
    with pytest.raises(ValueError, match="^No function named 'finalAction' was defined in the finalAction code.$"):
        CustomBlockParser.parse(description(type="slurm", finalAction="x = 1"), "/x")


def test_fake_plugin(tmp_path):
    (tmp_path / "my_block_1").mkdir()  # an existing folder is no error
    plugin = CustomBlockParser.getFakePlugin(description(externalURL="https://example.org"), str(tmp_path))
    assert isinstance(plugin, Plugin)
    assert plugin.id == "my_block_1" and plugin._path == str(tmp_path / "my_block_1")
    meta = plugin.pluginMeta
    assert (meta.id, meta.name, meta.author, meta.version, meta.pluginFile) == (
        "my_block_1", "My block", "Custom", "1.0.0", "my_block_1.py")
    assert meta.platforms == ["universal"] and meta.dependencies == [] and meta.pluginRequires == []
    assert meta.externalURL == "https://example.org"
    assert plugin.blocks == []


def test_custom_blocks_from_json_text_registered_and_run(tmp_path):
    import keltohost
    from Server.FlowManager import Flow

    texts = {
        "plain": json.dumps(description()),
        "input": json.dumps(description(id="ask", type="input", action="def blockAction(block):\n    pass\n")),
        "slurm": json.dumps(description(id="batch", type="slurm")),
    }
    blocks = {}
    for kind, text in texts.items():
        raw = json.loads(text)
        plugin = CustomBlockParser.getFakePlugin(raw, str(tmp_path / "custom"))
        block = CustomBlockParser.parse(raw, str(tmp_path / "custom"))
        plugin.addBlock(block)
        # Input blocks are built without the description's id, so they take their name's identifier.
        own = "my_block" if kind == "input" else raw["id"]
        assert block.id == raw["id"] + "." + own
        assert plugin.getBlock(block.id) is block
        blocks[kind] = block

    template = blocks["plain"]
    placed = template.copy()
    placed.flow = Flow(path=str(tmp_path / "flows" / "greet.flow"))
    placed._parseInternalVariables({"placedID": 3, "variables": [{"id": "level", "value": 5}]})
    placed._setRemote(keltohost.RemotesManager().localRemote)
    placed._updateInputs({"name": "kelto"})
    os.makedirs(placed.unique_block_dir_local)
    outputs = placed()
    assert outputs == {"greeting": "HELLO KELTO" + os.sep}
    assert placed.variables == {"level": 5}
    assert template.outputs == {"greeting": None}


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=10,
)
variable_entries = st.fixed_dictionaries(
    {},
    optional={
        "id": st.text(max_size=6),
        "name": st.text(max_size=6),
        "type": st.sampled_from(["string", "number", "list", "group", "string[]", "bogus"]) | json_values,
        "defaultValue": json_values,
        "disabled": json_values,
        "other": json_values,
    },
)
descriptions = st.fixed_dictionaries(
    {},
    optional={
        "id": st.sampled_from(["ok_1", "../up", "a/b", "x\n", "..", "/abs"]) | json_values,
        "name": json_values,
        "description": json_values,
        "category": json_values,
        "action": st.sampled_from(["def blockAction(b):\n    pass\n", "x = 1", "def blockAction(", ""]) | json_values,
        "variables": st.lists(variable_entries, max_size=2) | json_values,
        "inputs": st.lists(variable_entries, max_size=2) | json_values,
        "outputs": st.lists(variable_entries, max_size=2) | json_values,
        "type": st.sampled_from(["slurm", "input", "base"]) | json_values,
        "finalAction": st.sampled_from(["def finalAction(b):\n    pass\n", "y = 2"]) | json_values,
        "dependencies": json_values,
        "externalURL": json_values,
    },
)


@property_settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(block=descriptions)
def test_random_descriptions_fail_only_as_documented(block, tmp_path_factory):
    base = tmp_path_factory.mktemp("custom")
    root = base.parent
    before = set(os.listdir(root))
    for operation in (CustomBlockParser.parse, CustomBlockParser.getFakePlugin):
        try:
            operation(dict(block), str(base))
        except (ValueError, KeyError, TypeError, IndexError, SyntaxError):
            pass
        except Exception as error:  # the SDK's own "Exception" messages (invalid variable types, ...)
            assert type(error) is Exception or type(error).__module__ == "KeltoAPI.plugins", repr(error)
    assert set(os.listdir(root)) - before <= {base.name}
    for created in os.listdir(base):
        assert os.path.realpath(os.path.join(base, created)).startswith(os.path.realpath(base) + os.sep)
