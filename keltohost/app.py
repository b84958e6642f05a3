"""The application object of the local stand-in host, installed as ``App``.

``AppDelegate()`` returns the one application object of the process, whatever
the number of calls. Its state is set with :func:`configure` (also exported by
the ``keltohost`` package) and restored with :func:`reset`.
"""

from __future__ import annotations

import os
import threading
from typing import Any, Optional

from .remotes import RemotesManager

__all__ = ["AppDelegate", "Server", "configure", "reset"]


class Server:
    """The host's server part: holds the remotes manager."""

    def __init__(self, remoteManager: RemotesManager) -> None:
        self.remoteManager = remoteManager


class AppDelegate:
    """The process-wide application object.

    ``flowAppSupportDir``: the host's support folder (None when unset);
    ``server.remoteManager``: the remotes manager for that folder.
    """

    _instance: Optional["AppDelegate"] = None
    _lock = threading.Lock()

    flowAppSupportDir: Optional[str]
    server: Server

    def __new__(cls) -> "AppDelegate":
        instance = cls._instance
        if instance is None:
            with cls._lock:
                instance = cls._instance
                if instance is None:
                    instance = super().__new__(cls)
                    instance._setUp(None)
                    cls._instance = instance
        return instance

    def _setUp(self, supportDir: Optional[str]) -> None:
        # Build the manager first: a bad remotes file leaves the old state.
        manager = RemotesManager(supportDir)
        self.flowAppSupportDir = supportDir
        self.server = Server(manager)


def configure(supportDir: Any = None) -> AppDelegate:
    """Point the application object at ``supportDir`` (None: no support folder)
    and give it a fresh remotes manager for that folder. Returns the object."""
    if isinstance(supportDir, os.PathLike):
        supportDir = os.fspath(supportDir)
    if supportDir is not None and not isinstance(supportDir, str):
        raise TypeError(
            f"Argument 'supportDir' must be str or None, not {type(supportDir).__name__}"
        )
    app = AppDelegate()
    with AppDelegate._lock:
        app._setUp(supportDir or None)
    return app


def reset() -> AppDelegate:
    """Restore the application object's initial state (no support folder)."""
    return configure(None)
