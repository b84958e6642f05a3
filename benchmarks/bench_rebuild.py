"""Cost of a one-file change in the developer build: each .cpp file in turn is touched and the build
brought up to date again (that file recompiled, the module relinked). Prints the CPU time (compiler and
linker, from the children's resource usage, so that other work on a shared machine counts little) and the
wall time of each rebuild, slowest first.

    scripts/dev-build.sh build/dev
    python benchmarks/bench_rebuild.py [--build-dir build/dev] [--check] [FILE...]

--check exits with status 1 when a rebuild costs 10 s of CPU or more.
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import time
from typing import List, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIMIT = 10.0


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def rebuild(build_dir: str) -> Tuple[float, float]:
    cpu, wall = children_cpu(), time.monotonic()
    subprocess.run(["cmake", "--build", build_dir, "-j", "2"], check=True, stdout=subprocess.DEVNULL)
    return children_cpu() - cpu, time.monotonic() - wall


def sources(arguments: List[str]) -> List[str]:
    if arguments:
        return [os.path.abspath(path) for path in arguments]
    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "src")):
        found += [os.path.join(folder, name) for name in names if name.endswith(".cpp")]
    return sorted(found)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--check", action="store_true", help=f"exit 1 when a rebuild costs {LIMIT:.0f} s or more")
    parser.add_argument("files", nargs="*", help="the .cpp files to touch (default: every one under src/)")
    options = parser.parse_args()
    rebuild(options.build_dir)  # start from an up-to-date build
    results = []
    for path in sources(options.files):
        os.utime(path)
        cpu, wall = rebuild(options.build_dir)
        results.append((cpu, wall, os.path.relpath(path, ROOT)))
        print(f"{cpu:6.1f} s CPU {wall:6.1f} s wall  {results[-1][2]}", file=sys.stderr, flush=True)
    results.sort(reverse=True)
    print(f"{'CPU s':>7}{'wall s':>8}  file (slowest first)")
    for cpu, wall, name in results:
        print(f"{cpu:7.1f}{wall:8.1f}  {name}")
    over = [name for cpu, _, name in results if cpu >= LIMIT]
    for name in over:
        print(f"MISSED: a change to {name} costs {LIMIT:.0f} s or more")
    return 1 if over and options.check else 0


if __name__ == "__main__":
    sys.exit(main())
