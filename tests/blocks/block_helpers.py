"""Helpers of the block tests: variable factories, a small block, a host remote that records what the
SDK asks of it, and a flow object with a path."""

from __future__ import annotations

import contextlib
from typing import Any, Iterator, Optional

from KeltoAPI.plugins import PluginBlock, PluginVariable, VariableGroup, VariableList, VariableTypes


def var(id: str, type: Any = VariableTypes.STRING, value: Any = None, **options: Any) -> PluginVariable:
    return PluginVariable(id, id.upper(), "about " + id, type, value, **options)


def group(id: str, *members: PluginVariable, **options: Any) -> VariableGroup:
    return VariableGroup(id, id.upper(), "group " + id, list(members), **options)


def table(id: str, *prototypes: PluginVariable, **options: Any) -> VariableList:
    return VariableList(id, id.upper(), "list " + id, list(prototypes), **options)


def make_block(**options: Any) -> PluginBlock:
    """A block with a variable, a group, two inputs and two outputs (options override)."""
    arguments: dict[str, Any] = dict(
        name="Dock",
        description="Docks",
        variables=[var("a", value="x"), group("g", var("m1"), var("m2", VariableTypes.NUMBER, 0))],
        inputs=[var("in1", value=1), var("in2", value=2)],
        outputs=[var("out", VariableTypes.FILE), var("score", VariableTypes.NUMBER)],
        id="dock",
    )
    arguments.update(options)
    return PluginBlock(**arguments)


class RecordingRemote:
    """A host remote that records calls: `command` returns a fixed text, transfers return the
    destination, `cd` records entering and leaving."""

    def __init__(self, name: str = "cluster", userHome: str = "/home/u", workDir: str = "/scratch/kelto",
                 host: str = "cluster.example", reply: Any = "ok") -> None:
        self.name, self.userHome, self.workDir, self.host = name, userHome, workDir, host
        self.reply = reply
        self.calls: list[tuple[Any, ...]] = []

    def command(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(("command", args, kwargs))
        return self.reply

    def transferTo(self, source: str, destination: str) -> Any:
        self.calls.append(("transferTo", source, destination))
        return self.reply if self.reply != "ok" else destination

    def transferFrom(self, source: str, destination: str) -> Any:
        self.calls.append(("transferFrom", source, destination))
        return self.reply if self.reply != "ok" else destination

    @contextlib.contextmanager
    def cd(self, path: str) -> Iterator[None]:
        self.calls.append(("enter", path))
        try:
            yield
        finally:
            self.calls.append(("leave", path))


class FakeFlow:
    def __init__(self, path: Optional[str]) -> None:
        self.path = path
