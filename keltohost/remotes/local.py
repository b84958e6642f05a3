"""The host's remote whose commands and transfers happen on this machine: commands go to ``bash -c``
through :mod:`subprocess`, transfers are local copies. A local remote other than the host's own differs
only by its name, host text, working directory and home folder, which is enough for code that tells
remotes apart.

Working directory of commands: a remote runs a command in the directory set by the innermost
``with remote.cd(path):`` that the *calling thread* has entered on that remote object, and otherwise in
the process's current directory.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
from collections.abc import Mapping
from typing import Any, Optional

from .api import CdStack, RemotesAPI, checkCommandArguments, checkText, decode, tail
from .errors import CommandFailed, CommandTimedOut

__all__ = ["LocalRemote", "copyTree"]

# How long to wait for the pipes to drain after a timed-out command was killed.
_DRAIN_SECONDS = 5.0


def _killGroup(process: subprocess.Popen[bytes]) -> None:
    # The command runs in a session of its own, so its process group holds
    # bash and everything bash started.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class LocalRemote(RemotesAPI, CdStack):
    """A remote whose commands and transfers happen on this machine."""

    def __init__(
        self,
        name: str,
        host: str = "localhost",
        workDir: Optional[str] = None,
        userHome: Optional[str] = None,
    ) -> None:
        self._name = checkText(name, "name")
        self._host = checkText(host, "host")
        self._workDir = None if workDir is None else checkText(workDir, "workDir")
        self._userHome = None if userHome is None else checkText(userHome, "userHome")
        self._initStack()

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

    @property
    def currentDir(self) -> str:
        """The directory in which this thread's next command on this remote runs."""
        entered = self._enteredDir()
        return entered if entered is not None else os.getcwd()

    def _resolve(self, path: str) -> str:
        """A path on this remote made absolute: a leading "~" is the user's
        home, a relative path is taken from :attr:`currentDir`."""
        if path == "~" or path.startswith("~/"):
            path = self.userHome + path[1:]
        return os.path.normpath(os.path.join(self.currentDir, path))

    def cd(self, path: str) -> contextlib.AbstractContextManager[None]:
        """Run this thread's commands on this remote inside ``path`` until the
        block ends. Nested blocks resolve a relative ``path`` from the enclosing
        one. The folder is not checked here: a command run in a folder that
        does not exist fails with :class:`CommandFailed`."""
        return self._enter(path, self._resolve)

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
        extra = checkCommandArguments(command, timeout, env)
        environment = dict(os.environ)
        if extra:
            environment.update(extra)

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
            stdout, stderr = decode(out), decode(err)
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

        stdout, stderr = decode(out), decode(err)
        if process.returncode != 0:
            message = f"Command exited with status {process.returncode}: {command}"
            detail = tail(stderr if stderr.strip() else stdout)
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
        source = os.path.abspath(os.path.expanduser(checkText(source, "source")))
        target = self._resolve(checkText(destination, "destination"))
        return copyTree(source, target)

    def transferFrom(self, source: str, destination: str) -> str:
        """Copy ``source`` on this remote to the local ``destination``.

        ``source`` is resolved like a command's path (leading "~", this
        thread's ``cd``). Returns the path written (absolute)."""
        origin = self._resolve(checkText(source, "source"))
        target = os.path.abspath(os.path.expanduser(checkText(destination, "destination")))
        return copyTree(origin, target)


def copyTree(source: str, destination: str) -> str:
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
