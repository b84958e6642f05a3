"""Random JSON-like input to the entry points that read flow documents and host values: only the
documented exception types may come out, never a crash."""

import pytest
from tests.helpers.blocks import group, make_block, table, var
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from KeltoAPI.plugins import OutputIDNotFound, PluginBlock, VariableTypes
from tests.helpers.budgets import property_settings

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=10 ** 300), st.floats(),
    st.text(max_size=8), st.sampled_from(["group", "a", "g", "t", "out", "score", "default", "x", "y"]),
)
json_values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=6), children, max_size=4),
    max_leaves=20,
)


def entry_like(keys, values=json_values):
    return st.fixed_dictionaries({}, optional={key: values for key in keys})


pair_entry = entry_like(["placedID", "blockID", "variableID", "variableType", "variableAllowedValues"])
connection_entry = entry_like(["isCyclic", "cycles", "currentCycle"]) | st.fixed_dictionaries(
    {"origin": pair_entry | json_values, "destination": pair_entry | json_values},
    optional={"isCyclic": json_values, "cycles": json_values, "currentCycle": json_values},
)
variable_entry = st.fixed_dictionaries(
    {"id": st.sampled_from(["a", "g", "t", "nope"]) | json_values},
    optional={"type": st.sampled_from(["group", "string", VariableTypes._GROUP]) | json_values,
              "value": json_values, "buttonTitle": json_values,
              "variables": st.lists(entry_like(["id", "value"]) | json_values, max_size=3) | json_values},
)
output_entry = entry_like(["id", "value"]) | st.fixed_dictionaries(
    {"id": st.sampled_from(["out", "score", "rows", "nope"]) | json_values, "value": json_values})
block_entry = st.fixed_dictionaries({}, optional={
    **{key: json_values for key in ("isPlaced", "isRunning", "error", "blockLogs", "placedID",
                                    "finishedExecution", "selectedInputGroup", "selectedRemote", "category",
                                    "color", "extensionsToOpen", "time", "extraData", "dirty")},
    "position": entry_like(["x", "y"]) | json_values,
    "variableConnections": st.lists(connection_entry, max_size=3) | json_values,
    "variableConnectionsReference": st.lists(connection_entry, max_size=2) | json_values,
    "variables": st.lists(variable_entry, max_size=4) | json_values,
    "outputs": st.lists(output_entry, max_size=3) | json_values,
})

DOCUMENTED_MESSAGES = ("Invalid flow object.", "Input group ")


def block():
    return make_block(
        variables=[var("a"), group("g", var("m1"), var("m2", disabled=True)), table("t", var("c", disabled=True), var("d"))],
        outputs=[var("out"), var("score", VariableTypes.NUMBER), table("rows", var("k"))],
    ).copy()


def check_documented(error):
    if isinstance(error, (TypeError, KeyError, AttributeError, OutputIDNotFound)):
        return
    assert type(error) is Exception and str(error).startswith(DOCUMENTED_MESSAGES), repr(error)


common = property_settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@common
@given(entry=block_entry | json_values)
def test_parse_internal_variables(entry):
    target = block()
    try:
        target._parseInternalVariables(entry)
    except Exception as error:  # noqa: BLE001 - the point is to classify it
        check_documented(error)
        assert not isinstance(error, OutputIDNotFound)
    else:
        target._minimalEncode()  # whatever was accepted still encodes


@common
@given(values=st.dictionaries(st.sampled_from(["a", "g", "t", "in1", "zz"]) | st.text(max_size=3), json_values,
                              max_size=5) | json_values,
       selected=st.sampled_from(["default", "missing"]) | json_values)
def test_update_variables_and_inputs(values, selected):
    target = block()
    for update in (target._updateVariables, target._updateInputs):
        try:
            update(values)
        except Exception as error:  # noqa: BLE001
            check_documented(error)
    target.selectedInputGroup = selected
    try:
        target._updateInputs({})
    except Exception as error:  # noqa: BLE001
        check_documented(error)


@common
@given(id=st.sampled_from(["out", "score", "rows"]) | json_values, value=json_values)
def test_set_output(id, value):
    target = block()
    try:
        target.setOutput(id, value)
    except Exception as error:  # noqa: BLE001
        check_documented(error)


def test_the_strategies_reach_the_interesting_paths():
    target = block()
    target._parseInternalVariables({"variables": [{"id": "g", "type": "group", "variables": [{"id": "m1", "value": 1}]}],
                                    "outputs": [{"id": "rows", "value": [{"k": 1}]}]})
    assert target.variables["g"] == {"m1": 1, "m2": None} and target.outputs["rows"] == [{"k": 1}]
    with pytest.raises(Exception, match="Invalid flow object."):
        PluginBlock("n", "d", id="b").copy()._parseInternalVariables({"variables": [{}]})
