"""Preset flows: the .flow files of a plugin's Flows folder, read and summarised by the host's Flow."""

from __future__ import annotations

import json
import logging
import sys
import types

import pytest


def write_flow(path, name):
    path.write_text(json.dumps({"version": 1, "name": name, "blocks": []}), encoding="utf-8")


@pytest.fixture
def plugin(make_plugin):
    return make_plugin()


def test_only_flow_files_of_the_flows_folder_are_listed(plugin, tmp_path, kelto_log):
    flows = tmp_path / "chem" / "Flows"
    flows.mkdir()
    write_flow(flows / "a.flow", "Docking")
    write_flow(flows / "b.txt", "text")
    write_flow(flows / "c.FLOW", "upper")
    (flows / "nested").mkdir()
    write_flow(flows / "nested" / "d.flow", "nested")
    result = plugin._flows
    assert [entry["name"] for entry in result] == ["Docking"]
    assert (result[0]["pluginID"], result[0]["pluginName"]) == ("chem", "Chemistry")
    assert result[0]["path"] == str(flows / "a.flow")
    assert plugin._flows is not result
    assert not kelto_log.records


def test_unreadable_flow_is_logged_and_left_out(plugin, tmp_path, kelto_log):
    flows = tmp_path / "chem" / "Flows"
    flows.mkdir()
    for name in ("one", "two", "three"):
        write_flow(flows / f"{name}.flow", name)
    (flows / "broken.flow").write_text("{not json")
    assert sorted(entry["name"] for entry in plugin._flows) == ["one", "three", "two"]
    [record] = kelto_log.records
    assert record.levelno == logging.ERROR and record.msg == "Error reading preset flow file %s: %s"
    assert record.args[0] == str(flows / "broken.flow") and isinstance(record.args[1], Exception)


def test_missing_or_lower_case_folder_gives_no_flows_without_the_host(plugin, tmp_path, monkeypatch):
    (tmp_path / "chem" / "flows").mkdir()
    write_flow(tmp_path / "chem" / "flows" / "a.flow", "a")
    # Without a Flows folder the host's module is not needed at all.
    monkeypatch.setitem(sys.modules, "Server.FlowManager", None)
    assert plugin._flows == []


def test_host_flow_class_is_looked_up_at_each_call(plugin, tmp_path, monkeypatch):
    flows = tmp_path / "chem" / "Flows"
    flows.mkdir()
    (flows / "x.flow").write_text("anything")
    calls = []

    class Flow:
        @staticmethod
        def read(filePath):
            calls.append(filePath)
            return "flow object"

        @staticmethod
        def flowProperties(flow, pluginID=None, pluginName=None):
            return {"flow": flow, "pluginID": pluginID, "pluginName": pluginName}

    monkeypatch.setitem(sys.modules, "Server.FlowManager", types.SimpleNamespace(Flow=Flow))
    assert plugin._flows == [{"flow": "flow object", "pluginID": "chem", "pluginName": "Chemistry"}]
    assert calls == [str(flows / "x.flow")]
    monkeypatch.setitem(sys.modules, "Server.FlowManager", None)
    with pytest.raises(ImportError):
        plugin._flows


def test_collecting_blocks_reads_the_flows_property(plugin, tmp_path, kelto_log):
    flows = tmp_path / "chem" / "Flows"
    flows.mkdir()
    (flows / "broken.flow").write_text("")
    plugin._addBlocks()
    assert [r.msg for r in kelto_log.records if r.levelno == logging.ERROR] == ["Error reading preset flow file %s: %s"]
