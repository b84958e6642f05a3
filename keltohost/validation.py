"""What a plugin and a flow must get right before anything runs, shared by
``check`` and ``run``.

:data:`TYPE_RULES` is the one table of what each variable type accepts as a
value and which types may be connected. On it rest:

- :func:`pluginProblems`: defaults in the plugin script that their variable's
  type does not accept;
- :func:`flowProblems`: in a flow, values of the wrong type, variable and
  input-group identifiers the block does not have, connections between
  types that do not connect or naming the wrong block, and required inputs
  that nothing feeds;
- :func:`configProblems` and :func:`configValueFromText`: ``--config`` values
  checked against the plugin's configuration blocks before anything is
  stored.

Every finding is an error :class:`~keltohost.loading.Problem` that names the
file, the block (``#placedID 'name'``), the variable, what was expected and
what was found, with a "did you mean" for a near miss.
"""

from __future__ import annotations

import difflib
import json
import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional, Union

from .loading import LoadedPlugin, Problem, typeText

if TYPE_CHECKING:
    from .planning import BlockRun, FlowPlan

__all__ = [
    "TYPE_RULES",
    "Mismatch",
    "TypeRule",
    "canConnect",
    "closest",
    "configProblems",
    "configValueFromText",
    "didYouMean",
    "flowProblems",
    "pluginProblems",
    "typeName",
    "typeTableMarkdown",
    "valueMismatch",
]


# ---------------------------------------------------------------------------
# The table: values each type accepts, and which types connect


@dataclass(frozen=True)
class Mismatch:
    """Why a value does not suit a variable: what was expected, what was
    found, and where inside the value (empty: the value itself)."""

    expected: str
    found: str
    at: str = ""

    def inside(self, at: str) -> "Mismatch":
        return Mismatch(self.expected, self.found, f"{at}, {self.at}" if self.at else at)

    def __str__(self) -> str:
        text = f"expected {self.expected}, found {self.found}"
        return f"{self.at}: {text}" if self.at else text


# A check answers None (accepted), "" (the value's own type is wrong), a
# detail to add to what was found, or the Mismatch of a value inside it.
Check = Callable[[Any, Any], Optional[Union[str, Mismatch]]]


def _isText(value: Any, variable: Any) -> Optional[str]:
    return None if isinstance(value, str) else ""


def _isInteger(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _isNumber(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _anything(value: Any, variable: Any) -> Optional[str]:
    return None


def _integer(value: Any, variable: Any) -> Optional[str]:
    return None if _isInteger(value) else ""


def _number(value: Any, variable: Any) -> Optional[str]:
    return None if _isNumber(value) else ""


def _boolean(value: Any, variable: Any) -> Optional[str]:
    return None if isinstance(value, bool) else ""


def _scalar(value: Any, variable: Any) -> Optional[str]:
    return None if isinstance(value, str) or _isNumber(value) else ""


def _booleanOrList(value: Any, variable: Any) -> Optional[str]:
    return None if isinstance(value, (bool, list)) else ""


def _object(value: Any, variable: Any) -> Optional[str]:
    return None if isinstance(value, dict) else ""


def _listOf(item: Callable[[Any], bool], single: bool) -> Check:
    """A list whose every item passes ``item``; with ``single``, one such item
    alone too (the SDK makes the first allowed value the default)."""

    def check(value: Any, variable: Any) -> Optional[str]:
        if single and item(value):
            return None
        if not isinstance(value, list):
            return ""
        for index, element in enumerate(value):
            if not item(element):
                return f"item {index + 1}: {describeValue(element)}"
        return None

    return check


def _range(length: tuple[int, ...]) -> Check:
    def check(value: Any, variable: Any) -> Optional[str]:
        if not isinstance(value, list) or len(value) not in length:
            return ""
        for index, element in enumerate(value[:3]):
            if not _isNumber(element):
                return f"item {index + 1}: {describeValue(element)}"
        return None

    return check


def _typedList(value: Any, variable: Any) -> Optional[Union[str, Mismatch]]:
    """A list; with an item type among the allowed values, items of that type."""
    if not isinstance(value, list):
        return ""
    allowed = getattr(variable, "allowedValues", None) or []
    rule = TYPE_RULES.get(typeName(allowed[0])) if allowed else None
    if rule is None:
        return None
    for index, element in enumerate(value):
        if element is not None and rule.check(element, None) is not None:
            return Mismatch(rule.accepts, describeValue(element), f"item {index + 1}")
    return None


def _rows(value: Any, variable: Any) -> Optional[Union[str, Mismatch]]:
    """Rows of a variable list: objects whose cells suit their column."""
    if not isinstance(value, list):
        return ""
    columns = {str(column.id): column for column in getattr(variable, "prototypes", None) or []}
    for index, row in enumerate(value):
        if not isinstance(row, dict):
            return Mismatch("an object", describeValue(row), f"row {index + 1}")
        for key, cell in row.items():
            column = columns.get(key)
            mismatch = valueMismatch(column, cell) if column is not None else None
            if mismatch is not None:
                return mismatch.inside(f"row {index + 1}, column '{key}'")
    return None


def _members(value: Any, variable: Any) -> Optional[Union[str, Mismatch]]:
    """A group's value: an object of member values, each suiting its member."""
    if not isinstance(value, dict):
        return ""
    members = {str(member.id): member for member in getattr(variable, "variables", None) or []}
    for key, memberValue in value.items():
        member = members.get(key)
        if member is None:
            return Mismatch(f"one of its members ({_names(members)})", f"'{key}'{didYouMean(key, members)}")
        mismatch = valueMismatch(member, memberValue)
        if mismatch is not None:
            return mismatch.inside(f"member '{key}'")
    return None


@dataclass(frozen=True)
class TypeRule:
    """What one variable type accepts. ``kind``: types of one kind connect to
    one another; ``accepts``: the values, as the messages and the docs say it;
    ``check(value, variable)``: None when the value is accepted, else a
    detail of what is wrong (empty when the value's own type says it)."""

    kind: str
    accepts: str
    check: Check


_MOLECULAR = ("multiple_structure", "structure", "heterores", "stdres", "residue", "atom", "chain",
              "chain_interactive", "residue_range", "box", "sphere")

# Every type, by its value text. A value of null is accepted by every type (no value yet).
TYPE_RULES: dict[str, TypeRule] = {
    "any": TypeRule("any", "any value", _anything),
    "custom": TypeRule("any", "any value", _anything),
    "string": TypeRule("text", "a text", _isText),
    "text_area": TypeRule("text", "a text", _isText),
    "code": TypeRule("text", "a text", _isText),
    "password": TypeRule("text", "a text", _isText),
    "smiles": TypeRule("text", "a text", _isText),
    "file": TypeRule("text", "a text (a path)", _isText),
    "folder": TypeRule("text", "a text (a path)", _isText),
    "integer": TypeRule("integer", "an integer", _integer),
    "number": TypeRule("number", "a number", _number),
    "float": TypeRule("number", "a number", _number),
    "boolean": TypeRule("boolean", "true or false", _boolean),
    "checkbox": TypeRule("checkbox", "true or false, or a list of the checked values", _booleanOrList),
    "radio": TypeRule("choice", "a text or a number (one of the allowed values)", _scalar),
    "string[]": TypeRule("text list", "a list of texts (or one text)", _listOf(lambda item: isinstance(item, str), True)),
    "number[]": TypeRule("number list", "a list of numbers (or one number)", _listOf(_isNumber, True)),
    "[number, number, number]": TypeRule("range", "a list of three numbers", _range((3,))),
    "[number, number, number, constrain]": TypeRule(
        "constrained range", "a list of three numbers and an optional constraint", _range((3, 4))),
    "list": TypeRule("list", "a list (of the type its allowed values name)", _typedList),
    "_list": TypeRule("rows", "a list of rows: objects of column values", _rows),
    "group": TypeRule("group", "an object of member values", _members),
    "object": TypeRule("object", "an object", _object),
    **{name: TypeRule(name, "any value (its shape belongs to the flow editor)", _anything) for name in _MOLECULAR},
}

# Connections between different kinds that carry every value across: an
# integer is a number.
_WIDENINGS = {("integer", "number")}


def typeName(variableType: Any) -> str:
    """The value text of a variable type (a member or its text)."""
    return str(getattr(variableType, "value", variableType))


def canConnect(originType: Any, destinationType: Any) -> bool:
    """Whether an output (or variable) of ``originType`` may feed a variable
    of ``destinationType``: either end accepts any value, both are of one
    kind, or every value of the origin's kind suits the destination."""
    origin = TYPE_RULES.get(typeName(originType))
    destination = TYPE_RULES.get(typeName(destinationType))
    if origin is None or destination is None:
        return True  # an unknown type is the SDK's own error, not a connection's
    if "any" in (origin.kind, destination.kind) or origin.kind == destination.kind:
        return True
    return (origin.kind, destination.kind) in _WIDENINGS


def connectsTo(variableType: str) -> list[str]:
    """The destination types a variable of ``variableType`` may feed."""
    return [name for name in TYPE_RULES if canConnect(variableType, name)]


def typeTableMarkdown() -> str:
    """:data:`TYPE_RULES` as the docs show it (a test keeps the two the same):
    each type, the values it accepts and the types it may feed."""
    lines = ["| Type | Accepts | May feed |", "|---|---|---|"]
    for name, rule in TYPE_RULES.items():
        feeds = connectsTo(name)
        shown = "every type" if len(feeds) == len(TYPE_RULES) else ", ".join(f"`{item}`" for item in feeds)
        lines.append(f"| `{name}` | {rule.accepts} | {shown} |")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------
# Words of the messages


def describeValue(value: Any) -> str:
    """What a value is, in a message: its kind and a short view of it."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"a boolean ({'true' if value else 'false'})"
    if isinstance(value, int):
        return f"an integer ({value})"
    if isinstance(value, float):
        return f"a number ({value!r})"
    if isinstance(value, str):
        shown = value if len(value) <= 40 else value[:39] + "…"
        return f"a text ({json.dumps(shown, ensure_ascii=False)})"
    if isinstance(value, list):
        return f"a list of {len(value)} item{'s' if len(value) != 1 else ''}"
    if isinstance(value, dict):
        return "an object"
    return f"a {type(value).__name__}"


def closest(name: Any, candidates: Iterable[Any]) -> Optional[str]:
    """The candidate closest to ``name`` when it is a near miss, else None."""
    close = difflib.get_close_matches(str(name), [str(item) for item in candidates], n=1, cutoff=0.6)
    return close[0] if close else None


def didYouMean(name: Any, candidates: Iterable[Any]) -> str:
    """" (did you mean 'x'?)" for the candidate closest to ``name``, else ""."""
    near = closest(name, candidates)
    return f" (did you mean '{near}'?)" if near else ""


def _names(candidates: Iterable[Any]) -> str:
    listed = ", ".join(str(item) for item in candidates)
    return listed or "none"


def valueMismatch(variable: Any, value: Any) -> Optional[Mismatch]:
    """None when ``variable``'s type accepts ``value``; else what was expected
    and found (its text: "expected X, found Y")."""
    if value is None:
        return None
    rule = TYPE_RULES.get(typeName(getattr(variable, "type", "any")))
    if rule is None:
        return None
    detail = rule.check(value, variable)
    if detail is None:
        return None
    if isinstance(detail, Mismatch):
        return detail
    return Mismatch(rule.accepts, describeValue(value) + (f", {detail}" if detail else ""))


def _block(run: "BlockRun") -> str:
    return f"block #{run.placedID} '{run.name}'"


def _role(run: "BlockRun", variable: Any, otherwise: str) -> str:
    """"variable" for one of the block's variables, else ``otherwise``."""
    return "variable" if any(item is variable for item in run.block._getVariables()) else otherwise


def _variable(variable: Any, role: str = "variable") -> str:
    return f"{role} '{variable.id}' ({typeName(variable.type)})"


# ---------------------------------------------------------------------------
# The plugin script


def _templateVariables(block: Any) -> Iterable[tuple[str, Any]]:
    """(role, variable) of every variable a registered block declares."""
    for variable in block._getVariables():
        yield "variable", variable
    for group in block._inputGroups.values():
        for variable in group.variables:
            yield f"input [{group.id}]", variable
    for variable in block._outputs:
        yield "output", variable


def _details(run: Optional["BlockRun"] = None, variable: Any = None, expected: Optional[str] = None,
             found: Optional[str] = None, suggestion: Optional[str] = None, block: Optional[str] = None,
             mismatch: Optional[Mismatch] = None) -> dict[str, Any]:
    """The parts of a message, as a problem's ``details`` give them."""
    if mismatch is not None:
        expected = mismatch.expected
        found = f"{mismatch.at}: {mismatch.found}" if mismatch.at else mismatch.found
    return {
        "placedID": run.placedID if run is not None else None,
        "block": run.blockID if run is not None else block,
        "variable": None if variable is None else str(variable),
        "expected": expected,
        "found": found,
        "suggestion": suggestion,
    }


def _defaultProblems(where: str, owner: Any, role: str, variable: Any) -> Iterable[Problem]:
    mismatch = valueMismatch(variable, variable.defaultValue)
    if mismatch is not None:
        yield Problem("error", where, f"{_owner(owner)}, {_variable(variable, role)}: its default {mismatch}",
                      details=_details(variable=variable.id, mismatch=mismatch, block=str(owner.id)))
    for inner in getattr(variable, "variables", None) or []:
        yield from _defaultProblems(where, owner, f"{role} '{variable.id}' member", inner)
    for inner in getattr(variable, "prototypes", None) or []:
        yield from _defaultProblems(where, owner, f"{role} '{variable.id}' column", inner)


def _owner(block: Any) -> str:
    kind = "configuration block" if typeText(block) == "config" else "block"
    return f"{kind} '{block.id}' ({block.name})"


def pluginProblems(loaded: LoadedPlugin) -> list[Problem]:
    """Defaults in the plugin script that their variable's type does not
    accept, in the blocks and the configuration blocks."""
    where = os.path.relpath(loaded.scriptPath, loaded.folder)
    plugin = loaded.plugin
    problems: list[Problem] = []
    for block in plugin.getBlocks():
        for role, variable in _templateVariables(block):
            problems.extend(_defaultProblems(where, block, role, variable))
    for config in plugin._getConfigs():
        for variable in config._getVariables():
            problems.extend(_defaultProblems(where, config, "variable", variable))
    return problems


# ---------------------------------------------------------------------------
# A flow


class _FlowChecker:
    """The findings about one planned flow."""

    def __init__(self, plan: "FlowPlan") -> None:
        self.plan = plan
        self.where = plan.where
        self.problems: list[Problem] = []
        self.fed: set[tuple[int, str]] = set()  # (placedID, variable) that a followed connection feeds

    def error(self, text: str, **details: Any) -> None:
        problem = Problem("error", self.where, text, details=_details(**details))
        if problem not in self.problems:  # a connection listed on both its blocks is one connection
            self.problems.append(problem)

    @staticmethod
    def checkable(run: "BlockRun") -> bool:
        return run.block is not None and not run.ghost and run.restoreError is None and run.kind != "note"

    # -- values and identifiers of each placement --------------------------------

    def entryVariables(self, run: "BlockRun") -> None:
        block = run.block
        variables = {str(variable.id): variable for variable in block._getVariables()}
        entries = run.entry.get("variables")
        for item in entries if isinstance(entries, list) else []:
            if not isinstance(item, dict) or item.get("id") is None:
                continue
            name = str(item["id"])
            variable = variables.get(name)
            if variable is None:
                self.error(f"{_block(run)}: no variable '{name}'{didYouMean(name, variables)}; "
                           f"its variables: {_names(variables)}", run=run, variable=name,
                           expected=f"one of its variables ({_names(variables)})", found=f"'{name}'",
                           suggestion=closest(name, variables))
                continue
            if variable.disabled:
                continue  # the block ignores a value for it
            if typeName(variable.type) == "group":
                members = item.get("variables") or []
                value = {str(member.get("id")): member.get("value")
                         for member in members if isinstance(member, dict)} if isinstance(members, list) else members
            else:
                value = item.get("value")
            mismatch = valueMismatch(variable, value)
            if mismatch is not None:
                self.error(f"{_block(run)}, {_variable(variable)}: {mismatch}", run=run, variable=name,
                           mismatch=mismatch)

    def selectedGroup(self, run: "BlockRun") -> Optional[Any]:
        """The input group the placement uses (None: it has none, or names one it does not have)."""
        groups = run.block._inputGroups
        if not groups:
            return None
        selected = str(run.block.selectedInputGroup)
        if selected in groups:
            return groups[selected]
        expected = f"one of its input groups ({_names(groups)})"
        if "selectedInputGroup" in run.entry:
            self.error(f"{_block(run)}: no input group '{selected}'{didYouMean(selected, groups)}; "
                       f"its input groups: {_names(groups)}", run=run, expected=expected, found=f"'{selected}'",
                       suggestion=closest(selected, groups))
        else:
            self.error(f"{_block(run)}: the entry selects no input group (\"selectedInputGroup\"); "
                       f"its input groups: {_names(groups)}", run=run, expected=expected, found="none")
        return None

    def inputValues(self, run: "BlockRun", group: Optional[Any]) -> None:
        values = run.entry.get("inputValues")
        if not isinstance(values, dict):
            return  # not an object: the plan reports it
        targets = {str(variable.id): variable for variable in run.block._getVariables()}
        if group is not None:
            targets.update((str(variable.id), variable) for variable in group.variables)
        for key, value in values.items():
            variable = targets.get(key)
            if variable is None:
                self.error(f"{_block(run)}: \"inputValues\" names '{key}', which is not one of its inputs or "
                           f"variables{didYouMean(key, targets)}; they are: {_names(targets)}", run=run,
                           variable=key, expected=f"one of its inputs or variables ({_names(targets)})",
                           found=f"'{key}'", suggestion=closest(key, targets))
                continue
            mismatch = valueMismatch(variable, value)
            if mismatch is not None:
                self.error(f"{_block(run)}, {_variable(variable, _role(run, variable, 'input'))}: "
                           f"\"inputValues\" {mismatch}", run=run, variable=key, mismatch=mismatch)
            if value is not None and value != "":
                self.fed.add((run.placedID, key))

    # -- connections --------------------------------------------------------------

    def endVariable(self, run: "BlockRun", name: str, side: str, text: str) -> Optional[Any]:
        """The variable a connection end names on ``run``, or None (reported).
        An origin is an output or a variable; a destination a variable or an
        input of the input group the placement uses."""
        block = run.block
        found = {str(variable.id): variable for variable in block._getVariables()}
        if side == "origin":
            found.update((str(variable.id), variable) for variable in block._outputs)
            what = "an output or variable"
        else:
            selected = str(block.selectedInputGroup)
            known = selected in block._inputGroups  # else the missing group is what gets reported
            for groupID, group in block._inputGroups.items():
                for variable in group.variables:
                    if groupID == selected or not known:
                        found.setdefault(str(variable.id), variable)
                    elif name == str(variable.id) and name not in found:
                        self.error(f"{text}: input '{name}' of {_block(run)} belongs to input group "
                                   f"'{groupID}', but the block uses '{selected}'", run=run, variable=name,
                                   expected=f"an input of group '{selected}'", found=f"an input of group '{groupID}'")
                        return None
            what = "an input or variable"
        if name in found:
            return found[name]
        self.error(f"{text}: '{name}' is not {what} of {_block(run)}{didYouMean(name, found)}; "
                   f"expected one of: {_names(found)}", run=run, variable=name,
                   expected=f"{what} ({_names(found)})", found=f"'{name}'", suggestion=closest(name, found))
        return None

    def connections(self) -> None:
        plan = self.plan
        blockIDs = {run.blockID for run in plan.runs} | {str(block.id) for block in plan.loaded.plugin.getBlocks()}
        seen: set[tuple[int, str, int, str]] = set()
        for owner in plan.runs:
            if owner.block is None or owner.restoreError:
                continue
            for connection in owner.block._variableConnections:
                origin, destination = connection.origin, connection.destination
                key = (origin.blockPlacedID, str(origin.variableID), destination.blockPlacedID,
                       str(destination.variableID))
                source, target = plan.byPlacedID(key[0]), plan.byPlacedID(key[2])
                if source is None or target is None:
                    continue  # the plan reports a missing placement
                text = f"connection #{key[0]}.{key[1]} -> #{key[2]}.{key[3]}"
                # Each listing of a connection (on both of its blocks) names the blocks anew.
                for end, pair, label in ((source, origin, "origin"), (target, destination, "destination")):
                    named = str(pair.blockID or "")
                    if named and named != end.blockID:
                        self.error(f"{text}: its {label} names block '{named}', but #{end.placedID} is "
                                   f"'{end.blockID}'{didYouMean(named, blockIDs)}", run=end,
                                   expected=f"'{end.blockID}'", found=f"'{named}'",
                                   suggestion=closest(named, blockIDs))
                if key in seen:
                    continue
                seen.add(key)
                if connection.isCyclic:
                    continue  # not followed by this host (the plan warns)
                output = self.endVariable(source, key[1], "origin", text) if self.checkable(source) else None
                feeds = self.endVariable(target, key[3], "destination", text) if self.checkable(target) else None
                self.fed.add((key[2], key[3]))
                if output is not None and feeds is not None and not canConnect(output.type, feeds.type):
                    self.error(f"{text}: {_variable(output, _role(source, output, 'output'))} of {_block(source)} "
                               f"cannot feed {_variable(feeds, _role(target, feeds, 'input'))} of {_block(target)}: "
                               f"expected a type that connects to {typeName(feeds.type)}, "
                               f"found {typeName(output.type)}", run=target, variable=key[3],
                               expected=f"a type that connects to {typeName(feeds.type)}",
                               found=typeName(output.type))

    # -- required inputs ---------------------------------------------------------------

    def required(self, run: "BlockRun", group: Optional[Any]) -> None:
        candidates = [("variable", variable) for variable in run.block._getVariables()]
        if group is not None:
            candidates += [("input", variable) for variable in group.variables]
        for role, variable in candidates:
            if not variable.required or variable.disabled or typeName(variable.type) == "group":
                continue
            if (run.placedID, str(variable.id)) in self.fed or variable.value not in (None, ""):
                continue
            self.error(f"{_block(run)}, {_variable(variable, role)}: required, but nothing feeds it "
                       "(no connection, no value)", run=run, variable=variable.id,
                       expected="a connection or a value", found="nothing")

    def check(self) -> list[Problem]:
        groups: dict[int, Optional[Any]] = {}
        for run in self.plan.runs:
            if self.checkable(run):
                self.entryVariables(run)
                groups[run.placedID] = self.selectedGroup(run)
                self.inputValues(run, groups[run.placedID])
        self.connections()
        for run in self.plan.runs:
            if self.checkable(run) and typeText(run.block) != "config":
                self.required(run, groups.get(run.placedID))
        return self.problems


def flowProblems(plan: "FlowPlan") -> list[Problem]:
    """What is wrong with the values, identifiers and connections of a
    planned flow (its placements restored from a loaded plugin)."""
    return _FlowChecker(plan).check()


# ---------------------------------------------------------------------------
# --config


def _configVariables(loaded: LoadedPlugin) -> dict[str, tuple[Any, Any]]:
    """Each configuration variable by identifier, with its configuration
    block; a later block's variable of one identifier wins, as the plugin's
    ``config`` has it."""
    found: dict[str, tuple[Any, Any]] = {}
    for config in loaded.plugin._getConfigs():
        for variable in config._getVariables():
            found[str(variable.id)] = (config, variable)
    return found


def configValueFromText(loaded: LoadedPlugin, key: str, text: str) -> Any:
    """The value ``--config key=text`` gives: JSON, else the text itself; a
    text-typed configuration variable takes the text as written (123 stays
    the text "123")."""
    try:
        value: Any = json.loads(text)
    except ValueError:
        return text
    known = _configVariables(loaded).get(key)
    if known is not None and not isinstance(value, str):
        rule = TYPE_RULES.get(typeName(known[1].type))
        if rule is not None and rule.kind == "text":
            return text
    return value


def configProblems(loaded: LoadedPlugin, values: Mapping[str, Any]) -> list[Problem]:
    """Configuration values to store (``--config``) that no configuration
    block declares or whose type does not suit their variable."""
    if not values:
        return []
    known = _configVariables(loaded)
    problems: list[Problem] = []
    for key, value in values.items():
        shown = f"--config {key}={value if isinstance(value, str) else json.dumps(value, default=repr)}"
        entry = known.get(key)
        if entry is None:
            declared = f"its configuration variables: {_names(known)}" if known else "it declares no configuration block"
            problems.append(Problem("error", shown, f"plugin '{loaded.id}' has no configuration variable "
                                                    f"'{key}'{didYouMean(key, known)}; {declared}",
                                    details=_details(variable=key, expected=f"a configuration variable "
                                                     f"({_names(known)})", found=f"'{key}'",
                                                     suggestion=closest(key, known))))
            continue
        config, variable = entry
        mismatch = valueMismatch(variable, value)
        if mismatch is not None:
            problems.append(Problem("error", shown, f"configuration block '{config.id}', "
                                                    f"{_variable(variable)}: {mismatch}",
                                    details=_details(variable=key, mismatch=mismatch, block=str(config.id))))
    return problems

