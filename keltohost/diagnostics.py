"""How the runner words failures and keeps what is logged while it works.

:func:`describeException` gives one readable text for an exception and its
causes; an :class:`OwnReason` (the runner's own refusal of a block, a Slurm
wait that cannot go on) is quoted without its class name.
:func:`collectLogs` keeps the log records emitted while a plugin loads or a
block runs, so that they land in the block's logs; :func:`isCollectingLogs`
lets a terminal handler leave those records to the runner's report.
"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator
from typing import Optional

__all__ = ["BlockError", "OwnReason", "collectLogs", "describeException", "isCollectingLogs"]


class OwnReason(Exception):
    """An error whose message is the whole reason, shown as it is."""


class BlockError(OwnReason):
    """A placement cannot run: the runner's own reason, reported as it is."""


def describeException(error: BaseException) -> str:
    """One readable text for an exception and the chain of its causes:
    "Exception: message (caused by CommandFailed: ...)"."""

    def one(item: BaseException) -> str:
        text = str(item).strip()
        if isinstance(item, OwnReason):
            return text
        return f"{type(item).__name__}: {text}" if text else type(item).__name__

    parts = [one(error)]
    seen = {id(error)}
    current: Optional[BaseException] = error
    while current is not None:
        following = current.__cause__
        if following is None and not current.__suppress_context__:
            following = current.__context__
        if following is None or id(following) in seen:
            break
        seen.add(id(following))
        parts.append(one(following))
        current = following
    text = parts[0]
    for part in parts[1:]:
        # A wrapper often repeats its cause's text; say it once.
        if part.split(": ", 1)[-1] and part.split(": ", 1)[-1] in text:
            continue
        text += f"\n  caused by {part}"
    return text


class _RecordCollector(logging.Handler):
    """Keeps the log records emitted while it is attached, as text lines."""

    def __init__(self, level: int) -> None:
        super().__init__(level)
        self.lines: list[str] = []
        self.records: list[logging.LogRecord] = []
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.records.append(record)
            self.lines.append(self.format(record))
        except Exception:  # a broken record must not break the run
            self.handleError(record)


_collecting = 0


def isCollectingLogs() -> bool:
    """True while the runner keeps log records for a block or a plugin load
    (a terminal handler can then leave them to the runner's report)."""
    return _collecting > 0


@contextlib.contextmanager
def collectLogs(level: int = logging.INFO) -> Iterator[_RecordCollector]:
    """Collects records of every logger at ``level`` and above while active."""
    global _collecting
    root = logging.getLogger()
    collector = _RecordCollector(level)
    previous = root.level
    root.addHandler(collector)
    if previous == logging.NOTSET or previous > level:
        root.setLevel(level)
    _collecting += 1
    try:
        yield collector
    finally:
        _collecting -= 1
        root.removeHandler(collector)
        root.setLevel(previous)
