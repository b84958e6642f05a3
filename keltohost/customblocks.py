"""Custom blocks on the local host: a block described in JSON (identity,
variables and the Python source of its action) turned into a live block held
by a plugin of its own, as the server does with the blocks users write.

The SDK's parsers build blocks whose constructors ask the server's modules
for the local remote's name; :func:`loadCustomBlock` registers this host's
stand-ins first (:func:`keltohost.install`), so the parsers work in any
Python session, not only inside ``kelto run``.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any, Union

from . import install

__all__ = ["CustomBlock", "loadCustomBlock"]


@dataclass
class CustomBlock:
    """A parsed custom block and the plugin made to hold it (the block is
    registered on it as ``<id>.<id>``)."""

    plugin: Any
    block: Any


def _description(source: Union[dict[str, Any], str, "os.PathLike[str]"]) -> dict[str, Any]:
    if isinstance(source, dict):
        return source
    with open(source, encoding="utf-8") as handle:
        document = json.load(handle)
    if not isinstance(document, dict):
        raise ValueError(f"The custom block file '{os.fspath(source)}' must hold one JSON object")
    return document


def loadCustomBlock(source: Union[dict[str, Any], str, "os.PathLike[str]"], customBlocksPath: str) -> CustomBlock:
    """Parses a custom block description (a dict, or the path of a JSON file)
    and registers the block on a plugin of its own whose folder is
    ``customBlocksPath/<id>`` (created). The parsers' errors propagate."""
    install()
    from KeltoAPI.plugins import CustomBlockParser

    description = _description(source)
    block = CustomBlockParser.parse(description, customBlocksPath)
    plugin = CustomBlockParser.getFakePlugin(description, customBlocksPath)
    plugin.addBlock(block)
    return CustomBlock(plugin, block)
