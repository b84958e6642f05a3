"""A process killed at any moment while saving configuration values leaves a configuration file that
holds either the values before the interrupted save or the values after it.

A helper process loads the SDK once and, on each request, forks a saver that stores counters in a loop;
the test kills the saver with SIGKILL after a random delay and checks the file."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
import time

from tests.helpers.children import child_environment

HELPER = r"""
import os, sys
import keltohost
keltohost.install()
from KeltoAPI.plugins import Plugin, PluginConfig, PluginVariable, VariableTypes

plugin = Plugin(noMetaLoad=True)
plugin.id = "chem"
plugin.addConfig(PluginConfig("Settings", "d", variables=[
    PluginVariable("counter", "Counter", "d", VariableTypes.NUMBER, -1),
    PluginVariable("payload", "Payload", "d", VariableTypes.STRING, ""),
], id="main"))
path = sys.argv[1]

def save_forever(counter, out):
    while True:
        os.write(out, b"%d\n" % counter)  # the save of `counter` starts; the one before has finished
        plugin._saveConfig(path, {"counter": counter, "payload": str(counter) * 2000})
        counter += 1

for line in sys.stdin:
    first = int(line)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        save_forever(first, write_end)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as announcements:
        started = announcements.readline()
        print(pid, flush=True)
        sys.stdin.readline()  # the test has killed the saver
        _, status = os.waitpid(pid, 0)
        rest = announcements.read()
    print(status, (started + rest).decode().replace("\n", " "), flush=True)
"""

KILLS = 80
TIME_BUDGET = 12.0


def read_state(path):
    """The counter saved in the file; None before the first value was merged in."""
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as handle:
        stored = json.load(handle)
    if "counter" not in stored:
        assert list(stored) == ["chem.config.main"]
        return None
    assert stored["payload"] == str(stored["counter"]) * 2000, "the file mixes two saves"
    return stored["counter"]


def test_killed_saves_never_leave_a_broken_file(tmp_path):
    script = tmp_path / "saver.py"
    script.write_text(HELPER)
    path = tmp_path / "chem.json"
    helper = subprocess.Popen(
        [sys.executable, str(script), str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_environment(), cwd=tmp_path,
    )
    rng = random.Random(20240611)
    previous = None  # the counter the file held after the last kill
    kills = 0
    try:
        started = time.monotonic()
        while kills < KILLS and time.monotonic() - started < TIME_BUDGET:
            helper.stdin.write(f"{kills * 1_000_000}\n")
            helper.stdin.flush()
            saver = int(helper.stdout.readline())
            time.sleep(rng.uniform(0.0, 0.03))
            os.kill(saver, signal.SIGKILL)
            helper.stdin.write("reaped?\n")
            helper.stdin.flush()
            status, *announced = helper.stdout.readline().split()
            assert os.WIFSIGNALED(int(status)) and os.WTERMSIG(int(status)) == signal.SIGKILL
            announced = [int(value) for value in announced]
            last = announced[-1]
            before = announced[-2] if len(announced) > 1 else previous
            state = read_state(path)
            assert state in (before, last), (state, before, last)
            assert not os.path.exists(str(path) + ".bak")
            previous = state
            kills += 1
    finally:
        helper.stdin.close()
        helper.wait(timeout=30)
        helper.stdout.close()
    assert helper.returncode == 0
    assert kills >= 20
