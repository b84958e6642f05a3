"""Example budgets of the property tests.

Fuzzing at scale is opt-in: with KELTO_FUZZ=1 the "fuzz" hypothesis profile is loaded (tests/conftest.py
loads it before any test module is imported), giving KELTO_FUZZ_EXAMPLES examples per test (default 5000),
no deadline and no example database. A property test that needs settings of its own takes them from
`property_settings(...)` instead of `hypothesis.settings(...)`: its own budget holds in everyday runs, and
under KELTO_FUZZ=1 the fuzz budget is added on top, so that no test keeps a smaller one."""

from __future__ import annotations

import os
from typing import Any

from hypothesis import HealthCheck, settings

FUZZING = os.environ.get("KELTO_FUZZ") == "1"

settings.register_profile(
    "fuzz",
    max_examples=int(os.environ.get("KELTO_FUZZ_EXAMPLES", "5000")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much,
                           HealthCheck.function_scoped_fixture],
)


def property_settings(**own: Any) -> settings:
    """hypothesis.settings(**own), with the fuzz profile's budget, no deadline, no database and the
    union of both health check suppressions when fuzzing."""
    if not FUZZING:
        return settings(**own)
    fuzz = settings.get_profile("fuzz")
    return settings(
        **dict(
            own,
            max_examples=max(own.get("max_examples", fuzz.max_examples), fuzz.max_examples),
            deadline=None,
            database=None,
            suppress_health_check=set(own.get("suppress_health_check", ())) | set(fuzz.suppress_health_check),
        )
    )
