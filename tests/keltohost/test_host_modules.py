"""The local stand-in host: remotes, flows, the application object, install()."""

from __future__ import annotations

import copy as copy_module
import importlib
import json
import os
import pickle
import stat
import sys
import threading
import time
import types

import pytest

import keltohost
from keltohost import (
    AppDelegate,
    CommandFailed,
    CommandTimedOut,
    Flow,
    FlowError,
    LocalRemote,
    RemoteNotFound,
    RemotesConfigError,
    RemotesManager,
    SshRemote,
)

SERVER_NAMES = ("App", "Server", "Server.RemotesManager", "Server.FlowManager")


@pytest.fixture
def remote():
    return LocalRemote(RemotesManager.LOCAL_REMOTE_NAME)


@pytest.fixture
def app():
    yield AppDelegate()
    keltohost.reset()


@pytest.fixture
def server_modules():
    """Give the test a clean slate of server module names and restore the
    entries that were there before."""
    saved = {name: sys.modules.pop(name) for name in SERVER_NAMES if name in sys.modules}
    yield
    for name in SERVER_NAMES:
        sys.modules.pop(name, None)
    sys.modules.update(saved)


# -- commands -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("merge", "expected"),
    [(True, "out\nerr\nend\n"), (False, "out\nend\n")],
)
def test_command_returns_output_with_or_without_stderr(remote, merge, expected):
    command = "echo out; echo err >&2; echo end"
    assert remote.command(command, None, False, merge, None) == expected


def test_command_output_keeps_line_endings_and_survives_bad_bytes(remote):
    assert remote.command(r"printf 'a\r\nb\377'") == "a\r\nb\ufffd"


@pytest.mark.parametrize("merge", [True, False])
def test_failed_command_carries_its_output(remote, merge):
    with pytest.raises(CommandFailed) as caught:
        remote.command("echo out; echo bad >&2; exit 3", mergeStdErr=merge)
    error = caught.value
    assert error.returncode == 3
    if merge:
        assert (error.stdout, error.stderr) == ("out\nbad\n", "")
    else:
        assert (error.stdout, error.stderr) == ("out\n", "bad\n")
    assert "status 3" in str(error) and "bad" in str(error)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.stdout, copy.stderr, copy.returncode) == (
        CommandFailed,
        str(error),
        error.stdout,
        error.stderr,
        3,
    )


def _gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as handle:
            return handle.read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_timeout_kills_the_whole_command_and_keeps_partial_output(remote, tmp_path):
    pidFile = tmp_path / "pid"
    start = time.monotonic()
    with pytest.raises(CommandTimedOut) as caught:
        remote.command(f"sleep 60 & echo $! > {pidFile}; echo started; sleep 60", timeout=0.5)
    assert time.monotonic() - start < 10
    error = caught.value
    assert isinstance(error, CommandFailed)
    assert error.stdout == "started\n" and error.timeout == 0.5
    assert "timed out" in str(error)
    background = int(pidFile.read_text())
    deadline = time.monotonic() + 5
    while not _gone(background) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _gone(background)


def test_env_adds_to_the_environment_without_changing_this_process(remote, monkeypatch):
    monkeypatch.setenv("KELTO_BASE", "base")
    out = remote.command('echo "$KELTO_X|$KELTO_BASE"; command -v bash >/dev/null && echo ok',
                         env={"KELTO_X": "a b"})
    assert out == "a b|base\nok\n"
    assert "KELTO_X" not in os.environ


@pytest.mark.parametrize(
    ("arguments", "error"),
    [
        ((b"echo",), TypeError),
        (("echo", True), TypeError),
        (("echo", "5"), TypeError),
        (("echo", 0), ValueError),
        (("echo", -1.5), ValueError),
        (("echo", None, False, True, ["A=1"]), TypeError),
        (("echo", None, False, True, {"A": 1}), TypeError),
    ],
)
def test_command_refuses_bad_arguments(remote, arguments, error):
    with pytest.raises(error):
        remote.command(*arguments)


# -- cd -------------------------------------------------------------------------


def test_cd_nests_resolves_relative_paths_and_unwinds(remote, tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    monkeypatch.setenv("HOME", str(tmp_path / "sub"))
    outside = remote.command("pwd")
    with remote.cd(str(tmp_path)):
        assert remote.command("pwd") == f"{tmp_path}\n"
        with remote.cd("sub"):
            assert remote.command("pwd") == f"{tmp_path}/sub\n"
        with pytest.raises(RuntimeError):
            with remote.cd("~"):
                assert remote.command("pwd") == f"{tmp_path}/sub\n"
                raise RuntimeError
        assert remote.command("pwd") == f"{tmp_path}\n"
    assert remote.command("pwd") == outside


def test_command_in_missing_folder_fails(remote, tmp_path):
    with remote.cd(str(tmp_path / "missing")), pytest.raises(CommandFailed) as caught:
        remote.command("true")
    assert "missing" in str(caught.value) and "missing" in caught.value.stdout


def test_concurrent_commands_each_run_in_their_own_folder(remote, tmp_path):
    count = 8
    folders = [tmp_path / f"d{index}" for index in range(count)]
    for folder in folders:
        folder.mkdir()
    barrier = threading.Barrier(count + 1)
    seen: dict[int, list[str]] = {}
    errors: list[BaseException] = []

    def work(index: int) -> None:
        try:
            barrier.wait()
            if index == 0:  # one thread never enters a cd
                seen[index] = [remote.command("pwd; sleep 0.05; pwd") for _ in range(3)]
                return
            with remote.cd(str(folders[index])):
                seen[index] = [remote.command("pwd; sleep 0.05; pwd") for _ in range(3)]
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    barrier.wait()
    for thread in threads:
        thread.join()
    assert errors == []
    assert seen[0] == [f"{os.getcwd()}\n" * 2] * 3
    for index in range(1, count):
        assert seen[index] == [f"{folders[index]}\n" * 2] * 3


# -- transfers ------------------------------------------------------------------


def test_transfers_copy_files_and_folders(remote, tmp_path, monkeypatch):
    source = tmp_path / "in.txt"
    source.write_bytes(b"data\r\n")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))

    written = remote.transferTo(str(source), "~/a/b/out.txt")
    assert written == str(tmp_path / "home/a/b/out.txt")
    assert (tmp_path / "home/a/b/out.txt").read_bytes() == b"data\r\n"

    # Into an existing folder; remote-side relative paths follow cd.
    with remote.cd(str(tmp_path / "home")):
        assert remote.transferTo(str(source), "a") == str(tmp_path / "home/a/in.txt")
        back = remote.transferFrom("a/b/out.txt", str(tmp_path / "back/x.txt"))
    assert back == str(tmp_path / "back/x.txt")
    assert (tmp_path / "back/x.txt").read_bytes() == b"data\r\n"

    copied = remote.transferFrom(str(tmp_path / "home/a"), str(tmp_path / "tree"))
    assert sorted(os.listdir(copied)) == ["b", "in.txt"]
    assert [name for name in os.listdir(tmp_path / "home/a") if name.endswith(".part")] == []

    with pytest.raises(FileNotFoundError, match="nothing"):
        remote.transferTo(str(tmp_path / "nothing"), str(tmp_path / "x"))


# -- remotes manager and application object -----------------------------------------


def test_remotes_manager_reads_its_folder(tmp_path):
    (tmp_path / "remotes.json").write_text(json.dumps({"remotes": [
        {"name": "cluster", "host": "hpc", "workDir": "/scratch/k"},
        {"name": RemotesManager.LOCAL_REMOTE_NAME, "workDir": "/work/local"},
        {"name": "hpc", "transport": "ssh", "host": "login.example.org", "user": "alice", "port": 2222,
         "options": ["StrictHostKeyChecking=accept-new"]},
    ]}))
    manager = RemotesManager(str(tmp_path))
    assert manager.remoteExists("cluster") and manager.remoteExists(RemotesManager.LOCAL_REMOTE_NAME)
    # An SSH remote is declared without connecting: nothing is asked of it before its first command.
    hpc = manager.getRemote("hpc")
    assert isinstance(hpc, SshRemote) and (hpc.name, hpc.host) == ("hpc", "login.example.org")
    assert pickle.loads(pickle.dumps(hpc)).connection.target == "alice@login.example.org"
    assert not manager.remoteExists("gone") and not manager.remoteExists(None)
    cluster = manager.getRemote("cluster")
    assert (cluster.name, cluster.host, cluster.workDir) == ("cluster", "hpc", "/scratch/k")
    assert manager.localRemote.workDir == "/work/local"
    bound = manager.getRemote(RemotesManager.LOCAL_REMOTE_NAME, flowPath=str(tmp_path / "f.flow"))
    assert bound.workDir == str(tmp_path) and bound.name == RemotesManager.LOCAL_REMOTE_NAME
    with pytest.raises(RemoteNotFound, match="gone"):
        manager.getRemote("gone")
    with pytest.raises(ValueError):
        manager.removeRemote(RemotesManager.LOCAL_REMOTE_NAME)

    # A changed file is read again.
    (tmp_path / "remotes.json").write_text('{"remotes": [{"name": "renamed"}]}')
    assert RemotesManager(str(tmp_path)).remoteNames() == [RemotesManager.LOCAL_REMOTE_NAME, "renamed"]

    bare = RemotesManager(None)
    assert bare.remoteNames() == [RemotesManager.LOCAL_REMOTE_NAME]
    assert bare.localRemote.userHome == os.path.expanduser("~")
    assert bare.localRemote.host == "localhost"


@pytest.mark.parametrize(
    "content",
    [
        "{not json",
        '["cluster"]',
        '{"remotes": {"name": "x"}}',
        '{"remotes": [{"host": "x"}]}',
        '{"remotes": [{"name": "x", "port": 22}]}',
        '{"remotes": [{"name": ""}]}',
        '{"remotes": [{"name": "x"}, {"name": "x"}]}',
        '{"remotes": [{"name": "x", "transport": "ssh"}]}',
        '{"remotes": [{"name": "x", "transport": "telnet", "host": "h"}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "-oProxyCommand=touch pwned"}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "user": "a b"}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "port": true}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "port": 70000}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "options": "A=b"}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "options": ["A=b\\nProxyCommand x"]}]}',
        '{"remotes": [{"name": "x", "transport": "ssh", "host": "h", "userHome": "/h"}]}',
        '{"remotes": [{"name": "Local", "transport": "ssh", "host": "h"}]}',
    ],
)
def test_bad_remotes_file_is_reported(tmp_path, content):
    (tmp_path / "remotes.json").write_text(content)
    with pytest.raises(RemotesConfigError, match="remotes"):
        RemotesManager(str(tmp_path))


def test_app_delegate_is_one_configurable_object(app, tmp_path):
    assert AppDelegate() is app and not app.flowAppSupportDir
    (tmp_path / "remotes.json").write_text('{"remotes": [{"name": "cluster"}]}')
    keltohost.configure(supportDir=tmp_path)
    assert AppDelegate().flowAppSupportDir == str(tmp_path)
    assert AppDelegate().server.remoteManager.remoteExists("cluster")

    # A bad remotes file leaves the configuration as it was.
    other = tmp_path / "other"
    other.mkdir()
    (other / "remotes.json").write_text("{")
    with pytest.raises(RemotesConfigError):
        keltohost.configure(supportDir=str(other))
    assert AppDelegate().flowAppSupportDir == str(tmp_path)

    keltohost.reset()
    assert AppDelegate().flowAppSupportDir is None
    assert not AppDelegate().server.remoteManager.remoteExists("cluster")


# -- flows ------------------------------------------------------------------------


class LiveBlock:
    """Stands for a placed SDK block: an id and a minimal encoding."""

    def __init__(self, blockID: str, placedID: int, value: object) -> None:
        self.id = blockID
        self.placedID = placedID
        self.value = value

    def _minimalEncode(self) -> dict:
        return {"id": self.id, "placedID": self.placedID, "variables": [{"id": "v", "value": self.value}]}


def _entry(placedID: int, blockID: str = "plug.block", **extra: object) -> dict:
    return {"blockID": blockID, "id": blockID, "placedID": placedID, **extra}


def test_flow_round_trip_with_live_blocks(tmp_path):
    path = tmp_path / "docking.flow"
    flow = Flow(
        path=str(path),
        name="Docking",
        blocks=[_entry(1, time=2.5), _entry(2, blockID="plug.other"), {"id": "plug.third", "placedID": 3}],
        extra={"editor": {"zoom": 2}},
    )
    flow.pendingSmilesActions.append({"type": "reset"})
    flow.liveBlocks = [LiveBlock("plug.other", 2, "fresh"), LiveBlock("plug.new", 9, "é")]
    assert flow.write() == str(path)

    document = json.loads(path.read_text(encoding="utf-8"))
    assert list(document) == ["version", "name", "description", "savedID", "blocks", "editor"]
    assert "pendingSmilesActions" not in document
    assert isinstance(document["savedID"], str) and document["savedID"]

    again = Flow.read(str(path))
    assert (again.name, again.savedID, again.path, again.extra) == (
        "Docking", flow.savedID, str(path), {"editor": {"zoom": 2}})
    assert again.pendingSmilesActions == [] and again.liveBlocks == []
    # Entry 1 kept, entry 2 replaced in place, the third gains its blockID, the new one is appended.
    assert [entry["placedID"] for entry in again.blocks] == [1, 2, 3, 9]
    assert again.blocks[0] == _entry(1, time=2.5)
    assert again.blocks[1] == {"blockID": "plug.other", "id": "plug.other", "placedID": 2,
                               "variables": [{"id": "v", "value": "fresh"}]}
    assert again.blocks[2]["blockID"] == "plug.third"
    assert again.blockEntry(9)["variables"][0]["value"] == "é"

    # Saving again keeps the saved identity.
    again.write()
    assert Flow.read(str(path)).savedID == flow.savedID


def test_flow_write_is_atomic(tmp_path, monkeypatch):
    path = tmp_path / "f.flow"
    Flow(path=str(path), name="f", blocks=[_entry(1)]).write()
    os.chmod(path, 0o640)
    before = path.read_bytes()

    flow = Flow.read(str(path))
    flow.blocks[0]["extraData"] = {"bad": {1, 2}}
    with pytest.raises(FlowError, match="f.flow"):
        flow.write()
    assert path.read_bytes() == before

    flow.blocks[0]["extraData"] = {"good": 1}

    def failingReplace(source, destination):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", failingReplace)
    with pytest.raises(OSError, match="disk full"):
        flow.write()
    monkeypatch.undo()
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["f.flow"]

    flow.write()
    assert json.loads(path.read_text())["blocks"][0]["extraData"] == {"good": 1}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(tmp_path) == ["f.flow"]


def test_flows_and_remotes_survive_copying_and_pickling(tmp_path, remote):
    flow = Flow(path=str(tmp_path / "c.flow"), name="c", blocks=[_entry(1)])
    for copy in (copy_module.deepcopy(flow), pickle.loads(pickle.dumps(flow))):
        assert copy.blocks == flow.blocks and copy.blocks is not flow.blocks
        copy.write()
    with remote.cd(str(tmp_path)):
        for copy in (copy_module.deepcopy(remote), pickle.loads(pickle.dumps(remote))):
            assert (copy.name, copy.workDir) == (remote.name, remote.workDir)
            assert copy.command("pwd") == f"{os.getcwd()}\n"


def test_flow_without_path_cannot_be_written():
    with pytest.raises(FlowError, match="no path"):
        Flow(name="unsaved").write()


@pytest.mark.parametrize(
    ("content", "fault"),
    [
        ("{oops", "not valid JSON"),
        ("[]", "JSON object"),
        ('{"blocks": []}', "version"),
        ('{"version": 2}', "version"),
        ('{"version": true}', "version"),
        ('{"version": 1, "name": 5}', "name"),
        ('{"version": 1, "blocks": {}}', "blocks"),
        ('{"version": 1, "blocks": [7]}', "block 0"),
        ('{"version": 1, "blocks": [{"placedID": 1}]}', "blockID"),
        ('{"version": 1, "blocks": [{"blockID": "a", "placedID": "1"}]}', "placedID"),
        ('{"version": 1, "blocks": [{"blockID": "a", "placedID": 1}, {"id": "b", "placedID": 1}]}',
         "placedID 1"),
    ],
)
def test_bad_flow_file_is_reported(tmp_path, content, fault):
    path = tmp_path / "bad.flow"
    path.write_text(content)
    with pytest.raises(FlowError) as caught:
        Flow.read(str(path))
    assert str(path) in str(caught.value) and fault in str(caught.value)


def test_missing_flow_file_raises_the_read_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        Flow.read(str(tmp_path / "none.flow"))


def test_flow_properties_carry_the_plugin_tags(tmp_path):
    path = tmp_path / "p.flow"
    path.write_text('{"version": 1, "blocks": [{"id": "x.a", "placedID": 4}]}')
    properties = Flow.flowProperties(Flow.read(str(path)), pluginID="x", pluginName="X tools")
    assert properties["pluginID"] == "x" and properties["pluginName"] == "X tools"
    assert properties["name"] == "p" and properties["blockIDs"] == ["x.a"]


@pytest.mark.parametrize(
    ("path", "workDir"),
    [
        ("/data/dock.flow", "/data/dock"),
        ("/data/a.b.flow", "/data/a.b"),
        ("/data/dock", "/data/dock_work"),
        ("/data/.flow", "/data/.flow_work"),
    ],
)
def test_flow_work_dir_is_a_folder_beside_the_file(path, workDir):
    assert Flow.flowWorkDir(path) == workDir


def test_flow_work_dir_is_absolute_and_creates_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert Flow.flowWorkDir("sub/f.flow") == str(tmp_path / "sub" / "f")
    assert os.listdir(tmp_path) == []


# -- install ------------------------------------------------------------------------


@pytest.mark.usefixtures("server_modules")
def test_install_registers_server_names_and_uninstall_removes_them():
    assert sorted(keltohost.install()) == sorted(SERVER_NAMES)
    assert keltohost.install() == keltohost.installed()  # idempotent

    remotesModule = importlib.import_module("Server.RemotesManager")
    assert remotesModule.RemotesManager is RemotesManager
    assert remotesModule.CommandFailed is CommandFailed and remotesModule.RemotesAPI is keltohost.RemotesAPI
    from Server.FlowManager import Flow as InstalledFlow
    import App
    import Server

    assert InstalledFlow is Flow and App.AppDelegate() is AppDelegate()
    assert Server.RemotesManager is remotesModule

    keltohost.uninstall()
    assert not any(name in sys.modules for name in SERVER_NAMES)
    with pytest.raises(ImportError):
        importlib.import_module("Server.FlowManager")


@pytest.mark.usefixtures("server_modules")
def test_install_leaves_existing_modules_alone():
    realApp = types.ModuleType("App")
    sys.modules["App"] = realApp
    assert keltohost.install() == ["Server", "Server.RemotesManager", "Server.FlowManager"]
    assert sys.modules["App"] is realApp
    keltohost.uninstall()
    assert sys.modules["App"] is realApp and "Server" not in sys.modules
