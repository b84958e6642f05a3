"""Configuration store: registration of configuration blocks, their values, and the configuration file
(layout, loading, saving, recovery of a corrupt file, replacement without a half-written state)."""

from __future__ import annotations

import json
import logging
import os
import stat

import pytest

from KeltoAPI.plugins import (
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginVariable,
    VariableGroup,
    VariableList,
    VariableTypes,
)

RECOVERY_LINE = (
    "Error reading config file {0}.The config file has been moved to {0}.bak and a new config file has been created"
)


def variable(id, default=None, type=VariableTypes.STRING):
    return PluginVariable(id, id.title(), "d", type, default)


def make_config(id="main", *variables):
    return PluginConfig("Settings", "d", variables=list(variables) or [variable("path", "/data")], id=id)


@pytest.fixture
def plugin():
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    return plugin


@pytest.fixture
def configured(plugin):
    """A plugin with one configuration block holding a text, a number, a group and a list."""
    group = VariableGroup("grp", "Group", "d", [variable("a", 1, VariableTypes.NUMBER), variable("b", "x")])
    rows = VariableList("rows", "Rows", "d", [variable("col")], defaultValue=[{"col": "r0"}])
    plugin.addConfig(make_config("main", variable("path", "/données"), variable("n", 2, VariableTypes.NUMBER), group,
                                 rows))
    return plugin


def values(plugin):
    return plugin.config


def kelto_lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "Kelto"]


# -- registration and values ------------------------------------------------------------------------------


def test_add_config_qualifies_and_ignores_repeats(plugin, kelto_log):
    main = make_config("Main Settings")
    plugin.addConfig(main)
    assert main.id == "chem.config.main_settings"
    assert plugin._getConfig("chem.config.main_settings") is main
    assert plugin._getConfigs() is plugin._configs and plugin._configs == [main]
    twin = make_config("main settings")
    plugin.addConfig(twin)
    plugin.addConfig(PluginBlock("b", "d", id="b"))
    plugin.addConfig("chem.config.main_settings")
    assert plugin._configs == [main] and twin.id == "chem.config.main_settings"
    assert plugin.blocks == [] and kelto_lines(kelto_log) == []
    with pytest.raises(Exception, match=r"^Config main_settings not found\.$"):
        plugin._getConfig("main_settings")
    with pytest.raises(TypeError, match="Argument 'id' must be str, not int"):
        plugin._getConfig(1)


def test_config_values_and_dictionaries(plugin):
    plugin.addConfig(make_config("one", variable("shared", "first"), variable("only", 1)))
    plugin.addConfig(make_config("two", variable("shared", "second"),
                                 VariableGroup("grp", "G", "d", [variable("a", 1), variable("b", 2)])))
    assert values(plugin) == {"shared": "second", "only": 1, "grp": {"a": 1, "b": 2}}
    assert list(values(plugin)) == ["shared", "only", "grp"]
    assert values(plugin) is not values(plugin)
    dicts = plugin._configToDict()
    assert [d["id"] for d in dicts] == ["chem.config.one", "chem.config.two"]
    assert [d["type"] for d in dicts] == ["config", "config"]


# -- the file ----------------------------------------------------------------------------------------------


def test_created_file_layout(configured, tmp_path, kelto_log):
    path = str(tmp_path / "chem.json")
    configured._createConfig(path)
    expected = (
        '{\n    "chem.config.main": {\n        "path": "/donn\\u00e9es",\n        "n": 2,\n'
        '        "grp": {\n            "a": 1,\n            "b": "x"\n        },\n'
        '        "rows": [\n            {\n                "col": "r0"\n            }\n        ]\n    }\n}'
    )
    with open(path, "rb") as handle:
        assert handle.read() == expected.encode("ascii")
    assert kelto_lines(kelto_log) == [(logging.DEBUG, f"Creating config file for plugin chem at {path}")]
    assert [name for name in os.listdir(tmp_path)] == ["chem.json"]


def test_plugin_without_configuration_never_touches_the_file(plugin, tmp_path):
    path = str(tmp_path / "none.json")
    plugin._createConfig(path)
    plugin._updateConfigs(path)
    plugin._saveConfig(path, {"x": 1})
    assert os.listdir(tmp_path) == []


def test_save_merges_values_next_to_the_creation_entry(configured, tmp_path):
    path = str(tmp_path / "chem.json")
    configured._saveConfig(path, {"path": "/scratch", "grp": {"a": 5, "zz": 0}})
    configured._saveConfig(path, {"rows": [{"col": "r1"}, {"col": "r2"}], "n": 7})
    with open(path, encoding="utf-8") as handle:
        stored = json.load(handle)
    assert list(stored) == ["chem.config.main", "path", "grp", "rows", "n"]
    assert stored["chem.config.main"]["path"] == "/données"  # creation entry is never refreshed
    assert values(configured) == {"path": "/scratch", "n": 7, "grp": {"a": 5, "b": "x"},
                                  "rows": [{"col": "r1"}, {"col": "r2"}]}
    # A later save replaces an entry whole.
    configured._saveConfig(path, {"grp": {"b": "y"}})
    with open(path, encoding="utf-8") as handle:
        assert json.load(handle)["grp"] == {"b": "y"}


def test_loading_a_file_written_by_someone_else(configured, tmp_path):
    path = tmp_path / "chem.json"
    path.write_text(json.dumps({"chem.config.main": {"path": "ignored"}, "n": 9, "unknown": 1}), encoding="utf-8")
    configured._updateConfigs(str(path))
    assert values(configured)["n"] == 9 and values(configured)["path"] == "/données"


def test_missing_file_is_created_on_load(configured, tmp_path):
    path = tmp_path / "chem.json"
    configured._updateConfigs(str(path))
    assert list(json.loads(path.read_text())) == ["chem.config.main"]


@pytest.mark.parametrize(
    "corrupt", [b"{not json", b"", b"\xff\xfe\x00", b"[1, 2]", b'"n"', b"\xef\xbb\xbf{}"],
    ids=["syntax", "empty", "not-utf8", "list", "text", "bom"],
)
def test_corrupt_file_is_moved_aside_on_load(configured, tmp_path, kelto_log, corrupt):
    path = tmp_path / "chem.json"
    (tmp_path / "chem.json.bak").write_text("older backup")
    configured._saveConfig(str(path), {"n": 3})
    path.write_bytes(corrupt)
    kelto_log.clear()
    configured._updateConfigs(str(path))
    assert (tmp_path / "chem.json.bak").read_bytes() == corrupt
    assert list(json.loads(path.read_text())) == ["chem.config.main"]
    assert values(configured)["n"] == 3
    errors = [line for line in kelto_lines(kelto_log) if line[0] == logging.ERROR]
    assert errors == [(logging.ERROR, RECOVERY_LINE.format(path))]


@pytest.mark.parametrize("corrupt, error", [(b"{not json", json.JSONDecodeError), (b"[1]", json.JSONDecodeError),
                                            (b"\xff", UnicodeDecodeError)])
def test_corrupt_file_on_save_raises_and_is_left_alone(configured, tmp_path, corrupt, error):
    path = tmp_path / "chem.json"
    path.write_bytes(corrupt)
    with pytest.raises(error):
        configured._saveConfig(str(path), {"n": 3})
    assert path.read_bytes() == corrupt and os.listdir(tmp_path) == ["chem.json"]


def test_failed_save_leaves_the_file_and_no_temporary_file(configured, tmp_path):
    path = tmp_path / "chem.json"
    configured._saveConfig(str(path), {"n": 3})
    before = path.read_bytes()
    with pytest.raises(TypeError):
        configured._saveConfig(str(path), {"n": {1, 2}})  # not JSON
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["chem.json"]


def test_replacement_keeps_permissions_and_follows_links(configured, tmp_path):
    real = tmp_path / "real.json"
    configured._createConfig(str(real))
    os.chmod(real, 0o600)
    link = tmp_path / "link.json"
    link.symlink_to(real)
    configured._saveConfig(str(link), {"n": 4})
    assert link.is_symlink() and json.loads(real.read_text())["n"] == 4
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.json", "real.json"]


def test_new_file_gets_the_permissions_of_open(configured, tmp_path):
    umask = os.umask(0o027)
    try:
        configured._createConfig(str(tmp_path / "chem.json"))
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "chem.json").st_mode) == 0o640


def test_argument_types_and_missing_folder(configured, tmp_path):
    with pytest.raises(TypeError, match="Argument 'configPath' must be str, not PosixPath"):
        configured._updateConfigs(tmp_path / "chem.json")
    with pytest.raises(TypeError, match="Argument 'valuesToSave' must be dict, not list"):
        configured._saveConfig(str(tmp_path / "chem.json"), [("n", 1)])
    with pytest.raises(TypeError, match="Argument 'configPath' must be str, not NoneType"):
        configured._createConfig(None)
    with pytest.raises(FileNotFoundError):
        configured._updateConfigs(str(tmp_path / "missing" / "chem.json"))
