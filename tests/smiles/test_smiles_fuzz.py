"""Random arguments to every SmilesAPI method: the answer is a queued action or a Python exception of the
documented kinds, and a failed call queues nothing."""

from __future__ import annotations

import os

import pytest
from hypothesis import given
from hypothesis import strategies as st

from KeltoAPI.smiles import SmilesAPI
from tests.helpers.budgets import property_settings

NO_FLOW = "Could not run the SmilesAPI. No flow is currently running"
METHODS = ["addSmiles", "addCSV", "addSmilesWithData", "reset", "_emitAction"]


class RunningFlow:
    def __init__(self) -> None:
        self.savedID = "flow-1"
        self.pendingSmilesActions: list = []


@pytest.fixture(scope="module")
def csv_folder(tmp_path_factory):
    """A working folder with a good CSV, a non-UTF-8 one and a sub-folder, so random relative paths
    sometimes name them."""
    folder = tmp_path_factory.mktemp("csv")
    (folder / "a.csv").write_bytes(b"smiles\r\nCCO\r\n")
    (folder / "b.csv").write_bytes(b"\xff\xfe")
    (folder / "d").mkdir()
    previous = os.getcwd()
    os.chdir(folder)
    yield folder
    os.chdir(previous)


# Absolute paths are left out: the test must not read arbitrary files of the machine.
paths = st.sampled_from(["a.csv", "b.csv", "d", ".", "", "a.csv\x00"]) | st.text(max_size=12).filter(
    lambda p: not p.startswith("/")
)
values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=8) | st.binary(max_size=8) | paths,
    lambda inner: st.lists(inner, max_size=3)
    | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=4), inner, max_size=3),
    max_leaves=6,
)


def documented(error: BaseException) -> bool:
    if isinstance(error, (TypeError, OSError, UnicodeDecodeError)):
        return True
    return type(error) is Exception and (
        str(error) == NO_FLOW or str(error).startswith("Could not find the CSV file at '")
    )


@property_settings(max_examples=400, deadline=None)
@given(method=st.sampled_from(METHODS), args=st.lists(values, max_size=3), running=st.booleans())
def test_random_arguments(csv_folder, method, args, running):
    api = SmilesAPI()
    flow = RunningFlow()
    if running:
        api._flow = flow
    try:
        getattr(api, method)(*args)
    except Exception as error:  # noqa: BLE001 - the kind of error is what is checked
        assert documented(error), repr(error)
        assert flow.pendingSmilesActions == []
    else:
        assert running and len(flow.pendingSmilesActions) == 1
        action = flow.pendingSmilesActions[0]
        assert action["savedID"] == "flow-1"
        if method != "_emitAction":
            assert list(action) == ["type", "data", "savedID"] and action["type"] == method
    finally:
        api.__dict__.pop("_flow", None)
