"""Speed of the plugin object: constructing a Plugin from its folder (call-stack search, plugin.meta,
logo.png) and registering 200 blocks. Prints medians.

    PYTHONPATH=build/<dir> python benchmarks/bench_plugin.py [--repeat N]
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from timing import median_seconds  # noqa: E402
import keltohost  # noqa: E402

keltohost.install()

from KeltoAPI.plugins import Plugin, PluginBlock, PluginVariable, VariableTypes  # noqa: E402

META = {
    "id": "Bench Plugin",
    "name": "Bench",
    "description": "Benchmark plugin",
    "author": "Kelto",
    "version": "1.0.0",
    "pluginFile": "plugin.py",
    "platforms": ["linux", "macos_arm"],
    "dependencies": ["numpy"],
}

SCRIPT = "from KeltoAPI.plugins import Plugin\n\n\ndef build():\n    return Plugin()\n"


def median_time(function, repeat: int) -> float:
    return median_seconds(function, repeat)


def make_folder(base: str) -> str:
    folder = os.path.join(base, "bench")
    os.makedirs(folder)
    with open(os.path.join(folder, "plugin.meta"), "w", encoding="utf-8") as handle:
        json.dump(META, handle)
    with open(os.path.join(folder, "logo.png"), "wb") as handle:
        handle.write(os.urandom(16 * 1024))
    with open(os.path.join(folder, "plugin.py"), "w", encoding="utf-8") as handle:
        handle.write(SCRIPT)
    return folder


def load_script(folder: str):
    spec = importlib.util.spec_from_file_location("bench_plugin_script", os.path.join(folder, "plugin.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as base:
        script = load_script(make_folder(base))
        plugin = script.build()
        assert plugin.id == "bench_plugin" and plugin.logo.startswith("data:image/png;base64,")
        construct = median_time(script.build, args.repeat)

        variables = [PluginVariable(f"v{i}", f"V{i}", "d", VariableTypes.STRING, "x") for i in range(3)]
        templates = [PluginBlock(f"Block {i}", "d", variables=variables, id=f"block_{i}") for i in range(200)]
        registrations = []
        for _ in range(max(args.repeat // 10, 10)):
            blocks = [block.copy() for block in templates]
            target = Plugin(noMetaLoad=True)
            target.id = "bench"
            start = time.perf_counter()
            for block in blocks:
                target.addBlock(block)
            registrations.append(time.perf_counter() - start)
            assert len(target.blocks) == 200
        register = statistics.median(registrations)

    print(f"construct Plugin from its folder: median {construct * 1e6:.1f} us ({args.repeat} runs, "
          f"stack depth {len(__import__('inspect').stack())})")
    print(f"register 200 blocks:             median {register * 1e3:.3f} ms ({len(registrations)} runs, "
          f"{register / 200 * 1e6:.2f} us per block)")


if __name__ == "__main__":
    main()
