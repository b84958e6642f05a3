"""Test session set-up: the local stand-in of the Kelto server is installed under the server's module
names before any test imports the SDK, and the fixtures every test folder shares are defined here (their
pieces live in tests/helpers).

Fuzzing at scale is opt-in: with KELTO_FUZZ=1 every property-based test gets the "fuzz" marker and runs
with the example budget of the "fuzz" hypothesis profile (tests/helpers/budgets.py); select them with
`-m fuzz`. Without it, tests marked "fuzz" are skipped and the property tests keep their everyday budgets.

The minute-long fault tests on the local Slurm cluster (marker "slurm_faults") run once per CI run: in the
first ordinary run, not again in the sanitizer run (KELTO_SANITIZED=1) nor in the runs on the other
interpreters (KELTO_REPEAT_RUN=1, which .ci/run sets for them). So do the tests marked "once", whose answer
does not depend on the interpreter or the build (the docs site, the stubs)."""

from __future__ import annotations

import logging
import os
from typing import Callable, Iterator

import pytest
from hypothesis import settings

import keltohost

keltohost.install()

# The fixtures for plugin authors (kelto_plugin, kelto_host, ...) from this tree; the copy an installed package
# would load through its entry point is left out by `-p no:kelto` in pyproject.toml.
pytest_plugins = ["keltohost.pytest_plugin"]

# Loaded before any test module is imported, so that the settings of every property test start from it.
from tests.helpers.budgets import FUZZING  # noqa: E402
from tests.helpers.cluster import cluster_session  # noqa: E402
from tests.helpers.remote import FakeFlow, FakeRemote, failed  # noqa: E402
from tests.helpers.sshd import SshServer, sshd_session  # noqa: E402

if FUZZING:
    settings.load_profile("fuzz")

SANITIZED = os.environ.get("KELTO_SANITIZED") == "1"
# This test run repeats one already made in the same CI run, on another interpreter or build.
REPEAT_RUN = SANITIZED or os.environ.get("KELTO_REPEAT_RUN") == "1"


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    for item in items:
        test = getattr(item, "obj", None)
        # A property test carries the `hypothesis` attribute (its inner test and hooks).
        property_test = getattr(test, "hypothesis", None) is not None
        if FUZZING and property_test:
            item.add_marker(pytest.mark.fuzz)
        elif not FUZZING and item.get_closest_marker("fuzz") is not None:
            item.add_marker(pytest.mark.skip(reason="fuzzing at scale is opt-in: set KELTO_FUZZ=1"))
        if REPEAT_RUN and item.get_closest_marker("slurm_faults") is not None:
            item.add_marker(pytest.mark.skip(reason="the Slurm fault tests run once, in the first test run"))
        if REPEAT_RUN and item.get_closest_marker("once") is not None:
            item.add_marker(pytest.mark.skip(reason="runs once per CI run, in the first test run"))


@pytest.fixture
def kelto_log(caplog: pytest.LogCaptureFixture) -> pytest.LogCaptureFixture:
    """caplog capturing everything the SDK logs on the "Kelto" logger (DEBUG and up)."""
    caplog.set_level(logging.DEBUG, logger="Kelto")
    return caplog


@pytest.fixture(scope="session")
def slurm_cluster() -> Iterator[None]:
    """The local Slurm cluster, up for the whole session (skipped with KELTO_SKIP_SLURM=1)."""
    yield from cluster_session()


@pytest.fixture(scope="session")
def ssh_server() -> Iterator[SshServer]:
    """The tests' own sshd on 127.0.0.1 and its test user (skipped with KELTO_SKIP_SSH=1)."""
    yield from sshd_session()


@pytest.fixture
def fake_remote() -> type[FakeRemote]:
    """The remote stand-in class: fake_remote(answers, default=..., delay=..., ...)."""
    return FakeRemote


@pytest.fixture
def recording_remote() -> FakeRemote:
    """A remote stand-in answering "ok" to every command."""
    return FakeRemote(default="ok", workDir="/scratch/kelto")


@pytest.fixture
def fake_flow() -> FakeFlow:
    return FakeFlow()


@pytest.fixture
def command_failed() -> Callable[..., Exception]:
    return failed
