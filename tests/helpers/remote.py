"""The one stand-in for a host remote that the tests give to blocks and Slurm records.

A command is answered from a table, looked up first by its whole text, then by its first word
("sacct", "cat", ...); unanswered commands get `default`, and without a default they fail the test. A
reply is a text (or any value) to return, an exception to raise, or a callable given the command whose
result is returned (it may raise, sleep, count or look at threads). `delay` seconds are spent in
time.sleep, which releases the GIL, before a command is answered. Transfers return their destination
(or `transfer_reply`), and `cd` enters and leaves nothing but the log. Everything the SDK asks is logged in
order; appending to lists is atomic, so the stand-in may be called from several threads."""

from __future__ import annotations

import contextlib
import re
import time
from typing import Any, Callable, Iterator, Optional

from KeltoAPI.plugins import SlurmJob
from Server.RemotesManager import CommandFailed

# A text (or any value) to return, an exception to raise, or a callable given the command.
Reply = Any

_UNANSWERED = object()
DESTINATION = object()
"""`transfer_reply` that makes a transfer return its destination, as the host's remotes do."""


class FakeRemote:
    """A host remote answering from a table (see the module's docstring).

    `log` holds every call in order: ("command", args, kwargs), ("transferTo", source, destination),
    ("transferFrom", source, destination), ("enter", path) and ("leave", path) around a `cd` body.
    `calls` is the command calls alone as (command, keyword arguments), the positional arguments after
    the command under "_positional"; `commands` is their texts."""

    def __init__(
        self,
        answers: Optional[dict[str, Reply]] = None,
        *,
        default: Reply = _UNANSWERED,
        delay: float = 0.0,
        transfer_reply: Any = DESTINATION,
        name: str = "cluster",
        host: str = "cluster.example",
        userHome: str = "/home/u",
        workDir: str = "/home/u/kelto",
    ) -> None:
        self.answers: dict[str, Reply] = dict(answers or {})
        self.default = default
        self.delay = delay
        self.transfer_reply = transfer_reply
        self.name, self.host, self.userHome, self.workDir = name, host, userHome, workDir
        self.log: list[tuple[Any, ...]] = []

    @property
    def calls(self) -> list[tuple[str, dict[str, Any]]]:
        commands = [entry[1:] for entry in self.log if entry[0] == "command"]
        return [(args[0], dict(kwargs, _positional=args[1:]) if len(args) > 1 else dict(kwargs))
                for args, kwargs in commands]

    @property
    def commands(self) -> list[str]:
        return [command for command, _ in self.calls]

    def command(self, *args: Any, **kwargs: Any) -> Any:
        self.log.append(("command", args, kwargs))
        if self.delay:
            time.sleep(self.delay)
        return self.reply(*args, **kwargs)

    def reply(self, command: Any, *args: Any, **kwargs: Any) -> Any:
        """The answer to `command` (given the arguments of `command`): looked up in the table, else the
        default. A stand-in that must answer otherwise overrides this, not `command`, so that the log
        stays the same."""
        reply = self.answers.get(command, _UNANSWERED) if isinstance(command, str) else _UNANSWERED
        if reply is _UNANSWERED and isinstance(command, str):
            reply = self.answers.get(command.split(" ", 1)[0], _UNANSWERED)
        if reply is _UNANSWERED:
            reply = self.default
        if reply is _UNANSWERED:
            raise AssertionError(f"unexpected command: {command!r}")
        if isinstance(reply, BaseException):
            raise reply
        if callable(reply):
            return reply(command)
        return reply

    def transferTo(self, source: str, destination: str) -> Any:
        self.log.append(("transferTo", source, destination))
        return destination if self.transfer_reply is DESTINATION else self.transfer_reply

    def transferFrom(self, source: str, destination: str) -> Any:
        self.log.append(("transferFrom", source, destination))
        return destination if self.transfer_reply is DESTINATION else self.transfer_reply

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        self.log.append(("enter", path))
        try:
            yield
        finally:
            self.log.append(("leave", path))


def failed(stdout: str = "", stderr: str = "", message: str = "command failed") -> CommandFailed:
    """A failed command as the host's remotes report it (exit status 1)."""
    return CommandFailed(message, stdout=stdout, stderr=stderr, returncode=1)


def in_turn(replies: list[Any], when_done: Any = "") -> Callable[[str], Any]:
    """A reply giving `replies` one after the other, then `when_done`; a (stdout, stderr) pair is a
    failed command."""

    def reply(command: str) -> Any:
        answer = replies.pop(0) if replies else when_done
        if isinstance(answer, tuple):
            raise CommandFailed("failed", stdout=answer[0], stderr=answer[1], returncode=1)
        return answer

    return reply


def scontrol_reply(state: Callable[[int], str]) -> Callable[[str], str]:
    """A reply to a job refresh (cat of the three job files, then scontrol) giving the state that `state`
    computes from the job id."""

    def reply(command: str) -> str:
        job_id = re.search(r"scontrol show jobid (\S+) --oneline$", command).group(1)
        sep = SlurmJob.SEPARATOR
        return (f"#!/bin/sh\n{sep}\nout {job_id}\n{sep}\n{sep}\n"
                f"JobId={job_id} JobName=job{job_id} JobState={state(int(job_id))} WorkDir=/w/{job_id}\n")

    return reply


class FakeFlow:
    """The flow a placed block writes itself to: `path` (or None) and a count of `write()` calls."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.path = path
        self.writes = 0

    def write(self) -> None:
        self.writes += 1
