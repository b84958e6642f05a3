"""Nothing the SDK creates outlives its last reference, and memory stays flat when the same work is
repeated: variables, blocks of every kind, connections, plugins and Slurm records are created, copied,
encoded, restored (error paths included) and dropped in rounds.

Two measures: weak references to every object made in a round must all be dead after a garbage
collection, and the heap must not grow from round to round. The heap is read from AddressSanitizer's
allocator when the sanitizer runtime is loaded (with PYTHONMALLOC=malloc that is every allocation), and
otherwise from glibc's malloc statistics (C++ allocations) plus the interpreter's count of allocated
blocks (Python objects)."""

from __future__ import annotations

import copy
import ctypes
import ctypes.util
import gc
import json
import pickle
import sys
import weakref
from typing import Any, Callable, List

import pytest

from KeltoAPI.plugins import (
    BlockConnection,
    BlockVarPair,
    CustomBlockParser,
    CustomVariable,
    GhostBlock,
    InputBlock,
    NoteBlock,
    Plugin,
    PluginBlock,
    PluginConfig,
    PluginVariable,
    SlurmBlock,
    SlurmJob,
    VariableGroup,
    VariableList,
    VariableTypes,
)

V = VariableTypes
ROUNDS = 5
SCONTROL = ("JobId=7 JobName=hello.sh UserId=root(0) JobState=COMPLETED Reason=None ExitCode=0:0 "
            "SubmitTime=2024-03-01T10:00:00 StartTime=2024-03-01T10:00:01 EndTime=2024-03-01T10:00:02 "
            "WorkDir=/work StdOut=/work/slurm-7.out StdErr=/work/slurm-7.err Command=/work/hello.sh")


def _heap_reader() -> Callable[[], int]:
    this = ctypes.CDLL(None)
    if hasattr(this, "__sanitizer_get_current_allocated_bytes"):
        asan = this.__sanitizer_get_current_allocated_bytes
        asan.restype = ctypes.c_size_t
        return lambda: int(asan())

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    mallinfo2 = libc.mallinfo2
    mallinfo2.restype = MallInfo2

    def read() -> int:
        info = mallinfo2()
        # A pymalloc block is counted as 64 bytes, a middle size for the small objects made here.
        return int(info.uordblks + info.hblkhd) + 64 * sys.getallocatedblocks()

    return read


heap = _heap_reader()


def variables() -> List[PluginVariable]:
    return [
        PluginVariable("name", "Name", "A name", V.STRING, "ligand", allowedValues=["ligand", "x"]),
        PluginVariable("count", "Count", "How many", V.INTEGER, 10),
        PluginVariable("obj", "Obj", "An object", V.OBJECT, {"k": [1, 2, {"z": None}]}),
        CustomVariable("custom", "Custom", "d", V.OBJECT, "chem.page", defaultValue={"a": 1}),
        VariableGroup("g", "G", "A group", [PluginVariable("x", "X", "x", V.NUMBER, 1.0),
                                             PluginVariable("y", "Y", "y", V.NUMBER, 2.0)]),
        VariableList("rows", "Rows", "Rows", [PluginVariable("key", "Key", "k", V.STRING)],
                     defaultValue=[{"key": "a"}, {"key": "b"}]),
    ]


def connections() -> List[BlockConnection]:
    pair = BlockVarPair(1, "prep", "out", "file", ["a", "b"])
    return [BlockConnection(pair, BlockVarPair(2, "dock", "in1", "file", None), False),
            BlockConnection(BlockVarPair(2, "dock", "out", "file", None), pair, True, 3, 1)]


def action(block: PluginBlock) -> None:
    block.setOutput("out", block.inputs["in1"])


def nothing(block: PluginBlock) -> None:
    pass


def blocks() -> List[PluginBlock]:
    main = PluginBlock("Dock", "Docks", action=action, variables=variables(),
                       inputs=[PluginVariable("in1", "In", "d", V.FILE, "a.pdb")],
                       outputs=[PluginVariable("out", "Out", "d", V.FILE)], id="dock")
    return [
        main,
        InputBlock("In", "d", PluginVariable("v", "V", "d", V.STRING, "val"), id="in"),
        PluginConfig("Cfg", "d", variables=[PluginVariable("key", "Key", "d", V.STRING, "k")], id="cfg"),
        NoteBlock("Note", "d", id="note"),
        GhostBlock("Missing.Block"),
        SlurmBlock("Slurm", "d", nothing, nothing, variables=variables(), id="slurm"),
    ]


def work_variables(made: List[Any]) -> None:
    for variable in variables():
        twin = variable.copy()
        made += [variable, twin, copy.deepcopy(variable), pickle.loads(pickle.dumps(variable))]
        twin.toDict(), twin.toDict(True), str(twin)
    group = made[-1] if isinstance(made[-1], VariableGroup) else None
    rows = [v for v in made if isinstance(v, VariableList)][-1]
    rows._updateVariablesInList([{"key": "c"}, {"key": "d"}])
    with pytest.raises(Exception):
        rows._updateVariablesInList([{"nokey": 1}, 3])
    with pytest.raises(TypeError):
        PluginVariable(1, "N", "d", V.STRING)
    del group


def work_blocks(made: List[Any]) -> None:
    for template in blocks():
        placed = template.copy()
        made += [template, placed]
        encoded, full = placed._minimalEncode(), placed._toDict()
        json.dumps(full, default=str)
        restored = template.copy()
        made.append(restored)
        entry = dict(encoded, placedID=2, variableConnections=[c._toDict() for c in connections()])
        restored._parseInternalVariables(entry)
        with pytest.raises(Exception):
            template.copy()._parseInternalVariables({"variables": [{}], "outputs": 3})
        made += [copy.deepcopy(restored), pickle.loads(pickle.dumps(restored))]
        if type(template) in (PluginBlock, InputBlock):
            restored._updateInputs({"in1": "b.pdb"})
            restored()
    config = [b for b in made if isinstance(b, PluginConfig)][-1]
    config._updateVariables({"key": "other", "unknown": [1]})


def work_connections(made: List[Any]) -> None:
    for connection in connections():
        made += [connection, connection.origin, copy.deepcopy(connection),
                 pickle.loads(pickle.dumps(connection))]
        connection._toDict(), str(connection), connection == connection
    with pytest.raises(TypeError):
        BlockVarPair(1, 2, "v")


def work_slurm(made: List[Any]) -> None:
    job = SlurmJob.parseScontrolToSlurmJob(SCONTROL)
    again = SlurmJob(**job.toDict())
    made += [job, again, SlurmJob.model_validate_json(job.model_dump_json(by_alias=True))]
    again.update(job)
    SlurmJob.expandArrayTaskIds("1,3-20%2")
    with pytest.raises(ValueError):
        SlurmJob.expandArrayTaskIds("0-15:4")
    with pytest.raises(Exception):
        SlurmJob.parseScontrolToSlurmJob("JobState=NOPE Foo")
    block = SlurmBlock("Slurm", "d", None, None, id="slurm").copy()
    block.jobs = [job, again]
    encoded = block._minimalEncode()
    restored = SlurmBlock("Slurm", "d", None, None, id="slurm").copy()
    restored._parseInternalVariables(encoded)
    made += [block, restored] + list(restored.jobs)


def work_plugins(made: List[Any], tmp_path: Any) -> None:
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    made_blocks = blocks()
    for block in made_blocks[:2]:
        plugin.addBlock(block)
    plugin.addConfig(made_blocks[2])
    plugin.getBlock("chem.dock")
    made += [plugin] + plugin.getBlocks()
    description = {"id": "my_block", "name": "Mine", "description": "d", "inputs": [], "outputs": [],
                   "action": "def blockAction(block):\n    pass\n", "category": "Custom",
                   "variables": [{"id": "v", "name": "V", "description": "d", "type": "string"}]}
    made.append(CustomBlockParser.parse(description, str(tmp_path)))
    with pytest.raises(Exception):
        CustomBlockParser.parse(dict(description, id="../escape"), str(tmp_path))


WORK = {
    "variables": (work_variables, 40),
    "blocks": (work_blocks, 20),
    "connections": (work_connections, 100),
    "slurm": (work_slurm, 100),
    "plugins": (work_plugins, 80),
}


@pytest.mark.parametrize("kind", list(WORK))
def test_nothing_survives_and_memory_stays_flat(kind, tmp_path):
    work, repeat = WORK[kind]
    arguments = (tmp_path,) if kind == "plugins" else ()
    readings, created = [], 0
    for _ in range(ROUNDS):
        made: List[Any] = []
        for _ in range(repeat):
            work(made, *arguments)
        refs = [weakref.ref(obj) for obj in made]
        created += len(refs)
        del made
        gc.collect()
        survivors = [ref() for ref in refs if ref() is not None]
        assert survivors == [], f"{len(survivors)} of {len(refs)} objects survived: {survivors[:3]!r}"
        del refs
        gc.collect()
        readings.append(heap())
    # The first round fills caches (interned names, type caches, pydantic's validators); after it, a leak
    # of a few bytes per object would grow every round.
    growth = max(readings[2:]) - readings[1]
    print(f"{kind}: {created} objects tracked, heap after each round {readings}")
    assert growth < 96 * 1024, f"heap grew by {growth} bytes across rounds: {readings}"
