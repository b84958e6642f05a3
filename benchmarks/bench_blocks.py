"""Speed of the block operations the server runs most: encoding, restoring and copying placements.

Builds a block with 10 variables (a group and a list among them), 2 inputs, 3 outputs and 4
connections, then reports, as medians over one run, the time of ``_toDict``, ``_minimalEncode``,
``_parseInternalVariables`` and ``copy()``. Each is shown next to its floor: ``marshal.loads``
building the same result from its marshalled bytes, which is what merely creating those objects
costs. Targets: ``_toDict`` and ``_minimalEncode`` no slower than their floor,
``_parseInternalVariables`` within twice its floor (the block entry it reads), ``copy()`` under
30 microseconds.

Run from the repository root after a build::

    PYTHONPATH=build/release python benchmarks/bench_blocks.py [--check]

``--check`` exits with status 1 when a target is missed.
"""

from __future__ import annotations

import argparse
import marshal
import os
import sys
from typing import Any, Callable, Dict, List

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
    VariableGroup,
    VariableList,
    VariableTypes,
)


def makeBlock() -> PluginBlock:
    """The benchmark block, placed and restored from a flow entry with four connections."""
    V = VariableTypes
    variables: List[PluginVariable] = [
        PluginVariable("name", "Name", "A name", V.STRING, "ligand"),
        PluginVariable("count", "Count", "How many", V.INTEGER, 10),
        PluginVariable("ratio", "Ratio", "A ratio", V.FLOAT, 0.5),
        PluginVariable("flag", "Flag", "A flag", V.BOOLEAN, True),
        PluginVariable("mode", "Mode", "A mode", V.STRING_LIST, allowedValues=["fast", "slow"]),
        PluginVariable("file", "File", "Input file", V.FILE, "/data/in.pdb"),
        PluginVariable("box", "Box", "A box", V.BOX),
        PluginVariable("notes", "Notes", "Notes", V.TEXT_AREA, "none"),
        VariableGroup(
            "center",
            "Center",
            "Centre of the box",
            [
                PluginVariable("cx", "X", "x", V.NUMBER, 1.0),
                PluginVariable("cy", "Y", "y", V.NUMBER, 2.0),
                PluginVariable("cz", "Z", "z", V.NUMBER, 3.0),
            ],
        ),
        VariableList(
            "rows",
            "Rows",
            "Table of rows",
            [
                PluginVariable("key", "Key", "k", V.STRING),
                PluginVariable("weight", "Weight", "w", V.NUMBER, 1),
            ],
            defaultValue=[{"key": "a", "weight": 1}, {"key": "b", "weight": 2}],
        ),
    ]
    inputs = [
        PluginVariable("structure", "Structure", "Input structure", V.STRUCTURE),
        PluginVariable("smiles", "SMILES", "Input SMILES", V.SMILES),
    ]
    outputs = [
        PluginVariable("result", "Result", "Result file", V.FILE),
        PluginVariable("score", "Score", "Best score", V.NUMBER),
        PluginVariable("log", "Log", "Run log", V.TEXT_AREA),
    ]
    template = PluginBlock(
        "Dock",
        "Docks a ligand",
        action=lambda block: None,
        variables=variables,
        inputs=inputs,
        outputs=outputs,
        id="dock",
        category="Docking",
        color="#336699",
    )
    block = template.copy()
    connections = [
        BlockConnection(
            BlockVarPair(1, "prep", "out%d" % i, "file", None),
            BlockVarPair(2, "dock", "structure", "structure", None),
            False,
        )._toDict()
        for i in range(3)
    ]
    references = [
        BlockConnection(
            BlockVarPair(2, "dock", "result", "file", None),
            BlockVarPair(3, "score", "in", "file", ["a", "b"]),
            True,
            3,
            1,
        )._toDict()
    ]
    entry: Dict[str, Any] = template._minimalEncode()
    entry.update(
        {
            "isPlaced": True,
            "placedID": 2,
            "position": {"x": 120.5, "y": 80.0},
            "variableConnections": connections,
            "variableConnectionsReference": references,
            "extraData": {"note": "benchmark"},
        }
    )
    block._parseInternalVariables(entry)
    block.setOutput("score", 7.5)
    return block


def plain(value: Any) -> Any:
    """The same structure with enumeration members (str subclasses) as plain texts, so that marshal
    can write it."""
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, str):
        return str.__str__(value)
    return value


def median(run: Callable[[], Any], rounds: int = 2001, inner: int = 20) -> float:
    """Median time of one call, in microseconds."""
    return median_seconds(run, rounds, inner) * 1e6


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--rounds", type=int, default=2001)
    options = parser.parse_args()
    rounds = options.rounds

    block = makeBlock()
    full = block._toDict()
    minimal = block._minimalEncode()
    entry = minimal
    fullBytes = marshal.dumps(plain(full))
    minimalBytes = marshal.dumps(plain(minimal))
    entryBytes = marshal.dumps(plain(entry))

    # Restoring works on a copy, so that each call starts from the same placement.
    target = block.copy()

    rows = [
        ("_toDict", median(block._toDict, rounds), median(lambda: marshal.loads(fullBytes), rounds), 1.0),
        (
            "_minimalEncode",
            median(block._minimalEncode, rounds),
            median(lambda: marshal.loads(minimalBytes), rounds),
            1.0,
        ),
        (
            "_parseInternalVariables",
            median(lambda: target._parseInternalVariables(entry), rounds),
            median(lambda: marshal.loads(entryBytes), rounds),
            2.0,
        ),
    ]
    copyTime = median(block.copy, rounds)

    failed = False
    print(f"{'operation':<26}{'median us':>11}{'floor us':>11}{'ratio':>8}  target")
    for name, took, floor, factor in rows:
        ratio = took / floor
        ok = ratio <= factor
        failed |= not ok
        print(f"{name:<26}{took:>11.2f}{floor:>11.2f}{ratio:>8.2f}  <= {factor:g}x floor {'ok' if ok else 'MISSED'}")
    ok = copyTime < 30.0
    failed |= not ok
    print(f"{'copy()':<26}{copyTime:>11.2f}{'':>11}{'':>8}  < 30 us {'ok' if ok else 'MISSED'}")
    return 1 if (failed and options.check) else 0


if __name__ == "__main__":
    sys.exit(main())
