"""Object lifetimes: blocks, connections and remotes refer to one another through C++ members, and the
garbage collector must still see and free those cycles; objects whose __init__ never ran must refuse
to be used instead of crashing."""

import gc
import weakref

import pytest
from tests.helpers.blocks import make_block

from KeltoAPI.plugins import BlockConnection, BlockVarPair, NoteBlock, PluginRemote


def collected(make):
    refs = [weakref.ref(make()) for _ in range(50)]
    gc.collect()
    return sum(ref() is not None for ref in refs)


def test_placed_blocks_with_remotes_are_freed(recording_remote):
    def placement():
        block = make_block().copy()
        block._setRemote(recording_remote)
        block.extraData["self"] = block
        block.copy()
        return block

    assert collected(placement) == 0


def test_cycles_through_connections_and_notes_are_freed():
    def connection():
        pair = BlockVarPair(1, "a", "v", "string", [])
        link = BlockConnection(pair, pair, True)
        pair.variableAllowedValues.append(link)
        return link

    def note():
        block = NoteBlock("n", "d", id="n")
        block.contents = [block]
        return block

    assert collected(connection) == 0
    assert collected(note) == 0


def test_a_remote_wrapper_and_its_block_are_freed_together(recording_remote):
    def wrapper():
        block = make_block().copy()
        remote = PluginRemote(recording_remote, block)
        block.remote = remote
        return remote

    assert collected(wrapper) == 0


UNINITIALISED_USES = [
    (lambda cls: cls.__new__(cls).id, "PluginBlock"),
    (lambda cls: cls.__new__(cls)._toDict(), "PluginBlock"),
    (lambda cls: cls.__new__(cls).copy(), "PluginBlock"),
    (lambda cls: cls.__new__(cls).contents, "NoteBlock"),
    (lambda cls: cls.__new__(cls).origin, "BlockConnection"),
    (lambda cls: str(cls.__new__(cls)), "BlockVarPair"),
    (lambda cls: cls.__new__(cls).command("ls"), "PluginRemote"),
    (lambda cls: cls.__new__(cls).block, "PluginRemote"),
    (lambda cls: cls.__new__(cls).status, "SlurmBlock"),
    (lambda cls: cls.__new__(cls).views, "Plugin"),
    (lambda cls: setattr(cls.__new__(cls), "_blocks", []), "Plugin"),
    (lambda cls: cls.__new__(cls).endpoints, "PluginPage"),
    (lambda cls: cls.__new__(cls).url, "PluginEndpoint"),
]


@pytest.mark.parametrize("use, name", UNINITIALISED_USES)
def test_objects_whose_init_never_ran_raise_instead_of_crashing(use, name):
    from KeltoAPI import plugins

    with pytest.raises(TypeError, match="not initialised"):
        use(getattr(plugins, name))
