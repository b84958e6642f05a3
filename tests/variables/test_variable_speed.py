"""Blocks copy and describe their variables on every placement and every save: both must stay cheap.
Best-of-several timings with generous bounds, skipped on instrumented builds."""

import marshal
import os
import timeit

import pytest

from KeltoAPI.plugins import PluginVariable, VariableGroup, VariableTypes

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC") == "malloc",
    reason="timings are meaningless under sanitizers",
)


def best(function, number):
    return min(timeit.repeat(function, number=number, repeat=7)) / number


def block_variables():
    variables = [PluginVariable(f"v{i}", f"V{i}", "d", VariableTypes.STRING, defaultValue=f"x{i}") for i in range(7)]
    variables.append(PluginVariable("n", "N", "d", VariableTypes.STRING_LIST, allowedValues=["a", "b"]))
    variables.append(PluginVariable("o", "O", "d", VariableTypes.OBJECT, defaultValue={"k": [1, 2]}))
    variables.append(VariableGroup("g", "G", "d", [PluginVariable("m", "M", "d", "number")]))
    return variables


def test_copying_ten_variables_stays_well_under_30_microseconds():
    variables = block_variables()
    per_block = best(lambda: [v.copy() for v in variables], 500)
    assert per_block < 15e-6, f"{per_block * 1e6:.1f} us for 10 variables"


def test_dictionary_is_as_fast_as_unmarshalling_it():
    v = PluginVariable("a", "A", "d", VariableTypes.STRING, defaultValue="x", allowedValues=["x", "y"])
    for minimal in (False, True):
        data = marshal.dumps(v.toDict(minimal))
        built = best(lambda: v.toDict(minimal), 20000)
        loaded = best(lambda: marshal.loads(data), 20000)
        assert built <= 1.25 * loaded, f"toDict {built * 1e9:.0f} ns, marshal.loads {loaded * 1e9:.0f} ns"
