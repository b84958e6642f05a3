#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment, from binaries only (its dependencies from PyPI)
# and with no compiler on the PATH, then imports both modules, checks that the stubs came along, runs the
# package's tests against it and, when the wheel ships the `kelto` command, the example plugin's flow.
#   scripts/test-wheel.sh WHEEL [pytest args...]
#   scripts/test-wheel.sh --build VERSION [pytest args...]   builds the wheel for CPython VERSION first
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

if [ "${1:-}" = --build ]; then
  version=${2:?usage: scripts/test-wheel.sh --build VERSION [pytest args...]}
  shift 2
  bash scripts/build-wheels.sh "$version"
  wheel=$(ls -t dist/*-cp"${version/./}"-*.whl | head -n 1)
else
  wheel=${1:?usage: scripts/test-wheel.sh WHEEL|--build [pytest args...]}
  shift
fi
wheel=$(realpath "$wheel")
# The interpreter the wheel is for, from its tag (cp310 is 3.10).
tag=$(basename "$wheel" | sed -E 's/^[^-]+-[^-]+-cp([0-9])([0-9]+)-.*/\1.\2/')
python=$(find_python "$tag")

work=build/wheel-test
venv=$work/venv
rm -rf "$work"
mkdir -p "$work/no-compiler"
# Every compiler and build tool name leads to a refusal, so that nothing can be built from source here.
for tool in cc c++ gcc g++ clang clang++ cmake ninja make x86_64-linux-gnu-gcc x86_64-linux-gnu-g++; do
  printf '#!/bin/sh\necho "%s: no compiler in the wheel test" >&2\nexit 127\n' "$tool" >"$work/no-compiler/$tool"
  chmod +x "$work/no-compiler/$tool"
done
"$python" -m venv "$venv"
export PATH="$PWD/$work/no-compiler:$PWD/$venv/bin:$PATH" CC=false CXX=false
echo "test-wheel: installing $(basename "$wheel") with --only-binary :all:" >&2
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet --only-binary :all: "$wheel[test]"

"$venv/bin/python" - <<'EOF'
import pathlib

import KeltoAPI
import KeltoAPI.plugins
import KeltoAPI.smiles

package = pathlib.Path(KeltoAPI.__file__).parent
missing = [name for name in ("plugins.pyi", "smiles.pyi", "py.typed") if not (package / name).is_file()]
assert not missing, f"the wheel lacks {missing}"
print(f"test-wheel: both modules import from {package}, with their stubs")
EOF

source scripts/slurm-session.sh

# From the repository root the package's sources are not importable (they live in python/), so the tests
# exercise the installed wheel.
"$venv/bin/python" -m pytest "$@"

if [ -x "$venv/bin/kelto" ]; then
  echo "test-wheel: the example flow with the wheel's kelto command" >&2
  "$venv/bin/kelto" run examples/chemtools
else
  echo "test-wheel: the wheel has no kelto command; the example flow is left out" >&2
fi
