"""Remotes of the local stand-in host, installed as ``Server.RemotesManager``.

A remote is a machine on which blocks run commands and to and from which
files move:

- :mod:`.local`: :class:`LocalRemote`, commands with ``bash -c`` on this machine;
- :mod:`.ssh`: :class:`SshRemote`, commands in a login shell (``bash -lc``) on
  another machine through the system's OpenSSH client, one multiplexed master
  connection per remote (:mod:`.sshconnection`);
- :mod:`.manager`: :class:`RemotesManager`, the local remote plus those of the
  remotes file ``remotes.json`` of the host's data folder (:mod:`.remotesfile`);
- :mod:`.api` and :mod:`.errors`: what every remote offers and the exceptions.

Remotes file (only "name" is required; "transport": "ssh" makes an SSH remote,
which needs "host" too)::

    {"remotes": [
        {"name": "cluster", "transport": "ssh", "host": "login.example.org",
         "user": "alice", "port": 22, "workDir": "/scratch/alice/kelto",
         "identityFile": "~/.ssh/id_ed25519",
         "options": ["StrictHostKeyChecking=accept-new"]},
        {"name": "scratch", "host": "localhost", "workDir": "/scratch/kelto"}
    ]}

An entry named :attr:`RemotesManager.LOCAL_REMOTE_NAME` sets the local remote's
host and folders; the local remote exists whether or not it is listed.
"""

from __future__ import annotations

from .api import RemotesAPI
from .errors import CommandFailed, CommandTimedOut, RemoteNotFound, RemoteUnreachable, RemotesConfigError
from .local import LocalRemote
from .manager import RemotesManager
from .remotesfile import REMOTES_FILE
from .ssh import SshRemote

__all__ = [
    "REMOTES_FILE",
    "CommandFailed",
    "CommandTimedOut",
    "LocalRemote",
    "RemoteNotFound",
    "RemoteUnreachable",
    "RemotesAPI",
    "RemotesConfigError",
    "RemotesManager",
    "SshRemote",
]
