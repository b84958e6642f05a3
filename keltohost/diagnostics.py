"""How the runner words failures and keeps what is logged while it works.

:func:`describeException` gives one readable text for an exception and its
causes: a failed remote command leads with the remote's own error (what the
command wrote), the SDK's wrapper after it; an :class:`OwnReason` (the
runner's own refusal of a block, a Slurm wait that cannot go on) is quoted
without its class name. :func:`pluginLocation` finds where in a plugin's
files an exception came from.
:func:`collectLogs` keeps the log records emitted while a plugin loads or a
block runs, so that they land in the block's logs; :func:`isCollectingLogs`
lets a terminal handler leave those records to the runner's report;
:func:`isOwnRecord` tells the SDK's, the host's and the plugins' records from
other libraries' chatter.
"""

from __future__ import annotations

import ast
import contextlib
import linecache
import logging
import os
import traceback
from collections.abc import Iterator
from typing import Optional

__all__ = [
    "BlockError",
    "OwnReason",
    "addPluginFolder",
    "collectLogs",
    "collectingLevel",
    "describeException",
    "describeWithLocation",
    "isCollectingLogs",
    "isOwnRecord",
    "pluginLocation",
]

# How many of its last lines show what a failed command wrote.
_COMMAND_LINES = 15
_COMMAND_CHARS = 200
# An expression over at most this many more lines is shown whole where an exception came from.
_STATEMENT_LINES = 8


class OwnReason(Exception):
    """An error whose message is the whole reason, shown as it is."""


class BlockError(OwnReason):
    """A placement cannot run: the runner's own reason, reported as it is."""


def _chain(error: BaseException) -> list[BaseException]:
    """The exception and its causes (or the exceptions it was raised while handling), outermost first."""
    chain = [error]
    seen = {id(error)}
    current: Optional[BaseException] = error
    while current is not None:
        following = current.__cause__
        if following is None and not current.__suppress_context__:
            following = current.__context__
        if following is None or id(following) in seen:
            break
        seen.add(id(following))
        chain.append(following)
        current = following
    return chain


def _one(item: BaseException) -> str:
    text = str(item).strip()
    if isinstance(item, OwnReason):
        return text
    return f"{type(item).__name__}: {text}" if text else type(item).__name__


def _isCommandFailure(item: BaseException) -> bool:
    """A failed command of a remote (the host's CommandFailed, or a server's of the same shape)."""
    return all(hasattr(item, name) for name in ("command", "stdout", "stderr", "returncode"))


def _commandFailureText(chain: list[BaseException], index: int) -> str:
    """The remote's own error first (what the command wrote), then the command, then the wrappers."""
    failure = chain[index]
    written = (str(getattr(failure, "stderr", "") or "").strip()
               or str(getattr(failure, "stdout", "") or "").strip())
    failureText = str(failure).strip()
    lines = written.splitlines()[-_COMMAND_LINES:] if written else [_one(failure)]
    command = getattr(failure, "command", None)
    if command:
        code = getattr(failure, "returncode", None)
        status = f"exit status {code}" if code is not None else "it did not finish"
        shown = command if len(command) <= _COMMAND_CHARS else command[: _COMMAND_CHARS - 1] + "…"
        lines.append(f"  the command ({status}): {shown}")
    for wrapper in chain[:index]:
        text = _one(wrapper).replace(failureText, "").strip() if failureText else _one(wrapper)
        lines.append(f"  reported as {text}")
    for cause in chain[index + 1:]:
        lines.append(f"  caused by {_one(cause)}")
    return "\n".join(lines)


def describeException(error: BaseException) -> str:
    """One readable text for an exception and the chain of its causes:
    "Exception: message (caused by CommandFailed: ...)". When a remote command
    failed under SDK wrappers (plain ``Exception``), the text leads with what
    the command wrote and names the wrappers after it."""
    if isinstance(error, OwnReason) and error.__cause__ is not None:
        # The runner's own reason often words its cause already (and adds to it): say it once.
        text = str(error).strip()
        if describeException(error.__cause__) in text:
            return text
    chain = _chain(error)
    for index, item in enumerate(chain):
        if _isCommandFailure(item):
            if all(type(wrapper) is Exception or isinstance(wrapper, OwnReason) for wrapper in chain[:index]):
                return _commandFailureText(chain, index)
            break
    parts = [_one(item) for item in chain]
    text = parts[0]
    for part in parts[1:]:
        # A wrapper often repeats its cause's text; say it once.
        if part.split(": ", 1)[-1] and part.split(": ", 1)[-1] in text:
            continue
        text += f"\n  caused by {part}"
    return text


def _inside(path: str, folder: str) -> bool:
    return os.path.abspath(path).startswith(folder)


def _endLine(frame: traceback.FrameSummary) -> int:
    """The last line of what the frame was running. Python 3.10's tracebacks carry no end positions: there it
    is the end of the outermost call that starts on the frame's line, read from the file's syntax tree."""
    end: Optional[int] = getattr(frame, "end_lineno", None)
    if end:
        return end
    first = frame.lineno or 0
    try:
        tree = ast.parse("".join(linecache.getlines(frame.filename)))
    except (SyntaxError, ValueError):
        return first
    ends = [node.end_lineno or first for node in ast.walk(tree) if isinstance(node, ast.Call) and node.lineno == first]
    return max(ends, default=first)


def _statement(frame: traceback.FrameSummary) -> str:
    """The text of what the frame was running: its line, or the whole expression when that spans a few
    lines (a call written over several lines shows its arguments, such as a variable's identifier)."""
    first, last = frame.lineno or 0, _endLine(frame)
    if last <= first or last - first > _STATEMENT_LINES:
        return frame.line or ""
    text = " ".join(linecache.getline(frame.filename, number).strip() for number in range(first, last + 1))
    text = " ".join(text.split())
    return text if len(text) <= _COMMAND_CHARS else text[: _COMMAND_CHARS - 1] + "…"


def pluginLocation(error: BaseException, folder: str) -> Optional[str]:
    """Where the exception came from in the plugin folder ``folder``: "FILE,
    line N: the line's text" of the last frame inside the folder, in the
    innermost exception of the chain that passed through it (a syntax error
    names its own place); None when no frame lies there."""
    folder = os.path.abspath(folder) + os.sep
    found: Optional[tuple[str, int, str]] = None
    for item in _chain(error):
        if isinstance(item, SyntaxError) and item.filename and _inside(item.filename, folder):
            found = (item.filename, item.lineno or 0, item.text or "")
            continue
        frames = [frame for frame in traceback.extract_tb(item.__traceback__) if _inside(frame.filename, folder)]
        if frames:
            found = (frames[-1].filename, frames[-1].lineno or 0, _statement(frames[-1]))
    if found is None:
        return None
    path, line, text = found
    where = f"{os.path.relpath(os.path.abspath(path), folder)}, line {line}"
    return f"{where}: {text.strip()}" if text.strip() else where


def describeWithLocation(error: BaseException, folder: str) -> str:
    """:func:`describeException`, and on a line of its own where in the plugin folder it came from."""
    text = describeException(error)
    where = pluginLocation(error, folder)
    return f"{text}\n  at {where}" if where else text


# Folders of the plugins loaded in this process, whose modules' log records count as the plugin's own.
_pluginFolders: set[str] = set()
_OWN_LOGGERS = ("Kelto", "keltohost")


def addPluginFolder(folder: str) -> None:
    _pluginFolders.add(os.path.abspath(folder) + os.sep)


def isOwnRecord(record: logging.LogRecord) -> bool:
    """True for a record worth showing below WARNING: one of the SDK (logger
    "Kelto"), of this host, or of a plugin (a plugin script's module, or code
    in a plugin folder). Warnings and errors of any logger count."""
    if record.levelno >= logging.WARNING:
        return True
    top = record.name.split(".", 1)[0]
    if top in _OWN_LOGGERS or top.startswith("keltoplugin_"):
        return True
    path = record.pathname or ""
    return bool(path) and any(_inside(path, folder) for folder in _pluginFolders)


class _RecordCollector(logging.Handler):
    """Keeps the log records emitted while it is attached, as text lines."""

    def __init__(self, level: int) -> None:
        super().__init__(level)
        self.addFilter(isOwnRecord)
        self.lines: list[str] = []
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.records.append(record)
            self.lines.append(self.format(record))
        except Exception:  # a broken record must not break the run
            self.handleError(record)


# The levels of the collectors attached now, innermost last.
_collecting: list[int] = []


def isCollectingLogs() -> bool:
    """True while the runner keeps log records for a block or a plugin load
    (a terminal handler can then leave them to the runner's report)."""
    return bool(_collecting)


def collectingLevel() -> Optional[int]:
    """The lowest level the attached collectors keep (None when none is):
    records from there up land in the runner's report."""
    return min(_collecting) if _collecting else None


@contextlib.contextmanager
def collectLogs(level: int = logging.INFO) -> Iterator[_RecordCollector]:
    """Collects records of every logger at ``level`` and above while active
    (other libraries' only from WARNING up: :func:`isOwnRecord`)."""
    root = logging.getLogger()
    collector = _RecordCollector(level)
    previous = root.level
    root.addHandler(collector)
    if previous == logging.NOTSET or previous > level:
        root.setLevel(level)
    _collecting.append(level)
    try:
        yield collector
    finally:
        _collecting.pop()
        root.removeHandler(collector)
        root.setLevel(previous)
