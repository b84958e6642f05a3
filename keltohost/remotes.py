"""Remotes of the local stand-in host, installed as ``Server.RemotesManager``.

Every remote of the stand-in runs on this machine: commands go to ``bash -c``
through :mod:`subprocess`, and transfers are local file copies. A remote other
than the local one differs only by its name, host text, working directory and
home folder, which is enough for code that tells remotes apart.

Remotes configuration: the optional file ``remotes.json`` in the support
folder given to :class:`RemotesManager`::

    {"remotes": [
        {"name": "cluster", "host": "localhost", "workDir": "/scratch/kelto",
         "userHome": "/home/me"}
    ]}

Only "name" is required. An entry named :attr:`RemotesManager.LOCAL_REMOTE_NAME`
sets the local remote's host and folders; the local remote exists whether or not
it is listed.

Working directory of commands: a remote runs a command in the directory set by
the innermost ``with remote.cd(path):`` that the *calling thread* has entered on
that remote object, and otherwise in the process's current directory. The
directory stack is kept per thread, so threads that poll jobs at the same time
do not see one another's ``cd``.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
from collections.abc import Iterator, Mapping
from typing import Any, Optional

__all__ = [
    "CommandFailed",
    "CommandTimedOut",
    "LocalRemote",
    "RemoteNotFound",
    "RemotesAPI",
    "RemotesConfigError",
    "RemotesManager",
]

REMOTES_FILE = "remotes.json"

# How much of a failed command's error output goes into the exception message.
_MESSAGE_TAIL = 2000
# How long to wait for the pipes to drain after a timed-out command was killed.
_DRAIN_SECONDS = 5.0


class CommandFailed(Exception):
    """A remote command could not run or ended with a non-zero exit status.

    ``stdout`` and ``stderr`` hold what the command printed before it ended
    (``stderr`` is empty when standard error was merged into standard output);
    ``returncode`` is the exit status, None when the command never started or
    was killed; ``command`` is the command text.
    """

    def __init__(
        self,
        message: str = "",
        stdout: str = "",
        stderr: str = "",
        returncode: Optional[int] = None,
        command: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.stdout = stdout
        self.stderr = stderr
        self.returncode = returncode
        self.command = command

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            type(self),
            (self.message, self.stdout, self.stderr, self.returncode, self.command),
        )

    def __str__(self) -> str:
        return self.message


class CommandTimedOut(CommandFailed):
    """A remote command ran longer than its timeout and was killed.

    A subclass of :class:`CommandFailed`, so callers that handle failed commands
    also handle timeouts. ``timeout`` holds the limit in seconds.
    """

    def __init__(
        self,
        message: str = "",
        stdout: str = "",
        stderr: str = "",
        returncode: Optional[int] = None,
        command: Optional[str] = None,
        timeout: Optional[float] = None,
    ) -> None:
        super().__init__(message, stdout, stderr, returncode, command)
        self.timeout = timeout

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            type(self),
            (
                self.message,
                self.stdout,
                self.stderr,
                self.returncode,
                self.command,
                self.timeout,
            ),
        )


class RemoteNotFound(KeyError):
    """No remote of the asked name is configured."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class RemotesConfigError(ValueError):
    """The remotes configuration file is unreadable or malformed."""


class RemotesAPI:
    """A machine on which blocks run commands and to and from which files move.

    Members: ``command``, ``transferTo``, ``transferFrom``, ``cd`` and the texts
    ``name``, ``host``, ``workDir`` and ``userHome``.
    """

    @property
    def name(self) -> str:
        raise NotImplementedError

    @property
    def host(self) -> str:
        raise NotImplementedError

    @property
    def workDir(self) -> str:
        raise NotImplementedError

    @property
    def userHome(self) -> str:
        raise NotImplementedError

    def command(
        self,
        command: str,
        timeout: Optional[float] = None,
        forceLocal: bool = False,
        mergeStdErr: bool = True,
        env: Optional[Mapping[str, str]] = None,
    ) -> str:
        raise NotImplementedError

    def transferTo(self, source: str, destination: str) -> Optional[str]:
        raise NotImplementedError

    def transferFrom(self, source: str, destination: str) -> Optional[str]:
        raise NotImplementedError

    def cd(self, path: str) -> contextlib.AbstractContextManager[None]:
        raise NotImplementedError


def _checkText(value: Any, argument: str) -> str:
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(f"Argument '{argument}' must be str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"Argument '{argument}' must not be empty")
    return value


def _tail(text: str) -> str:
    text = text.strip()
    if len(text) > _MESSAGE_TAIL:
        text = "..." + text[-_MESSAGE_TAIL:]
    return text


def _decode(data: Optional[bytes]) -> str:
    return data.decode("utf-8", errors="replace") if data else ""


def _killGroup(process: subprocess.Popen[bytes]) -> None:
    # The command runs in a session of its own, so its process group holds
    # bash and everything bash started.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class LocalRemote(RemotesAPI):
    """A remote whose commands and transfers happen on this machine."""

    def __init__(
        self,
        name: str,
        host: str = "localhost",
        workDir: Optional[str] = None,
        userHome: Optional[str] = None,
    ) -> None:
        self._name = _checkText(name, "name")
        self._host = _checkText(host, "host")
        self._workDir = None if workDir is None else _checkText(workDir, "workDir")
        self._userHome = None if userHome is None else _checkText(userHome, "userHome")
        self._local = threading.local()

    def __reduce__(self) -> tuple[Any, ...]:
        # The cd stacks belong to the threads of this object and are not copied.
        return (type(self), (self._name, self._host, self._workDir, self._userHome))

    def __repr__(self) -> str:
        return f"<LocalRemote {self._name!r} workDir={self.workDir!r}>"

    @property
    def name(self) -> str:
        return self._name

    @property
    def host(self) -> str:
        return self._host

    @property
    def userHome(self) -> str:
        if self._userHome is not None:
            return self._userHome
        return os.path.expanduser("~")

    @property
    def workDir(self) -> str:
        """The Kelto folder on this remote: the configured one, else the user's home."""
        if self._workDir is not None:
            return self._workDir
        return self.userHome

    def boundTo(self, workDir: str) -> "LocalRemote":
        """A remote of the same name and host whose ``workDir`` is ``workDir``.

        The host binds the local remote to a flow's folder this way. The new
        object has its own (empty) ``cd`` stacks.
        """
        return LocalRemote(self._name, self._host, workDir, self._userHome)

    # -- working directory of commands -------------------------------------

    def _stack(self) -> list[str]:
        stack: Optional[list[str]] = getattr(self._local, "stack", None)
        if stack is None:
            stack = []
            self._local.stack = stack
        return stack

    @property
    def currentDir(self) -> str:
        """The directory in which this thread's next command on this remote runs."""
        stack = self._stack()
        return stack[-1] if stack else os.getcwd()

    def _resolve(self, path: str) -> str:
        """A path on this remote made absolute: a leading "~" is the user's
        home, a relative path is taken from :attr:`currentDir`."""
        if path == "~" or path.startswith("~/"):
            path = self.userHome + path[1:]
        return os.path.normpath(os.path.join(self.currentDir, path))

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        """Run this thread's commands on this remote inside ``path`` until the
        block ends. Nested blocks resolve a relative ``path`` from the enclosing
        one. The folder is not checked here: a command run in a folder that
        does not exist fails with :class:`CommandFailed`."""
        resolved = self._resolve(_checkText(path, "path"))
        stack = self._stack()
        stack.append(resolved)
        depth = len(stack)
        try:
            yield
        finally:
            # Drop this block's entry and any a misbehaving inner block left.
            del stack[depth - 1 :]

    # -- commands -----------------------------------------------------------

    def command(
        self,
        command: str,
        timeout: Optional[float] = None,
        forceLocal: bool = False,
        mergeStdErr: bool = True,
        env: Optional[Mapping[str, str]] = None,
    ) -> str:
        """Run ``command`` with ``bash -c`` and return its standard output.

        With ``mergeStdErr`` standard error is part of the returned text. A
        non-zero exit status raises :class:`CommandFailed`; running longer than
        ``timeout`` seconds kills the command with everything it started and
        raises :class:`CommandTimedOut`. ``env`` adds to (or overrides) this
        process's environment. ``forceLocal`` changes nothing: this remote is
        local already. Output is decoded as UTF-8, undecodable bytes replaced,
        line endings untouched.
        """
        if not isinstance(command, str):
            raise TypeError(
                f"Argument 'command' must be str, not {type(command).__name__}"
            )
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise TypeError(
                    f"Argument 'timeout' must be a number or None, not {type(timeout).__name__}"
                )
            if not timeout > 0:
                raise ValueError(f"Argument 'timeout' must be positive, not {timeout!r}")
        environment = dict(os.environ)
        if env is not None:
            if not isinstance(env, Mapping):
                raise TypeError(
                    f"Argument 'env' must be a dict or None, not {type(env).__name__}"
                )
            for key, value in env.items():
                if not isinstance(key, str) or not isinstance(value, str):
                    raise TypeError(
                        f"Argument 'env' must map str to str, got {key!r}: {value!r}"
                    )
            environment.update(env)

        cwd = self.currentDir
        if not os.path.isdir(cwd):
            message = f"cd: {cwd}: No such file or directory"
            raise CommandFailed(
                f"Cannot run command in missing folder '{cwd}': {command}",
                stdout=message if mergeStdErr else "",
                stderr="" if mergeStdErr else message,
                command=command,
            )
        try:
            process = subprocess.Popen(
                ["bash", "-c", command],
                cwd=cwd,
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT if mergeStdErr else subprocess.PIPE,
                start_new_session=True,
            )
        except OSError as error:
            raise CommandFailed(
                f"Cannot start command ({error}): {command}",
                stderr=str(error),
                command=command,
            ) from error

        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _killGroup(process)
            try:
                out, err = process.communicate(timeout=_DRAIN_SECONDS)
            except subprocess.TimeoutExpired:
                # A child left the process group and holds the pipes open.
                process.kill()
                out, err = b"", b""
                for stream in (process.stdout, process.stderr):
                    if stream is not None:
                        stream.close()
                process.wait()
            stdout, stderr = _decode(out), _decode(err)
            raise CommandTimedOut(
                f"Command timed out after {timeout} seconds and was killed: {command}",
                stdout=stdout,
                stderr=stderr,
                returncode=None,
                command=command,
                timeout=timeout,
            ) from None
        except BaseException:
            # Interrupted (KeyboardInterrupt and the like): leave nothing running.
            _killGroup(process)
            process.wait()
            raise

        stdout, stderr = _decode(out), _decode(err)
        if process.returncode != 0:
            message = f"Command exited with status {process.returncode}: {command}"
            detail = _tail(stderr if stderr.strip() else stdout)
            if detail:
                message += "\n" + detail
            raise CommandFailed(
                message,
                stdout=stdout,
                stderr=stderr,
                returncode=process.returncode,
                command=command,
            )
        return stdout

    # -- transfers ----------------------------------------------------------

    def transferTo(self, source: str, destination: str) -> str:
        """Copy the local ``source`` to ``destination`` on this remote.

        ``destination`` is resolved like a command's path (leading "~", this
        thread's ``cd``). Returns the path written (absolute)."""
        source = os.path.abspath(os.path.expanduser(_checkText(source, "source")))
        target = self._resolve(_checkText(destination, "destination"))
        return _copy(source, target)

    def transferFrom(self, source: str, destination: str) -> str:
        """Copy ``source`` on this remote to the local ``destination``.

        ``source`` is resolved like a command's path (leading "~", this
        thread's ``cd``). Returns the path written (absolute)."""
        origin = self._resolve(_checkText(source, "source"))
        target = os.path.abspath(os.path.expanduser(_checkText(destination, "destination")))
        return _copy(origin, target)


def _copy(source: str, destination: str) -> str:
    """Copy a file or a folder like ``cp -r``: into ``destination`` when that is
    an existing folder, else to ``destination`` itself, making missing parent
    folders. A file is written to a temporary name and renamed into place, so
    the destination never holds half a file."""
    if not os.path.exists(source):
        raise FileNotFoundError(f"Cannot transfer '{source}': no such file or folder")
    if os.path.isdir(destination):
        destination = os.path.join(destination, os.path.basename(source.rstrip(os.sep)))
    if os.path.exists(destination) and os.path.samefile(source, destination):
        return destination
    parent = os.path.dirname(destination)
    if parent:
        os.makedirs(parent, exist_ok=True)
    if os.path.isdir(source):
        shutil.copytree(source, destination, dirs_exist_ok=True)
        return destination
    handle, temporary = tempfile.mkstemp(
        prefix="." + os.path.basename(destination) + ".", suffix=".part", dir=parent or None
    )
    os.close(handle)
    try:
        shutil.copy2(source, temporary)
        os.replace(temporary, destination)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    return destination


_ENTRY_KEYS = {"name", "host", "workDir", "userHome"}


# Parsed remotes files by (path, modification time, size): the SDK builds a
# RemotesManager each time it encodes a block, which must not mean a file read.
_fileCache: dict[tuple[str, int, int], list[dict[str, str]]] = {}
_fileCacheLock = threading.Lock()


def _loadRemotesFile(path: str) -> list[dict[str, str]]:
    try:
        info = os.stat(path)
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
    return [dict(entry) for entry in entries]


def _readRemotesFile(path: str) -> list[dict[str, str]]:
    try:
        with open(path, encoding="utf-8") as handle:
            document = json.load(handle)
    except (OSError, ValueError) as error:
        raise RemotesConfigError(f"Cannot read remotes file '{path}': {error}") from error
    remotes = document.get("remotes") if isinstance(document, dict) else None
    if not isinstance(remotes, list):
        raise RemotesConfigError(
            f"Remotes file '{path}' must hold an object with a list \"remotes\""
        )
    entries = []
    for index, entry in enumerate(remotes):
        where = f"Remotes file '{path}', entry {index}"
        if not isinstance(entry, dict):
            raise RemotesConfigError(f"{where}: must be an object")
        unknown = sorted(set(entry) - _ENTRY_KEYS)
        if unknown:
            raise RemotesConfigError(f"{where}: unknown keys {unknown}")
        for key, value in entry.items():
            if not isinstance(value, str) or not value:
                raise RemotesConfigError(f"{where}: \"{key}\" must be a non-empty text")
        if "name" not in entry:
            raise RemotesConfigError(f"{where}: \"name\" is required")
        entries.append(entry)
    return entries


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
        local: dict[str, str] = {"name": self.LOCAL_REMOTE_NAME}
        self._remotes: dict[str, LocalRemote] = {}
        entries: list[dict[str, str]] = []
        if self.flowAppSupportDir:
            path = os.path.join(self.flowAppSupportDir, REMOTES_FILE)
            if os.path.exists(path):
                entries = _loadRemotesFile(path)
        seen = set()
        for entry in entries:
            if entry["name"] in seen:
                raise RemotesConfigError(
                    f"Remotes file in '{self.flowAppSupportDir}': remote "
                    f"'{entry['name']}' is listed twice"
                )
            seen.add(entry["name"])
            if entry["name"] == self.LOCAL_REMOTE_NAME:
                local = entry
        self._remotes[self.LOCAL_REMOTE_NAME] = LocalRemote(**local)
        for entry in entries:
            if entry["name"] != self.LOCAL_REMOTE_NAME:
                self._remotes[entry["name"]] = LocalRemote(**entry)

    @property
    def localRemote(self) -> LocalRemote:
        return self._remotes[self.LOCAL_REMOTE_NAME]

    def remoteNames(self) -> list[str]:
        with self._lock:
            return list(self._remotes)

    def remoteExists(self, name: Any) -> bool:
        """True when a remote of that name is configured (false for a non-text)."""
        if not isinstance(name, str):
            return False
        with self._lock:
            return name in self._remotes

    def getRemote(self, name: str, flowPath: Optional[str] = None) -> LocalRemote:
        """The remote named ``name``; :class:`RemoteNotFound` when there is none.

        Given ``flowPath``, the local remote comes bound to the folder of that
        flow file (its ``workDir``), so that on this machine a placement's
        remote working directory is its local one."""
        with self._lock:
            remote = self._remotes.get(name) if isinstance(name, str) else None
        if remote is None:
            raise RemoteNotFound(f"Remote '{name}' is not configured")
        if flowPath and name == self.LOCAL_REMOTE_NAME:
            folder = os.path.dirname(os.path.abspath(_checkText(flowPath, "flowPath")))
            remote = remote.boundTo(folder)
        return remote

    def addRemote(
        self,
        name: str,
        host: str = "localhost",
        workDir: Optional[str] = None,
        userHome: Optional[str] = None,
    ) -> LocalRemote:
        """Configure one more remote (in memory), replacing one of the same name
        other than the local remote."""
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
