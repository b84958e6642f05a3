"""Shared pieces of the Slurm tests: a fake remote that answers commands from a table."""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator, Optional, Union

import pytest

from Server.RemotesManager import CommandFailed

Reply = Union[str, BaseException, Callable[[str], Any]]


class FakeRemote:
    """Answers `command` from a table.

    A command is looked up first by its whole text, then by its first word ("sacct", "cat", ...); a
    reply is a text to return, an exception to raise, or a callable given the command. Every call is
    recorded in `calls` as (command, keyword arguments)."""

    def __init__(self, answers: Optional[dict[str, Reply]] = None, name: str = "cluster") -> None:
        self.answers: dict[str, Reply] = dict(answers or {})
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.name = name
        self.host = "cluster.example"
        self.userHome = "/home/u"
        self.workDir = "/home/u/kelto"

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        yield

    @property
    def commands(self) -> list[str]:
        return [command for command, _ in self.calls]

    def command(self, command: str, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((command, dict(kwargs, _positional=args) if args else dict(kwargs)))
        reply = self.answers.get(command)
        if reply is None:
            reply = self.answers.get(command.split(" ", 1)[0])
        if reply is None:
            raise AssertionError(f"unexpected command: {command!r}")
        if isinstance(reply, BaseException):
            raise reply
        if callable(reply):
            return reply(command)
        return reply


def failed(stdout: str = "", stderr: str = "", message: str = "command failed") -> CommandFailed:
    return CommandFailed(message, stdout=stdout, stderr=stderr, returncode=1)


class FakeFlow:
    def __init__(self) -> None:
        self.writes = 0

    def write(self) -> None:
        self.writes += 1


@pytest.fixture
def fake_flow() -> FakeFlow:
    return FakeFlow()


@pytest.fixture
def fake_remote() -> type[FakeRemote]:
    return FakeRemote


@pytest.fixture
def command_failed() -> Callable[..., CommandFailed]:
    return failed
