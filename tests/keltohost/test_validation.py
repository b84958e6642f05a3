"""The checks that `check` and `run` share: one broken plugin or flow per kind of mistake and the message it
gives, `run` refusing to start with every problem listed, `--config` checked before anything is stored, and
the table of what each variable type accepts and which types connect."""

from __future__ import annotations

import copy
import json
import sys
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

import keltohost
from keltohost import checking, cli, loading, typerules, validation
from keltohost.flows import Flow
from keltohost.planning import FlowPlan
from KeltoAPI.plugins import PluginVariable, VariableGroup, VariableList, VariableTypes
from tests.helpers.budgets import property_settings

from .conftest import DEMO_META, checked_report, read_json

SCRIPT = '''\
from KeltoAPI.plugins import InputBlock, Plugin, PluginBlock, PluginConfig, PluginVariable, VariableGroup, VariableTypes

plugin = Plugin()


def label(block):
    block.setOutput("text", f"{block.variables['title']}: {block.inputs}")


plugin.addBlock(InputBlock("Molecules", "SMILES", PluginVariable("molecules", "Molecules", "one per line",
                                                                 VariableTypes.TEXT_AREA, "CCO"), id="molecules"))
plugin.addBlock(InputBlock("Number", "A number", PluginVariable("n", "N", "a number", VariableTypes.INTEGER, 1),
                           id="number"))
plugin.addBlock(PluginBlock(
    "Label", "Labels molecules", action=label,
    variables=[PluginVariable("title", "Title", "shown first", VariableTypes.STRING, "batch"),
               PluginVariable("count", "Count", "how many", VariableTypes.INTEGER, 1)],
    inputGroups=[
        VariableGroup("fromText", "From text", "typed", [
            PluginVariable("smiles", "SMILES", "one per line", VariableTypes.TEXT_AREA, required=True)]),
        VariableGroup("fromFile", "From a file", "read", [
            PluginVariable("path", "Path", "a .smi file", VariableTypes.FILE, required=True)]),
    ],
    outputs=[PluginVariable("text", "Text", "the label", VariableTypes.STRING)],
    id="label"))
plugin.addConfig(PluginConfig(name="Settings", description="Cluster", id="main", variables=[
    PluginVariable("partition", "Partition", "Slurm partition", VariableTypes.STRING, "debug"),
    PluginVariable("tasks", "Tasks", "array size", VariableTypes.INTEGER, 2)]))
'''


def end(placed_id: int, block_id: str, variable: str, variable_type: str) -> dict[str, Any]:
    return {"placedID": placed_id, "blockID": block_id, "variableID": variable, "variableType": variable_type}


def link(origin: tuple[int, str, str, str], destination: tuple[int, str, str, str]) -> dict[str, Any]:
    return {"origin": end(*origin), "destination": end(*destination), "isCyclic": False}


MOLECULES_TO_SMILES = link((1, "demo.molecules", "molecules", "text_area"), (2, "demo.label", "smiles", "text_area"))

FLOW = [
    {"blockID": "demo.molecules", "placedID": 1, "variables": [{"id": "molecules", "value": "CCO\nCCN"}]},
    {"blockID": "demo.label", "placedID": 2, "selectedInputGroup": "fromText",
     "variables": [{"id": "title", "value": "two"}, {"id": "count", "value": 2}],
     "variableConnections": [MOLECULES_TO_SMILES]},
    {"blockID": "demo.number", "placedID": 3, "inputValues": {"n": 4}},
]


def changed(placed_id: int, **keys: Any) -> list[dict[str, Any]]:
    """FLOW with the entry of `placed_id` given `keys` (a value of None removes the key)."""
    blocks = copy.deepcopy(FLOW)
    for entry in blocks:
        if entry["placedID"] == placed_id:
            for key, value in keys.items():
                if value is None:
                    entry.pop(key, None)
                else:
                    entry[key] = value
    return blocks


@pytest.fixture(autouse=True)
def fresh_host(monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.setattr(sys, "path", list(sys.path))
    yield
    keltohost.reset()


@pytest.fixture
def plugin_folder(demo_plugin):
    def make(blocks: list[dict[str, Any]], script: str = SCRIPT) -> Path:
        folder = demo_plugin(blocks, meta=DEMO_META)
        (folder / "demo.py").write_text(script, encoding="utf-8")
        return folder

    return make


def run_cli(folder: Path, tmp_path: Path, *extra: str) -> tuple[int, dict[str, Any]]:
    report = tmp_path / "report.json"
    code = cli.main(["run", str(folder), "--work-dir", str(tmp_path / "work"), "--data-dir", str(tmp_path / "data"),
                     "--report", str(report), *extra])
    return code, checked_report(report)


def mistake(blocks: list[dict[str, Any]], message: str, id: str, script: str = SCRIPT) -> Any:
    return pytest.param(blocks, script, message, id=id)


# One mistake per case: the flow (or script) that holds it, and the message check and run give for it.
MISTAKES = [
    mistake(changed(2, variables=[{"id": "count", "value": "three"}]),
            "test.flow: block #2 'Label', variable 'count' (integer): expected an integer, found a text (\"three\")",
            id="text in an integer"),
    mistake(changed(2, variables=[{"id": "title", "value": ["a", "b"]}]),
            "test.flow: block #2 'Label', variable 'title' (string): expected a text, found a list of 2 items",
            id="list where a string goes"),
    mistake(changed(3, inputValues={"n": 2.5}),
            "test.flow: block #3 'Number', variable 'n' (integer): \"inputValues\" expected an integer, "
            "found a number (2.5)", id="input value of the wrong type"),
    mistake(FLOW, "demo.py: block 'demo.label' (Label), variable 'count' (integer): its default expected an "
                  "integer, found a text (\"1\")", id="default of the wrong type in the script",
            script=SCRIPT.replace('VariableTypes.INTEGER, 1)]', 'VariableTypes.INTEGER, "1")]')),
    mistake(changed(2, variables=[{"id": "cuont", "value": 2}]),
            "test.flow: block #2 'Label': no variable 'cuont' (did you mean 'count'?); its variables: title, count",
            id="unknown variable id"),
    mistake(changed(3, inputValues={"m": 2}),
            "test.flow: block #3 'Number': \"inputValues\" names 'm', which is not one of its inputs or variables; "
            "they are: n", id="unknown input value"),
    mistake(changed(2, variableConnections=[
        MOLECULES_TO_SMILES, link((1, "demo.molecules", "molecules", "text_area"), (2, "demo.label", "smile", "text_area"))]),
        "test.flow: connection #1.molecules -> #2.smile: 'smile' is not an input or variable of block #2 'Label' "
        "(did you mean 'smiles'?); expected one of: title, count, smiles", id="connection to an unknown input"),
    mistake(changed(2, variableConnections=[
        MOLECULES_TO_SMILES, link((3, "demo.number", "n", "integer"), (2, "demo.label", "title", "string"))]),
        "test.flow: connection #3.n -> #2.title: output 'n' (integer) of block #3 'Number' cannot feed variable "
        "'title' (string) of block #2 'Label': expected a type that connects to string, found integer",
        id="connection between different types"),
    mistake(changed(2, variableConnections=[
        link((1, "demo.molecule", "molecules", "text_area"), (2, "demo.label", "smiles", "text_area"))]),
        "test.flow: connection #1.molecules -> #2.smiles: its origin names block 'demo.molecule', but #1 is "
        "'demo.molecules' (did you mean 'demo.molecules'?)", id="connection with a typo in blockID"),
    mistake([{**FLOW[0], "variableConnections": [MOLECULES_TO_SMILES]}, *changed(2, variableConnections=[
        link((1, "demo.molecules", "molecules", "text_area"), (2, "demo.labl", "smiles", "text_area"))])[1:]],
        "test.flow: connection #1.molecules -> #2.smiles: its destination names block 'demo.labl', but #2 is "
        "'demo.label' (did you mean 'demo.label'?)", id="typo in the second listing of a connection"),
    mistake(changed(2, variableConnections=[]),
            "test.flow: block #2 'Label', input 'smiles' (text_area): required, but nothing feeds it "
            "(no connection, no value)", id="required input nothing feeds"),
    mistake(changed(2, selectedInputGroup="fromTxt"),
            "test.flow: block #2 'Label': no input group 'fromTxt' (did you mean 'fromText'?); its input groups: "
            "fromText, fromFile", id="input group with a typo"),
    mistake(changed(2, selectedInputGroup=None),
            "test.flow: block #2 'Label': the entry selects no input group (\"selectedInputGroup\"); its input "
            "groups: fromText, fromFile", id="no input group selected"),
    mistake(changed(2, variableConnections=[
        MOLECULES_TO_SMILES, link((1, "demo.molecules", "molecules", "text_area"), (2, "demo.label", "path", "file"))]),
        "test.flow: connection #1.molecules -> #2.path: input 'path' of block #2 'Label' belongs to input group "
        "'fromFile', but the block uses 'fromText'", id="connection to an input of another group"),
    mistake(changed(2, variableConnections=[
        MOLECULES_TO_SMILES, link((7, "demo.number", "n", "integer"), (2, "demo.label", "count", "integer"))]),
        "test.flow: connection #7.n -> #2.count names block #7, which the flow does not hold",
        id="connection from a placement the flow does not hold"),
]


@pytest.mark.parametrize("blocks, script, message", MISTAKES)
def test_check_and_run_report_each_mistake_and_run_refuses_to_start(plugin_folder, tmp_path, blocks, script, message):
    folder = plugin_folder(blocks, script)

    report = checking.checkPlugin(str(folder))
    assert [str(problem) for problem in report.errors] == [message.replace("test.flow", "Flows/test.flow", 1)]

    code, document = run_cli(folder, tmp_path)
    assert code == 1
    assert document["status"] == "failed" and document["problems"] == [message]
    assert [block["status"] for block in document["blocks"]] == ["skipped"] * 3
    assert not (tmp_path / "work").exists() and not (tmp_path / "data").exists()  # nothing written


def test_the_sound_flow_passes_check_and_runs(plugin_folder, tmp_path):
    folder = plugin_folder(FLOW)

    report = checking.checkPlugin(str(folder))
    assert report.problems == []
    code, document = run_cli(folder, tmp_path, "--config", "partition=123", "--config", "tasks=3")
    assert code == 0, document
    assert document["blocks"][1]["outputs"] == {"text": "two: {'smiles': 'CCO\\nCCN'}"}
    stored = read_json(tmp_path / "data" / "plugins" / "demo" / "config.json")
    assert stored["partition"] == "123" and stored["tasks"] == 3  # a text variable takes the text as written


def test_run_lists_every_problem_at_once(plugin_folder, tmp_path, capsys):
    blocks = changed(2, selectedInputGroup="fromTxt", variables=[{"id": "count", "value": "x"}, {"id": "tilte"}])
    folder = plugin_folder(blocks)

    code, document = run_cli(folder, tmp_path, "--config", "partiton=a", "--config", "tasks=many")

    assert code == 1
    assert document["problems"] == [
        "--config partiton=a: plugin 'demo' has no configuration variable 'partiton' (did you mean 'partition'?); "
        "its configuration variables: partition, tasks",
        "--config tasks=many: configuration block 'demo.config.main', variable 'tasks' (integer): expected an "
        "integer, found a text (\"many\")",
        "test.flow: block #2 'Label', variable 'count' (integer): expected an integer, found a text (\"x\")",
        "test.flow: block #2 'Label': no variable 'tilte' (did you mean 'title'?); its variables: title, count",
        "test.flow: block #2 'Label': no input group 'fromTxt' (did you mean 'fromText'?); its input groups: "
        "fromText, fromFile",
    ]
    details = document["problemDetails"]
    assert [detail["message"] for detail in details] == document["problems"]
    assert details[0] == {"message": document["problems"][0], "file": "--config partiton=a", "placedID": None,
                          "block": None, "variable": "partiton", "expected": "a configuration variable (partition, tasks)",
                          "found": "'partiton'", "suggestion": "partition"}
    assert details[2] == {"message": document["problems"][2], "file": "test.flow", "placedID": 2, "block": "demo.label",
                          "variable": "count", "expected": "an integer", "found": 'a text ("x")', "suggestion": None}
    assert (details[4]["expected"], details[4]["found"], details[4]["suggestion"]) == (
        "one of its input groups (fromText, fromFile)", "'fromTxt'", "fromText")
    out = capsys.readouterr().out
    assert "Flow not started, nothing was written: 5 problems to fix first (listed above)" in out
    assert out.count("no input group 'fromTxt'") == 1
    assert not (tmp_path / "data").exists()  # no bad value was stored


def test_a_plugin_without_configuration_refuses_any_config_value(demo_plugin, tmp_path):
    folder = demo_plugin([{"blockID": "demo.number", "placedID": 1}])
    code, document = run_cli(folder, tmp_path, "--config", "partition=debug")
    assert code == 1 and document["problems"] == [
        "--config partition=debug: plugin 'demo' has no configuration variable 'partition'; "
        "it declares no configuration block"]


# ---------------------------------------------------------------------------
# The table of types


def variable_of(type_name: str) -> Any:
    column = PluginVariable("c", "C", "column", VariableTypes.INTEGER)
    if type_name == "group":
        return VariableGroup("g", "G", "group", [column])
    if type_name == "_list":
        return VariableList("l", "L", "list", [column])
    if type_name == "list":
        return PluginVariable("l", "L", "list", VariableTypes.LIST, allowedValues=[VariableTypes.INTEGER])
    return PluginVariable("v", "V", "variable", type_name)


TEXT = (["", "CCO"], [1, True, ["a"], {}])
ANYTHING = ([1, "a", [1], {"a": 1}, True], [])
# type: (values it accepts, values it refuses); null is accepted by every type.
VALUES = {
    "any": ANYTHING, "custom": ANYTHING,
    **{name: TEXT for name in ("string", "text_area", "code", "password", "smiles", "file", "folder")},
    "integer": ([0, -3], [1.0, True, "1"]),
    "number": ([1, 2.5], [True, "2.5", [1]]), "float": ([1, 2.5], [False, "2.5"]),
    "boolean": ([True, False], [0, "true"]), "checkbox": ([True, ["a", "b"]], [1, "a"]),
    "radio": (["a", 2, 2.5], [True, ["a"], {}]),
    "string[]": ([["a", "b"], [], "a"], [["a", 1], 3]),
    "number[]": ([[1, 2.5], 4], [[1, "2"], "4", [True]]),
    "[number, number, number]": ([[1, 2, 3.5]], [[1, 2], [1, 2, "3"], [1, 2, 3, 4]]),
    "[number, number, number, constrain]": ([[1, 2, 3], [1, 2, 3, True]], [[1, 2], ["1", 2, 3]]),
    "list": ([[1, 2], []], [[1, "2"], 1]),
    "_list": ([[{"c": 1}, {"d": "free"}], []], [[{"c": "1"}], [1], {"c": 1}]),
    "group": ([{"c": 1}, {}], [{"c": "1"}, {"x": 1}, [1]]),
    "object": ([{}, {"a": [1]}], [[], "a"]),
    **{name: ANYTHING for name in typerules._MOLECULAR},
}


def test_the_table_covers_every_variable_type():
    assert set(VALUES) == set(typerules.TYPE_RULES) == {str(member) for member in VariableTypes.getTypes()}


@pytest.mark.parametrize("type_name", list(typerules.TYPE_RULES))
def test_each_type_accepts_its_values_and_refuses_the_rest(type_name):
    accepted, refused = VALUES[type_name]
    variable = variable_of(type_name)
    for value in [None, *accepted]:
        assert typerules.valueMismatch(variable, value) is None, value
    for value in refused:
        assert typerules.valueMismatch(variable, value) is not None, value


@pytest.mark.parametrize("origin, destination, connects", [
    ("string", "file", True), ("file", "text_area", True), ("smiles", "string", True),
    ("integer", "number", True), ("integer", "float", True), ("float", "number", True),
    ("number", "integer", False), ("integer", "string", False), ("string", "integer", False),
    ("boolean", "integer", False), ("string", "string[]", False), ("number[]", "number", False),
    ("any", "integer", True), ("group", "any", True), ("custom", "structure", True),
    ("structure", "atom", False), ("group", "group", True), ("_list", "list", False),
])
def test_which_types_connect(origin, destination, connects):
    assert typerules.canConnect(origin, destination) is connects
    assert (destination in typerules.connectsTo(origin)) is connects


TEXTS = {"string", "text_area", "code", "password", "smiles", "file", "folder"}
NUMBERS = {"number", "float"}


@pytest.mark.parametrize("type_name", list(typerules.TYPE_RULES))
def test_each_type_feeds_its_own_kind_and_the_types_that_take_anything(type_name):
    expected = {type_name, "any", "custom"}
    for family in (TEXTS, NUMBERS):
        if type_name in family:
            expected |= family
    if type_name == "integer":
        expected |= NUMBERS
    if type_name in ("any", "custom"):
        expected = set(typerules.TYPE_RULES)
    assert set(typerules.connectsTo(type_name)) == expected


def test_the_docs_show_the_table_of_the_code():
    docs = (Path(__file__).resolve().parents[2] / "docs" / "variables.md").read_text(encoding="utf-8")
    assert typerules.typeTableMarkdown() in docs


def test_defaults_inside_groups_and_lists_are_checked_too(plugin_folder):
    script = SCRIPT + '''
from KeltoAPI.plugins import VariableList
plugin.addBlock(PluginBlock("Table", "rows", variables=[
    VariableList("rows", "Rows", "a table", [PluginVariable("x", "X", "x", VariableTypes.NUMBER, "0")],
                 [{"x": 1}, {"x": "two"}])], id="table"))
'''
    folder = plugin_folder(FLOW, script)
    assert [problem.message for problem in checking.checkPlugin(str(folder)).errors] == [
        "block 'demo.table' (Table), variable 'rows' (_list): its default row 2, column 'x': expected a number, "
        "found a text (\"two\")",
        "block 'demo.table' (Table), variable 'rows' column 'x' (number): its default expected a number, "
        "found a text (\"0\")",
    ]


def test_config_values_from_the_command_line_follow_their_variable_type(plugin_folder):
    loaded = loading.loadPlugin(str(plugin_folder(FLOW)))
    read = validation.configValueFromText
    assert [read(loaded, "partition", "123"), read(loaded, "partition", '"q"'), read(loaded, "tasks", "3"),
            read(loaded, "tasks", "x"), read(loaded, "other", "[1]")] == ["123", "q", 3, "x", [1]]
    assert json.dumps(read(loaded, "tasks", "1.5")) == "1.5"


JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=6,
)
NAMES = st.sampled_from(["molecules", "n", "title", "count", "smiles", "path", "text", "x", "", "fromText"])
TYPES = st.sampled_from(["text_area", "integer", "string", "group", "any", "nonsense"]) | JSON
PAIR = st.fixed_dictionaries({"placedID": st.integers(0, 4), "variableID": NAMES},
                             optional={"blockID": st.sampled_from(["demo.label", "demo.number", "demo.x", ""]) | JSON,
                                       "variableType": TYPES})
ENTRY = st.fixed_dictionaries(
    {"blockID": st.sampled_from(["demo.molecules", "demo.number", "demo.label", "demo.gone"])},
    optional={
        "variables": st.lists(st.fixed_dictionaries({"id": NAMES | JSON}, optional={"value": JSON, "type": TYPES,
                                                                                     "variables": JSON}), max_size=3),
        "inputValues": st.dictionaries(NAMES, JSON, max_size=3) | JSON,
        "selectedInputGroup": st.sampled_from(["fromText", "fromFile", "default", "x"]) | JSON,
        "variableConnections": st.lists(st.fixed_dictionaries({"origin": PAIR, "destination": PAIR},
                                                              optional={"isCyclic": st.booleans() | JSON}),
                                        max_size=3),
    })


@pytest.fixture(scope="module")
def loaded_script(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fuzz")
    (folder / "plugin.meta").write_text(json.dumps(DEMO_META), encoding="utf-8")
    (folder / "demo.py").write_text(SCRIPT, encoding="utf-8")
    return loading.loadPlugin(str(folder))


@property_settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                                          HealthCheck.function_scoped_fixture])
@given(entries=st.lists(ENTRY, max_size=4), config=st.dictionaries(NAMES, JSON, max_size=2))
def test_any_flow_and_config_get_findings_not_a_crash(loaded_script, tmp_path, entries, config):
    for number, entry in enumerate(entries, 1):
        entry["placedID"] = number
    path = tmp_path / "fuzz.flow"
    path.write_text(json.dumps({"version": 1, "blocks": entries}), encoding="utf-8")

    plan = FlowPlan(loaded_script, Flow.read(str(path)))
    problems = validation.flowProblems(plan) + validation.configProblems(loaded_script, config)

    for problem in problems:
        assert problem.level == "error" and problem.message
        assert set(problem.details) == set(loading.PROBLEM_DETAILS)
        json.dumps(problem.details)
