"""Speed of the variable operations that blocks run on every placement and every save.

Reports best-of-seven timings of:

- copying the ten variables of a typical block (strings, a list with allowed values, an object, a
  group); target under 15 microseconds for the ten;
- ``toDict`` of one variable, full and minimal, next to its floor: ``marshal.loads`` building the same
  dictionary from its marshalled bytes; target within 1.25 times the floor.

Run from the repository root after a build::

    PYTHONPATH=build/release python benchmarks/bench_variables.py [--check]

``--check`` exits with status 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import marshal
import sys
import timeit
from typing import Any, Callable, List

from KeltoAPI.plugins import PluginVariable, VariableGroup, VariableTypes


def best(function: Callable[[], Any], number: int) -> float:
    return min(timeit.repeat(function, number=number, repeat=7)) / number


def blockVariables() -> List[Any]:
    variables: List[Any] = [
        PluginVariable(f"v{i}", f"V{i}", "d", VariableTypes.STRING, defaultValue=f"x{i}") for i in range(7)
    ]
    variables.append(PluginVariable("n", "N", "d", VariableTypes.STRING_LIST, allowedValues=["a", "b"]))
    variables.append(PluginVariable("o", "O", "d", VariableTypes.OBJECT, defaultValue={"k": [1, 2]}))
    variables.append(VariableGroup("g", "G", "d", [PluginVariable("m", "M", "d", "number")]))
    return variables


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    options = parser.parse_args()

    failed = False
    variables = blockVariables()
    perBlock = best(lambda: [v.copy() for v in variables], 500) * 1e6
    ok = perBlock < 15.0
    failed |= not ok
    print(f"copy() of 10 variables      {perBlock:8.2f} us   target < 15 us {'ok' if ok else 'MISSED'}")

    variable = PluginVariable("a", "A", "d", VariableTypes.STRING, defaultValue="x", allowedValues=["x", "y"])
    for minimal in (False, True):
        data = marshal.dumps(variable.toDict(minimal))
        built = best(lambda: variable.toDict(minimal), 20000) * 1e9
        floor = best(lambda: marshal.loads(data), 20000) * 1e9
        ok = built <= 1.25 * floor
        failed |= not ok
        print(f"toDict(minimal={minimal!s:<5})       {built:8.0f} ns   floor {floor:.0f} ns, "
              f"target <= 1.25x {'ok' if ok else 'MISSED'}")
    return 1 if (failed and options.check) else 0


if __name__ == "__main__":
    sys.exit(main())
