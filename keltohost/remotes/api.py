"""What every remote of the host offers (:class:`RemotesAPI`), the checks of the arguments its
methods take, and the per-thread stack of ``cd`` folders that local and SSH remotes share."""

from __future__ import annotations

import contextlib
import os
import threading
from collections.abc import Iterator, Mapping
from typing import Any, Callable, Optional

__all__ = ["CdStack", "RemotesAPI", "checkCommandArguments", "checkText", "decode", "tail"]

# How much of a failed command's error output goes into the exception message.
_MESSAGE_TAIL = 2000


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


def checkText(value: Any, argument: str) -> str:
    """``value`` as a non-empty text (a path-like object is accepted)."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(f"Argument '{argument}' must be str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"Argument '{argument}' must not be empty")
    return value


def checkCommandArguments(command: Any, timeout: Any, env: Any) -> Optional[dict[str, str]]:
    """Checks the arguments of ``command`` shared by every remote; returns ``env`` as a dict."""
    if not isinstance(command, str):
        raise TypeError(f"Argument 'command' must be str, not {type(command).__name__}")
    if timeout is not None:
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
            raise TypeError(f"Argument 'timeout' must be a number or None, not {type(timeout).__name__}")
        if not timeout > 0:
            raise ValueError(f"Argument 'timeout' must be positive, not {timeout!r}")
    if env is None:
        return None
    if not isinstance(env, Mapping):
        raise TypeError(f"Argument 'env' must be a dict or None, not {type(env).__name__}")
    for key, value in env.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(f"Argument 'env' must map str to str, got {key!r}: {value!r}")
    return dict(env)


def tail(text: str) -> str:
    """The end of a command's output, for an exception message."""
    text = text.strip()
    if len(text) > _MESSAGE_TAIL:
        text = "..." + text[-_MESSAGE_TAIL:]
    return text


def decode(data: Optional[bytes]) -> str:
    return data.decode("utf-8", errors="replace") if data else ""


class CdStack:
    """The folders entered with ``with remote.cd(path):``, kept per thread, so
    that threads polling jobs at the same time do not see one another's ``cd``.

    ``resolvePath(path, current, home)`` of the subclass turns a path into the
    folder to push (a leading "~" is the user's home, a relative path is taken
    from the folder entered last)."""

    def _initStack(self) -> None:
        self._local = threading.local()

    def _stack(self) -> list[str]:
        stack: Optional[list[str]] = getattr(self._local, "stack", None)
        if stack is None:
            stack = []
            self._local.stack = stack
        return stack

    def _enteredDir(self) -> Optional[str]:
        stack = self._stack()
        return stack[-1] if stack else None

    @contextlib.contextmanager
    def _enter(self, path: str, resolve: Callable[[str], str]) -> Iterator[None]:
        resolved = resolve(checkText(path, "path"))
        stack = self._stack()
        stack.append(resolved)
        depth = len(stack)
        try:
            yield
        finally:
            # Drop this block's entry and any a misbehaving inner block left.
            del stack[depth - 1 :]
