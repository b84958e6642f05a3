"""The host's remotes manager: the local remote, always present, and the remotes of ``remotes.json``
in the data folder (:mod:`.remotesfile`), local or SSH, plus any added at run time."""

from __future__ import annotations

import os
import threading
from typing import Any, Optional, Union

from .api import checkText
from .errors import RemoteNotFound, RemotesConfigError
from .local import LocalRemote
from .remotesfile import loadEntries
from .ssh import SshRemote

__all__ = ["HostRemote", "RemotesManager", "remoteFromEntry"]

HostRemote = Union[LocalRemote, SshRemote]


def remoteFromEntry(entry: dict[str, Any]) -> HostRemote:
    """The remote a checked entry of the remotes file describes."""
    settings = {key: value for key, value in entry.items() if key != "transport"}
    if entry.get("transport") == "ssh":
        return SshRemote(**settings)
    return LocalRemote(**settings)


class RemotesManager:
    """The remotes known to the host: the local remote, always present, and
    those of ``remotes.json`` in the support folder, plus any added at run time
    with :meth:`addRemote` (kept in memory only)."""

    LOCAL_REMOTE_NAME = "Local"

    def __init__(self, flowAppSupportDir: Optional[str] = None) -> None:
        if isinstance(flowAppSupportDir, os.PathLike):
            flowAppSupportDir = os.fspath(flowAppSupportDir)
        if flowAppSupportDir is not None and not isinstance(flowAppSupportDir, str):
            raise TypeError(
                "Argument 'flowAppSupportDir' must be str or None, not "
                f"{type(flowAppSupportDir).__name__}"
            )
        self.flowAppSupportDir = flowAppSupportDir or None
        self._lock = threading.Lock()
        entries = loadEntries(self.flowAppSupportDir) if self.flowAppSupportDir else []
        self.entries = {entry["name"]: entry for entry in entries}
        local = self.entries.get(self.LOCAL_REMOTE_NAME, {"name": self.LOCAL_REMOTE_NAME})
        if local.get("transport") == "ssh":
            raise RemotesConfigError(f"Remotes file in '{self.flowAppSupportDir}': the remote "
                                     f"'{self.LOCAL_REMOTE_NAME}' is this machine and cannot be an SSH remote")
        self._remotes: dict[str, HostRemote] = {self.LOCAL_REMOTE_NAME: remoteFromEntry(local)}
        for entry in entries:
            if entry["name"] != self.LOCAL_REMOTE_NAME:
                self._remotes[entry["name"]] = remoteFromEntry(entry)

    @property
    def localRemote(self) -> LocalRemote:
        remote = self._remotes[self.LOCAL_REMOTE_NAME]
        assert isinstance(remote, LocalRemote)
        return remote

    def remoteNames(self) -> list[str]:
        with self._lock:
            return list(self._remotes)

    def remoteExists(self, name: Any) -> bool:
        """True when a remote of that name is configured (false for a non-text)."""
        if not isinstance(name, str):
            return False
        with self._lock:
            return name in self._remotes

    def getRemote(self, name: str, flowPath: Optional[str] = None) -> HostRemote:
        """The remote named ``name``; :class:`RemoteNotFound` when there is none.

        Given ``flowPath``, the local remote comes bound to the folder of that
        flow file (its ``workDir``), so that on this machine a placement's
        remote working directory is its local one."""
        with self._lock:
            remote = self._remotes.get(name) if isinstance(name, str) else None
        if remote is None:
            raise RemoteNotFound(f"Remote '{name}' is not configured")
        if flowPath and name == self.LOCAL_REMOTE_NAME and isinstance(remote, LocalRemote):
            folder = os.path.dirname(os.path.abspath(checkText(flowPath, "flowPath")))
            remote = remote.boundTo(folder)
        return remote

    def addRemote(
        self,
        name: str,
        host: str = "localhost",
        workDir: Optional[str] = None,
        userHome: Optional[str] = None,
    ) -> LocalRemote:
        """Configure one more local remote (in memory), replacing one of the same
        name other than the local remote."""
        if name == self.LOCAL_REMOTE_NAME:
            raise ValueError(f"The remote '{name}' is the local remote and always exists")
        remote = LocalRemote(name, host, workDir, userHome)
        with self._lock:
            self._remotes[name] = remote
        return remote

    def removeRemote(self, name: str) -> None:
        if name == self.LOCAL_REMOTE_NAME:
            raise ValueError(f"The remote '{name}' is the local remote and cannot be removed")
        with self._lock:
            if self._remotes.pop(name, None) is None:
                raise RemoteNotFound(f"Remote '{name}' is not configured")

    def close(self) -> None:
        """Ends the SSH master connections this manager's remotes opened."""
        with self._lock:
            remotes = list(self._remotes.values())
        for remote in remotes:
            if isinstance(remote, SshRemote):
                remote.close()
