"""Services shared by the SDK modules and the Kelto server."""

from __future__ import annotations

import os
import re
import threading
from typing import Any, Dict


class ResetRemoteException(Exception):
    """Raised by remote operations while the user's remote is being reset."""


class SingletonMeta(type):
    """Metaclass whose classes have one shared instance: every construction returns it."""

    _instances: Dict[type, Any] = {}
    _lock = threading.Lock()

    def __call__(cls, *args: Any, **kwargs: Any) -> Any:
        instance = SingletonMeta._instances.get(cls)
        if instance is None:
            with SingletonMeta._lock:
                instance = SingletonMeta._instances.get(cls)
                if instance is None:
                    instance = super().__call__(*args, **kwargs)
                    SingletonMeta._instances[cls] = instance
        return instance


_UNSAFE_DIR_CHARACTERS = re.compile(r"[^A-Za-z0-9_.-]")


def get_unique_dir_name(block: Any, name: str) -> str:
    """Return a directory name for one placement of a block, derived from ``name``.

    ``name`` is the block identifier, "_" and the placement number.  The result is safe as a single
    path component on every platform (no separators, no "." or ".." on its own) and is unique for
    the placement: the process id and a per-process counter make two placements that share a name
    (copies of one block in two flows) land in different folders.
    """
    if not isinstance(name, str):
        raise TypeError(f"Argument 'name' must be str, not {type(name).__name__}")
    safe = _UNSAFE_DIR_CHARACTERS.sub("_", name).strip(".") or "block"
    with _counter_lock:
        global _counter
        _counter += 1
        serial = _counter
    return f"{safe}_{os.getpid():x}{serial:04x}"


_counter = 0
_counter_lock = threading.Lock()
