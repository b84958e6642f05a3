import copy
import pickle

import pytest

from KeltoAPI.plugins import PluginVariable, UniqueVariableIDException, VariableGroup, VariableList, VariableTypes


def var(id, **kw):
    kw.setdefault("type", VariableTypes.NUMBER)
    return PluginVariable(id, id.upper(), "desc " + id, **kw)


@pytest.fixture
def members():
    return [var("a", defaultValue=1), var("b", disabled=True, defaultValue=2)]


def test_group_dictionary(members):
    group = VariableGroup("g", "G", "group d", members, allowedValues=["x"])
    assert group.type is VariableTypes._GROUP and group.value is None and group.defaultValue is None
    d = group.toDict()
    assert list(d)[-1] == "variables" and len(d) == 14
    assert d["type"] == "group" and d["value"] is None and d["allowedValues"] == ["x"]
    assert d["variables"] == [m.toDict() for m in members]
    minimal = group.toDict(True)
    assert list(minimal) == ["id", "value", "type", "variables"]
    assert minimal["variables"] == [{"id": "a", "value": 1, "type": "number"}, {"id": "b", "value": 2, "type": "number"}]


def test_group_members_are_independent_copies(members):
    group = VariableGroup("g", "G", "d", members)
    assert [m.id for m in group.variables] == ["a", "b"]
    assert all(m._isOriginal is False for m in group.variables)
    members[0].value = 99
    assert group.variables[0].value == 1
    group.variables[0].value = 5
    assert members[0].value == 99


def test_group_required_reaches_members_disabled_does_not(members):
    required = VariableGroup("g", "G", "d", members, required=True)
    assert [m.required for m in required.variables] == [True, True]
    disabled = VariableGroup("g", "G", "d", members, disabled=True)
    assert disabled.disabled is True
    assert [m.disabled for m in disabled.variables] == [False, True]
    assert [m.required for m in disabled.variables] == [False, False]


@pytest.mark.parametrize("cls", [VariableGroup, VariableList])
def test_repeated_member_identifiers(cls):
    kind = cls.__name__
    with pytest.raises(UniqueVariableIDException) as info:
        cls("outer", "O", "d", [var("x"), var("y"), var("x")])
    assert info.value.variableId == "x"
    assert str(info.value) == f"Variable ID 'x' is not unique for {kind} 'outer'. Variable IDs must be unique."


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: VariableGroup("g", "G", "d", None), "Argument 'variables' must be list, not NoneType"),
        (lambda: VariableGroup("g", "G", "d", (var("a"),)), "Argument 'variables' must be list, not tuple"),
        (lambda: VariableGroup(1, "G", "d", []), "Argument 'id' must be str, not int"),
        (lambda: VariableGroup("g", "G", "d", [], category=1), "Argument 'category' must be str or None, not int"),
        (lambda: VariableList("l", "L", "d", None), "Argument 'prototypes' must be list, not NoneType"),
        (lambda: VariableList("l", "L", "d", [], defaultValue="x"), "Argument 'defaultValue' must be list or None, not str"),
        (lambda: VariableList("l", "L", "d", [], allowedValues={}), "Argument 'allowedValues' must be list or None, not dict"),
    ],
)
def test_container_argument_types(build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert str(info.value) == message


def test_group_member_without_identifier():
    with pytest.raises(AttributeError):
        VariableGroup("g", "G", "d", [var("a"), 5])


def test_group_category_and_keywords(members):
    group = VariableGroup(id="g", name="G", description="d", variables=members, allowedValues=[], category="",
                          disabled=False, required=False, showInCanvas=True)
    assert group.category == "General" and group.allowedValues is None and group.showInCanvas is True


def test_update_variables_in_group():
    group = VariableGroup("g", "G", "d", [var("a"), var("b", disabled=True, defaultValue=2), var("c", defaultValue=3)])
    group._updateVariablesInGroup({"a": 1, "b": 7, "zz": 2})
    assert [m.value for m in group.variables] == [1, 2, 3]
    assert group.value is None
    group._updateVariablesInGroup(None)
    assert [m.value for m in group.variables] == [1, 2, 3]
    group._updateVariablesInGroup(values={"c": [4]})
    assert group.variables[2].value == [4]


def test_update_variables_in_group_reads_any_mapping():
    class Counting(dict):
        def __contains__(self, key):
            return key == "a"

    group = VariableGroup("g", "G", "d", [var("a"), var("b")])
    group._updateVariablesInGroup(Counting(a=1, b=2))
    assert [m.value for m in group.variables] == [1, None]
    with pytest.raises(TypeError):
        group._updateVariablesInGroup(5)


@pytest.mark.parametrize("values, kind", [(5, "int"), (2.5, "float"), ("abc", "str")])
def test_a_group_value_that_is_no_map_is_refused_naming_the_group(values, kind):
    group = VariableGroup("settings", "G", "d", [var("a"), var("abc")])
    message = f"Variable group 'settings' takes a map of its members' identifiers to values, not {kind}"
    with pytest.raises(TypeError, match=message) as raised:
        group._updateVariablesInGroup(values)
    assert isinstance(raised.value.__cause__, TypeError)


@pytest.fixture
def table():
    return VariableList("l", "L", "d", [var("c", disabled=True, defaultValue=0), var("d")], defaultValue=[{"c": 0, "d": 9}])


def test_list_dictionary(table):
    assert table.type is VariableTypes._LIST and table.value == [{"c": 0, "d": 9}]
    assert not hasattr(table, "variables")
    d = table.toDict()
    assert d["type"] == "_list" and d["value"] == [{"c": 0, "d": 9}] and list(d)[-1] == "variables"
    assert d["variables"] == [p.toDict() for p in table.prototypes]
    table.value = None
    assert table.toDict(True) == {
        "id": "l", "value": [{"c": 0, "d": 9}], "type": "_list",
        "variables": [{"id": "c", "value": 0, "type": "number"}, {"id": "d", "value": None, "type": "number"}],
    }


def test_update_variables_in_list(table):
    rows = [{"c": 5, "d": 1}, {"d": 2}, {"e": 3, "c": 1}]
    table._updateVariablesInList(rows)
    assert table.value == [{"c": 0, "d": 1}, {"d": 2}, {"e": 3, "c": 0}]
    assert list(table.value[2]) == ["e", "c"]
    assert rows == [{"c": 5, "d": 1}, {"d": 2}, {"e": 3, "c": 1}]
    assert table.value is not rows and table.value[1] is not rows[1]
    table._updateVariablesInList(None)
    assert table.value is None
    table._updateVariablesInList(value=[])
    assert table.value == []


@pytest.mark.parametrize(
    "value, error",
    [({"c": 1}, TypeError), ("rows", TypeError), ([None], AttributeError), ([{"d": 1}, 3], AttributeError)],
)
def test_update_variables_in_list_rejects(table, value, error):
    with pytest.raises(error) as info:
        table._updateVariablesInList(value)
    if error is TypeError:
        assert str(info.value).startswith("Argument 'value' must be list or None")


def test_list_prototypes(table):
    assert [p.id for p in table.prototypes] == ["c", "d"]
    assert all(p._isOriginal is False for p in table.prototypes)
    required = VariableList("l", "L", "d", [var("c"), var("d", disabled=True)], required=True)
    assert [p.required for p in required.prototypes] == [True, True]
    assert [p.disabled for p in required.prototypes] == [False, True]


def test_list_refuses_groups_before_checking_identifiers():
    group = VariableGroup("grp", "G", "d", [var("a")])
    with pytest.raises(Exception) as info:
        VariableList("l", "L", "d", [var("x"), group, var("x")])
    assert type(info.value) is Exception
    assert str(info.value) == "Variable grp is a VariableGroup inside l. You cannot use VariableGroups inside VariableLists."


def test_group_holding_itself():
    group = VariableGroup("g", "G", "d", [])
    group.variables.append(group)
    with pytest.raises(RecursionError):
        group.toDict()
    duplicate = group.copy()
    assert duplicate.variables[0] is duplicate


def test_groups_inside_groups_are_left_to_blocks():
    inner = VariableGroup("inner", "I", "d", [var("a")])
    outer = VariableGroup("outer", "O", "d", [inner])
    assert outer.toDict(True)["variables"][0]["variables"] == [{"id": "a", "value": None, "type": "number"}]


@pytest.mark.parametrize("make_copy", [lambda v: v.copy(), copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v))])
def test_container_copies_are_deep(make_copy, table):
    group = VariableGroup("g", "G", "d", [var("a", defaultValue=[1])])
    for original, members in ((group, "variables"), (table, "prototypes")):
        duplicate = make_copy(original)
        assert type(duplicate) is type(original) and duplicate.toDict() == original.toDict()
        copied = getattr(duplicate, members)
        assert copied is not getattr(original, members)
        assert all(a is not b for a, b in zip(copied, getattr(original, members)))
    copied_group = make_copy(group)
    copied_group.variables[0].defaultValue.append(2)
    assert group.variables[0].defaultValue == [1]


def test_blocks_reach_subclass_overrides():
    from KeltoAPI.plugins import PluginBlock

    class LoggingGroup(VariableGroup):
        def _updateVariablesInGroup(self, values):
            self.received = values

    class LoggingList(VariableList):
        def _updateVariablesInList(self, value):
            self.received = value

    block = PluginBlock("B", "d", id="b", outputs=[
        LoggingGroup("g", "G", "d", [var("a")]), LoggingList("l", "L", "d", [var("c")]), var("n"),
    ])
    group, table, plain = block._outputs
    assert (type(group), type(table), group._isOriginal) == (LoggingGroup, LoggingList, False)
    block.setOutput("g", {"a": 1})
    block.setOutput("l", [{"c": 2}])
    block.setOutput("n", 3)
    assert group.received == {"a": 1} and group.variables[0].value is None
    assert table.received == [{"c": 2}] and table.value is None
    assert plain.value == 3
