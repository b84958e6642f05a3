import copy
import gc
import json
import logging
import pickle
import weakref

import pytest

import KeltoAPI.plugins as plugins
from KeltoAPI.plugins import CustomVariable, PluginVariable, VariableGroup, VariableTypes

FULL_KEYS = [
    "id", "value", "type", "defaultValue", "name", "category", "description", "allowedValues",
    "disabled", "required", "placeholder", "placedID", "showInCanvas",
]


def make(**overrides):
    args = dict(id="a", name="A", description="d", type=VariableTypes.STRING)
    args.update(overrides)
    return PluginVariable(**args)


def test_dictionary_full_and_minimal():
    v = make()
    assert v.category == "General" and v.value is None
    d = v.toDict()
    assert list(d) == FULL_KEYS
    assert d == {
        "id": "a", "value": None, "type": "string", "defaultValue": None, "name": "A",
        "category": "General", "description": "d", "allowedValues": None, "disabled": False,
        "required": False, "placeholder": None, "placedID": 0, "showInCanvas": False,
    }
    assert list(v.toDict(True)) == ["id", "value", "type"]
    assert v.toDict(minimal=True) == {"id": "a", "value": None, "type": "string"}
    assert type(d["type"]) is str


def test_text_form_is_indented_json():
    v = make(defaultValue=[1, "x"], placeholder="p")
    assert str(v) == json.dumps(v.toDict(), indent=4)


def test_positional_and_keyword_arguments_agree():
    by_position = PluginVariable("a", "A", "d", VariableTypes.NUMBER, 3, [3, 4], "C", True, True, "ph", True)
    by_keyword = PluginVariable(
        id="a", name="A", description="d", type=VariableTypes.NUMBER, defaultValue=3, allowedValues=[3, 4],
        category="C", disabled=True, required=True, placeholder="ph", showInCanvas=True,
    )
    assert by_position.toDict() == by_keyword.toDict()
    assert by_keyword.toDict()["showInCanvas"] is True and by_keyword.value == 3


def test_class_level_attributes():
    assert PluginVariable.id == "baseplugin.variable"
    assert PluginVariable.placedID == 0
    assert PluginVariable._isOriginal is True
    assert PluginVariable.showInCanvas is False
    assert VariableGroup.variables == [] and VariableGroup.variables is VariableGroup.variables
    assert CustomVariable._isCustom is True and CustomVariable.buttonTitle is None
    assert PluginVariable.__annotations__ == {"id": str, "placedID": int, "_isOriginal": bool, "showInCanvas": bool}

    v = make()
    assert v.placedID == 0 and v._isOriginal is True
    v.placedID = 7
    assert v.toDict()["placedID"] == 7 and PluginVariable.placedID == 0
    del v.placedID  # the instance sees the class-level value again
    assert v.placedID == 0
    del v.name
    with pytest.raises(AttributeError):
        v.name
    with pytest.raises(AttributeError):
        v.toDict()


def test_docstrings():
    assert PluginVariable.__doc__ == "Class that defines a variable that can be used in a PluginBlock."
    assert CustomVariable.__doc__ == "Custom variable which supports custom view"
    assert VariableGroup.__doc__ == "A group of variables to be used together as input."
    assert plugins.VariableList.__doc__ == "A list of the designed input variables."


@pytest.mark.parametrize(
    "type_, text",
    [("number", "number"), (VariableTypes.STRING_LIST, "string[]"), (VariableTypes.NUMBER_RANGE, "[number, number, number]")],
)
def test_type_is_stored_unchanged_and_sent_as_text(type_, text):
    v = make(type=type_, allowedValues=["x"])
    assert v.type is type_
    assert v.toDict()["type"] == text and v.toDict(True)["type"] == text


@pytest.mark.parametrize("type_, shown", [("numbers", "numbers"), (5, "5"), (None, "None"), ("", "")])
def test_invalid_type(type_, shown):
    with pytest.raises(Exception) as info:
        make(type=type_)
    assert type(info.value) is Exception
    assert str(info.value) == f"Invalid type {shown}."


@pytest.mark.parametrize("type_", [VariableTypes._GROUP, "group"])
def test_group_type_only_in_groups(type_):
    with pytest.raises(Exception) as info:
        make(id="g1", name="G", description="desc", type=type_)
    assert type(info.value) is Exception
    assert str(info.value) == (
        "You cannot use VariableTypes._GROUP in PluginVariable. Use VariableGroup class instead. "
        "(While loading variable ID: g1, name: G, description: desc)"
    )


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"id": 1}, "Argument 'id' must be str, not int"),
        ({"name": None}, "Argument 'name' must be str, not NoneType"),
        ({"description": b"d"}, "Argument 'description' must be str, not bytes"),
        ({"allowedValues": ("x",)}, "Argument 'allowedValues' must be list or None, not tuple"),
        ({"category": 3}, "Argument 'category' must be str or None, not int"),
        ({"placeholder": ["p"]}, "Argument 'placeholder' must be str or None, not list"),
        # argument types are checked before the type itself
        ({"id": 1, "type": "bogus"}, "Argument 'id' must be str, not int"),
    ],
)
def test_argument_types(overrides, message):
    with pytest.raises(TypeError) as info:
        make(**overrides)
    assert str(info.value) == message


def test_empty_category_and_allowed_values():
    v = make(category="", allowedValues=[])
    assert v.category == "General" and v.allowedValues is None
    assert v.toDict()["allowedValues"] is None


@pytest.mark.parametrize("type_", [VariableTypes.STRING_LIST, VariableTypes.NUMBER_LIST, "string[]"])
def test_list_types_default_to_first_allowed_value(type_, kelto_log):
    v = make(type=type_, allowedValues=["x", "y"])
    assert v.defaultValue == "x" and v.value == "x"
    assert make(type=type_, allowedValues=["x"], defaultValue="z").value == "z"
    assert not kelto_log.records


def test_list_types_without_allowed_values_warn(kelto_log):
    v = make(id="s1", type=VariableTypes.STRING_LIST)
    assert v.defaultValue is None and v.value is None
    [record] = kelto_log.records
    assert record.name == "Kelto" and record.levelno == logging.WARNING
    assert record.getMessage() == (
        "No allowed values provided for STRING_LIST or NUMBER_LIST variable with id 's1'. "
        "This variable may not work as expected."
    )


def test_list_with_several_allowed_values_warns(kelto_log):
    v = make(id="l", type=VariableTypes.LIST, allowedValues=[VariableTypes.NUMBER, VariableTypes.STRING])
    assert v.allowedValues == [VariableTypes.NUMBER, VariableTypes.STRING]
    [record] = kelto_log.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "Only the first allowed value 'number' will be used on variable l. Use the VariableList class if you "
        "intend on having multiple values per row on a list."
    )
    assert v.toDict()["allowedValues"] == ["number", "string"]
    assert json.loads(str(v))["allowedValues"] == ["number", "string"]


@pytest.mark.parametrize("allowed", [["number", "nope"], [VariableTypes.STRING, 3], [None]])
def test_list_allowed_values_must_be_types(allowed):
    with pytest.raises(ValueError) as info:
        make(id="l", type=VariableTypes.LIST, allowedValues=allowed)
    assert str(info.value) == (
        "Variable 'l' has invalid allowedValues. Allowed values for LIST variables can only include values from "
        "the VariableTypes enum. "
    )


@pytest.mark.parametrize("forbidden", [VariableTypes.LIST, VariableTypes._GROUP, VariableTypes._LIST, "group", "_list"])
def test_list_allowed_values_exclude_containers(forbidden):
    with pytest.raises(ValueError) as info:
        make(id="l", type="list", allowedValues=[forbidden])
    assert str(info.value) == (
        "Variable 'l' has invalid allowedValues. Allowed values for LIST variables can not include "
        "VariableTypes.GROUP, VariableTypes.LIST, VariableTypes._LIST. Use the VariableList class instead."
    )


def test_value_falls_back_to_default_in_dictionary():
    v = make(defaultValue="dflt")
    v.value = "user"
    assert v.toDict(True)["value"] == "user"
    v.value = None
    assert v.toDict()["value"] == "dflt" and v.toDict(True)["value"] == "dflt"


def test_copy_is_deep_and_marks_placement():
    v = make(defaultValue=[1, [2]], allowedValues=["a"])
    v.extra = {"k": [1]}  # a dynamic attribute travels with the copy
    c = v.copy()
    assert type(c) is PluginVariable and c is not v
    assert c._isOriginal is False and v._isOriginal is True
    assert c.toDict() == v.toDict()
    assert c.defaultValue == [1, [2]] and c.defaultValue is not v.defaultValue
    assert c.value is c.defaultValue  # references shared inside the original stay shared in the copy
    c.defaultValue[1].append(3)
    c.extra["k"].append(2)
    assert v.defaultValue == [1, [2]] and v.extra == {"k": [1]}
    assert c.copy()._isOriginal is False


def test_copy_shares_immutable_values():
    v = make(defaultValue="text", type=VariableTypes.FILE)
    c = v.copy()
    assert c.id is v.id and c.defaultValue is v.defaultValue and c.type is VariableTypes.FILE


def test_standard_copy_protocols():
    v = make(defaultValue=[1])
    deep = copy.deepcopy(v)
    assert deep._isOriginal is True and deep.defaultValue == [1] and deep.defaultValue is not v.defaultValue
    first, second = copy.deepcopy([v, v])
    assert first is second
    shallow = copy.copy(v)
    assert shallow is not v and shallow.defaultValue is v.defaultValue
    placed = v.copy()
    assert copy.deepcopy(placed)._isOriginal is False


def test_self_reference_is_copied_and_collected():
    v = make(type=VariableTypes.ANY)
    v.defaultValue = [v]
    c = v.copy()
    assert c.defaultValue[0] is c
    ref = weakref.ref(v)
    del v, c
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(protocol):
    v = make(defaultValue=[1], allowedValues=["x", "y"], category="Cat")
    v.placedID = 4
    v.note = "kept"
    back = pickle.loads(pickle.dumps(v, protocol))
    assert type(back) is PluginVariable
    assert back.toDict() == v.toDict() and back.note == "kept" and back._isOriginal is True
    placed = pickle.loads(pickle.dumps(v.copy(), protocol))
    assert placed._isOriginal is False


def test_set_state_rejects_bad_state():
    v = PluginVariable.__new__(PluginVariable)
    with pytest.raises(TypeError):
        v.__setstate__(("not", "dicts"))
    with pytest.raises(TypeError):
        v.__setstate__(5)


class TaggedVariable(PluginVariable):
    def __init__(self, id, tags):
        self.tags = tags
        super().__init__(id, "Tagged", "a tagged variable", VariableTypes.STRING)


def test_subclass_copy_keeps_class_and_own_attributes():
    v = TaggedVariable("t", ["a", {"b": 1}])
    v.value = "x"
    c = v.copy()
    assert type(c) is TaggedVariable
    assert c.tags == ["a", {"b": 1}] and c.tags is not v.tags and c.tags[1] is not v.tags[1]
    assert c.value == "x" and c._isOriginal is False and v._isOriginal is True
    assert c.toDict() == v.toDict()
    for other in (copy.deepcopy(v), pickle.loads(pickle.dumps(v))):
        assert type(other) is TaggedVariable and other.tags == v.tags and other._isOriginal is True


def test_subclass_overrides_are_honoured():
    class Shouting(PluginVariable):
        showInCanvas = True  # class attribute shadowing the inherited one, as in any Python class

        def toDict(self, minimal=False):
            d = super().toDict(minimal)
            d["name"] = d.get("name", "").upper()
            return d

        def copy(self):
            c = super().copy()
            c.copied = True
            return c

    v = Shouting("s", "loud", "d", "string")
    assert v.showInCanvas is False  # the constructor assigns it on the instance
    assert json.loads(str(v))["name"] == "LOUD"
    group = VariableGroup("g", "G", "d", [v])
    assert type(group.variables[0]) is Shouting and group.variables[0].copied is True
    assert group.toDict()["variables"][0]["name"] == "LOUD"


def test_subclass_class_attribute_reaches_the_dictionary():
    class Pinned(PluginVariable):
        @property
        def placedID(self):
            return 42

        @placedID.setter
        def placedID(self, value):
            pass

    v = Pinned("p", "P", "d", "number")
    assert v.toDict()["placedID"] == 42


def test_uninitialised_instances_raise_instead_of_crashing():
    v = PluginVariable.__new__(PluginVariable)
    assert v.id == "baseplugin.variable"
    with pytest.raises(AttributeError):
        v.name
    with pytest.raises(TypeError):
        v.name = "x"
    for call in (v.toDict, v.copy, lambda: copy.copy(v), lambda: str(v), lambda: pickle.dumps(v)):
        with pytest.raises(TypeError):
            call()

    class Forgetful(PluginVariable):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Forgetful()


def test_methods_check_their_instance():
    with pytest.raises(TypeError):
        PluginVariable.toDict(5)
    with pytest.raises(TypeError):
        PluginVariable.copy("x")
    with pytest.raises(TypeError):
        VariableGroup._updateVariablesInGroup(make(), {})
    with pytest.raises(TypeError):
        PluginVariable.__dict__["name"].__get__(5)


@pytest.mark.parametrize(
    "call",
    [
        lambda: PluginVariable.__init__(VariableGroup.__new__(VariableGroup), "a", "A", "d", "string"),
        lambda: PluginVariable.__setstate__(CustomVariable.__new__(CustomVariable), make().__getstate__()),
        lambda: CustomVariable.__init__(PluginVariable.__new__(PluginVariable), "a", "A", "d", "string", "p"),
        lambda: VariableGroup.__init__(5, "g", "G", "d", []),
        lambda: PluginVariable.__getstate__(5),
    ],
)
def test_initialisers_refuse_instances_of_another_class(call):
    with pytest.raises(TypeError):
        call()


def _placed_in_block(v):
    from KeltoAPI.plugins import PluginBlock

    return PluginBlock("B", "d", variables=[v], id="b").copy()._variables[0]


@pytest.mark.parametrize(
    "made",
    [lambda v: v, lambda v: v.copy(), copy.copy, copy.deepcopy, lambda v: pickle.loads(pickle.dumps(v)),
     _placed_in_block],
    ids=["constructed", "copy", "copy.copy", "deepcopy", "unpickled", "in a block copy"],
)
@pytest.mark.parametrize(
    "repeat",
    [lambda v: v.__init__("other", "Other", "d", "integer"),
     lambda v: v.__setstate__(make(id="other").__getstate__()),
     lambda v: v.__init__()],
    ids=["__init__", "__setstate__", "__init__ without arguments"],
)
def test_repeated_initialiser_leaves_an_initialised_variable_alone(made, repeat):
    """However the variable was made, a second __init__ or __setstate__ does nothing and answers None."""
    v = made(make(defaultValue=[1]))
    before = v.toDict()
    assert repeat(v) is None
    assert v.toDict() == before and v.id == "a"


def test_failed_constructor_keeps_nothing():
    class Retry(PluginVariable):
        def __init__(self):
            try:
                super().__init__("r", "R", "d", "bogus")
            except Exception:
                pass
            super().__init__("r", "R", "d", "string")

    assert Retry().toDict(True) == {"id": "r", "value": None, "type": "string"}


def test_variables_do_not_leak():
    before = len([o for o in gc.get_objects() if isinstance(o, PluginVariable)])
    for _ in range(200):
        v = make(defaultValue=[1])
        v.defaultValue.append(v)
        VariableGroup("g", "G", "d", [v]).copy()
    del v
    gc.collect()
    after = len([o for o in gc.get_objects() if isinstance(o, PluginVariable)])
    assert after <= before
