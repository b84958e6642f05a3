"""Variable factories and a small block for the block tests."""

from __future__ import annotations

from typing import Any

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
