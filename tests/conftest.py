"""Test session set-up: the local stand-in of the Kelto server is installed under the server's module
names before any test imports the SDK."""

from __future__ import annotations

import logging
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import keltohost  # noqa: E402

keltohost.install()


@pytest.fixture
def kelto_log(caplog: pytest.LogCaptureFixture) -> pytest.LogCaptureFixture:
    """caplog capturing everything the SDK logs on the "Kelto" logger (DEBUG and up)."""
    caplog.set_level(logging.DEBUG, logger="Kelto")
    return caplog
