"""Fixtures of the block tests; the helpers themselves are in tests/helpers/blocks.py."""

from __future__ import annotations

from typing import Any, Iterator

import pytest

import keltohost


@pytest.fixture
def host_app() -> Iterator[Any]:
    """The stand-in host's application object, restored to its initial state afterwards."""
    yield keltohost.reset()
    keltohost.reset()
