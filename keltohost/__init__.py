"""Local stand-in of the Kelto server's modules.

The SDK imports the server's modules ``App``, ``Server.RemotesManager`` and
``Server.FlowManager`` when an operation needs them. Outside the server those
do not exist; :func:`install` registers this package's stand-ins under those
names in ``sys.modules`` (never on disk), so the SDK can run here:

- ``App``                    -> :mod:`keltohost.app`     (``AppDelegate``)
- ``Server.RemotesManager``  -> :mod:`keltohost.remotes` (``RemotesManager``,
  ``CommandFailed``, ``RemotesAPI``, local and SSH remotes)
- ``Server.FlowManager``     -> :mod:`keltohost.flows`   (``Flow``)

A name that is importable already (the real server, or an earlier install) is
left alone. :func:`configure` sets the application object's support folder.

The ``kelto`` command (also ``python -m keltohost``) and its flow runner:

- :mod:`~keltohost.loading`     a plugin folder: ``plugin.meta``, the script,
  preset flows, the data folder
- :mod:`~keltohost.planning`    placements restored from a flow, connections,
  run order (:class:`~keltohost.planning.BlockState`)
- :mod:`~keltohost.execution`   running the flow (``FlowRun``), with
  :mod:`~keltohost.slurmwait` waiting for Slurm jobs, :mod:`~keltohost.resume`
  taking a stopped run up again and :mod:`~keltohost.workstate` keeping the
  work folder's files
- :mod:`~keltohost.validation`  what ``check`` and ``run`` both refuse: values,
  defaults, identifiers and connections of the wrong type or name,
  required inputs nothing feeds, ``--config`` values; on the table of
  variable types in :mod:`~keltohost.typerules`
- :mod:`~keltohost.checking`    ``kelto check``; :mod:`~keltohost.remotescli`
  ``kelto remotes list|add|check`` (the remotes of :mod:`~keltohost.remotes`)
- :mod:`~keltohost.customblocks` custom blocks (JSON descriptions) parsed on
  this host
- :mod:`~keltohost.diagnostics` exception texts and the log records kept
  while a block runs; :mod:`~keltohost.progress` what a run tells as it goes;
  :mod:`~keltohost.joblabels` Slurm's names of jobs; :mod:`~keltohost.report`
  the JSON run report
- :mod:`~keltohost.cli`         the arguments; :mod:`~keltohost.runcommand` the
  ``run`` command; :mod:`~keltohost.scaffold` ``kelto new``;
  :mod:`~keltohost.terminal` and :mod:`~keltohost.jobtable` the terminal output
- :mod:`~keltohost.pytest_plugin` fixtures for plugin authors' tests (loaded by
  pytest wherever the package is installed)

Importing this package imports none of its modules: the names below are read
from their modules when first used, so that pytest can load the plugin module
in every session cheaply.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import sys
import types
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from . import app, flows, remotes
    from .app import AppDelegate, configure, reset
    from .flows import Flow, FlowError
    from .remotes import (
        CommandFailed,
        CommandTimedOut,
        LocalRemote,
        RemoteNotFound,
        RemoteUnreachable,
        RemotesAPI,
        RemotesConfigError,
        RemotesManager,
        SshRemote,
    )

__all__ = [
    "AppDelegate",
    "CommandFailed",
    "CommandTimedOut",
    "Flow",
    "FlowError",
    "LocalRemote",
    "RemoteNotFound",
    "RemoteUnreachable",
    "RemotesAPI",
    "RemotesConfigError",
    "RemotesManager",
    "SshRemote",
    "configure",
    "install",
    "installed",
    "reset",
    "uninstall",
]

# Each name this package gives, and the module it comes from.
_LAZY = {
    "AppDelegate": "app", "configure": "app", "reset": "app",
    "Flow": "flows", "FlowError": "flows",
    "CommandFailed": "remotes", "CommandTimedOut": "remotes", "LocalRemote": "remotes", "RemoteNotFound": "remotes",
    "RemoteUnreachable": "remotes", "RemotesAPI": "remotes", "RemotesConfigError": "remotes",
    "RemotesManager": "remotes", "SshRemote": "remotes",
}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    elif name in ("app", "flows", "remotes"):
        value = importlib.import_module(f".{name}", __name__)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY) | {"app", "flows", "remotes"})


# The server package made by install(); one object for the life of the process.
_serverPackage: Any = None

# Top-level name -> the names registered with it.
_GROUPS = {
    "App": ("App",),
    "Server": ("Server", "Server.RemotesManager", "Server.FlowManager"),
}


def _standIns() -> dict[str, types.ModuleType]:
    """The stand-in modules under the server's names (made on first use)."""
    global _serverPackage
    from . import app, flows, remotes

    if _serverPackage is None:
        package = types.ModuleType("Server", "Stand-in for the Kelto server package (see keltohost).")
        # A package: its submodules come from sys.modules, nothing is searched on disk.
        package.__path__ = []
        package.__spec__ = importlib.machinery.ModuleSpec("Server", None, is_package=True)
        package.__spec__.submodule_search_locations = []
        package.RemotesManager = remotes  # type: ignore[attr-defined]
        package.FlowManager = flows  # type: ignore[attr-defined]
        _serverPackage = package
    return {
        "App": app,
        "Server": _serverPackage,
        "Server.RemotesManager": remotes,
        "Server.FlowManager": flows,
    }


def _importable(name: str) -> bool:
    if name in sys.modules:
        return True
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def installed() -> list[str]:
    """The server module names that are currently this package's stand-ins."""
    if _serverPackage is None and "keltohost.app" not in sys.modules:
        return []
    return [name for name, module in _standIns().items() if sys.modules.get(name) is module]


def install() -> list[str]:
    """Register the stand-ins under the server's module names.

    ``App`` and the ``Server`` package are handled separately: each is
    registered only when no module of that name can be imported already (a
    real ``Server`` is never mixed with stand-in submodules). Calling it again
    changes nothing. Returns the names that are stand-ins afterwards."""
    standIns = _standIns()
    for top, names in _GROUPS.items():
        if sys.modules.get(top) is standIns[top]:
            for name in names:
                sys.modules.setdefault(name, standIns[name])
            continue
        if _importable(top):
            continue
        for name in names:
            sys.modules[name] = standIns[name]
    return installed()


def uninstall() -> None:
    """Remove the stand-ins from ``sys.modules`` (other modules of those names
    are left in place)."""
    if _serverPackage is None:
        return
    for name, module in _standIns().items():
        if sys.modules.get(name) is module:
            del sys.modules[name]
