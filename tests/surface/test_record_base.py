import enum
from datetime import datetime
from typing import Optional

import pydantic
import pytest
from pydantic import Field

from KeltoAPI.plugins import KeltoPydanticModel, Status


class Colour(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Inner(pydantic.BaseModel):
    depth: int


class Record(KeltoPydanticModel):
    when: datetime
    colour: Colour
    state: Status = Status.IDLE
    label: str = Field(default="x", alias="Label")
    inner: Optional[Inner] = None
    count: int = 0


def make(**values):
    base = dict(when=datetime(2024, 5, 6, 7, 8, 9), colour=Colour.BLUE)
    base.update(values)
    return Record(**base)


def test_the_base_is_a_pydantic_model_without_fields():
    assert issubclass(KeltoPydanticModel, pydantic.BaseModel)
    assert KeltoPydanticModel.model_fields == {}
    assert KeltoPydanticModel.__module__ == "KeltoAPI.plugins"
    assert "update" not in Record.model_fields and "toDict" not in Record.model_fields


def test_to_dict_gives_plain_json_values_under_aliases():
    record = make(Label="seen", inner=Inner(depth=2), state=Status.RUNNING)
    assert record.toDict() == {
        "when": "2024-05-06T07:08:09",
        "colour": "blue",
        "state": "RUNNING",
        "Label": "seen",
        "inner": {"depth": 2},
        "count": 0,
    }


def test_update_copies_values_by_field_name_without_validation():
    target = make(count=1)
    source = make(Label="new", inner=Inner(depth=3), colour=Colour.RED, count=7)
    assert target.update(source) is None
    assert target.label == "new" and target.count == 7 and target.colour is Colour.RED
    # A nested record arrives as its plain dump.
    assert target.inner == {"depth": 3}
    assert "Label" not in target.__dict__
    # No validator runs: a value the record would refuse at construction is stored as it is.
    class Loose(KeltoPydanticModel):
        count: str

    target.update(Loose(count="not a number"))
    assert target.count == "not a number"


def test_update_keeps_fields_the_source_lacks_and_adds_undeclared_ones():
    class Small(KeltoPydanticModel):
        count: int
        extra: str = "e"

    target = make(count=1)
    target.update(Small(count=5))
    assert target.count == 5 and target.label == "x"
    assert target.extra == "e"


def test_update_refuses_what_is_not_a_record():
    with pytest.raises(TypeError, match="Argument 'newValues' must be KeltoPydanticModel, not dict"):
        make().update({"count": 2})
