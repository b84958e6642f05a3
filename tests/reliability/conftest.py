"""Shared pieces of the reliability tests."""

from __future__ import annotations

from typing import Callable

import pytest

from tests.helpers.remote import FakeRemote, scontrol_reply


@pytest.fixture
def scontrol_remote() -> Callable[..., FakeRemote]:
    """scontrol_remote(state, delay=0.0) -> a remote stand-in answering every job refresh with
    `scontrol_reply(state)` after `delay` seconds spent in time.sleep, which releases the GIL."""

    def make(state: Callable[[int], str], delay: float = 0.0) -> FakeRemote:
        return FakeRemote(default=scontrol_reply(state), delay=delay)

    return make
