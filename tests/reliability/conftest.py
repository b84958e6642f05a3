"""Shared pieces of the reliability tests."""

from __future__ import annotations

import contextlib
import re
import time
from typing import Any, Callable, Iterator

import pytest

from KeltoAPI.plugins import SlurmJob


class ScontrolRemote:
    """A host remote whose `command` answers a job refresh (cat of the three job files, then scontrol)
    with a state computed from the job id, after `delay` seconds spent in time.sleep, which releases the
    GIL. Safe to call from several threads."""

    def __init__(self, state: Callable[[int], str], delay: float = 0.0) -> None:
        self.state, self.delay = state, delay
        self.name, self.host, self.userHome, self.workDir = "cluster", "cluster.example", "/home/u", "/home/u/k"

    def command(self, command: str, *args: Any, **kwargs: Any) -> str:
        if self.delay:
            time.sleep(self.delay)
        job_id = re.search(r"scontrol show jobid (\S+) --oneline$", command).group(1)
        sep = SlurmJob.SEPARATOR
        return (f"#!/bin/sh\n{sep}\nout {job_id}\n{sep}\n{sep}\n"
                f"JobId={job_id} JobName=job{job_id} JobState={self.state(int(job_id))} WorkDir=/w/{job_id}\n")

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        yield


@pytest.fixture
def scontrol_remote() -> type[ScontrolRemote]:
    return ScontrolRemote
