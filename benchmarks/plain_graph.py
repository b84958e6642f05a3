"""The object graph that copying an SDK object makes, rebuilt from plain Python objects, with the fastest
straightforward copy of it: a reference for what that many objects cost the interpreter, apart from the
SDK's own code.

`replica(original)` copies `original` once and walks the copy: every object the copy made (found through
the garbage collector's referents, skipping what it shares with `original`) becomes a plain object: a
list, a dict, or an instance of a `__slots__` class with one slot per reference the SDK object holds. The
returned function copies that replica with generated straight-line code, so each copy makes the same
number of containers and instances, holding the same shared values, as the SDK's copy does:

    template, copy = replica(block)
    placed = copy(template)

`objects_made(make)` counts the objects the collector tracks that `make()` leaves alive, to check that
the replica's copy makes as many as the SDK's.
"""

from __future__ import annotations

import gc
import types
from typing import Any, Callable, Dict, List, Optional, Tuple

# A replica node: the plain object and, for a copied container or instance, the nodes of its members
# (None for a value the copy shares).
Node = Tuple[Any, Optional[Any]]


def _reachable(root: Any) -> Dict[int, Any]:
    """Every object reachable from `root` through the collector's referents, classes and modules aside."""
    seen: Dict[int, Any] = {}
    stack = [root]
    while stack:
        value = stack.pop()
        if id(value) in seen or isinstance(value, (type, types.ModuleType)):
            continue
        seen[id(value)] = value
        stack.extend(gc.get_referents(value))
    return seen


class _Builder:
    def __init__(self, shared: Dict[int, Any]) -> None:
        self.shared = shared
        self.memo: Dict[int, Node] = {}
        self.classes: Dict[str, type] = {}

    def node(self, value: Any) -> Node:
        if id(value) not in self.memo:
            self.memo[id(value)] = self._make(value)
        return self.memo[id(value)]

    def _make(self, value: Any) -> Node:
        kind = type(value)
        if id(value) in self.shared or not gc.is_tracked(value) and kind not in (list, dict):
            return value, None
        if kind is list:
            members = [self.node(item) for item in value]
            return [member[0] for member in members], members
        if kind is dict:
            entries = {key: self.node(item) for key, item in value.items()}
            return {key: entry[0] for key, entry in entries.items()}, entries
        references = [item for item in gc.get_referents(value) if not isinstance(item, (type, types.ModuleType))]
        names = tuple(f"s{i}" for i in range(len(references)))
        cls = type(f"Plain{len(self.classes)}", (), {"__slots__": names})
        self.classes[cls.__name__] = cls
        instance = object.__new__(cls)
        members = [self.node(item) for item in references]
        for name, member in zip(names, members):
            setattr(instance, name, member[0])
        return instance, members


def _copy_statements(node: Node, source: str, lines: List[str]) -> str:
    """Appends the statements that copy the replica `node`, read from the expression `source`; returns the
    expression of the copy."""
    value, members = node
    if members is None:
        return source
    target = f"v{len(lines)}"
    if type(value) is list:
        if all(member[1] is None for member in members):
            lines.append(f"    {target} = list({source})")
            return target
        lines.append(f"    {target} = []")
        for i, member in enumerate(members):
            lines.append(f"    {target}.append({_copy_statements(member, f'{source}[{i}]', lines)})")
    elif type(value) is dict:
        if all(member[1] is None for member in members.values()):
            lines.append(f"    {target} = dict({source})")
            return target
        lines.append(f"    {target} = {{}}")
        for key, member in members.items():
            lines.append(f"    {target}[{key!r}] = {_copy_statements(member, f'{source}[{key!r}]', lines)}")
    else:
        lines.append(f"    {target} = new({type(value).__name__})")
        for name, member in zip(type(value).__slots__, members):
            lines.append(f"    {target}.{name} = {_copy_statements(member, f'{source}.{name}', lines)}")
    return target


def replica(original: Any) -> Tuple[Any, Callable[[Any], Any]]:
    """A plain-object replica of what `original.copy()` makes, and a function that copies the replica."""
    builder = _Builder(_reachable(original))
    root = builder.node(original.copy())
    lines: List[str] = []
    result = _copy_statements(root, "o", lines)
    namespace: Dict[str, Any] = dict(builder.classes, new=object.__new__)
    exec("def copy(o):\n" + "\n".join(lines) + f"\n    return {result}\n", namespace)
    return root[0], namespace["copy"]


def objects_made(make: Callable[[], Any], count: int = 100) -> float:
    """The objects tracked by the collector that each call of `make` leaves alive (mean over `count` calls)."""
    gc.collect()
    before = len(gc.get_objects())
    made = [make() for _ in range(count)]
    gc.collect()
    after = len(gc.get_objects())
    del made
    return (after - before - 1) / count
