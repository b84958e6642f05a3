"""Plugin construction: finding the plugin folder from the call stack, loading plugin.meta and logo.png,
identifier normalisation, equality and string form."""

from __future__ import annotations

import base64
import copy
import importlib.util
import json
import logging
import os
import pickle
import runpy
import subprocess
import sys
import textwrap

import pydantic
import pytest

import KeltoAPI
import KeltoAPI.plugins as plugins
from KeltoAPI.plugins import Plugin, PluginMetaModel

from .conftest import META, write_plugin_folder

SUBCLASS_SCRIPT = textwrap.dedent(
    """
    from KeltoAPI.plugins import Plugin

    class ChemPlugin(Plugin):
        def __init__(self):
            super().__init__()
            self.ready = True

    plugin = ChemPlugin()
    """
)


def run_as_script(path):
    return runpy.run_path(str(path))["plugin"]


def import_as_module(path):
    spec = importlib.util.spec_from_file_location(f"kelto_test_plugin_{abs(hash(str(path)))}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.plugin


# -- the plugin folder ----------------------------------------------------------------------------------


@pytest.mark.parametrize("load", [run_as_script, import_as_module], ids=["runpy", "importlib"])
@pytest.mark.parametrize("script", [None, SUBCLASS_SCRIPT], ids=["top-level", "subclass-init"])
def test_plugin_finds_the_folder_of_its_script(plugin_folder, load, script):
    folder = plugin_folder(**({} if script is None else {"script": script}))
    plugin = load(folder / "plugin.py")
    assert plugin._path == str(folder)
    assert plugin._filename == "plugin.py"
    assert plugin.id == "chem" and plugin.pluginMeta.name == "Chemistry"
    if script is not None:
        assert type(plugin).__name__ == "ChemPlugin" and plugin.ready is True


def test_plugin_without_a_real_file_on_the_stack_is_refused(tmp_path):
    # Code given to the interpreter as text: every frame's file name is "<string>".
    code = "from KeltoAPI.plugins import Plugin\nexec(compile('Plugin()', '<plugin>', 'exec'))\n"
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(KeltoAPI.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env, timeout=60
    )
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        "ValueError: Could not find the path of the plugin. Please check the plugin installation."
    )


def test_files_of_the_sdk_package_are_passed_over(tmp_path, monkeypatch):
    # A helper inside the KeltoAPI package folder builds the plugin on behalf of the script.
    package = tmp_path / "KeltoAPI"
    package.mkdir()
    (package / "helper.py").write_text(
        "from KeltoAPI.plugins import Plugin\n\ndef build():\n    return Plugin(noMetaLoad=True)\n"
    )
    monkeypatch.setattr(plugins, "__file__", str(package / "plugins.so"))
    script = "import runpy\nplugin = runpy.run_path(HELPER)['build']()\n"
    folder = write_plugin_folder(tmp_path / "chem", META, script=script)
    plugin = runpy.run_path(str(folder / "plugin.py"), init_globals={"HELPER": str(package / "helper.py")})["plugin"]
    assert (plugin._path, plugin._filename) == (str(folder), "plugin.py")


def test_frozen_interpreter_takes_the_innermost_frame(monkeypatch):
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    plugin = Plugin(noMetaLoad=True)
    assert (plugin._path, plugin._filename) == os.path.split(os.path.abspath(__file__))


# -- plugin.meta ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "raw, normalised",
    [("My Plugin-2", "my_plugin_2"), ("a..b", "a__b"), ("Café", "caf_"), ("  x ", "__x_"), ("chem", "chem")],
)
def test_identifier_is_normalised(make_plugin, raw, normalised):
    plugin = make_plugin({**META, "id": raw})
    assert plugin.id == normalised
    assert plugin.pluginMeta.id == normalised
    assert str(plugin) == normalised


def test_meta_defaults_extra_keys_and_nulls(make_plugin):
    first = make_plugin({**META, "unknown": [1, 2]}, name="one")
    second = make_plugin(META, name="two")
    meta = first.pluginMeta
    assert isinstance(meta, PluginMetaModel) and isinstance(meta, pydantic.BaseModel)
    assert meta.platforms == ["universal"] and meta.dependencies == [] and meta.pluginRequires == []
    assert meta.minKeltoVersion is None and meta.maxKeltoVersion is None and meta.externalURL is None
    assert not hasattr(meta, "unknown")
    # Defaults are never shared between records.
    assert meta.platforms is not second.pluginMeta.platforms
    assert meta.dependencies is not second.pluginMeta.dependencies
    meta.dependencies.append("x")
    assert second.pluginMeta.dependencies == []

    nulls = {"minKeltoVersion": None, "platforms": None, "dependencies": None, "pluginRequires": None}
    full = make_plugin({**META, **nulls, "externalURL": "https://kelto.example", "maxKeltoVersion": "9"}, name="z")
    assert full.pluginMeta.platforms is None and full.pluginMeta.dependencies is None
    assert (full.pluginMeta.externalURL, full.pluginMeta.maxKeltoVersion) == ("https://kelto.example", "9")


def test_meta_model_is_a_plain_pydantic_model():
    assert PluginMetaModel.__bases__ == (pydantic.BaseModel,)
    assert PluginMetaModel.__doc__ == "The metadata of a plugin"
    assert list(PluginMetaModel.model_fields) == [
        "id", "name", "description", "author", "version", "pluginFile", "minKeltoVersion",
        "maxKeltoVersion", "platforms", "externalURL", "dependencies", "pluginRequires",
    ]
    assert [n for n, f in PluginMetaModel.model_fields.items() if f.is_required()] == list(META)
    record = PluginMetaModel(**META, platforms=["linux", "macos_arm"])
    assert PluginMetaModel.model_validate_json(record.model_dump_json()) == record


@pytest.mark.parametrize(
    "content, cause",
    [
        pytest.param("{", pydantic.ValidationError, id="not-json"),
        pytest.param("[]", pydantic.ValidationError, id="not-an-object"),
        pytest.param(json.dumps({k: v for k, v in META.items() if k != "author"}), pydantic.ValidationError,
                     id="missing-key"),
        pytest.param(json.dumps({**META, "id": 5}), pydantic.ValidationError, id="id-not-text"),
        pytest.param(json.dumps({**META, "dependencies": "numpy"}), pydantic.ValidationError, id="not-a-list"),
        pytest.param(json.dumps({**META, "platforms": ["linux", "windows"]}), pydantic.ValidationError,
                     id="bad-platform"),
        pytest.param(b'{"id": "\xff"}', UnicodeDecodeError, id="not-utf8"),
    ],
)
def test_bad_meta_file_is_reported_with_its_cause(plugin_folder, content, cause):
    folder = plugin_folder(content)
    meta_path = os.path.join(str(folder), "plugin.meta")
    with pytest.raises(Exception) as caught:
        run_as_script(folder / "plugin.py")
    assert type(caught.value) is Exception
    message = str(caught.value)
    assert message.startswith(f"Error loading plugin.meta file ({meta_path}): ")
    assert isinstance(caught.value.__cause__, cause)
    assert message == f"Error loading plugin.meta file ({meta_path}): {caught.value.__cause__}"


def test_meta_that_is_a_folder_is_unreadable(plugin_folder):
    folder = plugin_folder(None)
    (folder / "plugin.meta").mkdir()
    with pytest.raises(Exception, match=r"^Error loading plugin\.meta file \(") as caught:
        run_as_script(folder / "plugin.py")
    assert isinstance(caught.value.__cause__, IsADirectoryError)


def test_missing_meta_file(plugin_folder):
    folder = plugin_folder(None)
    with pytest.raises(Exception) as caught:
        run_as_script(folder / "plugin.py")
    assert type(caught.value) is Exception
    assert str(caught.value) == f"plugin.meta file not found at '{os.path.join(str(folder), 'plugin.meta')}'."


def test_failed_reload_keeps_the_previous_metadata(make_plugin, tmp_path):
    plugin = make_plugin()
    meta = plugin.pluginMeta
    (tmp_path / "chem" / "plugin.meta").write_text(json.dumps({**META, "id": "other", "platforms": ["dos"]}))
    with pytest.raises(Exception, match="Error loading plugin.meta file"):
        plugin.loadPluginMeta()
    assert plugin.pluginMeta is meta and plugin.id == "chem"

    (tmp_path / "chem" / "plugin.meta").write_text(json.dumps({**META, "id": "Other One"}))
    (tmp_path / "chem" / "logo.png").write_bytes(b"png")
    plugin.loadPluginMeta()
    assert (plugin.id, plugin.pluginMeta.id) == ("other_one", "other_one")
    assert plugin.logo == "data:image/png;base64,cG5n"


def test_assigned_identifier_is_logged_on_the_root_logger(make_plugin, caplog):
    caplog.set_level(logging.DEBUG)
    make_plugin({**META, "id": "Chem X"})
    records = [r for r in caplog.records if r.msg == "Assigned ID '%s' to plugin '%s'"]
    assert [(r.name, r.levelno, r.args) for r in records] == [("root", logging.DEBUG, ("chem_x", "Chemistry"))]


# -- logo -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"\x89", b"\x89P", b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40])
def test_logo_is_a_base64_data_url(make_plugin, data):
    plugin = make_plugin(logo=data)
    assert plugin.logo == "data:image/png;base64," + base64.b64encode(data).decode("ascii")
    assert "\n" not in plugin.logo


def test_without_logo_the_class_default_stays(make_plugin):
    plugin = make_plugin()
    assert plugin.logo is None and Plugin.logo is None
    assert (Plugin.default, Plugin.dev) == (False, False)
    assert "logo" not in vars(plugin)


def test_unreadable_logo_raises_the_os_error(plugin_folder):
    folder = plugin_folder()
    (folder / "logo.png").mkdir()
    with pytest.raises(IsADirectoryError):
        run_as_script(folder / "plugin.py")


# -- constructor arguments and state ---------------------------------------------------------------------


def test_id_argument_is_ignored_with_a_warning(make_plugin, kelto_log):
    script = "from KeltoAPI.plugins import Plugin\nplugin = Plugin(id='Ignored')\n"
    plugin = make_plugin(script=script)
    assert plugin.id == "chem"
    assert [(r.levelno, r.getMessage()) for r in kelto_log.records if r.name == "Kelto"] == [
        (logging.WARNING, "Plugins must define the ID in the plugin.meta file. Please remove the ID parameter "
                          "from the Plugin class initialization.")
    ]


def test_id_argument_must_be_text():
    with pytest.raises(TypeError, match="Argument 'id' must be str or None, not int"):
        Plugin(id=3, noMetaLoad=True)


def test_fresh_state_and_no_meta_load():
    plugin = Plugin(noMetaLoad=True)
    assert plugin.id == "undefined" and plugin.actions is None
    assert plugin.views == [] and plugin._blocks == [] and plugin._pages == [] and plugin._configs == []
    other = Plugin(noMetaLoad=True)
    assert plugin._blocks is not other._blocks and plugin.views is not other.views
    assert "pluginMeta" not in dir(plugin)
    with pytest.raises(AttributeError):
        plugin.pluginMeta
    with pytest.raises(AttributeError):
        str(plugin)
    with pytest.raises(AttributeError):
        plugin == other  # noqa: B015
    assert plugin != "chem" and not (plugin == 3)


def test_equality_string_form_and_hash(make_plugin):
    first = make_plugin({**META, "id": "Chem Tools"}, name="one")
    second = make_plugin({**META, "id": "chem-tools"}, name="two")
    third = make_plugin({**META, "id": "bio"}, name="three")
    assert first == second and not (first != second)
    assert first != third and not (first == third)
    assert first != "chem_tools" and not (first == "chem_tools")
    assert str(first) == "chem_tools"
    with pytest.raises(TypeError, match="unhashable"):
        hash(first)
    assert Plugin.__hash__ is None
    assert Plugin.__doc__ == "Base class for all plugins."


def test_plugin_subclass_state_survives_copy_and_pickle(plugin_folder):
    folder = plugin_folder(script=SUBCLASS_SCRIPT.replace("self.ready = True", "self.ready = [1]"))
    namespace = runpy.run_path(str(folder / "plugin.py"))
    plugin = namespace["plugin"]
    plugin.default = True
    duplicate = copy.deepcopy(plugin)
    assert type(duplicate) is type(plugin)
    assert duplicate == plugin and duplicate.ready == [1] and duplicate.ready is not plugin.ready
    assert (duplicate._path, duplicate.default, duplicate._blocks) == (plugin._path, True, [])

    restored = pickle.loads(pickle.dumps(Plugin(noMetaLoad=True)))
    assert (type(restored), restored.id, restored._filename) == (Plugin, "undefined", os.path.basename(__file__))
