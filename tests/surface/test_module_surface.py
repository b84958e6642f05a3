import importlib
import pickle
import subprocess
import sys
import textwrap

import pytest

import KeltoAPI.plugins as plugins
from KeltoAPI.plugins import (
    BlockNotFoundError,
    OutputIDNotFound,
    PluginBlockTypes,
    UniqueVariableIDException,
    VariableTypes,
)


def test_variable_types_members_and_order():
    types = VariableTypes.getTypes()
    assert len(types) == len(VariableTypes) == 34
    assert [t.name for t in types[:3]] == ["ANY", "ATOM", "BOOLEAN"]
    assert [t.name for t in types[-3:]] == ["TEXT_AREA", "_GROUP", "_LIST"]
    assert types is not VariableTypes.getTypes()
    assert list(VariableTypes)[0] is VariableTypes.ANY and list(VariableTypes)[-1] is VariableTypes.PASSWORD


@pytest.mark.parametrize(
    "member, text",
    [
        (VariableTypes.STRING_LIST, "string[]"),
        (VariableTypes._GROUP, "group"),
        (VariableTypes._LIST, "_list"),
        (VariableTypes.NUMBER_RANGE, "[number, number, number]"),
        (VariableTypes.CONSTRAINED_NUMBER_RANGE, "[number, number, number, constrain]"),
    ],
)
def test_variable_types_print_as_their_value(member, text):
    assert str(member) == text
    assert repr(member) == text
    assert member == text and text == member
    assert hash(member) == hash(text)


def test_variable_types_equality_and_lookup():
    assert VariableTypes.STRING == "string"
    assert VariableTypes.STRING != VariableTypes.TEXT_AREA
    assert "number" in VariableTypes.getTypes()
    assert "numbers" not in VariableTypes.getTypes()
    assert {VariableTypes.FILE: 1}["file"] == 1
    assert VariableTypes("string") is VariableTypes.STRING
    assert isinstance(VariableTypes.STRING, str)


def test_enumerations_pickle_and_copy_to_the_same_member():
    import copy

    for member in (VariableTypes.SMILES, PluginBlockTypes.NOTE):
        assert pickle.loads(pickle.dumps(member)) is member
        assert copy.deepcopy(member) is member


def test_plugin_block_types():
    assert [m.value for m in PluginBlockTypes] == ["base", "input", "action", "slurm", "config", "ghost", "note"]
    assert str(PluginBlockTypes.SLURM) == "slurm"
    assert PluginBlockTypes.BASE == "base" and hash(PluginBlockTypes.BASE) == hash("base")
    assert PluginBlockTypes.__doc__ == "The different types of blocks."
    assert VariableTypes.__doc__ == "The types of variables."


def test_unique_variable_id_exception():
    default = UniqueVariableIDException("message only")
    assert default.variableId == "Unknown"
    assert str(default) == "message only" and default.args == ("message only",)
    named = UniqueVariableIDException(message="m", variableId="x")
    assert named.variableId == "x"
    restored = pickle.loads(pickle.dumps(named))
    assert (type(restored), str(restored), restored.variableId) == (UniqueVariableIDException, "m", "x")
    with pytest.raises(TypeError, match="Argument 'variableId' must be str, not int"):
        UniqueVariableIDException("m", 3)
    with pytest.raises(TypeError, match="Argument 'message' must be str"):
        UniqueVariableIDException(None)


def test_block_not_found_error_and_output_id_not_found():
    assert str(BlockNotFoundError("abc")) == "Block with ID 'abc' not found."
    with pytest.raises(TypeError, match="Argument 'blockID' must be str, not int"):
        BlockNotFoundError(5)
    assert issubclass(OutputIDNotFound, Exception)
    assert str(OutputIDNotFound("Output ID 'x' not found.")) == "Output ID 'x' not found."

    class Custom(BlockNotFoundError):
        pass

    with pytest.raises(BlockNotFoundError):
        raise Custom("z")


def test_type_names():
    import typing

    assert plugins.T.__name__ == "T" and plugins.T.__constraints__ == (str, list[str])
    assert typing.get_args(plugins.RemoteUnion) == (typing.ForwardRef("RemotesAPI"), typing.ForwardRef("PluginRemote"))
    (literal,) = typing.get_args(plugins.PlatformType)
    assert typing.get_args(literal) == ("universal", "linux", "macos_intel", "macos_arm")


def test_names_taken_from_utils():
    utils = importlib.import_module("KeltoAPI.utils")
    assert plugins.ResetRemoteException is utils.ResetRemoteException
    assert plugins.get_unique_dir_name is utils.get_unique_dir_name


def _run_isolated(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_import_fails_without_utils_and_needs_no_server_modules():
    missing_utils = _run_isolated(
        """
        import sys
        sys.modules["KeltoAPI.utils"] = None
        try:
            import KeltoAPI.plugins
        except ImportError as error:
            print("refused", error)
        """
    )
    assert "refused" in missing_utils.stdout, missing_utils.stderr
    no_server = _run_isolated(
        """
        import sys
        for name in ("App", "Server", "Server.RemotesManager", "Server.FlowManager"):
            sys.modules[name] = None
        import KeltoAPI.plugins, KeltoAPI.smiles
        print("imported")
        """
    )
    assert no_server.stdout.strip() == "imported", no_server.stderr
