"""The exceptions of the host's remotes: failed and timed-out commands, a remote that cannot be
reached, an unknown remote name and a malformed remotes file."""

from __future__ import annotations

from typing import Any, Optional

__all__ = ["CommandFailed", "CommandTimedOut", "RemoteNotFound", "RemoteUnreachable", "RemotesConfigError"]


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
            (self.message, self.stdout, self.stderr, self.returncode, self.command, self.timeout),
        )


class RemoteUnreachable(CommandFailed):
    """The connection to a remote machine could not be made, or broke while a
    command ran: the command's outcome is unknown.

    A subclass of :class:`CommandFailed`. Its message is one line saying why
    (host not found or not answering, login refused, missing key, changed host
    key, connection lost). ``stdout`` and ``stderr`` are empty, since nothing
    the command may have printed can be told complete; ``partialOutput`` holds
    what arrived before the connection broke.
    """

    def __init__(
        self,
        message: str = "",
        stdout: str = "",
        stderr: str = "",
        returncode: Optional[int] = None,
        command: Optional[str] = None,
        partialOutput: str = "",
    ) -> None:
        super().__init__(message, stdout, stderr, returncode, command)
        self.partialOutput = partialOutput

    def __reduce__(self) -> tuple[Any, ...]:
        return (
            type(self),
            (self.message, self.stdout, self.stderr, self.returncode, self.command, self.partialOutput),
        )


class RemoteNotFound(KeyError):
    """No remote of the asked name is configured."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class RemotesConfigError(ValueError):
    """The remotes configuration file is unreadable or malformed."""
