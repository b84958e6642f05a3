"""SmilesAPI: the shared instance, the action dictionaries it queues on the running flow, and its errors."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading
import typing

import pytest

from KeltoAPI.smiles import SmilesAPI
from KeltoAPI.utils import SingletonMeta

NO_FLOW = "Could not run the SmilesAPI. No flow is currently running"


class RunningFlow:
    """The two members of the host's running flow that SmilesAPI uses."""

    def __init__(self, savedID: typing.Any = 7) -> None:
        self.savedID = savedID
        self.pendingSmilesActions: list = []


@pytest.fixture
def api():
    instance = SmilesAPI()
    yield instance
    instance.__dict__.pop("_flow", None)


@pytest.fixture
def flow(api):
    running = RunningFlow()
    api._flow = running
    return running


@pytest.fixture
def csv_file(tmp_path):
    def write(data: bytes, name: str = "molecules.csv") -> str:
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)

    return write


def test_one_shared_instance(api, flow):
    assert type(SmilesAPI) is SingletonMeta
    assert SmilesAPI() is api
    assert SmilesAPI()._flow is flow
    assert SmilesAPI.__dict__["_flow"] is None
    assert SmilesAPI.__bases__ == (object,)
    assert SmilesAPI.__module__ == "KeltoAPI.smiles"
    assert SmilesAPI.__annotations__ == {"_flow": typing.Optional["Flow"]}


@pytest.mark.parametrize(
    "name, doc",
    [
        (None, "API for interacting with the Smiles Manager inside Kelto"),
        ("addSmiles", "Add a smiles string to the smiles manager"),
        ("addCSV", "Adds a CSV file to the smiles manager"),
        ("addSmilesWithData", "Adds a list of full SMILES object to the smiles manager"),
        ("reset", "Resets the visualizer"),
        ("_emitAction", "Emits the given action with the given data to the Smiles Manager."),
    ],
)
def test_docstrings(name, doc):
    assert (SmilesAPI if name is None else getattr(SmilesAPI, name)).__doc__ == doc


def test_actions_queued_in_call_order(api, flow, csv_file):
    molecules = [{"smi": "CCO", "label": "ethanol", "extraInfo": "", "group": "g", "props": {"mw": 46.07}}]
    path = csv_file(b"smiles,name\r\nCCO,ethanol\r\nc1ccccc1,benzene\r\n")
    assert api.addSmiles("CCO") is None
    api.addSmiles(smiles="c1ccccc1", group="aromatics")
    api.addCSV(path)
    api.addCSV(csv=path, group="set 1")
    api.addSmilesWithData(smiles=molecules)
    api.reset()
    text = "smiles,name\nCCO,ethanol\nc1ccccc1,benzene\n"
    assert flow.pendingSmilesActions == [
        {"type": "addSmiles", "data": {"smiles": "CCO", "group": None}, "savedID": 7},
        {"type": "addSmiles", "data": {"smiles": "c1ccccc1", "group": "aromatics"}, "savedID": 7},
        {"type": "addCSV", "data": {"fileContents": text, "group": None}, "savedID": 7},
        {"type": "addCSV", "data": {"fileContents": text, "group": "set 1"}, "savedID": 7},
        {"type": "addSmilesWithData", "data": molecules, "savedID": 7},
        {"type": "reset", "data": {}, "savedID": 7},
    ]
    for action in flow.pendingSmilesActions:
        assert list(action) == ["type", "data", "savedID"]
    assert list(flow.pendingSmilesActions[0]["data"]) == ["smiles", "group"]
    assert list(flow.pendingSmilesActions[2]["data"]) == ["fileContents", "group"]


def test_saved_id_is_read_when_each_action_is_queued(api, flow):
    flow.savedID = saved = {"flow": ["any", "json", 1]}
    api.reset()
    flow.savedID = None
    api.reset()
    assert flow.pendingSmilesActions[0]["savedID"] is saved
    assert flow.pendingSmilesActions[1]["savedID"] is None


def test_add_smiles_with_data_queues_the_callers_list(api, flow):
    molecules: list = []
    api.addSmilesWithData(molecules)
    assert flow.pendingSmilesActions == [{"type": "addSmilesWithData", "data": [], "savedID": 7}]
    molecules.append({"smi": "C"})
    assert flow.pendingSmilesActions[0]["data"] is molecules


def test_emit_action_adds_saved_id_to_the_callers_dict(api, flow):
    data = {"type": "custom", "data": None}
    api._emitAction(action="custom", data=data)
    assert flow.pendingSmilesActions == [data]
    assert flow.pendingSmilesActions[0] is data
    assert data == {"type": "custom", "data": None, "savedID": 7}


CALLS = [
    ("addSmiles", ("CCO",)),
    ("addCSV", (None,)),  # the path is filled in with an existing file
    ("addSmilesWithData", ([],)),
    ("reset", ()),
    ("_emitAction", ("anything", {})),
]


@pytest.mark.parametrize("method, args", CALLS)
def test_no_running_flow(api, kelto_log, csv_file, method, args):
    if method == "addCSV":
        args = (csv_file(b"CCO\n"),)
    with pytest.raises(Exception) as raised:
        getattr(api, method)(*args)
    assert type(raised.value) is Exception and str(raised.value) == NO_FLOW
    action = args[0] if method == "_emitAction" else method
    debug = [r for r in kelto_log.records if r.name == "Kelto" and r.msg == "SMILES action %s"]
    assert [(r.levelname, r.args) for r in debug] == [("DEBUG", (action,))]


def test_missing_csv_is_reported_before_the_missing_flow(api, tmp_path, kelto_log):
    missing = str(tmp_path / "nowhere" / "x.csv")
    with pytest.raises(Exception) as raised:
        api.addCSV(missing)
    assert type(raised.value) is Exception
    assert str(raised.value) == "Could not find the CSV file at '" + missing + "'"
    assert kelto_log.records == []


def test_csv_is_read_as_utf8_text(api, flow, csv_file):
    api.addCSV(csv_file("smiles,name\rC[C@H](N)C(=O)O,α-alanine\r\nCl,\u00e9\n".encode("utf-8")))
    assert flow.pendingSmilesActions[0]["data"]["fileContents"] == "smiles,name\nC[C@H](N)C(=O)O,α-alanine\nCl,é\n"


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda write, tmp: write(b"smiles\n\xff\xfe\n"), UnicodeDecodeError),
        (lambda write, tmp: str(tmp), IsADirectoryError),
    ],
    ids=["not-utf8", "folder"],
)
def test_unreadable_csv_raises_the_read_error(api, flow, csv_file, tmp_path, make, error):
    with pytest.raises(error):
        api.addCSV(make(csv_file, tmp_path))
    assert flow.pendingSmilesActions == []


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("addSmiles", (1,), "Argument 'smiles' must be str, not int"),
        ("addSmiles", (b"CCO",), "Argument 'smiles' must be str, not bytes"),
        ("addSmiles", ("CCO", 3.5), "Argument 'group' must be str or None, not float"),
        ("addCSV", (None,), "Argument 'csv' must be str, not NoneType"),
        ("addCSV", ("x.csv", ["g"]), "Argument 'group' must be str or None, not list"),
        ("addSmilesWithData", (("CCO",),), "Argument 'smiles' must be list, not tuple"),
        ("addSmilesWithData", ({"smi": "C"},), "Argument 'smiles' must be list, not dict"),
        ("_emitAction", (1, {}), "Argument 'action' must be str, not int"),
        ("_emitAction", ("reset", []), "Argument 'data' must be dict, not list"),
    ],
)
@pytest.mark.parametrize("running", [True, False], ids=["flow", "no-flow"])
def test_argument_types(api, method, args, message, running):
    flow = RunningFlow()
    if running:
        api._flow = flow
    with pytest.raises(TypeError) as raised:
        getattr(api, method)(*args)
    assert str(raised.value) == message
    assert flow.pendingSmilesActions == []


def test_flow_without_queue_leaves_data_untouched(api):
    class Broken:
        savedID = 3

    api._flow = Broken()
    data: dict = {"type": "reset", "data": {}}
    with pytest.raises(AttributeError):
        api._emitAction("reset", data)
    assert data == {"type": "reset", "data": {}}


def test_subclass_has_its_own_instance_and_its_own_emit(api, flow):
    seen = []

    class Recording(SmilesAPI):
        def _emitAction(self, action, data):
            seen.append((action, dict(data)))
            super()._emitAction(action, data)

    sub = Recording()
    assert sub is Recording() and sub is not api
    assert sub._flow is None
    sub._flow = flow
    sub.addSmiles("N", "amines")
    assert seen == [("addSmiles", {"type": "addSmiles", "data": {"smiles": "N", "group": "amines"}})]
    assert flow.pendingSmilesActions == [
        {"type": "addSmiles", "data": {"smiles": "N", "group": "amines"}, "savedID": 7}
    ]


def test_threads_keep_their_own_call_order(api, flow):
    def work(thread: int) -> None:
        for i in range(200):
            SmilesAPI().addSmiles(f"{thread}:{i}")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    smiles = [a["data"]["smiles"] for a in flow.pendingSmilesActions]
    assert len(smiles) == 800
    for t in range(4):
        assert [s for s in smiles if s.startswith(f"{t}:")] == [f"{t}:{i}" for i in range(200)]


@pytest.mark.parametrize(
    "setup, expected",
    [
        ("pass", "ok False"),
        (
            "import types, KeltoAPI; sys.modules['KeltoAPI.utils'] = types.ModuleType('KeltoAPI.utils')",
            "ImportError AttributeError",
        ),
    ],
    ids=["standalone", "utils-without-metaclass"],
)
def test_module_import(setup, expected):
    code = textwrap.dedent(
        f"""
        import sys
        {setup}
        try:
            import KeltoAPI.smiles
        except Exception as error:
            print(type(error).__name__, type(error.__cause__).__name__)
        else:
            print("ok", "KeltoAPI.plugins" in sys.modules)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == expected
