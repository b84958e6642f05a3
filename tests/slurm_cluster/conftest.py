"""Fixtures of the tests against the local Slurm cluster: Slurm blocks placed in a saved flow and running
on it through the host's local remote (tests/helpers/cluster.py), or through an SSH remote logged in to
the tests' own sshd as its unprivileged user (tests/helpers/sshd.py)."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Iterator

import pytest

from keltohost.remotes.manager import remoteFromEntry
from tests.helpers.cluster import Placer
from tests.helpers.sshd import SshServer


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


@pytest.fixture
def ssh_remote(ssh_server: SshServer) -> Iterator[Any]:
    """An SSH remote reaching the cluster as the tests' sshd user; its connection ends with the test."""
    remote = remoteFromEntry(ssh_server.entry())
    yield remote
    remote.close()


@pytest.fixture
def place_over_ssh(slurm_cluster: None, ssh_remote: Any, tmp_path: Path) -> Iterator[Placer]:
    """Like `place`, the blocks' remote being `ssh_remote`."""
    placer = Placer(tmp_path, remote=ssh_remote)
    yield placer
    placer.cancel_leftovers()
