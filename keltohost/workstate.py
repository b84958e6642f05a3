"""The runner's own files in a run's work folder, beside the flow copy:

- ``keltohost-run.json``, the manifest: how the run was started (plugin
  folder, flow, data folder, configuration overrides, options), written once
  the flow is copied, so that ``run --resume`` can take the run up again;
- ``keltohost-state.json``: what the runner learnt on the way and must not
  forget across a restart (jobs whose state was assumed, blocks caught in the
  middle of submitting);
- ``.keltohost.lock``: held while a runner works in the folder.

Every JSON file is written whole to a temporary file, flushed to disk and
renamed over the old one: a kill at any moment leaves the old or the new
document, never a part of one.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
from collections.abc import Iterable, Iterator
from typing import Any, Optional

from .flows import writeTextAtomically

__all__ = [
    "LOCK_FILE",
    "MANIFEST_FILE",
    "STATE_FILE",
    "ManifestError",
    "RunState",
    "lockWorkDir",
    "readManifest",
    "writeJSON",
    "writeManifest",
]

MANIFEST_FILE = "keltohost-run.json"
STATE_FILE = "keltohost-state.json"
LOCK_FILE = ".keltohost.lock"
MANIFEST_VERSION = 1


class ManifestError(Exception):
    """A work folder cannot be resumed (its manifest is missing or unusable)."""


def writeJSON(path: str, document: Any) -> None:
    """Writes ``document`` as JSON (indent 4) to ``path`` atomically."""
    writeTextAtomically(path, json.dumps(document, indent=4, ensure_ascii=False) + "\n", 0o644)


def _readJSON(path: str) -> Any:
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def writeManifest(workDir: str, manifest: dict[str, Any]) -> None:
    writeJSON(os.path.join(workDir, MANIFEST_FILE), {"version": MANIFEST_VERSION, **manifest})


def readManifest(workDir: str) -> dict[str, Any]:
    """The manifest of the run in ``workDir``; :class:`ManifestError` saying
    what is wrong when there is none or it cannot be used."""
    path = os.path.join(workDir, MANIFEST_FILE)
    if not os.path.isdir(workDir):
        raise ManifestError(f"'{workDir}' is not a folder")
    if not os.path.isfile(path):
        raise ManifestError(f"'{workDir}' holds no {MANIFEST_FILE}: it is not the work folder of a run")
    try:
        manifest = _readJSON(path)
    except (OSError, ValueError) as error:
        raise ManifestError(f"'{path}' cannot be read: {error}") from error
    if not isinstance(manifest, dict) or manifest.get("version") != MANIFEST_VERSION:
        raise ManifestError(f"'{path}' is not a run manifest of version {MANIFEST_VERSION}")
    for key in ("pluginDir", "flowFile", "dataDir"):
        if not isinstance(manifest.get(key), str) or not manifest[key]:
            raise ManifestError(f"'{path}' has no text \"{key}\"")
    return manifest


@contextlib.contextmanager
def lockWorkDir(workDir: str) -> Iterator[None]:
    """Holds the work folder's lock: two runners never work in one folder
    (a second one is refused with :class:`ManifestError`). The lock goes with
    the process, however it ends."""
    import fcntl

    os.makedirs(workDir, exist_ok=True)
    descriptor = os.open(os.path.join(workDir, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno in (errno.EWOULDBLOCK, errno.EACCES):
                raise ManifestError(f"Another runner is working in '{workDir}'") from error
            raise
        yield
    finally:
        os.close(descriptor)


class RunState:
    """The runner's notes about a run, kept in the work folder: per block,
    the tracking ids of jobs whose state was assumed, and whether the block
    was submitting jobs (a run killed then may have submitted jobs that its
    flow does not record)."""

    def __init__(self, workDir: str) -> None:
        self.path = os.path.join(workDir, STATE_FILE)
        self._assumed: dict[str, list[str]] = {}
        self._submitting: list[int] = []
        try:
            document = _readJSON(self.path)
        except (OSError, ValueError):
            return
        if isinstance(document, dict):
            assumed = document.get("assumed")
            if isinstance(assumed, dict):
                self._assumed = {
                    str(key): [str(item) for item in value] for key, value in assumed.items() if isinstance(value, list)
                }
            submitting = document.get("submitting")
            if isinstance(submitting, list):
                self._submitting = [item for item in submitting if isinstance(item, int)]

    def _save(self) -> None:
        writeJSON(self.path, {"assumed": self._assumed, "submitting": self._submitting})

    def assumed(self, placedID: int) -> set[str]:
        return set(self._assumed.get(str(placedID), []))

    def addAssumed(self, placedID: int, trackingIDs: Iterable[str]) -> None:
        known = self._assumed.setdefault(str(placedID), [])
        known.extend(item for item in trackingIDs if item not in known)
        self._save()

    def wasSubmitting(self, placedID: int) -> bool:
        return placedID in self._submitting

    def clearSubmitting(self, placedID: int) -> None:
        self._done(placedID)

    def forget(self, placedID: int) -> None:
        """Drops the notes of a block that runs afresh."""
        changed = self._assumed.pop(str(placedID), None) is not None
        if placedID in self._submitting:
            self._submitting.remove(placedID)
            changed = True
        if changed:
            self._save()

    @contextlib.contextmanager
    def submitting(self, placedID: int) -> Iterator[None]:
        """Marks the block as submitting while its first action runs; the mark
        stays when the process dies inside."""
        self._submitting.append(placedID)
        self._save()
        try:
            yield
        except (Exception, KeyboardInterrupt):
            self._done(placedID)
            raise
        # Any other way out (SystemExit and the like) takes the process down: the mark stays.
        self._done(placedID)

    def _done(self, placedID: int) -> None:
        if placedID in self._submitting:
            self._submitting.remove(placedID)
            self._save()


def optionalText(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None
