"""Property tests: plugin.meta files and configuration files are written by people, so any content
gives either a result or the documented error (or, for the configuration file, the .bak recovery)."""

from __future__ import annotations

import json
import logging
import os
import re

import pytest
from hypothesis import HealthCheck, given
from hypothesis import strategies as st

from KeltoAPI.plugins import Plugin, PluginConfig, PluginVariable, VariableTypes
from tests.helpers.budgets import property_settings

from .conftest import META

FUZZ = property_settings(deadline=None, max_examples=150, suppress_health_check=[HealthCheck.function_scoped_fixture])

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=12),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=12,
)
meta_like = st.fixed_dictionaries(
    {},
    optional={
        **{key: st.text(max_size=10) | json_values for key in META},
        "platforms": st.lists(st.sampled_from(["universal", "linux", "macos_intel", "macos_arm", "dos"])) | json_values,
        "dependencies": st.lists(st.text(max_size=5)) | json_values,
        "minKeltoVersion": st.none() | st.text(max_size=5) | json_values,
    },
)
config_like = st.dictionaries(st.sampled_from(["alpha", "beta", "chem.config.main", "other"]) | st.text(max_size=6),
                              json_values, max_size=5)


@pytest.fixture(scope="module")
def meta_plugin(tmp_path_factory):
    plugin = Plugin(noMetaLoad=True)
    plugin._path = str(tmp_path_factory.mktemp("meta"))
    return plugin


def check_meta(plugin, content):
    meta_path = os.path.join(plugin._path, "plugin.meta")
    with open(meta_path, "wb") as handle:
        handle.write(content)
    try:
        plugin.loadPluginMeta()
    except Exception as error:
        assert type(error) is Exception
        assert str(error).startswith(f"Error loading plugin.meta file ({meta_path}): ")
        assert isinstance(error.__cause__, Exception)
    else:
        assert re.fullmatch("[a-z0-9_]*", plugin.id) and plugin.pluginMeta.id == plugin.id


@FUZZ
@given(content=st.binary(max_size=300))
def test_meta_from_random_bytes(meta_plugin, content):
    check_meta(meta_plugin, content)


@FUZZ
@given(document=json_values | meta_like)
def test_meta_from_random_json(meta_plugin, document):
    check_meta(meta_plugin, json.dumps(document).encode("utf-8"))


@pytest.fixture(scope="module")
def config_plugin():
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    plugin.addConfig(PluginConfig("Settings", "d", variables=[
        PluginVariable("alpha", "Alpha", "d", VariableTypes.STRING, "a"),
        PluginVariable("beta", "Beta", "d", VariableTypes.ANY, None),
    ], id="main"))
    return plugin


def check_config_load(plugin, folder, content, caplog):
    path = os.path.join(folder, "chem.json")
    backup = path + ".bak"
    for name in (path, backup):
        if os.path.exists(name):
            os.remove(name)
    with open(path, "wb") as handle:
        handle.write(content)
    before = plugin.config
    caplog.clear()
    plugin._updateConfigs(path)
    errors = [r for r in caplog.records if r.name == "Kelto" and r.levelno == logging.ERROR]
    if os.path.exists(backup):
        with open(backup, "rb") as handle:
            assert handle.read() == content
        assert len(errors) == 1 and plugin.config == before
        with open(path, encoding="utf-8") as handle:
            assert list(json.load(handle)) == ["chem.config.main"]
    else:
        assert errors == []
        stored = json.loads(content.decode("utf-8"))
        assert plugin.config == {key: stored.get(key, value) for key, value in before.items()}


@FUZZ
@given(content=st.binary(max_size=200))
def test_config_load_from_random_bytes(config_plugin, tmp_path_factory, kelto_log, content):
    check_config_load(config_plugin, str(tmp_path_factory.getbasetemp()), content, kelto_log)


@FUZZ
@given(document=json_values | config_like)
def test_config_load_from_random_json(config_plugin, tmp_path_factory, kelto_log, document):
    content = json.dumps(document, ensure_ascii=False).encode("utf-8")
    check_config_load(config_plugin, str(tmp_path_factory.getbasetemp()), content, kelto_log)


@FUZZ
@given(content=st.binary(max_size=120) | (json_values | config_like).map(lambda d: json.dumps(d).encode()),
       values=config_like)
def test_config_save_over_random_content(config_plugin, tmp_path_factory, content, values):
    path = os.path.join(str(tmp_path_factory.getbasetemp()), "saved.json")
    with open(path, "wb") as handle:
        handle.write(content)
    try:
        config_plugin._saveConfig(path, values)
    except (json.JSONDecodeError, UnicodeDecodeError):
        with open(path, "rb") as handle:
            assert handle.read() == content
    else:
        with open(path, encoding="utf-8") as handle:
            stored = json.load(handle)
        assert {key: stored[key] for key in values} == json.loads(json.dumps(values))
