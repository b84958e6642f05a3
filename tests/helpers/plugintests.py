"""Running the tests of a plugin folder as its author would, in a child pytest: the fixtures of
keltohost.pytest_plugin come from this tree (`-p no:kelto` leaves out the copy an installed package would
load through its entry point, so that the plugin is registered once)."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path
from typing import Mapping

PLUGIN_OPTIONS = ("-p", "no:kelto", "-p", "keltohost.pytest_plugin", "-p", "no:cacheprovider")


def run_plugin_tests(folder: Path, env: Mapping[str, str], *arguments: str,
                     timeout: float = 600) -> subprocess.CompletedProcess[str]:
    """`python -m pytest` in the plugin folder `folder` (its tests folder), output captured."""
    return subprocess.run([sys.executable, "-m", "pytest", *PLUGIN_OPTIONS, "-q", "-rs", *arguments],
                          cwd=folder, env=dict(env), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def outcome_counts(output: str) -> dict[str, int]:
    """pytest's closing counts ("3 passed, 1 skipped") as {"passed": 3, "skipped": 1}."""
    lines = [line for line in output.splitlines() if line.strip()]
    last = lines[-1] if lines else ""
    return {word: int(number) for number, word in re.findall(r"(\d+) (passed|failed|skipped|errors?|xfailed)", last)}
