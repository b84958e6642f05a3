"""Block registry of a Plugin: qualification, duplicates, refused kinds and their log lines."""

from __future__ import annotations

import logging

import pytest

from KeltoAPI.plugins import (
    GhostBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginPage,
    PluginVariable,
    VariableTypes,
)

GHOST_ERROR = "Cannot add a GhostBlock to the plugin as a block."
CONFIG_ERROR = "Cannot add a PluginConfig to the plugin as a block. Use addConfig instead of addBlock."


def kelto_lines(caplog, level=logging.DEBUG):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "Kelto" and r.levelno >= level]


def config_block(id="main"):
    return PluginConfig("Settings", "d", variables=[PluginVariable("path", "Path", "d", VariableTypes.STRING)], id=id)


@pytest.fixture
def plugin():
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    return plugin


def test_blocks_are_registered_under_qualified_identifiers(plugin, kelto_log):
    block = PluginBlock("Read file", "d", id="read_file")
    plugin.addBlock(block)
    assert block.id == "chem.read_file"
    assert plugin.getBlock("chem.read_file") is block
    with pytest.raises(Exception, match=r"^Block read_file not found\.$") as caught:
        plugin.getBlock("read_file")
    assert type(caught.value) is Exception
    assert plugin.getBlocks() is plugin._blocks and plugin.blocks is plugin._blocks
    plugin.getBlocks().append("appended")
    assert plugin._blocks == [block, "appended"]
    assert kelto_lines(kelto_log) == []


def test_qualification_turns_spaces_into_underscores_and_lower_cases(plugin):
    block = PluginBlock("n", "d", id="x")
    block.id = "Mixed Case-ID"
    plugin.id = "My Plugin"
    plugin.addBlock(block)
    assert block.id == "my_plugin.mixed_case-id"


@pytest.mark.parametrize(
    "plugin_id, own_id, qualified",
    [
        ("My Plugin", "Read File", "my_plugin.read_file"),
        ("chem", "Ünïcode Block", "chem.ünïcode_block"),
        ("Chem", "STRASSE ß", "chem.strasse_ß"),
        ("chem", "", "chem."),
        ("chem", "tab\there", "chem.tab\there"),
    ],
)
def test_identifiers_are_qualified_as_str_methods_would(plugin, plugin_id, own_id, qualified):
    class Text(str):
        pass

    for make in (str, Text):
        block = PluginBlock("n", "d", id="x")
        block.id = make(own_id)
        plugin.id = plugin_id
        plugin.addBlock(block)
        assert block.id == qualified == (plugin_id + "." + own_id).replace(" ", "_").lower()
        assert type(block.id) is str and plugin.getBlock(qualified) is block
        plugin._blocks.clear()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p, b: p.addBlock(block=b), None),
        (lambda p, b: p.addBlock(), r"^addBlock\(\) missing 1 required positional argument: 'block'$"),
        (lambda p, b: p.addBlock(b, b), r"^addBlock\(\) takes 2 positional arguments but 3 were given$"),
        (lambda p, b: p.addBlock(b, block=b), r"^addBlock\(\) got multiple values for argument 'block'$"),
        (lambda p, b: p.getBlock(blockId="x"), r"^getBlock\(\) got an unexpected keyword argument 'blockId'$"),
        (lambda p, b: Plugin.getBlock(b, "x"), r"descriptor 'getBlock' .* doesn't apply to a .*PluginBlock"),
        (lambda p, b: Plugin.__new__(Plugin).getBlock("x"), r"__init__ was not called"),
    ],
    ids=["keyword", "missing", "too many", "twice", "unknown keyword", "not a plugin", "uninitialised"],
)
def test_add_block_and_get_block_take_arguments_as_python_methods_do(plugin, call, message):
    block = PluginBlock("A", "d", id="a")
    if message is None:
        call(plugin, block)
        assert plugin.getBlock(id="chem.a") is block
    else:
        with pytest.raises(TypeError, match=message):
            call(plugin, block)


def test_add_block_and_get_block_are_ordinary_methods():
    import inspect

    assert list(inspect.signature(Plugin.addBlock).parameters) == ["self", "block"]
    assert list(inspect.signature(Plugin.getBlock).parameters) == ["self", "id"]
    assert Plugin.getBlock.__doc__ and Plugin.addBlock.__name__ == "addBlock"

    class Mine(Plugin):
        def getBlock(self, id):
            return "mine:" + id

    mine = Mine(noMetaLoad=True)
    mine.id = "chem"
    mine.addBlock(PluginBlock("A", "d", id="a"))
    assert mine.getBlock("chem.a") == "mine:chem.a"
    assert Plugin.getBlock(mine, "chem.a") is mine.getBlocks()[0]


def test_the_classes_add_block_checks_against_are_read_from_the_module(plugin, monkeypatch, kelto_log):
    import KeltoAPI.plugins as plugins

    class Special(PluginBlock):
        pass

    class Pretender:
        """Claims to be a block through __class__, as isinstance allows."""

        __class__ = PluginBlock
        id = "pretender"

    plugin.addBlock(Pretender())
    assert [type(b) for b in plugin.blocks] == [Pretender] and plugin.blocks[0].id == "chem.pretender"
    monkeypatch.setattr(plugins, "PluginBlock", Special)
    plugin.addBlock(PluginBlock("A", "d", id="a"))
    plugin.addBlock(Special("S", "d", id="s"))
    assert [b.id for b in plugin.blocks] == ["chem.pretender", "chem.s"]
    monkeypatch.setattr(plugins, "GhostBlock", Special)
    plugin.addBlock(Special("T", "d", id="t"))
    assert len(plugin.blocks) == 2 and kelto_lines(kelto_log)[-1] == (logging.ERROR, GHOST_ERROR)


def test_duplicate_identifier_keeps_the_first_block(plugin, kelto_log):
    first, second = PluginBlock("A", "d", id="same"), PluginBlock("B", "d", id="same")
    plugin.addBlock(first)
    plugin.addBlock(second)
    assert plugin.blocks == [first]
    assert second.id == "chem.same"
    assert kelto_lines(kelto_log) == [(logging.WARNING, "Block with ID 'chem.same' already exists. Skipping.")]


def test_registering_the_same_block_twice_keeps_one_entry(plugin, kelto_log):
    block = PluginBlock("A", "d", id="a")
    plugin.addBlock(block)
    plugin.addBlock(block)
    assert plugin.blocks == [block] and block.id == "chem.chem.a"
    assert kelto_lines(kelto_log) == [(logging.WARNING, "Block with ID 'chem.chem.a' already exists. Skipping.")]


@pytest.mark.parametrize(
    "value, lines",
    [
        (lambda: GhostBlock("My.Block"), [(logging.ERROR, GHOST_ERROR)]),
        (lambda: config_block(), [(logging.ERROR, CONFIG_ERROR)]),
        (lambda: "chem.read_file", []),
        (lambda: None, []),
        (lambda: PluginPage("p", "n", "d", "h"), []),
    ],
    ids=["ghost", "config", "text", "none", "page"],
)
def test_values_that_are_not_plain_blocks_are_refused(plugin, kelto_log, value, lines):
    plugin.addBlock(value())
    assert plugin.blocks == [] and plugin._configs == []
    assert kelto_lines(kelto_log) == lines


def test_a_foreign_registry_entry_does_not_stop_registration(plugin):
    plugin._blocks.append(object())  # an entry without an id: the lookup fails, which counts as not found
    block = PluginBlock("A", "d", id="a")
    plugin.addBlock(block)
    assert plugin._blocks[-1] is block
    with pytest.raises(AttributeError):
        plugin.getBlock("chem.a")


def test_add_blocks_collects_block_attributes_of_a_subclass(kelto_log):
    class ChemPlugin(Plugin):
        summary = "text"

        def __init__(self):
            super().__init__(noMetaLoad=True)
            self.id = "chem"
            self.reader = PluginBlock("Reader", "d", id="reader")
            self.settings = config_block()
            self.ghost = GhostBlock("gone")
            self.count = 3

    plugin = ChemPlugin()
    plugin._addBlocks()
    assert [b.id for b in plugin.blocks] == ["chem.reader"]
    lines = kelto_lines(kelto_log)
    assert lines.count((logging.ERROR, CONFIG_ERROR)) == 1 and lines.count((logging.ERROR, GHOST_ERROR)) == 1
    checked = [m[len("Checking attribute "):] for _, m in lines if m.startswith("Checking attribute ")]
    assert checked == dir(plugin)
    assert (logging.DEBUG, "Attribute type: <class 'int'>") in lines
    assert (logging.DEBUG, f"Attribute type: {PluginBlock!r}") in lines


def test_add_blocks_goes_through_add_block_of_the_subclass():
    seen = []

    class Recording(Plugin):
        def __init__(self):
            super().__init__(noMetaLoad=True)
            self.block = PluginBlock("B", "d", id="b")

        def addBlock(self, block):
            seen.append(block)
            super().addBlock(block)

    plugin = Recording()
    plugin._addBlocks()
    assert len(seen) == len(dir(plugin))
    assert [b.id for b in plugin.blocks] == ["undefined.b"]
