"""Finding blocks by identifier while plugin code changes the registry list it got from getBlocks():
whatever it does, getBlock and addBlock answer as a scan of the list would (the first match wins)."""

from __future__ import annotations

import copy
import logging
import pickle
from typing import Any, Callable, List, Optional

import pytest
from hypothesis import given, strategies as st

from KeltoAPI.plugins import Plugin, PluginBlock
from tests.helpers.budgets import property_settings


def make_plugin(*ids: str) -> Plugin:
    plugin = Plugin(noMetaLoad=True)
    plugin.id = "chem"
    for id in ids:
        plugin.addBlock(PluginBlock(id.upper(), "d", id=id))
    return plugin


def block(qualified: str) -> PluginBlock:
    """A block carrying an already qualified identifier, as plugin code might add it to the list."""
    made = PluginBlock("X", "d", id="x")
    made.id = qualified
    return made


def first_match(plugin: Plugin, id: str) -> Optional[Any]:
    return next((entry for entry in plugin.getBlocks() if entry.id == id), None)


def registered_by_scan(plugin: Plugin, id: str) -> bool:
    """Registration's own question: an entry without an identifier ends the scan as "not registered"."""
    for entry in plugin.getBlocks():
        if not hasattr(entry, "id"):
            return False
        if entry.id == id:
            return True
    return False


def assert_answers_as_a_scan(plugin: Plugin, extra: tuple = ()) -> None:
    for id in {entry.id for entry in plugin.getBlocks()} | {"chem.missing", *extra}:
        expected = first_match(plugin, id)
        if expected is None:
            with pytest.raises(Exception, match=rf"^Block {id} not found\.$"):
                plugin.getBlock(id)
        else:
            assert plugin.getBlock(id) is expected, id


def rename(position: int, id: str) -> Callable[[List[Any]], None]:
    def run(blocks: List[Any]) -> None:
        blocks[position].id = id

    return run


CHANGES = {
    "append new": lambda blocks: blocks.append(block("chem.d")),
    "append duplicate": lambda blocks: blocks.append(block("chem.b")),
    "extend": lambda blocks: blocks.extend([block("chem.d"), block("chem.a")]),
    "insert duplicate first": lambda blocks: blocks.insert(0, block("chem.c")),
    "remove": lambda blocks: blocks.remove(blocks[1]),
    "pop": lambda blocks: blocks.pop(),
    "delete slice": lambda blocks: blocks.__delitem__(slice(0, 2)),
    "clear": lambda blocks: blocks.clear(),
    "replace an entry": lambda blocks: blocks.__setitem__(0, block("chem.c")),
    "replace a slice": lambda blocks: blocks.__setitem__(slice(0, 1), [block("chem.b"), block("chem.e")]),
    "insert and pop, same length": lambda blocks: (blocks.insert(0, block("chem.c")), blocks.pop()),
    "reverse": lambda blocks: (blocks.append(block("chem.a")), blocks.reverse()),
    "sort": lambda blocks: (blocks.append(block("chem.a")), blocks.sort(key=lambda b: b.name, reverse=True)),
    "in-place add": lambda blocks: blocks.__iadd__([block("chem.a")]),
    "in-place repeat": lambda blocks: blocks.__imul__(2),
    "rename to a new id": rename(1, "chem.z"),
    "rename a later block to an earlier id": rename(2, "chem.a"),
    "rename an earlier block to a later id": rename(0, "chem.c"),
    "foreign entry": lambda blocks: blocks.insert(1, "text"),
}


@pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
def test_lookups_after_a_change_through_the_list_answer_as_a_scan(change, kelto_log):
    plugin = make_plugin("a", "b", "c")
    assert_answers_as_a_scan(plugin)  # every lookup once, so that a stale index would show
    change(plugin.getBlocks())
    if all(isinstance(entry, PluginBlock) for entry in plugin.getBlocks()):
        assert_answers_as_a_scan(plugin, extra=("chem.a", "chem.b", "chem.c"))
    # Registration sees the change too: a block under an identifier still listed is refused, with the warning.
    for id in ("a", "b", "c", "d", "z"):
        taken = registered_by_scan(plugin, f"chem.{id}")
        before = len(plugin.getBlocks())
        plugin.addBlock(PluginBlock("N", "d", id=id))
        assert len(plugin.getBlocks()) == before + (0 if taken else 1), id
    warned = [r.getMessage() for r in kelto_log.records if r.levelno == logging.WARNING]
    assert all(message.endswith("already exists. Skipping.") for message in warned)


def test_the_registry_is_a_list_whose_copies_and_pickles_are_plain_lists():
    plugin = make_plugin("a", "b")
    blocks = plugin.getBlocks()
    assert isinstance(blocks, list) and blocks == [plugin.getBlock("chem.a"), plugin.getBlock("chem.b")]
    assert repr(blocks).startswith("[<")
    for made in (copy.copy(blocks), copy.deepcopy(blocks), pickle.loads(pickle.dumps(blocks))):
        assert type(made) is list and [b.id for b in made] == ["chem.a", "chem.b"]
    restored = pickle.loads(pickle.dumps(plugin))
    assert [b.id for b in restored.getBlocks()] == ["chem.a", "chem.b"]
    restored.getBlocks().append(block("chem.c"))
    assert restored.getBlock("chem.c") is restored.getBlocks()[-1]


def test_a_registry_list_assigned_by_plugin_code_is_searched_as_it_is():
    plugin = make_plugin("a", "b")
    assert plugin.getBlock("chem.b").name == "B"
    mine = [block("chem.b"), block("chem.a")]
    plugin._blocks = mine
    assert plugin.getBlocks() is mine
    assert plugin.getBlock("chem.b") is mine[0]
    plugin.addBlock(PluginBlock("C", "d", id="c"))
    assert mine[-1].id == "chem.c" and plugin.getBlock("chem.c") is mine[-1]


def test_a_block_subclass_with_its_own_id_is_found_as_a_scan_finds_it():
    class Computed(PluginBlock):
        @property
        def id(self):
            return "chem." + self.name.lower()

        @id.setter
        def id(self, value):
            pass

    plugin = make_plugin("a")
    odd = Computed("B", "d", id="b")
    plugin.getBlocks().append(odd)
    assert plugin.getBlock("chem.b") is odd
    odd.name = "Q"  # renamed without assigning an id
    assert plugin.getBlock("chem.q") is odd
    assert_answers_as_a_scan(plugin)


OPERATIONS = st.one_of(
    st.tuples(st.just("add"), st.sampled_from("abcde")),
    st.tuples(st.just("append"), st.sampled_from("abcde")),
    st.tuples(st.just("insert"), st.integers(0, 6), st.sampled_from("abcde")),
    st.tuples(st.just("remove"), st.integers(0, 6)),
    st.tuples(st.just("rename"), st.integers(0, 6), st.sampled_from("abcde")),
    st.tuples(st.just("replace"), st.integers(0, 6), st.sampled_from("abcde")),
    st.tuples(st.just("get"), st.sampled_from("abcdef")),
    # Registering again a block that is already in the list, a copy of one, or one into another plugin:
    # each renames a block the index may hold.
    st.tuples(st.just("add again"), st.integers(0, 6)),
    st.tuples(st.just("add a copy"), st.integers(0, 6)),
    st.tuples(st.just("add elsewhere"), st.integers(0, 6)),
)


@property_settings(max_examples=150, deadline=None)
@given(st.lists(OPERATIONS, max_size=25))
def test_any_sequence_of_changes_and_lookups_answers_as_a_scan(operations):
    plugin, elsewhere = make_plugin(), make_plugin()
    elsewhere.id = "other"
    blocks = plugin.getBlocks()
    for operation in operations:
        kind, *args = operation
        if kind == "add":
            before = len(blocks)
            taken = first_match(plugin, f"chem.{args[0]}") is not None
            plugin.addBlock(PluginBlock("N", "d", id=args[0]))
            assert len(blocks) == before + (not taken)
        elif kind == "append":
            blocks.append(block(f"chem.{args[0]}"))
        elif kind == "insert":
            blocks.insert(args[0], block(f"chem.{args[1]}"))
        elif kind == "get":
            expected = first_match(plugin, f"chem.{args[0]}")
            if expected is None:
                with pytest.raises(Exception, match="not found"):
                    plugin.getBlock(f"chem.{args[0]}")
            else:
                assert plugin.getBlock(f"chem.{args[0]}") is expected
        elif blocks:
            position = args[0] % len(blocks)
            if kind == "remove":
                del blocks[position]
            elif kind == "add again":
                plugin.addBlock(blocks[position])
            elif kind == "add a copy":
                plugin.addBlock(blocks[position].copy())
            elif kind == "add elsewhere":
                elsewhere.addBlock(blocks[position])
            elif kind == "rename":
                blocks[position].id = f"chem.{args[1]}"
            else:
                blocks[position] = block(f"chem.{args[1]}")
    assert_answers_as_a_scan(plugin)
    assert_answers_as_a_scan(elsewhere)


@pytest.mark.parametrize("where", ["same plugin", "other plugin"])
def test_registering_a_registered_block_again_renames_it_where_the_index_sees_it(where, kelto_log):
    plugin = make_plugin("a", "b", "c")
    other = make_plugin()
    other.id = "other"
    target = plugin if where == "same plugin" else other
    moved = plugin.getBlock("chem.b")
    target.addBlock(moved)
    assert moved.id == f"{target.id}.chem.b"
    assert plugin.getBlock(moved.id) is moved
    with pytest.raises(Exception, match=r"^Block chem\.b not found\.$"):
        plugin.getBlock("chem.b")
    assert_answers_as_a_scan(plugin)
    assert_answers_as_a_scan(other)


def test_a_copy_of_a_registered_block_is_registered_on_its_own():
    plugin = make_plugin("a")
    original = plugin.getBlock("chem.a")
    duplicate = original.copy()
    duplicate.id = "a"
    plugin.addBlock(duplicate)  # a duplicate: refused, and the original stays found
    assert plugin.getBlocks() == [original] and plugin.getBlock("chem.a") is original
    twin = original.copy()
    plugin.addBlock(twin)
    assert twin.id == "chem.chem.a" and plugin.getBlock("chem.chem.a") is twin
    assert_answers_as_a_scan(plugin)


def test_a_block_class_that_watches_its_attributes_sees_registration_assign_the_id():
    assigned = []

    class Watched(PluginBlock):
        def __setattr__(self, name, value):
            assigned.append((name, value))
            super().__setattr__(name, value)

    plugin = make_plugin("a")
    watched = Watched("W", "d", id="w")
    assigned.clear()
    plugin.addBlock(watched)
    assert assigned == [("id", "chem.w")]
    assert plugin.getBlock("chem.w") is watched
    watched.id = "chem.v"
    assert plugin.getBlock("chem.v") is watched
    assert_answers_as_a_scan(plugin)
