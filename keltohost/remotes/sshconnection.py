"""One SSH remote's connection: the system's OpenSSH client with one multiplexed master connection
(``ControlMaster``/``ControlPersist``) whose socket lies in a private runtime folder, the command lines
of ``ssh`` and ``scp`` that go through it, and the one-line reasons of a failed connection.

The user's ssh configuration applies (``~/.ssh/config`` or the remote's ``configFile``: aliases, jump
hosts, keys, agent), and the remote's own ``options`` come before this module's, so they win. The
master is started once, under a lock, so that threads running commands at once share it and a login
that asks for a second factor asks once. Commands and copies only ever use a master
(``ControlMaster=no``): were they allowed to become one, eight of them finding the master gone would race
to replace it and all but one would log in on their own. Should the master die between the check and a
command, that command logs in directly, without prompting (``BatchMode``), and the next one starts a new
master.
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import re
import stat
import subprocess
import tempfile
import threading
import time
from collections.abc import Sequence
from typing import Optional

from .errors import RemoteUnreachable

__all__ = ["SshConnection", "runtimeFolder"]

# How long an idle master stays up, in seconds (the remote's options may say otherwise).
CONTROL_PERSIST = 600
# How long to wait for a connection to be made.
CONNECT_TIMEOUT = 15
# Exit status ssh gives for its own errors.
SSH_ERROR = 255
# Processes can be looked at in /proc (a dead master's zombie is told apart there).
_PROC = os.path.isdir("/proc/self")


def runtimeFolder() -> str:
    """The private folder of the master sockets: ``$XDG_RUNTIME_DIR/kelto-ssh``, else
    ``<temp folder>/kelto-ssh-<uid>``; made with mode 700, and refused when it is not this user's alone."""
    base = os.environ.get("XDG_RUNTIME_DIR")
    folder = os.path.join(base, "kelto-ssh") if base and os.path.isdir(base) else os.path.join(
        tempfile.gettempdir(), f"kelto-ssh-{os.getuid()}")
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(folder)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid() or info.st_mode & 0o077:
        raise RemoteUnreachable(f"The folder of SSH connections '{folder}' is not a private folder of this user "
                                "(mode 700); remove it or set XDG_RUNTIME_DIR")
    return folder


# What ssh says when it cannot connect, and the line the host gives for it.
_REASONS: tuple[tuple[re.Pattern[str], str], ...] = tuple(
    (re.compile(pattern, re.IGNORECASE), reason) for pattern, reason in (
        (r"REMOTE HOST IDENTIFICATION HAS CHANGED",
         "its host key has changed since it was recorded in known_hosts, so the connection is refused (if the "
         "machine was reinstalled, remove the old key with: ssh-keygen -R HOST)"),
        (r"Host key verification failed|No .*host key is known",
         "its host key is not known (not in known_hosts), so the connection is refused: connect once with ssh "
         "to check and record it, or add the option StrictHostKeyChecking=accept-new"),
        (r"Could not resolve hostname", "the host name cannot be resolved"),
        (r"Connection refused", "nothing answers on its SSH port (connection refused)"),
        (r"timed out|No route to host|Network is unreachable", "the host does not answer (timed out or no route)"),
        (r"Permission denied", "the login was refused: check the user name and that the key is accepted"),
        (r"Too many authentication failures", "the login was refused (too many keys offered)"),
        (r"Connection closed|Connection reset|Broken pipe|kex_exchange_identification|"
         r"mux_client|Control socket|master", "the connection was lost"),
    ))


def reasonOf(stderr: str) -> str:
    """The one-line reason of ssh's error output."""
    for pattern, reason in _REASONS:
        if pattern.search(stderr):
            return reason
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    return lines[-1] if lines else "ssh failed without saying why"


class SshConnection:
    """The command lines of one remote's ssh and scp, and its master connection."""

    def __init__(self, name: str, host: str, user: Optional[str], port: Optional[int],
                 identityFile: Optional[str], options: Sequence[str], configFile: Optional[str]) -> None:
        self.name, self.host, self.user, self.port = name, host, user, port
        self.identityFile = identityFile
        self.options = list(options)
        self.configFile = configFile
        self._lock = threading.Lock()
        self._masterUp = False
        self._masterPid: Optional[int] = None
        digest = hashlib.sha256(repr((name, host, user, port, identityFile, self.options, configFile))
                                .encode("utf-8")).hexdigest()[:20]
        self._digest = digest
        self._controlPath: Optional[str] = None

    @property
    def controlPath(self) -> str:
        if self._controlPath is None:
            self._controlPath = os.path.join(runtimeFolder(), self._digest)
        return self._controlPath

    @property
    def target(self) -> str:
        return f"{self.user}@{self.host}" if self.user else self.host

    def describe(self) -> str:
        where = self.target + (f":{self.port}" if self.port else "")
        return f"Remote '{self.name}' ({where})"

    def _common(self) -> list[str]:
        """Options of every ssh and scp call: the remote's own first (the first value of an option wins)."""
        words: list[str] = []
        if self.configFile:
            words += ["-F", os.path.expanduser(self.configFile)]
        for option in self.options:
            words += ["-o", option]
        if self.identityFile:
            words += ["-o", "IdentityFile=" + _configWord(os.path.expanduser(self.identityFile))]
        words += ["-o", f"ControlPath={_configWord(self.controlPath)}", "-o", f"ControlPersist={CONTROL_PERSIST}",
                  "-o", f"ConnectTimeout={CONNECT_TIMEOUT}", "-o", "LogLevel=ERROR",
                  "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"]
        return words

    def sshArgs(self, remoteLine: str) -> list[str]:
        """The ssh command that runs ``remoteLine`` through the master."""
        port = ["-p", str(self.port)] if self.port else []
        return ["ssh", *self._common(), "-o", "ControlMaster=no", "-o", "BatchMode=yes", "-T", *port,
                "--", self.target, remoteLine]

    def scpArgs(self, sources: Sequence[str], target: str) -> list[str]:
        """The scp command that copies ``sources`` to ``target`` (remote paths as ``HOST:PATH``) through the
        master."""
        port = ["-P", str(self.port)] if self.port else []
        return ["scp", *self._common(), "-o", "ControlMaster=no", "-o", "BatchMode=yes", "-q", "-r", "-p",
                *port, "--", *sources, target]

    def remotePath(self, path: str, source: bool) -> str:
        """``path`` on the remote as scp's argument. scp expands glob patterns in a remote source (not in a
        target), so there each glob character is escaped to be taken literally."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        user = f"{self.user}@" if self.user else ""
        return f"{user}{host}:" + (re.sub(r"([\\*?\[\]])", r"\\\1", path) if source else path)

    # -- the master connection -------------------------------------------------------------

    def _masterAlive(self) -> bool:
        """Asks the master whether it runs, and notes its process id."""
        self._masterPid = None
        if not os.path.exists(self.controlPath):
            return False
        check = subprocess.run(["ssh", *self._common(), "-O", "check", "--", self.target],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=CONNECT_TIMEOUT)
        found = re.search(r"pid=(\d+)", check.stderr + check.stdout)
        self._masterPid = int(found.group(1)) if found else None
        return check.returncode == 0

    def _masterRuns(self) -> bool:
        """Whether the master seen last still runs, without asking it: its process is there and not a
        zombie. A master that died leaves its socket behind, and commands would then log in on their
        own instead of through a new master."""
        if not self._masterUp or not os.path.exists(self.controlPath):
            return False
        pid = self._masterPid
        if pid is None:
            return True  # nothing to look at: the next failure finds out
        if _PROC:
            try:
                with open(f"/proc/{pid}/stat", "rb") as handle:
                    return handle.read().rpartition(b")")[2].split()[:1] != [b"Z"]
            except OSError:
                return False
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass
        return True

    def lost(self) -> None:
        """A command failed as if the connection had broken: the next one checks the master first."""
        self._masterUp = False

    def checkMaster(self) -> bool:
        """Whether the master answers; remembers the answer."""
        with self._lock:
            self._masterUp = self._masterAlive()
            return self._masterUp

    def ensureMaster(self) -> None:
        """Starts the master connection unless it runs; :class:`RemoteUnreachable` with a one-line reason
        when it cannot be made."""
        if self._masterRuns():
            return
        with self._lock:
            if self._masterRuns():
                return
            self._masterUp = False
            if self._masterAlive():
                self._masterUp = True
                return
            self._startMaster()
            self._masterAlive()  # its process id
            self._masterUp = True

    def _startMaster(self) -> None:
        if self.identityFile and not os.path.isfile(os.path.expanduser(self.identityFile)):
            raise RemoteUnreachable(f"{self.describe()}: the key file '{self.identityFile}' does not exist")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.controlPath)  # a socket left by a master that died
        port = ["-p", str(self.port)] if self.port else []
        # The master goes to the background once logged in (-f) and keeps its standard error: a file, never a
        # pipe that a reader would wait on for as long as the master lives.
        with tempfile.TemporaryFile() as errors:
            try:
                started = subprocess.run(
                    ["ssh", *self._common(), "-o", "ControlMaster=yes", "-f", "-N", "-T", *port, "--", self.target],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors, timeout=CONNECT_TIMEOUT * 8)
            except FileNotFoundError as error:
                raise RemoteUnreachable(f"{self.describe()}: the OpenSSH client (ssh) is not installed") from error
            except subprocess.TimeoutExpired as error:
                raise RemoteUnreachable(f"{self.describe()} cannot be reached: the login did not finish") from error
            errors.seek(0)
            text = errors.read().decode("utf-8", errors="replace")
        if started.returncode != 0:
            raise RemoteUnreachable(f"{self.describe()} cannot be reached: {reasonOf(text)}", stderr=text.strip())

    def close(self) -> None:
        """Ends the master connection (when it runs) and waits until it has gone: a master that is still
        winding down answers a check, and a command sent to it then would fail."""
        with self._lock:
            self._masterUp = False
            if self._controlPath is None or not self._masterAlive():
                return
            subprocess.run(["ssh", *self._common(), "-O", "exit", "--", self.target], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=CONNECT_TIMEOUT)
            self._masterUp = True  # so that _masterRuns looks at the process
            deadline = time.monotonic() + CONNECT_TIMEOUT
            while (self._masterRuns() or os.path.exists(self.controlPath)) and time.monotonic() < deadline:
                time.sleep(0.02)
            self._masterUp = False
            self._masterPid = None


def _configWord(value: str) -> str:
    """``value`` as one word of an ssh option (quoted when it holds a blank)."""
    return f'"{value}"' if any(character.isspace() for character in value) else value
