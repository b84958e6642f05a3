import copy
import json
import logging
import pickle

import pytest

from KeltoAPI.plugins import BlockConnection, BlockVarPair, VariableTypes


def pair(placed=1, block="b", variable="v", type_="string", allowed=None):
    return BlockVarPair(placed, block, variable, type_, allowed)


def test_pair_dictionary_and_text():
    p = pair(3, "blk", "var", "number", [1, 2])
    assert list(p._toDict().items()) == [
        ("placedID", 3), ("blockID", "blk"), ("variableID", "var"), ("variableType", "number"),
        ("variableAllowedValues", [1, 2]),
    ]
    assert str(p) == json.dumps(p._toDict(), indent=4)


def test_pair_without_type_warns_and_gets_any(kelto_log):
    p = BlockVarPair(1, "blk", "var")
    assert p.variableType is VariableTypes.ANY
    assert json.loads(str(p))["variableType"] == "any"
    [record] = kelto_log.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "While opening a flow, Kelto has detected that the variable connection for variable 'var' of block "
        "'blk' has no type. This can cause visual bugs on the flow editor. Please re-connect the variable and "
        "save the flow to fix this issue."
    )


@pytest.mark.parametrize(
    "arguments, argument",
    [
        ((None, "b", "v"), "blockPlacedID"),
        ((True, "b", "v"), "blockPlacedID"),
        ((1, 2, "v"), "blockID"),
        ((1, "b", None), "variableID"),
        ((1, "b", "v", 5), "variableType"),
        ((1, "b", "v", "string", "x"), "variableAllowedValues"),
    ],
)
def test_pair_argument_types(arguments, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' must be"):
        BlockVarPair(*arguments)


def test_connection_defaults_dictionary_and_text():
    c = BlockConnection(pair(1), pair(2), False)
    assert (c.cycles, c.currentCycle) == (1, 0)
    d = c._toDict()
    assert list(d) == ["origin", "destination", "isCyclic", "cycles", "currentCycle"]
    assert d["origin"] == pair(1)._toDict() and d["destination"]["placedID"] == 2
    assert str(c) == json.dumps(d, indent=4)


@pytest.mark.parametrize("argument", ["cycles", "currentCycle"])
@pytest.mark.parametrize("bad", ["1", 1.0, None, False])
def test_connection_counters_must_be_integers(argument, bad):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' must be int"):
        BlockConnection(pair(), pair(), True, **{argument: bad})


def test_connection_equality_compares_dictionaries():
    one = BlockConnection(pair(1), pair(2), True, 3, 1)
    assert one == BlockConnection(pair(1), pair(2), True, 3, 1)
    assert not (one != BlockConnection(pair(1), pair(2), True, 3, 1))
    assert one != BlockConnection(pair(1), pair(2), True, 3, 2)
    assert one != BlockConnection(pair(1), pair(2, type_="number"), True, 3, 1)
    with pytest.raises(TypeError):
        hash(one)
    with pytest.raises(TypeError):
        {one}


def test_pairs_have_identity_equality_and_hash():
    a, b = pair(), pair()
    assert a != b and a == a
    assert len({a, b}) == 2


class MyPair(BlockVarPair):
    pass


def test_copies_and_pickle_keep_values_and_subclasses():
    c = BlockConnection(MyPair(1, "b", "v", "string", [1]), pair(2), True, 2, 1)
    c.tag = "t"
    deep = copy.deepcopy(c)
    assert deep == c and type(deep.origin) is MyPair and deep.tag == "t"
    assert deep.origin is not c.origin and deep.origin.variableAllowedValues is not c.origin.variableAllowedValues
    assert copy.copy(c).origin is c.origin
    restored = pickle.loads(pickle.dumps(c))
    assert restored == c and restored.tag == "t" and type(restored.origin) is MyPair
