"""Child Python processes of the tests: they import the same host stand-in and KeltoAPI package as the
test session, through PYTHONPATH."""

from __future__ import annotations

import os
from pathlib import Path

import KeltoAPI

ROOT = Path(__file__).resolve().parents[2]


def child_environment() -> dict[str, str]:
    """This process's environment with the repository root and the folder holding the imported KeltoAPI
    package in front of PYTHONPATH."""
    env = dict(os.environ)
    package_parent = str(Path(KeltoAPI.__file__).resolve().parents[1])
    entries = [str(ROOT), package_parent] + [entry for entry in env.get("PYTHONPATH", "").split(os.pathsep) if entry]
    env["PYTHONPATH"] = os.pathsep.join(entries)
    return env
