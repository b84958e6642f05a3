#!/usr/bin/env bash
# Developer build: configures (once) and builds the extension modules into BUILD_DIR (default: build/dev),
# laid out as an importable package, so that after a one-file change only that file is recompiled.
#   scripts/dev-build.sh [BUILD_DIR] [extra cmake -D options...]
#   PYTHONPATH=build/dev python -m pytest
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/dev}
shift || true
# The Develop build type (-Og, no debug information) and one unit per source file keep a one-file rebuild
# to that file and a few seconds; CMAKE_BUILD_TYPE=Release gives an optimised developer build (for
# benchmarks). Configured once, and again when the folder was configured otherwise.
build_type=${CMAKE_BUILD_TYPE:-Develop}
if { [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; } ||
  ! grep -q '^KELTO_UNITY:BOOL=OFF$' "$build_dir/CMakeCache.txt" 2>/dev/null ||
  ! grep -q "^CMAKE_BUILD_TYPE:STRING=$build_type\$" "$build_dir/CMakeCache.txt" 2>/dev/null; then
  generator=()
  [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" -DKELTO_UNITY=OFF \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
fi
cmake --build "$build_dir" -j "${KELTO_BUILD_JOBS:-2}"
