"""Fixtures of the plugin tests: plugin folders in a temporary directory, and plugins built the way the
server builds them, by running the folder's plugin script."""

from __future__ import annotations

import json
import runpy
from pathlib import Path
from typing import Any, Callable, Optional, Union

import pytest

META: dict[str, Any] = {
    "id": "chem",
    "name": "Chemistry",
    "description": "Chemistry blocks",
    "author": "Kelto",
    "version": "1.0.0",
    "pluginFile": "plugin.py",
}

TOP_LEVEL_SCRIPT = "from KeltoAPI.plugins import Plugin\n\nplugin = Plugin()\n"


def write_plugin_folder(
    folder: Path,
    meta: Union[dict[str, Any], str, bytes, None] = None,
    *,
    logo: Optional[bytes] = None,
    script: str = TOP_LEVEL_SCRIPT,
) -> Path:
    """Creates a plugin folder: plugin.meta (a dict is written as JSON, text and bytes as they are;
    None leaves the file out), an optional logo.png and the plugin script plugin.py."""
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(meta, dict):
        (folder / "plugin.meta").write_text(json.dumps(meta), encoding="utf-8")
    elif isinstance(meta, str):
        (folder / "plugin.meta").write_text(meta, encoding="utf-8")
    elif isinstance(meta, bytes):
        (folder / "plugin.meta").write_bytes(meta)
    if logo is not None:
        (folder / "logo.png").write_bytes(logo)
    (folder / "plugin.py").write_text(script, encoding="utf-8")
    return folder


@pytest.fixture
def plugin_folder(tmp_path: Path) -> Callable[..., Path]:
    """plugin_folder(meta=META, name="chem", logo=None, script=...) -> the folder."""

    def make(meta: Union[dict[str, Any], str, bytes, None] = META, name: str = "chem", **kwargs: Any) -> Path:
        return write_plugin_folder(tmp_path / name, meta, **kwargs)

    return make


@pytest.fixture
def make_plugin(plugin_folder: Callable[..., Path]) -> Callable[..., Any]:
    """make_plugin(meta=META, ...) -> the `plugin` that the folder's script builds at its top level."""

    def make(*args: Any, **kwargs: Any) -> Any:
        folder = plugin_folder(*args, **kwargs)
        return runpy.run_path(str(folder / "plugin.py"))["plugin"]

    return make
