"""The remotes file ``remotes.json`` of the host's data folder: reading and checking its entries (a
local entry, or an SSH entry with ``"transport": "ssh"``), and adding an entry to it.

    {"remotes": [
        {"name": "cluster", "transport": "ssh", "host": "login.example.org",
         "user": "alice", "port": 22, "workDir": "/scratch/alice/kelto",
         "identityFile": "~/.ssh/id_ed25519", "options": ["StrictHostKeyChecking=accept-new"]},
        {"name": "scratch", "host": "localhost", "workDir": "/scratch/kelto", "userHome": "/home/me"}
    ]}
"""

from __future__ import annotations

import json
import os
import re
import threading
from typing import Any

from .errors import RemotesConfigError

__all__ = ["REMOTES_FILE", "addEntry", "checkEntry", "loadEntries"]

REMOTES_FILE = "remotes.json"

# Keys of an entry without "transport" (it runs on this machine); every value a non-empty text.
LOCAL_KEYS = frozenset({"name", "host", "workDir", "userHome"})
# Keys of an SSH entry, with their kinds; "name", "transport" and "host" are required.
SSH_KEYS = {"name": str, "transport": str, "host": str, "user": str, "port": int, "workDir": str,
            "identityFile": str, "options": list, "configFile": str}
TRANSPORTS = ("local", "ssh")

# A host or user name that ssh could read as an option, or that holds a blank or a line break, is refused.
_SSH_WORD = re.compile(r"^[^\s\-@][^\s@]*$")

# Parsed remotes files by (path, modification time, size): the SDK builds a RemotesManager each time it
# encodes a block, which must not mean a file read.
_fileCache: dict[tuple[str, int, int], list[dict[str, Any]]] = {}
_fileCacheLock = threading.Lock()


def _checkSsh(entry: dict[str, Any], where: str) -> None:
    unknown = sorted(set(entry) - set(SSH_KEYS))
    if unknown:
        raise RemotesConfigError(f"{where}: unknown keys {unknown}")
    for key, kind in SSH_KEYS.items():
        if key not in entry:
            continue
        value = entry[key]
        if kind is int:
            if isinstance(value, bool) or not isinstance(value, int) or not 0 < value < 65536:
                raise RemotesConfigError(f"{where}: \"{key}\" must be a port number (1 to 65535)")
        elif kind is list:
            if not isinstance(value, list) or not all(
                isinstance(item, str) and item.strip() and "\n" not in item and "\r" not in item for item in value
            ):
                raise RemotesConfigError(f"{where}: \"{key}\" must be a list of ssh options such as "
                                         "\"StrictHostKeyChecking=accept-new\"")
        elif not isinstance(value, str) or not value or "\n" in value or "\0" in value:
            raise RemotesConfigError(f"{where}: \"{key}\" must be a non-empty text on one line")
    if "host" not in entry:
        raise RemotesConfigError(f"{where}: \"host\" is required for an SSH remote")
    for key in ("host", "user"):
        if key in entry and not _SSH_WORD.match(entry[key]):
            raise RemotesConfigError(f"{where}: \"{key}\" {entry[key]!r} is not a {key} name "
                                     "(no blanks or \"@\", not starting with \"-\")")


def checkEntry(entry: Any, where: str) -> dict[str, Any]:
    """``entry`` when it is a well-formed remote entry; :class:`RemotesConfigError` saying what is wrong."""
    if not isinstance(entry, dict):
        raise RemotesConfigError(f"{where}: must be an object")
    transport = entry.get("transport", "local")
    if transport not in TRANSPORTS:
        raise RemotesConfigError(f"{where}: \"transport\" must be one of {list(TRANSPORTS)}, not {transport!r}")
    if transport == "ssh":
        _checkSsh(entry, where)
    else:
        unknown = sorted(set(entry) - LOCAL_KEYS - {"transport"})
        if unknown:
            raise RemotesConfigError(f"{where}: unknown keys {unknown}")
        for key, value in entry.items():
            if not isinstance(value, str) or not value:
                raise RemotesConfigError(f"{where}: \"{key}\" must be a non-empty text")
    if not isinstance(entry.get("name"), str) or not entry["name"]:
        raise RemotesConfigError(f"{where}: \"name\" is required")
    return entry


def _readRemotesFile(path: str) -> list[dict[str, Any]]:
    try:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
    except (OSError, ValueError) as error:
        raise RemotesConfigError(f"Cannot read remotes file '{path}': {error}") from error
    remotes = document.get("remotes") if isinstance(document, dict) else None
    if not isinstance(remotes, list):
        raise RemotesConfigError(f"Remotes file '{path}' must hold an object with a list \"remotes\"")
    entries = [checkEntry(entry, f"Remotes file '{path}', entry {index}") for index, entry in enumerate(remotes)]
    seen: set[str] = set()
    for entry in entries:
        if entry["name"] in seen:
            raise RemotesConfigError(f"Remotes file '{path}': remote '{entry['name']}' is listed twice")
        seen.add(entry["name"])
    return entries


def _copyEntry(entry: dict[str, Any]) -> dict[str, Any]:
    return {key: list(value) if isinstance(value, list) else value for key, value in entry.items()}


def loadEntries(folder: str) -> list[dict[str, Any]]:
    """The entries of ``folder``'s remotes file, checked (none when there is no file)."""
    path = os.path.join(folder, REMOTES_FILE)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return []
    except OSError:
        return _readRemotesFile(path)  # reports the error
    key = (path, info.st_mtime_ns, info.st_size)
    with _fileCacheLock:
        entries = _fileCache.get(key)
    if entries is None:
        entries = _readRemotesFile(path)
        with _fileCacheLock:
            if len(_fileCache) > 64:
                _fileCache.clear()
            _fileCache[key] = entries
    return [_copyEntry(entry) for entry in entries]


def addEntry(folder: str, entry: dict[str, Any], replace: bool = False) -> str:
    """Adds ``entry`` to ``folder``'s remotes file (made when missing), written whole or not at all.
    A remote of the same name is an error unless ``replace``. Returns the file's path."""
    from ..workstate import writeJSON  # the host's atomic JSON write

    path = os.path.join(folder, REMOTES_FILE)
    checkEntry(entry, "The new remote")
    document: dict[str, Any] = {"remotes": []}
    if os.path.exists(path):
        loadEntries(folder)  # the file must be sound before it is rewritten
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
    remotes = document["remotes"]
    names = [item.get("name") for item in remotes]
    if entry["name"] in names:
        if not replace:
            raise RemotesConfigError(f"A remote named '{entry['name']}' is already in '{path}'")
        remotes[names.index(entry["name"])] = entry
    else:
        remotes.append(entry)
    writeJSON(path, document)
    return path
