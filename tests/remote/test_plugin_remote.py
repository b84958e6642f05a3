import pytest
from tests.helpers.blocks import make_block
from tests.helpers.remote import FakeRemote

from KeltoAPI.plugins import PluginRemote
from Server.RemotesManager import CommandFailed, RemotesManager


@pytest.fixture
def wrapper(recording_remote):
    return PluginRemote(recording_remote, "the block")


def test_construction_and_forwarded_texts(wrapper, recording_remote):
    assert PluginRemote.__doc__ == "Remote interface for blocks"
    assert wrapper._remote is recording_remote and wrapper.block == "the block"
    assert wrapper.cd == recording_remote.cd and "cd" in vars(wrapper)
    assert (wrapper.userHome, wrapper.workDir, wrapper.name, wrapper.host) == (
        "/home/u", "/scratch/kelto", "cluster", "cluster.example")
    recording_remote.workDir = "/moved"
    assert wrapper.workDir == "/moved"


def test_command_forwards_five_positional_arguments(wrapper, recording_remote):
    assert wrapper.command("ls") == "ok"
    wrapper.command("env", timeout=5, forceLocal=True, mergeStdErr=False, env={"A": "1"})
    assert recording_remote.log == [
        ("command", ("ls", None, False, True, None), {}),
        ("command", ("env", 5, True, False, {"A": "1"}), {}),
    ]


@pytest.mark.parametrize(
    "arguments, argument",
    [((1,), "command"), (("ls", True), "timeout"), (("ls", 1.5), "timeout"), (("ls", None, False, True, []), "env")],
)
def test_command_argument_types(wrapper, recording_remote, arguments, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' must be"):
        wrapper.command(*arguments)
    assert recording_remote.log == []


@pytest.mark.parametrize(
    "destination, sent",
    [
        ("~/data/~tmp", "/home/u/data/~tmp"),
        ("~", "/home/u"),
        ("~user/x", "~user/x"),
        ("/abs/~", "/abs/~"),
    ],
)
def test_transfers_expand_only_a_leading_home(wrapper, recording_remote, destination, sent):
    assert wrapper.sendData("~/src", destination) == sent
    assert wrapper.getData(destination, "~/dst") == "~/dst"
    assert recording_remote.log == [("transferTo", "~/src", sent), ("transferFrom", sent, "~/dst")]


@pytest.mark.parametrize("reply", [None, "done"])
def test_transfer_results_pass_through(reply):
    remote = FakeRemote(default=reply, transfer_reply=reply)
    assert PluginRemote(remote, None).sendData("a", "b") == reply


def test_transfer_checks(wrapper):
    with pytest.raises(TypeError, match="^Argument 'source' must be str"):
        wrapper.sendData(1, "b")
    with pytest.raises(TypeError, match="^Argument 'destination' must be str"):
        wrapper.getData("a", None)
    bad = PluginRemote(FakeRemote(default=5, transfer_reply=5), None)
    with pytest.raises(TypeError, match="transferTo must be str or None, not int"):
        bad.sendData("a", "b")


def test_is_local_compares_names_only(recording_remote):
    assert PluginRemote(recording_remote, None).isLocal is False
    recording_remote.name = RemotesManager.LOCAL_REMOTE_NAME
    recording_remote.host = "far.away"
    assert PluginRemote(recording_remote, None).isLocal is True


def test_class_level_cd_enters_the_host_context(recording_remote):
    wrapper = PluginRemote(recording_remote, None)
    del wrapper.cd  # the class-level context manager is reached when the instance attribute is gone
    with wrapper.cd("/w"):
        recording_remote.log.append(("body",))
    with pytest.raises(KeyError):
        with PluginRemote.cd(wrapper, "/x"):
            raise KeyError("inside")
    assert recording_remote.log == [("enter", "/w"), ("body",), ("leave", "/w"), ("enter", "/x"), ("leave", "/x")]


def test_local_remote_of_the_host_runs_commands_in_a_folder(tmp_path):
    block = make_block().copy()
    block._setRemote(RemotesManager().localRemote)
    with block.remote.cd(str(tmp_path)):
        assert block.remote.command("pwd").strip() == str(tmp_path)
    with pytest.raises(CommandFailed):
        block.remote.command("exit 3")
