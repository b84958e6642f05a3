import copy

import pytest

import KeltoAPI.plugins as plugins
from KeltoAPI.plugins import CustomVariable, PluginVariable, VariableTypes

BASE_KEYS = [
    "id", "value", "type", "defaultValue", "name", "category", "description", "allowedValues",
    "disabled", "required", "placeholder", "placedID", "showInCanvas",
]


def test_page_identifier():
    v = CustomVariable("cv", "Pick", "d", VariableTypes.STRING, "plugin.page", defaultValue="x")
    assert isinstance(v, PluginVariable)
    assert v.placeholder is None and v._isCustom is True and v.buttonTitle is None
    d = v.toDict()
    assert list(d) == BASE_KEYS + ["isCustom", "customPage", "buttonTitle"]
    assert d["isCustom"] is True and d["customPage"] == "plugin.page" and d["buttonTitle"] == "Pick"
    assert v.toDict(True) == {
        "id": "cv", "value": "x", "type": "string", "isCustom": True, "customPage": "plugin.page", "buttonTitle": "Pick",
    }


def test_page_object_sends_its_dictionary():
    page = plugins.PluginPage("pg", "Page", "a page", "<p>hi</p>")
    v = CustomVariable("cv", "Pick", "d", VariableTypes.OBJECT, page)
    assert v.customPage is page
    sent = v.toDict()["customPage"]
    assert sent == page._toDict()
    assert list(sent) == ["id", "name", "description", "hidden", "html", "path"]
    assert v.toDict(True)["customPage"] == page._toDict()


def test_page_class_is_looked_up_at_call_time(monkeypatch):
    class StandInPage:
        def _toDict(self):
            return {"id": "stand-in"}

    page = StandInPage()
    v = CustomVariable("cv", "Pick", "d", "object", page)
    assert v.toDict(True)["customPage"] is page
    monkeypatch.setattr(plugins, "PluginPage", StandInPage)
    assert v.toDict(True)["customPage"] == {"id": "stand-in"}


@pytest.mark.parametrize("title, sent", [("Open editor", "Open editor"), ("", "Pick"), (None, "Pick")])
def test_button_title_falls_back_to_name(title, sent):
    v = CustomVariable("cv", "Pick", "d", "string", "page")
    v.buttonTitle = title
    assert v.toDict()["buttonTitle"] == sent and v.toDict(True)["buttonTitle"] == sent


def test_keywords_and_parameter_order():
    v = CustomVariable(id="cv", name="N", description="d", type="number[]", customPage="p", defaultValue=None,
                       allowedValues=[3, 4], category="C", disabled=True, required=True, showInCanvas=True)
    assert v.value == 3 and v.category == "C" and v.disabled and v.required and v.showInCanvas
    positional = CustomVariable("cv", "N", "d", "number[]", "p", None, [3, 4], "C", True, True, True)
    assert positional.toDict() == v.toDict()
    with pytest.raises(TypeError):
        CustomVariable("cv", "N", "d", "string", "p", placeholder="x")


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("cv", "N", "d", "bogus", "p"), Exception, "Invalid type bogus."),
        (("cv", 2, "d", "string", "p"), TypeError, "Argument 'name' must be str, not int"),
        (("cv", "N", "d", VariableTypes._GROUP, "p"), Exception,
         "You cannot use VariableTypes._GROUP in PluginVariable. Use VariableGroup class instead. "
         "(While loading variable ID: cv, name: N, description: d)"),
    ],
)
def test_validation_is_that_of_plugin_variable(args, error, message):
    with pytest.raises(error) as info:
        CustomVariable(*args)
    assert type(info.value) is error and str(info.value) == message


def test_copy_keeps_page_and_title():
    page = plugins.PluginPage("pg", "Page", "a page", "<p/>")
    v = CustomVariable("cv", "Pick", "d", "string", page)
    v.buttonTitle = "Go"
    for c in (v.copy(), copy.deepcopy(v)):
        assert type(c) is CustomVariable and c.buttonTitle == "Go"
        assert c.toDict() == v.toDict()
    assert v.copy()._isOriginal is False


def test_subclass_class_level_button_title():
    class Titled(CustomVariable):
        buttonTitle = "Configure"

    v = Titled("cv", "Pick", "d", "string", "page")
    assert v.toDict()["buttonTitle"] == "Configure"
    assert v.copy().toDict()["buttonTitle"] == "Configure"
