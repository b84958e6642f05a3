"""Speed of reading and assigning the attributes of SDK objects, which the server and plugin actions do
all the time (block state, variable values, connection flags).

For one attribute of each kind of SDK object it reports, as medians over one run, the time of a read
and of an assignment, next to the same on an ordinary Python object (an instance dictionary
attribute) as the floor. Each access goes through ``operator.attrgetter`` / ``setattr`` driven by
``map``, so the loop itself adds little; that overhead is in the floor too.

Run from the repository root after a build::

    PYTHONPATH=build/release python benchmarks/bench_attributes.py
"""

from __future__ import annotations

import collections
import itertools
import operator
import os
import sys
from typing import Any, List, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from timing import median_seconds  # noqa: E402
import keltohost  # noqa: E402

keltohost.install()

from KeltoAPI.plugins import (  # noqa: E402
    BlockConnection,
    BlockVarPair,
    PluginBlock,
    PluginVariable,
    SlurmBlock,
    VariableTypes,
)

ACCESSES = 2000
ROUNDS = 31


class Plain:
    """The floor: an attribute in the instance dictionary of a Python object."""

    def __init__(self) -> None:
        self.value = 1


def perAccess(run: Any) -> float:
    """Nanoseconds per access of `run`, which makes ACCESSES accesses."""
    return median_seconds(run, ROUNDS) / ACCESSES * 1e9


def readTime(obj: Any, name: str) -> float:
    get = operator.attrgetter(name)
    sink = collections.deque(maxlen=0)
    return perAccess(lambda: sink.extend(map(get, itertools.repeat(obj, ACCESSES))))


def writeTime(obj: Any, name: str, value: Any) -> float:
    sink = collections.deque(maxlen=0)
    return perAccess(lambda: sink.extend(map(setattr, itertools.repeat(obj, ACCESSES),
                                             itertools.repeat(name, ACCESSES), itertools.repeat(value, ACCESSES))))


def cases() -> List[Tuple[str, Any, str, Any]]:
    variable = PluginVariable("a", "A", "d", VariableTypes.STRING, defaultValue="x")
    block = PluginBlock("Block", "d", id="block")
    pair = BlockVarPair(1, "block", "a", "string")
    connection = BlockConnection(pair, BlockVarPair(2, "other", "b", "string"), False)
    return [
        ("Python object .value", Plain(), "value", 1),
        ("PluginVariable.value", variable, "value", "y"),
        ("PluginBlock._isPlaced", block, "_isPlaced", True),
        ("BlockConnection.isCyclic", connection, "isCyclic", False),
        ("BlockVarPair.variableID", pair, "variableID", "a"),
        ("SlurmBlock.status", SlurmBlock("Slurm", "d", None, None, id="slurm"), "status", None),
    ]


def main() -> int:
    print(f"{'attribute':<28} {'read ns':>8} {'assign ns':>10}")
    for label, obj, name, value in cases():
        print(f"{label:<28} {readTime(obj, name):8.1f} {writeTime(obj, name, value):10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
