"""The tests' own sshd on 127.0.0.1 (scripts/test-sshd.sh) and SSH remotes that reach it as its
unprivileged user: starting it once per session (tests/conftest.py makes this the `ssh_server` fixture),
the remotes file entry of such a remote, and what its log says about logins."""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
SSHD_SCRIPT = ROOT / "scripts" / "test-sshd.sh"
SSHD_DIR = Path(os.environ.get("KELTO_SSHD_DIR", "/run/kelto-sshd"))
SKIP_REASON = "KELTO_SKIP_SSH=1: SSH remote tests skipped on request"


def sshd(command: str) -> subprocess.CompletedProcess[str]:
    """Runs `test-sshd.sh COMMAND` (start, stop, restart, status)."""
    return subprocess.run(["bash", str(SSHD_SCRIPT), command], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=600)


@dataclass
class SshServer:
    port: int
    user: str
    key: str
    knownHosts: str
    home: str

    def entry(self, name: str = "cluster", **changes: Any) -> dict[str, Any]:
        """A remotes file entry of an SSH remote logging in as the test user with the test key."""
        entry: dict[str, Any] = {
            "name": name, "transport": "ssh", "host": "127.0.0.1", "user": self.user, "port": self.port,
            "identityFile": self.key,
            "options": [f"UserKnownHostsFile={self.knownHosts}", "StrictHostKeyChecking=yes", "IdentitiesOnly=yes"],
        }
        entry.update(changes)
        return {key: value for key, value in entry.items() if value is not None}

    def logins(self) -> int:
        """How many logins the server has accepted so far."""
        return (SSHD_DIR / "sshd.log").read_text(errors="replace").count("Accepted publickey")


def read_server() -> SshServer:
    values = dict(line.split("=", 1) for line in (SSHD_DIR / "env").read_text().splitlines() if "=" in line)
    user = values["KELTO_SSH_USER"]
    home = subprocess.run(["getent", "passwd", user], capture_output=True, text=True).stdout.split(":")[5]
    return SshServer(int(values["KELTO_SSHD_PORT"]), user, values["KELTO_SSH_KEY"], values["KELTO_SSH_KNOWN_HOSTS"],
                     home)


def sshd_session() -> Iterator[SshServer]:
    """The tests' sshd for the whole session: left running when it was up already (the test runner
    script starts it), stopped at the end when this session started it. Skipped with KELTO_SKIP_SSH=1, in
    the sanitizer run, or with the reason when it cannot start (not root, no package)."""
    if os.environ.get("KELTO_SKIP_SSH") == "1":
        pytest.skip(SKIP_REASON)
    if os.environ.get("KELTO_SANITIZED") == "1":
        # The SSH remote is Python over the system's ssh; the sanitizer run would only preload its runtime
        # into ssh itself.
        pytest.skip("the SSH remote tests run once, in the ordinary test run")
    was_up = sshd("status").returncode == 0
    if not was_up:
        started = sshd("start")
        if started.returncode != 0:
            pytest.skip(f"the tests' sshd cannot start: {started.stderr.strip().splitlines()[-1:]}")
    yield read_server()
    if not was_up:
        sshd("stop")
