"""pytest fixtures for the tests of Kelto plugins.

pytest loads this module in every session of an environment that holds the
KeltoAPI package (entry point "kelto" of the group pytest11; ``-p no:kelto``
leaves it out). So it imports only pytest and the standard library: the SDK
and the host's modules are imported, and the server's module names
installed, when a test first uses a fixture.

- ``kelto_plugin_dir``: the plugin folder under test, the nearest folder
  holding ``plugin.meta`` at or above the test file's folder (override the
  fixture to test another folder).
- ``kelto_plugin``: that folder loaded (:class:`keltohost.testing.PluginUnderTest`):
  ``runBlock``, ``runFlow``, ``check``.
- ``kelto_host``: the local host of the test (:class:`keltohost.testing.PluginHost`),
  to load other folders.
- ``kelto_slurm``: skips the test, saying why, unless a Slurm cluster answers.
"""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Optional

import pytest

if TYPE_CHECKING:
    from .testing import PluginHost, PluginUnderTest

META_FILE = "plugin.meta"


def findPluginFolder(start: Path) -> Optional[Path]:
    """The nearest folder holding ``plugin.meta``: ``start`` or one above it."""
    for folder in (start, *start.parents):
        if (folder / META_FILE).is_file():
            return folder
    return None


@pytest.fixture
def kelto_plugin_dir(request: pytest.FixtureRequest) -> Path:
    """The plugin folder under test: the nearest folder holding plugin.meta at or above the test file."""
    start = Path(request.path).resolve().parent
    found = findPluginFolder(start)
    if found is None:
        pytest.fail(f"no {META_FILE} in '{start}' or a folder above it: put the tests inside the plugin folder, "
                    "or override the kelto_plugin_dir fixture", pytrace=False)
    return found


@pytest.fixture
def kelto_host(tmp_path: Path) -> Iterator["PluginHost"]:
    """The local host of this test; its data folder and runs lie under tmp_path."""
    from .testing import PluginHost

    host = PluginHost(tmp_path / "kelto")
    try:
        yield host
    finally:
        host.close()


@pytest.fixture
def kelto_plugin(kelto_host: "PluginHost", kelto_plugin_dir: Path) -> "PluginUnderTest":
    """The plugin under test, loaded: runBlock(...), runFlow(...), check()."""
    return kelto_host.load(kelto_plugin_dir)


@pytest.fixture
def kelto_slurm() -> None:
    """Skips the test, saying why, unless a Slurm cluster answers on this machine."""
    from .testing import requireSlurm

    requireSlurm()
