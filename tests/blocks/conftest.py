"""Fixtures of the block tests; the helpers themselves are in block_helpers.py."""

from __future__ import annotations

import os
import sys
from typing import Any, Iterator

import pytest

import keltohost

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from block_helpers import RecordingRemote  # noqa: E402


@pytest.fixture
def recording_remote() -> RecordingRemote:
    return RecordingRemote()


@pytest.fixture
def host_app() -> Iterator[Any]:
    """The stand-in host's application object, restored to its initial state afterwards."""
    yield keltohost.reset()
    keltohost.reset()
