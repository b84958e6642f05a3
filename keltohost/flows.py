"""Flows of the local stand-in host, installed as ``Server.FlowManager``.

Flow document: a JSON object, UTF-8, written with an indent of 4::

    {
        "version": 1,
        "name": "Docking",
        "description": "optional text",
        "savedID": "3f0c...",
        "blocks": [
            {"blockID": "myplugin.dock", "id": "myplugin.dock", "placedID": 1,
             ...the rest of the block's minimal dictionary...},
            ...
        ]
    }

- "version" (required): 1.
- "name": text; when absent, the file name without its extension.
- "description": text, default "".
- "savedID": any JSON value identifying the saved flow; a flow that has none
  gets a fresh random hexadecimal text the first time it is written.
- "blocks" (default empty): one entry per placed block, in the flow's order.
  An entry is the block's minimal dictionary (``block._minimalEncode()``) with
  the extra key "blockID", the qualified identifier of the registered block
  that was placed. "blockID" may be left out when "id" names the block; it is
  filled in on reading. "placedID" (an integer) is required and unique within
  the flow. "inputValues" (optional, a JSON object) gives values of the
  placement's inputs by input identifier; the flow runner passes them to the
  block before the values that arrive through connections. It belongs to the
  host and is kept when the entry is encoded afresh.
- "uniqueDir" (written by this host): the name of the placement's working
  folder inside the flow's working directory, once the placement has one, so
  that a run taken up again finds the files its blocks (and their Slurm jobs)
  left there.
- Connections: each block's "variableConnections" lists connection entries
  (an "origin" and a "destination", each naming a "placedID" and a
  "variableID"); a connection may be listed on both of its blocks.
- Other top-level keys are kept as they are and written back.

A flow's working directory is the folder beside its file named after it: the
file name without its last extension (``/x/dock.flow`` works in ``/x/dock``),
or the file name followed by "_work" when it has no extension.

Live blocks: a runner that owns the placements of a flow lists them in
``flow.liveBlocks``; ``write()`` (and ``refreshBlocks()``) then encode each of
them afresh, replacing the entry with the same "placedID" and appending those
that have none yet. Entries without a live block are kept as read.
"""

from __future__ import annotations

import contextlib
import enum
import json
import os
import tempfile
import threading
import uuid
from typing import Any, Optional, TypeGuard

__all__ = ["Flow", "FlowError", "FLOW_VERSION"]

FLOW_VERSION = 1

_OWN_KEYS = ("version", "name", "description", "savedID", "blocks")

# Keys of a block entry that the host owns: a fresh encoding of the live block
# does not produce them, so they are carried over from the entry it replaces.
_HOST_ENTRY_KEYS = ("inputValues",)


class FlowError(ValueError):
    """A flow document is malformed, or a flow cannot be saved as asked."""


def _jsonValue(value: Any) -> Any:
    """JSON form of the values a block encoding may hold besides plain JSON
    types: an enumeration member (a Slurm block's status) is written as its
    value."""
    if isinstance(value, enum.Enum):
        return value.value
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _isInteger(value: Any) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool)


def _checkEntries(blocks: Any, where: str) -> list[dict[str, Any]]:
    """Validate block entries, fill in a missing "blockID" from "id"."""
    if not isinstance(blocks, list):
        raise FlowError(f"{where}: \"blocks\" must be a list")
    seen: set[int] = set()
    for index, entry in enumerate(blocks):
        if not isinstance(entry, dict):
            raise FlowError(f"{where}: block {index} must be an object")
        blockID = entry.get("blockID", entry.get("id"))
        if not isinstance(blockID, str) or not blockID:
            raise FlowError(f"{where}: block {index} needs a text \"blockID\" (or \"id\")")
        placedID = entry.get("placedID")
        if not _isInteger(placedID):
            raise FlowError(f"{where}: block {index} needs an integer \"placedID\"")
        if placedID in seen:
            raise FlowError(f"{where}: placedID {placedID} is used by two blocks")
        seen.add(placedID)
        if "blockID" not in entry:
            entry["blockID"] = blockID
    return blocks


def _pathText(path: Any, argument: str) -> str:
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"Argument '{argument}' must be str, not {type(path).__name__}")
    if not path:
        raise ValueError(f"Argument '{argument}' must not be empty")
    return path


def _readUmask() -> int:
    # The umask can only be read by setting it; done once, at import.
    umask = os.umask(0o022)
    os.umask(umask)
    return umask


_UMASK = _readUmask()


def writeTextAtomically(path: str, text: str, mode: int) -> None:
    """Writes ``text`` (UTF-8, "\\n" line ends) to ``path`` with permission bits ``mode``: whole or not at
    all, and on disk when this returns (a temporary file in the same folder, flushed and synced, renamed over
    ``path``, then the folder synced)."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="\n") as stream:
            stream.write(text)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    with contextlib.suppress(OSError):
        directory = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


def _fileMode(path: str) -> int:
    """Mode for a saved document: the old file's, else what open() would give."""
    try:
        return os.stat(path).st_mode & 0o7777
    except OSError:
        return 0o666 & ~_UMASK


class Flow:
    """A flow: its file ``path`` (None until saved), ``name``, ``savedID``, the
    block entries ``blocks``, the queue ``pendingSmilesActions`` (drained by the
    host, never saved) and optional ``liveBlocks`` (see the module docstring).
    """

    def __init__(
        self,
        path: Optional[str] = None,
        name: str = "",
        savedID: Any = None,
        blocks: Optional[list[dict[str, Any]]] = None,
        description: str = "",
        extra: Optional[dict[str, Any]] = None,
    ) -> None:
        self.path = os.fspath(path) if isinstance(path, os.PathLike) else path
        self.name = name
        self.description = description
        self.savedID = savedID
        self.blocks: list[dict[str, Any]] = _checkEntries(
            [] if blocks is None else blocks, "Flow"
        )
        self.extra: dict[str, Any] = {} if extra is None else extra
        self.pendingSmilesActions: list[Any] = []
        self.liveBlocks: list[Any] = []
        self._writeLock = threading.Lock()

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        del state["_writeLock"]
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._writeLock = threading.Lock()

    def __repr__(self) -> str:
        return f"<Flow {self.name!r} path={self.path!r} blocks={len(self.blocks)}>"

    # -- reading ------------------------------------------------------------

    @classmethod
    def read(cls, filePath: str) -> "Flow":
        """Read the flow document at ``filePath``. A missing or unreadable file
        raises the :class:`OSError` of the read; a file that is not a flow
        document raises :class:`FlowError` naming the file and the fault."""
        filePath = _pathText(filePath, "filePath")
        with open(filePath, encoding="utf-8") as handle:
            text = handle.read()
        where = f"Flow file '{filePath}'"
        try:
            document = json.loads(text)
        except ValueError as error:
            raise FlowError(f"{where} is not valid JSON: {error}") from error
        if not isinstance(document, dict):
            raise FlowError(f"{where} must hold a JSON object")
        version = document.get("version")
        if version != FLOW_VERSION or not _isInteger(version):
            raise FlowError(
                f"{where} has \"version\" {version!r}; this host reads version {FLOW_VERSION}"
            )
        name = document.get("name")
        if name is None:
            name = os.path.splitext(os.path.basename(filePath))[0]
        if not isinstance(name, str):
            raise FlowError(f"{where}: \"name\" must be a text")
        description = document.get("description", "")
        if not isinstance(description, str):
            raise FlowError(f"{where}: \"description\" must be a text")
        blocks = _checkEntries(document.get("blocks", []), where)
        extra = {key: value for key, value in document.items() if key not in _OWN_KEYS}
        return cls(
            path=filePath,
            name=name,
            savedID=document.get("savedID"),
            blocks=blocks,
            description=description,
            extra=extra,
        )

    # -- the host's views of a flow -------------------------------------------

    @staticmethod
    def flowProperties(
        flow: "Flow", pluginID: Optional[str] = None, pluginName: Optional[str] = None
    ) -> dict[str, Any]:
        """A summary of ``flow`` for listings, tagged with the plugin that
        provides it."""
        return {
            "name": flow.name,
            "description": flow.description,
            "path": flow.path,
            "savedID": flow.savedID,
            "blockCount": len(flow.blocks),
            "blockIDs": [entry.get("blockID") for entry in flow.blocks],
            "pluginID": pluginID,
            "pluginName": pluginName,
        }

    @staticmethod
    def flowWorkDir(path: str) -> str:
        """The working directory of the flow saved at ``path`` (absolute); only
        computed, nothing is created."""
        path = os.path.abspath(_pathText(path, "path"))
        folder, fileName = os.path.split(path)
        stem, extension = os.path.splitext(fileName)
        if not extension or not stem:
            stem = fileName + "_work"
        return os.path.join(folder, stem)

    def blockEntry(self, placedID: int) -> dict[str, Any]:
        """The block entry of the placement ``placedID`` (KeyError when none)."""
        for entry in self.blocks:
            if entry.get("placedID") == placedID:
                return entry
        raise KeyError(placedID)

    # -- saving -------------------------------------------------------------

    def refreshBlocks(self) -> None:
        """Replace the entries of live blocks by their current encoding."""
        if not self.liveBlocks:
            return
        fresh: dict[int, dict[str, Any]] = {}
        order: list[int] = []
        for block in self.liveBlocks:
            encoded = block._minimalEncode()
            entry = {"blockID": block.id, **encoded}
            uniqueDir = getattr(block, "_unique_dir", None)
            if isinstance(uniqueDir, str) and uniqueDir:
                entry["uniqueDir"] = uniqueDir
            placedID = entry.get("placedID")
            if not _isInteger(placedID):
                raise FlowError(f"Live block {block.id!r} has no integer placedID")
            if placedID in fresh:
                raise FlowError(f"Two live blocks share placedID {placedID}")
            fresh[placedID] = entry
            order.append(placedID)
        blocks = []
        for entry in self.blocks:
            replacement = fresh.pop(entry["placedID"], entry)
            if replacement is not entry:
                for key in _HOST_ENTRY_KEYS:
                    if key in entry and key not in replacement:
                        replacement[key] = entry[key]
            blocks.append(replacement)
        blocks.extend(fresh[placedID] for placedID in order if placedID in fresh)
        self.blocks = blocks

    def toDocument(self) -> dict[str, Any]:
        """The flow document as a JSON-ready map (after no refresh)."""
        document: dict[str, Any] = {
            "version": FLOW_VERSION,
            "name": self.name,
            "description": self.description,
            "savedID": self.savedID,
            "blocks": self.blocks,
        }
        for key, value in self.extra.items():
            if key not in _OWN_KEYS:
                document[key] = value
        return document

    def write(self, path: Optional[str] = None) -> str:
        """Save the flow document (to ``path`` when given, which becomes the
        flow's path) and return the path written.

        Live blocks are encoded first. The whole text is built before the file
        is touched, written to a temporary file in the same folder, flushed to
        disk and renamed over the old file: a failure at any point leaves the
        previous document intact. Safe to call from several threads."""
        with self._writeLock:
            if path is None and not self.path:
                raise FlowError(f"The flow '{self.name}' has no path to be saved to")
            target = _pathText(path if path is not None else self.path, "path")
            self.refreshBlocks()
            if self.savedID is None:
                self.savedID = uuid.uuid4().hex
            try:
                text = (
                    json.dumps(
                        self.toDocument(), indent=4, ensure_ascii=False, default=_jsonValue
                    )
                    + "\n"
                )
            except (TypeError, ValueError) as error:
                raise FlowError(
                    f"Cannot save flow '{self.name}' to '{target}': {error}"
                ) from error
            writeTextAtomically(target, text, _fileMode(target))
            self.path = target
            return target
