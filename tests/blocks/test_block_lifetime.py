"""Blocks, connections and remotes refer to one another through C++ members; the garbage collector
must still see and free those cycles."""

import gc
import weakref

from block_helpers import make_block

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
