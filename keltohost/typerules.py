"""The one table of variable types: which values each type accepts and
which types may be connected (:data:`TYPE_RULES`), and the words the checks
use to say what they expected and found.

A value of null is accepted by every type (no value yet). Types of one kind
connect to one another; ``any`` and ``custom`` connect to everything; an
integer feeds a number. :func:`typeTableMarkdown` renders the table as the
docs show it.
"""

from __future__ import annotations

import difflib
import json
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any, Optional, Union

__all__ = [
    "TYPE_RULES",
    "Mismatch",
    "TypeRule",
    "canConnect",
    "closest",
    "connectsTo",
    "describeValue",
    "didYouMean",
    "names",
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
            return Mismatch(f"one of its members ({names(members)})", f"'{key}'{didYouMean(key, members)}")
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


def names(candidates: Iterable[Any]) -> str:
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
