"""A flow made ready to run: each placement restored from a loaded plugin,
the connections between placements and the order they run in.

Each placement is restored as a copy of its registered block (``copy`` then
``_parseInternalVariables``); a block the plugin does not provide becomes a
``GhostBlock`` placeholder that fails when reached. Blocks run in dependency
order along the connections; among blocks that are ready, in the flow's
order. Building a plan changes nothing on disk: its ``problems`` say what is
wrong with its structure (blocks the plugin does not provide, entries that
cannot be restored, connections to placements the flow does not hold,
cycles); :mod:`keltohost.validation` checks values, identifiers and types.
"""

from __future__ import annotations

import contextlib
import enum
import heapq
import os
from dataclasses import dataclass, field
from typing import Any, Optional

from .diagnostics import describeException
from .flows import Flow
from .loading import LoadedPlugin, Problem, isSlurmBlock, sdk, typeText

__all__ = ["BlockRun", "BlockState", "Connection", "FlowPlan"]


class BlockState(str, enum.Enum):
    """Where a placement stands in a run. The members compare equal to their
    text, which is what the terminal output shows."""

    PENDING = "pending"
    RUNNING = "running"
    WAITING = "waiting"  # for its Slurm jobs
    COMPLETED = "completed"
    FAILED = "failed"
    SKIPPED = "skipped"  # a note, or not reached after a failure

    def __str__(self) -> str:
        return self.value


@dataclass(frozen=True)
class Connection:
    originPlacedID: int
    originVariable: str
    destinationPlacedID: int
    destinationVariable: str
    isCyclic: bool = False


@dataclass
class BlockRun:
    """One placement of the flow and what happened to it in this run.

    ``status`` says where it stands (:class:`BlockState`)."""

    placedID: int
    blockID: str
    entry: dict[str, Any]
    block: Any = None
    ghost: bool = False
    restoreError: Optional[str] = None
    status: BlockState = BlockState.PENDING
    seconds: float = 0.0
    outputs: dict[str, Any] = field(default_factory=dict)
    logs: str = ""
    cause: Optional[str] = None
    interrupted: bool = False  # failed because the user interrupted the run (Ctrl-C)
    details: Optional[str] = None
    smilesActions: list[Any] = field(default_factory=list)
    jobs: list[Any] = field(default_factory=list)
    slurmStatus: Optional[str] = None
    kept: bool = False  # completed in an earlier run that this one resumes: not run again
    reattach: bool = False  # a Slurm block whose submitted jobs this run waits for without submitting

    @property
    def name(self) -> str:
        if self.block is not None and not self.ghost:
            return str(self.block.name)
        return self.blockID

    @property
    def kind(self) -> str:
        if self.ghost or self.block is None:
            return "missing"
        return typeText(self.block)

    @property
    def isNote(self) -> bool:
        return not self.ghost and self.block is not None and self.kind == "note"

    @property
    def isSlurm(self) -> bool:
        return not self.ghost and isSlurmBlock(self.block)


class FlowPlan:
    """The placements of a flow restored from a loaded plugin, the connections
    between them and the order they run in. Building a plan changes nothing
    on disk; its ``problems`` say what is wrong with the flow."""

    def __init__(self, loaded: LoadedPlugin, flow: Flow) -> None:
        self.loaded = loaded
        self.flow = flow
        self.runs: list[BlockRun] = []
        self.connections: list[Connection] = []
        self.problems: list[Problem] = []
        self.order: list[BlockRun] = []
        self._restore()
        self._connect()
        self._sort()

    @property
    def where(self) -> str:
        return os.path.basename(self.flow.path or self.flow.name)

    def byPlacedID(self, placedID: int) -> Optional[BlockRun]:
        for run in self.runs:
            if run.placedID == placedID:
                return run
        return None

    def _restore(self) -> None:
        plugins = sdk()
        plugin = self.loaded.plugin
        for entry in self.flow.blocks:
            blockID = entry["blockID"]
            run = BlockRun(entry["placedID"], blockID, entry)
            try:
                template = plugin.getBlock(blockID)
            except Exception:
                template = None
            if template is None:
                run.ghost = True
                run.block = plugins.GhostBlock(blockID).copy()
                # The placeholder keeps the placement's connections, so the
                # blocks around it still run in order; its values stay in
                # the entry.
                with contextlib.suppress(Exception):
                    run.block._parseInternalVariables(entry)
                self.problems.append(
                    Problem(
                        "error",
                        self.where,
                        f"block #{run.placedID} '{blockID}' is not provided by plugin "
                        f"'{plugin.id}' (a placeholder stands in for it)",
                        refusesRun=False,
                    )
                )
            else:
                block = template.copy()
                try:
                    block._parseInternalVariables(entry)
                except Exception as error:
                    run.restoreError = describeException(error)
                    self.problems.append(
                        Problem(
                            "error",
                            self.where,
                            f"block #{run.placedID} '{blockID}' cannot be restored: {run.restoreError}",
                            refusesRun=False,
                        )
                    )
                run.block = block
            inputValues = entry.get("inputValues")
            if inputValues is not None and not isinstance(inputValues, dict):
                self.problems.append(
                    Problem("error", self.where, f"block #{run.placedID}: \"inputValues\" must be an object")
                )
            self.runs.append(run)

    def _connect(self) -> None:
        seen: set[Connection] = set()
        for run in self.runs:
            if run.restoreError or run.block is None:
                continue
            for connection in run.block._variableConnections:
                item = Connection(
                    connection.origin.blockPlacedID,
                    connection.origin.variableID,
                    connection.destination.blockPlacedID,
                    connection.destination.variableID,
                    bool(connection.isCyclic),
                )
                if item in seen:
                    continue
                seen.add(item)
                text = (
                    f"connection #{item.originPlacedID}.{item.originVariable} -> "
                    f"#{item.destinationPlacedID}.{item.destinationVariable}"
                )
                origin = self.byPlacedID(item.originPlacedID)
                destination = self.byPlacedID(item.destinationPlacedID)
                if origin is None or destination is None:
                    missing = item.originPlacedID if origin is None else item.destinationPlacedID
                    self.problems.append(
                        Problem("error", self.where, f"{text} names block #{missing}, which the flow does not hold")
                    )
                    continue
                if item.isCyclic:
                    self.problems.append(
                        Problem("warning", self.where, f"{text} is cyclic; this runner runs each block once and ignores it")
                    )
                    continue
                self.connections.append(item)

    def _sort(self) -> None:
        """Dependency order; among blocks that are ready, the flow's order."""
        index = {run.placedID: number for number, run in enumerate(self.runs)}
        after: dict[int, set[int]] = {run.placedID: set() for run in self.runs}
        waiting = {run.placedID: 0 for run in self.runs}
        for connection in self.connections:
            source, target = connection.originPlacedID, connection.destinationPlacedID
            if source == target or target in after[source]:
                continue
            after[source].add(target)
            waiting[target] += 1
        ready = [(index[placedID], placedID) for placedID, count in waiting.items() if count == 0]
        heapq.heapify(ready)
        order: list[BlockRun] = []
        while ready:
            _, placedID = heapq.heappop(ready)
            run = self.byPlacedID(placedID)
            assert run is not None
            order.append(run)
            for target in after[placedID]:
                waiting[target] -= 1
                if waiting[target] == 0:
                    heapq.heappush(ready, (index[target], target))
        if len(order) < len(self.runs):
            stuck = [f"#{run.placedID} '{run.name}'" for run in self.runs if waiting[run.placedID] > 0]
            self.problems.append(
                Problem("error", self.where, "the connections form a cycle through " + ", ".join(stuck))
            )
            ordered = {run.placedID for run in order}
            order.extend(run for run in self.runs if run.placedID not in ordered)
        self.order = order

    @property
    def errors(self) -> list[Problem]:
        return [problem for problem in self.problems if problem.level == "error"]
