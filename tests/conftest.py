"""Test session set-up: the local stand-in of the Kelto server is installed under the server's module
names before any test imports the SDK.

Fuzzing at scale is opt-in: with KELTO_FUZZ=1 every property-based test gets the "fuzz" marker and runs
with the example budget of the "fuzz" hypothesis profile (KELTO_FUZZ_EXAMPLES per test, default 5000),
whatever smaller budget its own settings give; select them with `-m fuzz`. Without it, tests marked
"fuzz" are skipped and the property tests keep their everyday budgets.

The minute-long fault tests on the local Slurm cluster (marker "slurm_faults") run once per test command:
in the ordinary run, not again in the sanitizer run (KELTO_SANITIZED=1)."""

from __future__ import annotations

import logging
import os
import sys

import pytest
from hypothesis import HealthCheck, settings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import keltohost  # noqa: E402

keltohost.install()

FUZZING = os.environ.get("KELTO_FUZZ") == "1"
SANITIZED = os.environ.get("KELTO_SANITIZED") == "1"
settings.register_profile(
    "fuzz",
    max_examples=int(os.environ.get("KELTO_FUZZ_EXAMPLES", "5000")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
                           HealthCheck.function_scoped_fixture],
)
if FUZZING:
    settings.load_profile("fuzz")


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    fuzz = settings.get_profile("fuzz")
    for item in items:
        test = getattr(item, "obj", None)
        test = getattr(test, "__func__", test)  # a test method: its function carries the settings
        if FUZZING and getattr(test, "is_hypothesis_test", False):
            item.add_marker(pytest.mark.fuzz)
            # A test's own @settings win over the loaded profile, so its budget is raised here; hypothesis
            # reads these settings when the test is called.
            own = test._hypothesis_internal_use_settings
            test._hypothesis_internal_use_settings = settings(
                own, max_examples=max(own.max_examples, fuzz.max_examples), deadline=None, database=None,
                suppress_health_check=set(own.suppress_health_check) | set(fuzz.suppress_health_check))
        elif not FUZZING and item.get_closest_marker("fuzz") is not None:
            item.add_marker(pytest.mark.skip(reason="fuzzing at scale is opt-in: set KELTO_FUZZ=1"))
        if SANITIZED and item.get_closest_marker("slurm_faults") is not None:
            item.add_marker(pytest.mark.skip(reason="the Slurm fault tests run once, in the ordinary test run"))


@pytest.fixture
def kelto_log(caplog: pytest.LogCaptureFixture) -> pytest.LogCaptureFixture:
    """caplog capturing everything the SDK logs on the "Kelto" logger (DEBUG and up)."""
    caplog.set_level(logging.DEBUG, logger="Kelto")
    return caplog
