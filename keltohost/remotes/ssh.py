"""The host's remote on another machine, reached with the system's OpenSSH client
(:mod:`.sshconnection`).

A command runs on the remote in a login shell, as ``bash -lc SCRIPT`` (clusters often put Slurm on
the path only there). The script is one word quoted for the remote account's shell, and inside it:
standard error joins standard output when asked (``exec 2>&1``), the ``env`` values are exported as
words each quoted once (neither shell expands them), the thread's ``cd`` folder is entered, and the
command text follows as ``bash -c`` would read it. With a ``timeout`` the command runs under the
remote's ``timeout``, which kills it and everything it started in its process group, so that the
command stops on the remote and not only the local ``ssh``.

Transfers use ``scp`` through the same master connection; paths are resolved on the remote like a
command's (leading "~", this thread's ``cd``), files are written under a temporary name and renamed into
place, and a folder goes into an existing folder of the destination's name, as ``cp -r`` does.
"""

from __future__ import annotations

import contextlib
import os
import posixpath
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from collections.abc import Mapping, Sequence
from typing import Any, NoReturn, Optional

from .api import CdStack, RemotesAPI, checkCommandArguments, checkText, decode, tail
from .errors import CommandFailed, CommandTimedOut, RemoteUnreachable
from .local import LocalRemote
from .sshconnection import SSH_ERROR, SshConnection, reasonOf

__all__ = ["DEFAULT_WORK_DIR", "SshRemote"]

DEFAULT_WORK_DIR = "~/kelto"
# Seconds the remote's timeout waits after its TERM before it kills; the local ssh waits that much more.
_KILL_AFTER = 5
_LOCAL_GRACE = 15.0
# Exit statuses of the remote's timeout when the limit was reached.
_TIMED_OUT = (124, 137)
_ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def _killGroup(process: subprocess.Popen[bytes]) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(process.pid, signal.SIGKILL)


def remoteScript(command: str, cwd: Optional[str], env: Optional[Mapping[str, str]], mergeStdErr: bool,
                 timeout: Optional[float]) -> str:
    """The line sent to the remote account's shell: ``exec bash -lc`` and the script of the module's
    docstring, one quoted word."""
    lines = []
    if mergeStdErr:
        lines.append("exec 2>&1")
    if env:
        for key in env:
            if not _ENV_NAME.match(key):
                raise ValueError(f"Argument 'env': {key!r} is not a name an environment variable can have "
                                 "on the remote (letters, digits and _, not starting with a digit)")
        lines.append("export " + " ".join(shlex.quote(f"{key}={value}") for key, value in env.items()))
    if cwd is not None:
        lines.append(f"cd -- {shlex.quote(cwd)} || exit 1")
    if timeout is not None:
        lines.append(f"exec timeout -k {_KILL_AFTER} {max(timeout, 0.001):.3f} bash -c {shlex.quote(command)}")
    else:
        lines.append(command)
    return "exec bash -lc " + shlex.quote("\n".join(lines))


class SshRemote(RemotesAPI, CdStack):
    """A remote machine reached over SSH (see the module's docstring)."""

    def __init__(
        self,
        name: str,
        host: str,
        user: Optional[str] = None,
        port: Optional[int] = None,
        workDir: Optional[str] = None,
        identityFile: Optional[str] = None,
        options: Sequence[str] = (),
        configFile: Optional[str] = None,
    ) -> None:
        self._name = checkText(name, "name")
        self._host = checkText(host, "host")
        user = checkText(user, "user") if user is not None else None
        if port is not None and (isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536):
            raise ValueError(f"Argument 'port' must be a port number, not {port!r}")
        for value, argument in ((host, "host"), (user, "user")):
            if value is not None and (value.startswith("-") or any(c.isspace() or c == "@" for c in value)):
                raise ValueError(f"Argument '{argument}' is not a {argument} name: {value!r}")
        self._workDir = checkText(workDir, "workDir") if workDir is not None else DEFAULT_WORK_DIR
        self._settings = (user, port, identityFile, tuple(options), configFile)
        self.connection = SshConnection(self._name, self._host, user, port, identityFile, options, configFile)
        self._home: Optional[str] = None
        self._homeLock = threading.Lock()
        self._initStack()

    def __reduce__(self) -> tuple[Any, ...]:
        user, port, identityFile, options, configFile = self._settings
        return (type(self), (self._name, self._host, user, port, self._workDir, identityFile, list(options),
                             configFile))

    def __repr__(self) -> str:
        return f"<SshRemote {self._name!r} {self.connection.target}>"

    @property
    def name(self) -> str:
        return self._name

    @property
    def host(self) -> str:
        return self._host

    @property
    def userHome(self) -> str:
        """The remote user's home folder, asked of the remote once."""
        if self._home is None:
            with self._homeLock:
                if self._home is None:
                    # After a marker: whatever the login files print comes before it.
                    answer = self._run('printf "\\n==KELTO-HOME==%s" "$HOME"', None, None, False, None)
                    home = answer.rpartition("==KELTO-HOME==")[2]
                    if not home.startswith("/"):
                        raise CommandFailed(f"{self.connection.describe()} gives no home folder: {home!r}")
                    self._home = home
        return self._home

    @property
    def workDir(self) -> str:
        """The Kelto folder on the remote (configured, else ``~/kelto``) as an absolute path: "~" is the
        user's home, and a relative folder is taken from there."""
        folder = self._expandHome(self._workDir)
        return folder if folder.startswith("/") else posixpath.join(self.userHome, folder)

    def close(self) -> None:
        """Ends the master connection; the next command makes a new one."""
        self.connection.close()

    # -- paths -------------------------------------------------------------------------------

    def _expandHome(self, path: str) -> str:
        if path == "~" or path.startswith("~/"):
            return self.userHome + path[1:]
        return path

    def _resolve(self, path: str) -> str:
        """A path on the remote: a leading "~" is the user's home, a relative path is taken from the folder
        this thread entered last (else from the home folder, where the login shell starts)."""
        path = self._expandHome(path)
        base = self._enteredDir()
        if base is None and not path.startswith("/"):
            base = self.userHome
        return posixpath.normpath(posixpath.join(base, path)) if base else posixpath.normpath(path)

    def cd(self, path: str) -> contextlib.AbstractContextManager[None]:
        """Run this thread's commands on this remote inside ``path`` until the block ends. Nested blocks
        resolve a relative ``path`` from the enclosing one. A folder that does not exist makes the commands
        fail with :class:`CommandFailed`."""
        return self._enter(path, self._resolve)

    # -- commands ----------------------------------------------------------------------------

    def command(
        self,
        command: str,
        timeout: Optional[float] = None,
        forceLocal: bool = False,
        mergeStdErr: bool = True,
        env: Optional[Mapping[str, str]] = None,
    ) -> str:
        """Run ``command`` on the remote in a login shell and return its standard output.

        With ``mergeStdErr`` standard error is part of the returned text. A non-zero exit status raises
        :class:`CommandFailed`; running longer than ``timeout`` seconds kills the command on the remote
        and raises :class:`CommandTimedOut`; a connection that cannot be made or breaks raises
        :class:`RemoteUnreachable`. ``env`` adds to (or overrides) the login environment, its values
        taken as they are. ``forceLocal`` runs the command on this machine instead (in the process's
        folder). Output is decoded as UTF-8, undecodable bytes replaced, line endings untouched."""
        extra = checkCommandArguments(command, timeout, env)
        if forceLocal:
            return LocalRemote(self._name, self._host).command(command, timeout, False, mergeStdErr, extra)
        return self._run(command, self._enteredDir(), extra, mergeStdErr, timeout)

    def _run(self, command: str, cwd: Optional[str], env: Optional[Mapping[str, str]], mergeStdErr: bool,
             timeout: Optional[float]) -> str:
        line = remoteScript(command, cwd, env, mergeStdErr, timeout)
        out, err, returncode, seconds = self._ssh(self.connection.sshArgs(line), command, timeout)
        stdout, stderr = decode(out), decode(err)
        if returncode == 0:
            return stdout
        if returncode == SSH_ERROR and not self.connection.checkMaster():
            self._lost(command, stdout, stderr)
        if timeout is not None and returncode in _TIMED_OUT and seconds >= timeout:
            raise CommandTimedOut(f"Command timed out after {timeout} seconds and was killed on "
                                  f"'{self._name}': {command}", stdout=stdout, stderr=stderr, command=command,
                                  timeout=timeout)
        message = f"Command exited with status {returncode} on '{self._name}': {command}"
        detail = tail(stderr if stderr.strip() else stdout)
        if detail:
            message += "\n" + detail
        raise CommandFailed(message, stdout=stdout, stderr=stderr, returncode=returncode, command=command)

    def _lost(self, command: str, stdout: str, stderr: str) -> NoReturn:
        self.connection.lost()
        raise RemoteUnreachable(f"{self.connection.describe()}: {reasonOf(stderr)}; the command's outcome is "
                                f"unknown: {command}", command=command, partialOutput=stdout + stderr)

    def _ssh(self, arguments: list[str], command: str,
             timeout: Optional[float]) -> tuple[bytes, bytes, Optional[int], float]:
        """Runs a local ssh or scp through the master: (stdout, stderr, exit status, seconds)."""
        self.connection.ensureMaster()
        started = time.monotonic()
        try:
            process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            raise CommandFailed(f"Cannot start {arguments[0]} ({error}): {command}", stderr=str(error),
                                command=command) from error
        try:
            # The remote's timeout ends the command; this bounds a connection that hangs.
            out, err = process.communicate(timeout=None if timeout is None else timeout + _KILL_AFTER + _LOCAL_GRACE)
        except subprocess.TimeoutExpired:
            _killGroup(process)
            out, err = process.communicate()
            self.connection.lost()
            raise CommandTimedOut(f"Command timed out after {timeout} seconds and the connection to "
                                  f"'{self._name}' did not end it: {command}", stdout=decode(out),
                                  stderr=decode(err), command=command, timeout=timeout) from None
        except BaseException:
            _killGroup(process)
            process.wait()
            raise
        return out, err, process.returncode, time.monotonic() - started

    # -- transfers ---------------------------------------------------------------------------

    def _scp(self, sources: list[str], target: str, what: str) -> None:
        out, err, returncode, _ = self._ssh(self.connection.scpArgs(sources, target), what, None)
        if returncode == 0:
            return
        stderr = decode(err)
        if returncode == SSH_ERROR and not self.connection.checkMaster():
            self._lost(what, decode(out), stderr)
        if "No such file or directory" in stderr:
            raise FileNotFoundError(f"Cannot {what}: {tail(stderr)}")
        raise CommandFailed(f"Cannot {what}: {tail(stderr)}", stderr=stderr, returncode=returncode, command=what)

    def transferTo(self, source: str, destination: str) -> str:
        """Copy the local file or folder ``source`` to ``destination`` on the remote: into it when it is a
        folder there, else to that path (missing parent folders made). Returns the path written."""
        source = os.path.abspath(os.path.expanduser(checkText(source, "source")))
        target = self._resolve(checkText(destination, "destination"))
        if not os.path.exists(source):
            raise FileNotFoundError(f"Cannot transfer '{source}': no such file or folder")
        name = os.path.basename(source.rstrip(os.sep)) or "root"
        # One round trip: where the copy goes, its parent made.
        final = self._run(
            f"t={shlex.quote(target)}; if [ -d \"$t\" ]; then t=\"${{t%/}}/\"{shlex.quote(name)}; fi; "
            'mkdir -p -- "$(dirname -- "$t")" && printf "%s" "$t"', None, None, False, None)
        temporary = posixpath.join(posixpath.dirname(final), f".{posixpath.basename(final)}.{uuid.uuid4().hex}.part")
        self._scp([source], self.connection.remotePath(temporary, source=False), f"copy '{source}' to '{final}' on '{self._name}'")
        quotedTemporary, quotedFinal = shlex.quote(temporary), shlex.quote(final)
        self._run(f"if [ -d {quotedTemporary} ] && [ -d {quotedFinal} ]; then cp -a -- {quotedTemporary}/. "
                  f"{quotedFinal}/ && rm -rf -- {quotedTemporary}; else mv -f -T -- {quotedTemporary} {quotedFinal}; fi",
                  None, None, False, None)
        return final

    def transferFrom(self, source: str, destination: str) -> str:
        """Copy ``source`` on the remote (a file or a folder) to the local ``destination``: into it when it
        is a folder, else to that path (missing parent folders made). Returns the path written."""
        origin = self._resolve(checkText(source, "source"))
        target = os.path.abspath(os.path.expanduser(checkText(destination, "destination")))
        if os.path.isdir(target):
            target = os.path.join(target, posixpath.basename(origin.rstrip("/")) or "root")
        parent = os.path.dirname(target)
        os.makedirs(parent, exist_ok=True)
        staging = tempfile.mkdtemp(prefix="." + os.path.basename(target) + ".", suffix=".part", dir=parent)
        try:
            landed = os.path.join(staging, "copy")
            self._scp([self.connection.remotePath(origin, source=True)], landed,
                      f"copy '{origin}' from '{self._name}' to '{target}'")
            if os.path.isdir(landed):
                shutil.copytree(landed, target, dirs_exist_ok=True)
            else:
                os.replace(landed, target)
        finally:
            shutil.rmtree(staging, ignore_errors=True)
        return target
