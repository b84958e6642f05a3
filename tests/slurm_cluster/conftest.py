"""Fixtures of the tests against the local Slurm cluster: Slurm blocks placed in a saved flow and running
on it through the host's local remote (tests/helpers/cluster.py)."""

from __future__ import annotations

from pathlib import Path
from typing import Iterator

import pytest

from tests.helpers.cluster import Placer


@pytest.fixture
def place(slurm_cluster: None, tmp_path: Path) -> Iterator[Placer]:
    placer = Placer(tmp_path)
    yield placer
    placer.cancel_leftovers()


@pytest.fixture(scope="session")
def place_for_session(slurm_cluster: None, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Placer]:
    placer = Placer(tmp_path_factory.mktemp("placements"))
    yield placer
    placer.cancel_leftovers()
