"""Random input to the variable constructors and value updates: only the documented exceptions come out,
and whatever was built can still be described, copied and pickled."""

import copy
import pickle

from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from KeltoAPI.plugins import (
    CustomVariable,
    PluginVariable,
    UniqueVariableIDException,
    VariableGroup,
    VariableList,
    VariableTypes,
)
from tests.helpers.budgets import property_settings

MESSAGE_PREFIXES = (
    "Invalid type ",
    "You cannot use VariableTypes._GROUP in PluginVariable. ",
    "Variable ",  # a VariableGroup among a list's prototypes
)

FUZZ = property_settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=8), st.binary(max_size=4),
    st.sampled_from(list(VariableTypes)), st.sampled_from(["number", "string[]", "list", "group", "_list", "nope"]),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=3), inner, max_size=3),
    ),
    max_leaves=8,
)
texts = st.one_of(st.text(max_size=6), scalars)
types = st.one_of(st.sampled_from(list(VariableTypes)), scalars)


def variables_():
    return st.builds(
        PluginVariable, id=st.text(max_size=3), name=st.just("N"), description=st.just("D"),
        type=st.sampled_from([VariableTypes.STRING, VariableTypes.NUMBER, "any"]),
        defaultValue=values, disabled=st.booleans(),
    )


members = st.lists(st.one_of(variables_(), values), max_size=4)


def expected(error):
    if isinstance(error, (TypeError, ValueError, AttributeError, UniqueVariableIDException)):
        return True
    return type(error) is Exception and str(error).startswith(MESSAGE_PREFIXES)


def exercise(variable):
    """What the server does with any variable: both dictionaries, copies, pickling."""
    variable.toDict()
    variable.toDict(True)
    duplicate = variable.copy()
    assert type(duplicate) is type(variable) and duplicate._isOriginal is False
    copy.deepcopy(variable)
    copy.copy(variable)
    try:
        pickle.loads(pickle.dumps(variable))
    except (pickle.PicklingError, TypeError, AttributeError):
        pass  # values that cannot be pickled at all


def build(factory, *args, **kwargs):
    try:
        variable = factory(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the point is to look at every exception
        assert expected(error), repr(error)
        return None
    exercise(variable)
    return variable


@FUZZ
@given(texts, texts, texts, types, values, values, texts, values, values, texts, values)
def test_plugin_variable_constructor(id, name, description, type, default, allowed, category, disabled, required,
                                     placeholder, show):
    build(PluginVariable, id, name, description, type, default, allowed, category, disabled, required, placeholder, show)


@FUZZ
@given(texts, types, values, values, values)
def test_custom_variable_constructor(id, type, page, default, allowed):
    build(CustomVariable, id, "N", "D", type, page, default, allowed)


@FUZZ
@given(texts, st.one_of(members, values), values, texts, values)
def test_group_constructor_and_update(id, variables, allowed, category, update):
    group = build(VariableGroup, id, "G", "D", variables, allowed, category, required=True)
    if group is None:
        return
    try:
        group._updateVariablesInGroup(update)
    except Exception as error:  # noqa: BLE001
        assert expected(error), repr(error)
    exercise(group)


@FUZZ
@given(texts, st.one_of(members, values), values, values,
       st.one_of(values, st.lists(st.one_of(st.dictionaries(st.text(max_size=2), values, max_size=3), values), max_size=3)))
def test_list_constructor_and_update(id, prototypes, default, allowed, update):
    table = build(VariableList, id, "L", "D", prototypes, default, allowed)
    if table is None:
        return
    try:
        table._updateVariablesInList(update)
    except Exception as error:  # noqa: BLE001
        assert expected(error), repr(error)
    exercise(table)


@FUZZ
@given(st.sampled_from(["id", "name", "type", "value", "defaultValue", "allowedValues", "disabled", "variables",
                        "placedID", "category", "showInCanvas"]), values)
def test_any_attribute_value_is_survivable(attribute, value):
    group = VariableGroup("g", "G", "D", [PluginVariable("a", "A", "D", "string")])
    setattr(group, attribute, value)
    for call in (lambda: group.toDict(), group.copy, lambda: group._updateVariablesInGroup({"a": 1}), lambda: str(group)):
        try:
            call()
        except Exception as error:  # noqa: BLE001
            assert expected(error), repr(error)
