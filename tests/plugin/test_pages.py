"""Extension pages: PluginPage, PluginEndpoint and the page registry of a Plugin."""

from __future__ import annotations

import copy
import pickle
import typing

import pytest

from KeltoAPI.plugins import Plugin, PluginEndpoint, PluginPage


def serve():
    return "ok"


@pytest.fixture
def plugin():
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    return plugin


def test_page_dictionary_and_defaults():
    page = PluginPage("My Page", "Title", "About", "<p>x</p>")
    assert page._toDict() == {"id": "My Page", "name": "Title", "description": "About", "hidden": False,
                              "html": "<p>x</p>", "path": "/"}
    assert list(page._toDict()) == ["id", "name", "description", "hidden", "html", "path"]
    assert PluginPage("p", "n", "d", "h", True, "").path == "/"
    named = PluginPage(id="p", name="n", description="d", html="h", hidden=1, path="/tools")
    assert (named.hidden, named.path) == (1, "/tools")
    assert page.endpoints == [] and page.endpoints is not named.endpoints
    assert PluginPage.__doc__ == "Class that defines a page that can be accessed from the extension menu."
    assert PluginPage.__annotations__ == {
        "endpoints": typing.List[PluginEndpoint], "_pageInfo": typing.Dict[str, typing.Any]}


@pytest.mark.parametrize("argument", ["id", "name", "description", "html", "path"])
def test_page_text_arguments_are_checked(argument):
    arguments = {"id": "p", "name": "n", "description": "d", "html": "h", "path": "/", argument: 5}
    with pytest.raises(TypeError, match=f"Argument '{argument}' must be str, not int"):
        PluginPage(**arguments)


def test_endpoints():
    endpoint = PluginEndpoint("/api/run", ["GET", "POST"], serve)
    assert (endpoint.url, endpoint.methods, endpoint.function) == ("/api/run", ["GET", "POST"], serve)
    assert PluginEndpoint(url="u", methods=[], function=None).function is None
    with pytest.raises(TypeError, match="Argument 'url' must be str, not NoneType"):
        PluginEndpoint(None, [], serve)
    with pytest.raises(TypeError, match="Argument 'methods' must be list, not tuple"):
        PluginEndpoint("u", ("GET",), serve)
    page = PluginPage("p", "n", "d", "h")
    page.addEndpoint(endpoint)
    page.addEndpoint(endpoint)
    assert page.endpoints == [endpoint, endpoint]
    assert "endpoints" not in page._toDict()
    # The list the page appends to stays a list: another value is refused and the list kept.
    with pytest.raises(TypeError, match="Attribute 'endpoints' must be list, not tuple"):
        page.endpoints = (endpoint,)
    page.addEndpoint(endpoint)
    assert page.endpoints == [endpoint] * 3
    assert PluginEndpoint.__doc__ == "Endpoints for plugin pages."


def test_pages_copy_and_pickle():
    page = PluginPage("p", "n", "d", "h", path="/x")
    page.addEndpoint(PluginEndpoint("/u", ["GET"], serve))
    page.extra = {"k": 1}
    for duplicate in (copy.deepcopy(page), pickle.loads(pickle.dumps(page))):
        assert duplicate._toDict() == page._toDict() and duplicate.extra == {"k": 1}
        assert [(e.url, e.methods, e.function) for e in duplicate.endpoints] == [("/u", ["GET"], serve)]
        assert duplicate.endpoints is not page.endpoints


def test_add_page_qualifies_and_refuses_duplicates(plugin):
    page = PluginPage("My Page", "n", "d", "h")
    plugin.addPage(page)
    assert page.id == "chem.my_page"
    assert plugin.getPage("chem.my_page") is page
    with pytest.raises(Exception, match=r"^Page My Page not found\.$"):
        plugin.getPage("My Page")
    twin = PluginPage("my page", "other", "d", "h")
    plugin.addPage(twin)
    assert twin.id == "chem.my_page" and plugin.getPages() == [page]
    plugin.addPage("not a page")
    plugin.addPage(None)
    assert plugin.pages is plugin.getPages() is plugin._pages and len(plugin.pages) == 1


def test_registering_a_page_twice_keeps_one_entry(plugin):
    page = PluginPage("p", "n", "d", "h")
    plugin.addPage(page)
    plugin.addPage(page)
    # The second registration qualifies the identifier again; the registry then holds the object under
    # that identifier already, so it is not appended twice.
    assert plugin.pages == [page] and page.id == "chem.chem.p"


def test_get_page_message_uses_the_text_of_the_identifier(plugin):
    with pytest.raises(Exception, match=r"^Page 42 not found\.$"):
        plugin.getPage(42)


def test_add_pages_collects_page_attributes():
    class ToolsPlugin(Plugin):
        def __init__(self):
            super().__init__(noMetaLoad=True)
            self.id = "tools"
            self.main = PluginPage("Main", "n", "d", "h")
            self.help = PluginPage("help", "n", "d", "h")
            self.number = 3

    plugin = ToolsPlugin()
    plugin._addPages()
    # dir() order: help before main.
    assert [p.id for p in plugin.pages] == ["tools.help", "tools.main"]
