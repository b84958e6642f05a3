"""The timing shared by the benchmark scripts (they run as scripts, so this folder is on their path)."""

from __future__ import annotations

import statistics
import time
from typing import Any, Callable


def median_seconds(run: Callable[[], Any], rounds: int, inner: int = 1,
                   clock: Callable[[], float] = time.perf_counter) -> float:
    """Median time of one call of `run`, in seconds, over `rounds` samples of `inner` calls each, read
    from `clock`."""
    samples = []
    for _ in range(rounds):
        start = clock()
        for _ in range(inner):
            run()
        samples.append((clock() - start) / inner)
    return statistics.median(samples)
