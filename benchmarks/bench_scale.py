"""Size curves: the per-item cost of the operations that grow with a plugin, a flow or a job set, at 10,
100, 1,000 and 10,000 items, next to the simplest pure-Python code giving the same result (its floor).

Times are CPU time of the process (so that other work on a shared machine does not count). Every figure
is the median over ROUNDS fresh processes (each process measures every size of one
operation); with several builds named, their processes alternate in one run, so that old and new are
measured back to back:

    python benchmarks/bench_scale.py --build old=build/base --build new=build/release [--rounds 5] [--check]

Without --build the modules are imported from PYTHONPATH. Operations:

    addBlock      Plugin.addBlock of N distinct blocks (floor: a dict kept by id beside the list)
    getBlock      Plugin.getBlock of the last of N registered blocks (floor: the same dict)
    restore       _parseInternalVariables of a block entry with N outputs (floor: a dict of outputs by id)
    place         copy() of a 10-variable block into a flow of N placements (no floor; the row "plain" is
                  a reference, not judged: the same object graph built from plain Python objects by
                  straight-line code, see plain_graph.py, which shows what that many objects cost the
                  interpreter as the flow grows, apart from the SDK's own code)
    toDict        SlurmJob.toDict of N records (floor: a dict comprehension over the record's fields)
    expand        SlurmJob.expandArrayTaskIds("1000-<999+N>"), per task (floor: list(range(1000, 1000+N)))
    parseStatus   SlurmBlock.parseStatus of N running jobs with an instant remote, CPU time (no floor)

Also printed: the time of `import KeltoAPI.plugins` in a fresh interpreter, and the resident size per item
of 10,000 placements and of 10,000 job records. --check (judged on the last build) exits with status 1
when a per-item cost at 10,000 is above 1.5 times that at 100 (2 times for place), when an operation is
more than 5% slower than its floor at 10,000, or when the last build is more than 5% slower or larger than
the first on import time or memory.

Each timed region starts with the objects made before it set aside from the garbage collector
(gc.freeze), so that a collection walking the setup is not charged to the operation; what the operation
makes itself is still collected. --no-gc disables the collector in the workers altogether, which shows
what the collector costs an operation (placing copies grows with the flow mostly through it).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIZES = (10, 100, 1000, 10000)
OPERATIONS = ("addBlock", "getBlock", "restore", "place", "toDict", "expand", "parseStatus")
GROWTH = {"place": 2.0}  # allowed per-item growth from 100 to 10,000 items; 1.5 otherwise
# Operations whose second figure is a reference rather than a floor: printed as a row of its own, not judged.
REFERENCES = {"place": "plain"}
NOISE = 1.05


# ---------------------------------------------------------------------------------------------------------
# Worker side: one operation, every size, in this process.


def _repeats(n: int) -> int:
    return max(1, min(101, 3000 // n))


def _start() -> float:
    """The start of a timed region. The objects that exist by then (the setup's) are set aside from the
    garbage collector until the region ends (_per_item unfreezes them), so that collections walking the
    setup are not charged to the operation measured; the operation's own objects are still collected."""
    gc.freeze()
    return time.process_time()


def _per_item(run: Callable[[], Tuple[float, int]], n: int) -> float:
    """Median over repeats of (seconds, items) of one fresh run, in microseconds per item."""
    return _per_item_pair(run, None, n)[0]


def _per_item_pair(run: Callable[[], Tuple[float, int]], floor: Optional[Callable[[], Tuple[float, int]]],
                   n: int) -> Tuple[float, Optional[float]]:
    """The medians of an operation and of its floor, their runs alternating so that both see the same
    state of a shared machine."""
    samples: Dict[str, List[float]] = {"run": [], "floor": []}
    for _ in range(_repeats(n)):
        for name, measure in (("run", run), ("floor", floor)):
            if measure is None:
                continue
            seconds, items = measure()
            gc.unfreeze()
            samples[name].append(seconds / items * 1e6)
    return statistics.median(samples["run"]), statistics.median(samples["floor"]) if floor else None


class FloorBlock:
    """A plain Python object with what the registry reads of a block."""

    def __init__(self, id: str) -> None:
        self.id = id


class FloorVariable:
    def __init__(self, id: str) -> None:
        self.id = id
        self.value = None
        self.disabled = False


def _blocks(n: int) -> List[Any]:
    from KeltoAPI.plugins import PluginBlock

    template = PluginBlock("Block", "A block", id="block")
    blocks = []
    for i in range(n):
        block = template.copy()
        block.id = f"Block {i}"
        blocks.append(block)
    return blocks


def _plugin(blocks: List[Any]) -> Any:
    from KeltoAPI.plugins import Plugin

    plugin = Plugin(noMetaLoad=True)
    plugin.id = "bench"
    for block in blocks:
        plugin.addBlock(block)
    return plugin


def _floor_add(pluginId: str, registry: List[Any], index: Dict[str, Any], block: Any) -> None:
    if not isinstance(block, FloorBlock):
        return
    qualified = (pluginId + "." + block.id).replace(" ", "_").lower()
    block.id = qualified
    if qualified in index:
        return
    index[qualified] = block
    registry.append(block)


def _floor_get(index: Dict[str, Any], id: str) -> Any:
    block = index.get(id)
    if block is None:
        raise Exception(f"Block {id} not found.")
    return block


def measure_addBlock(n: int) -> Tuple[float, Optional[float]]:
    def run() -> Tuple[float, int]:
        blocks = _blocks(n)
        plugin = _plugin([])
        add = plugin.addBlock
        start = _start()
        for block in blocks:
            add(block)
        return time.process_time() - start, n

    def floor() -> Tuple[float, int]:
        blocks = [FloorBlock(f"Block {i}") for i in range(n)]
        registry: List[Any] = []
        index: Dict[str, Any] = {}
        start = _start()
        for block in blocks:
            _floor_add("bench", registry, index, block)
        return time.process_time() - start, n

    return _per_item_pair(run, floor, n)


def measure_getBlock(n: int) -> Tuple[float, Optional[float]]:
    calls = min(n, 1000)
    plugin = _plugin(_blocks(n))
    last = plugin.getBlocks()[-1].id
    index = {block.id: block for block in plugin.getBlocks()}

    def run() -> Tuple[float, int]:
        get = plugin.getBlock
        start = _start()
        for _ in range(calls):
            get(last)
        return time.process_time() - start, calls

    def floor() -> Tuple[float, int]:
        start = _start()
        for _ in range(calls):
            _floor_get(index, last)
        return time.process_time() - start, calls

    return _per_item_pair(run, floor, n)


def measure_restore(n: int) -> Tuple[float, Optional[float]]:
    from KeltoAPI.plugins import PluginBlock, PluginVariable, VariableTypes

    outputs = [PluginVariable(f"out{i}", f"Out {i}", "An output", VariableTypes.STRING) for i in range(n)]
    template = PluginBlock("Outputs", "Many outputs", outputs=outputs, id="outputs")
    entry = template._minimalEncode()
    entry["outputs"] = [{"id": f"out{i}", "value": f"value {i}"} for i in range(n)]
    floorOutputs = [FloorVariable(f"out{i}") for i in range(n)]

    def run() -> Tuple[float, int]:
        block = template.copy()
        start = _start()
        block._parseInternalVariables(entry)
        return time.process_time() - start, n

    def floor() -> Tuple[float, int]:
        start = _start()
        byId: Dict[str, Any] = {}
        for output in floorOutputs:
            byId.setdefault(output.id, output)
        for item in entry["outputs"]:
            output = byId.get(item["id"])
            if output is not None and not output.disabled:
                output.value = item["value"]
        del byId  # its index is discarded within the operation, as the SDK's is
        return time.process_time() - start, n

    return _per_item_pair(run, floor, n)


def _bench_block() -> Any:
    sys.path.insert(0, HERE)
    from bench_blocks import makeBlock

    return makeBlock()


def measure_place(n: int) -> Tuple[float, Optional[float]]:
    sys.path.insert(0, HERE)
    from plain_graph import objects_made, replica

    template = _bench_block()
    plainTemplate, plainCopy = replica(template)
    ours, plain = objects_made(template.copy), objects_made(lambda: plainCopy(plainTemplate))
    if ours != plain:
        raise SystemExit(f"the plain replica makes {plain} objects per copy, the SDK's copy {ours}")

    def run() -> Tuple[float, int]:
        flow: List[Any] = []
        start = _start()
        for i in range(n):
            block = template.copy()
            block._placedID = i
            flow.append(block)
        seconds = time.process_time() - start
        del flow
        return seconds, n

    def plain() -> Tuple[float, int]:
        flow: List[Any] = []
        start = _start()
        for _ in range(n):
            flow.append(plainCopy(plainTemplate))
        seconds = time.process_time() - start
        del flow
        return seconds, n

    return _per_item_pair(run, plain, n)


def _scontrol(i: int) -> str:
    sys.path.insert(0, HERE)
    from bench_slurm import scontrol_line

    state = ("RUNNING", "COMPLETED", "FAILED", "PENDING")[i % 4]
    end = "Unknown" if state in ("RUNNING", "PENDING") else "2026-12-12T18:%02d:%02d" % (i // 60 % 60, i % 60)
    return scontrol_line(1000 + i, task=i if i % 3 else None, state=state, end=end)


def _records(n: int) -> List[Any]:
    from KeltoAPI.plugins import SlurmJob

    lines = [_scontrol(i) for i in range(min(n, 200))]
    return [SlurmJob.parseScontrolToSlurmJob(lines[i % len(lines)]) for i in range(n)]


def measure_toDict(n: int) -> Tuple[float, Optional[float]]:
    import datetime

    from KeltoAPI.plugins import SlurmJob, Status

    records = _records(n)
    fields = [(name, info.alias or name) for name, info in SlurmJob.model_fields.items()]

    def run() -> Tuple[float, int]:
        start = _start()
        for record in records:
            record.toDict()
        return time.process_time() - start, n

    def convert(value: Any) -> Any:
        if isinstance(value, datetime.datetime):
            return value.timestamp()
        if isinstance(value, Status):
            return value.value
        return value

    def floor() -> Tuple[float, int]:
        start = _start()
        for record in records:
            values = record.__dict__
            {alias: convert(values[name]) for name, alias in fields}
        return time.process_time() - start, n

    return _per_item_pair(run, floor, n)


def measure_expand(n: int) -> Tuple[float, Optional[float]]:
    from KeltoAPI.plugins import SlurmJob

    # Task numbers from 1,000 on, past the interpreter's cache of small ints, so that every size pays
    # for its int objects as a real array does.
    expression = f"1000-{999 + n}"
    expand = SlurmJob.expandArrayTaskIds
    calls = max(5, 200000 // n)

    def run() -> Tuple[float, int]:
        start = _start()
        for _ in range(calls):
            expand(expression)
        return time.process_time() - start, n * calls

    def floor() -> Tuple[float, int]:
        start = _start()
        for _ in range(calls):
            list(range(1000, 1000 + n))
        return time.process_time() - start, n * calls

    return _per_item_pair(run, floor, n)


def measure_parseStatus(n: int) -> Tuple[float, Optional[float]]:
    sys.path.insert(0, HERE)
    import bench_slurm

    bench_slurm.JOBS = n
    block, _ = bench_slurm.parse_status_block()

    def run() -> Tuple[float, int]:
        start = _start()
        block.parseStatus()
        return time.process_time() - start, n

    return _per_item(run, max(n, 300)), None


def measure_memory(kind: str) -> float:
    """Resident bytes per item of 10,000 placements or 10,000 job records."""

    count = 10000
    template = _bench_block() if kind == "placements" else None
    lines = [_scontrol(i) for i in range(200)]
    from KeltoAPI.plugins import SlurmJob

    gc.collect()
    before = _rss()
    if kind == "placements":
        items = []
        for i in range(count):
            block = template.copy()
            block._placedID = i
            items.append(block)
    else:
        items = [SlurmJob.parseScontrolToSlurmJob(lines[i % 200]) for i in range(count)]
    gc.collect()
    return (_rss() - before) / count


def _rss() -> int:
    with open("/proc/self/statm", encoding="ascii") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def worker(operation: str, sizes: List[int]) -> None:
    if operation == "import":
        start = time.process_time()
        import KeltoAPI.plugins  # noqa: F401

        print(json.dumps({"seconds": time.process_time() - start}))
        return
    sys.path.insert(0, ROOT)
    import keltohost

    keltohost.install()
    if os.environ.get("KELTO_BENCH_NO_GC") == "1":
        gc.disable()
    if operation.startswith("memory:"):
        print(json.dumps({"bytes": measure_memory(operation.split(":", 1)[1])}))
        return
    measure = globals()["measure_" + operation]
    result = {}
    for n in sizes:
        cost, floor = measure(n)
        result[str(n)] = [cost, floor]
    print(json.dumps(result))


# ---------------------------------------------------------------------------------------------------------
# Driver side: fresh processes, alternating builds, medians, the table and the checks.


def run_worker(pythonpath: Optional[str], operation: str, sizes: List[int], collector: bool = True) -> Any:
    env = dict(os.environ)
    if not collector:
        env["KELTO_BENCH_NO_GC"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = os.path.abspath(pythonpath)
    done = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", operation, "--sizes", ",".join(map(str, sizes))],
        env=env, cwd=ROOT, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit(f"worker {operation} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PATH",
                        help="a build to measure (its folder goes on PYTHONPATH); repeat to compare")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--only", default=",".join(OPERATIONS), help="operations to run, comma-separated")
    parser.add_argument("--no-extras", action="store_true", help="leave out import time and memory")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--no-gc", action="store_true",
                        help="disable the garbage collector in the workers, to show what it costs")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    if options.worker:
        worker(options.worker, sizes)
        return 0

    builds: List[Tuple[str, Optional[str]]] = [tuple(b.split("=", 1)) for b in options.build] or [("current", None)]
    operations = options.only.split(",")
    extras = [] if options.no_extras else ["import", "memory:placements", "memory:records"]
    samples: Dict[Tuple[str, str], List[Any]] = {}
    for _ in range(options.rounds):
        for operation in operations + extras:
            for name, path in builds:
                samples.setdefault((name, operation), []).append(run_worker(path, operation, sizes, not options.no_gc))

    failed = []
    header = "".join(f"{'n=' + format(n, ','):>11}" for n in sizes)
    judgesGrowth = 100 in sizes and 10000 in sizes
    print(f"per-item cost, microseconds (medians over {options.rounds} processes); growth: the cost at 10,000 "
          f"over that at 100")
    print(f"{'operation':<13}{'build':<9}{header}{'floor at ' + format(sizes[-1], ','):>18}{'floor/ours':>12}"
          f"{'growth':>8}")

    def growth_of(costs: List[float]) -> Optional[float]:
        return costs[sizes.index(10000)] / costs[sizes.index(100)] if judgesGrowth else None

    def row(operation: str, name: str, costs: List[float], floorText: str) -> None:
        growth = growth_of(costs)
        growthText = f"{growth:>8.2f}" if growth is not None else f"{'-':>8}"
        print(f"{operation:<13}{name:<9}{''.join(f'{cost:>11.3f}' for cost in costs)}{floorText}{growthText}")

    for operation in operations:
        for name, _ in builds:
            runs = samples[(name, operation)]
            costs = [statistics.median(run[str(n)][0] for run in runs) for n in sizes]
            if operation in REFERENCES:
                row(operation, name, costs, f"{'-':>18}{'-':>12}")
                reference = [statistics.median(run[str(n)][1] for run in runs) for n in sizes]
                row("", name + " " + REFERENCES[operation], reference, f"{'-':>18}{'-':>12}")
                floor = None
            else:
                floors = [run[str(sizes[-1])][1] for run in runs]
                floor = statistics.median(floors) if floors[0] is not None else None
                row(operation, name, costs, f"{floor:>18.3f}{floor / costs[-1]:>12.2f}" if floor else
                    f"{'-':>18}{'-':>12}")
            if name != builds[-1][0]:
                continue
            growth = growth_of(costs)
            if growth is not None and growth > GROWTH.get(operation, 1.5):
                failed.append(f"{operation}: per-item cost grows {growth:.2f}x from 100 to 10,000")
            if floor and costs[-1] > floor * NOISE:
                failed.append(f"{operation}: {costs[-1]:.3f} us per item against a floor of {floor:.3f}")
    if extras:
        print()
        first = None
        for name, _ in builds:
            seconds = statistics.median(run["seconds"] for run in samples[(name, "import")])
            placement = statistics.median(run["bytes"] for run in samples[(name, "memory:placements")])
            record = statistics.median(run["bytes"] for run in samples[(name, "memory:records")])
            print(f"{name:<9} import KeltoAPI.plugins {seconds * 1e3:6.1f} ms, {placement:8.0f} bytes per placement, "
                  f"{record:6.0f} bytes per job record")
            if first is None:
                first = (seconds, placement, record)
            else:
                for label, old, new in zip(("import time", "bytes per placement", "bytes per record"), first,
                                           (seconds, placement, record)):
                    if new > old * NOISE:
                        failed.append(f"{label}: {new:.4g} against {old:.4g} for {builds[0][0]}")
    for problem in failed:
        print("MISSED:", problem)
    return 1 if failed and options.check else 0


if __name__ == "__main__":
    sys.exit(main())
