"""What a plugin and a flow must get right before anything runs, shared by
``check`` and ``run``, on the table of :mod:`keltohost.typerules`:

- :func:`pluginProblems`: defaults in the plugin script that their variable's
  type does not accept;
- :func:`flowProblems`: in a flow, values of the wrong type, variable and
  input-group identifiers the block does not have, connections between
  types that do not connect or naming the wrong block, required inputs
  that nothing feeds, and a ``selectedRemote`` the host does not declare;
- :func:`remoteProblems`: the remote a run is sent to (``run --remote``)
  when the host does not declare it;
- :func:`configProblems` and :func:`configValueFromText`: ``--config`` values
  checked against the plugin's configuration blocks before anything is
  stored.

Every finding is an error :class:`~keltohost.loading.Problem` that names the
file, the block (``#placedID 'name'``), the variable, what was expected and
what was found, with a "did you mean" for a near miss; its ``details`` give
those parts apart.
"""

from __future__ import annotations

import json
import os
from collections.abc import Collection, Iterable, Mapping
from typing import TYPE_CHECKING, Any, Optional

from .loading import LoadedPlugin, Problem, typeText
from .typerules import TYPE_RULES, Mismatch, canConnect, closest, didYouMean, names, typeName, valueMismatch

if TYPE_CHECKING:
    from .planning import BlockRun, FlowPlan

__all__ = ["configProblems", "configValueFromText", "declaredRemotes", "flowProblems", "pluginProblems",
           "remoteProblems"]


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

    def __init__(self, plan: "FlowPlan", remotes: Optional[Collection[str]] = None) -> None:
        self.plan = plan
        self.remotes = remotes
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
                           f"its variables: {names(variables)}", run=run, variable=name,
                           expected=f"one of its variables ({names(variables)})", found=f"'{name}'",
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
        expected = f"one of its input groups ({names(groups)})"
        if "selectedInputGroup" in run.entry:
            self.error(f"{_block(run)}: no input group '{selected}'{didYouMean(selected, groups)}; "
                       f"its input groups: {names(groups)}", run=run, expected=expected, found=f"'{selected}'",
                       suggestion=closest(selected, groups))
        else:
            self.error(f"{_block(run)}: the entry selects no input group (\"selectedInputGroup\"); "
                       f"its input groups: {names(groups)}", run=run, expected=expected, found="none")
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
                           f"variables{didYouMean(key, targets)}; they are: {names(targets)}", run=run,
                           variable=key, expected=f"one of its inputs or variables ({names(targets)})",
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
                   f"expected one of: {names(found)}", run=run, variable=name,
                   expected=f"{what} ({names(found)})", found=f"'{name}'", suggestion=closest(name, found))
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

    # -- the remote of each placement ----------------------------------------------------

    def selectedRemote(self, run: "BlockRun") -> None:
        if self.remotes is None:
            return
        named = run.entry.get("selectedRemote")
        if named in (None, ""):
            return
        if not isinstance(named, str):
            self.error(f"{_block(run)}: \"selectedRemote\" must be the name of a remote, not {named!r}",
                       run=run, expected="the name of a declared remote", found=repr(named))
        elif named not in self.remotes:
            self.error(f"{_block(run)}: its remote '{named}' is not declared{didYouMean(named, self.remotes)}; "
                       f"declared remotes: {names(self.remotes)} (see `kelto remotes list`)", run=run,
                       expected=f"a declared remote ({names(self.remotes)})", found=f"'{named}'",
                       suggestion=closest(named, self.remotes))

    def check(self) -> list[Problem]:
        groups: dict[int, Optional[Any]] = {}
        for run in self.plan.runs:
            if self.checkable(run):
                self.selectedRemote(run)
                self.entryVariables(run)
                groups[run.placedID] = self.selectedGroup(run)
                self.inputValues(run, groups[run.placedID])
        self.connections()
        for run in self.plan.runs:
            if self.checkable(run) and typeText(run.block) != "config":
                self.required(run, groups.get(run.placedID))
        return self.problems


def flowProblems(plan: "FlowPlan", remotes: Optional[Collection[str]] = None) -> list[Problem]:
    """What is wrong with the values, identifiers and connections of a
    planned flow (its placements restored from a loaded plugin); given the
    names of the declared ``remotes``, also each block whose
    ``selectedRemote`` names another."""
    return _FlowChecker(plan, remotes).check()


def declaredRemotes(dataDir: str) -> tuple[Optional[list[str]], list[Problem]]:
    """The names of the remotes the host declares in ``dataDir``, or None and
    the problem when its remotes file cannot be read."""
    from .remotes import RemotesConfigError, RemotesManager

    try:
        return RemotesManager(dataDir).remoteNames(), []
    except RemotesConfigError as error:
        return None, [Problem("error", os.path.join(dataDir, "remotes.json"), str(error))]


def remoteProblems(remote: Optional[str], remotes: Optional[Collection[str]]) -> list[Problem]:
    """``run --remote NAME`` when NAME is not a declared remote."""
    if remote is None or remotes is None or remote in remotes:
        return []
    return [Problem("error", f"--remote {remote}", f"the remote '{remote}' is not declared"
                    f"{didYouMean(remote, remotes)}; declared remotes: {names(remotes)} (see `kelto remotes list`)",
                    details=_details(expected=f"a declared remote ({names(remotes)})", found=f"'{remote}'",
                                     suggestion=closest(remote, remotes)))]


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
            declared = f"its configuration variables: {names(known)}" if known else "it declares no configuration block"
            problems.append(Problem("error", shown, f"plugin '{loaded.id}' has no configuration variable "
                                                    f"'{key}'{didYouMean(key, known)}; {declared}",
                                    details=_details(variable=key, expected=f"a configuration variable "
                                                     f"({names(known)})", found=f"'{key}'",
                                                     suggestion=closest(key, known))))
            continue
        config, variable = entry
        mismatch = valueMismatch(variable, value)
        if mismatch is not None:
            problems.append(Problem("error", shown, f"configuration block '{config.id}', "
                                                    f"{_variable(variable)}: {mismatch}",
                                    details=_details(variable=key, mismatch=mismatch, block=str(config.id))))
    return problems

