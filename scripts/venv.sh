# Sourced by the runner scripts: the virtual environments they run in, and the one install of the package
# into each, redone only when an input of the build changed.
#
# install_into_venv DIR REQUIREMENT MINUTES [pip options...]
#   Creates the virtual environment DIR with $PYTHON (default python3) when it is missing, and installs
#   REQUIREMENT (for example '.[test]') with the given pip options unless the hash of every input of the
#   build (see build_inputs_hash) equals the one stored in DIR by the last successful install (then only a
#   missing extra's requirements are installed, without building again). A build says
#   so first, with MINUTES as its estimate, and prints the compiler's progress lines; its full log is kept in
#   DIR/kelto-build.log. The build tools are installed into DIR and the build folder is kept
#   (build/pip/<DIR's name without its leading dot>), so that a changed source recompiles only what
#   depends on it.

# The files that the installed package is made from: C++ sources and headers, the CMake files, the project
# file and the readme (the package's description), the package's Python files and stubs, and the host tool
# shipped with it.
KELTO_BUILD_INPUTS=(src CMakeLists.txt CMakePresets.json pyproject.toml README.md python/KeltoAPI keltohost)

# build_inputs_hash [extra words...]: one sha256 over the path and content of every input file (caches and
# compiled Python files left out) and the extra words (pip's build options, the interpreter).
build_inputs_hash() {
  {
    printf '%s\n' "$@"
    find "${KELTO_BUILD_INPUTS[@]}" -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 2>/dev/null |
      LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}

# The build system's own requirements, read from pyproject.toml ([build-system] requires).
build_requirements() {
  "$1" - <<'EOF'
import re
text = open("pyproject.toml", encoding="utf-8").read()
section = re.search(r"^\[build-system\]\n(.*?)(?=^\[)", text, re.S | re.M).group(1)
print("\n".join(re.findall(r'"([^"]+)"', re.search(r"requires\s*=\s*\[(.*?)\]", section, re.S).group(1))))
EOF
}

# Prints the lines of a build log that tell its progress (ninja's "[n/m] ..." lines, the start and end of
# pip's build, its errors) as they come.
build_progress() {
  grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\]|^\s*(Building wheels? for|Successfully installed|ERROR)' || true
}

# extra_requirements VENV_PYTHON EXTRA: the requirements of the installed package's extra EXTRA, one a line.
extra_requirements() {
  "$1" - "$2" <<'EOF'
import sys
from importlib.metadata import requires
from packaging.requirements import Requirement
for text in requires("KeltoAPI") or []:
    req = Requirement(text)
    if req.marker is not None and req.marker.evaluate({"extra": sys.argv[1]}):
        req.marker = None
        print(req)
EOF
}

install_into_venv() {
  local venv=$1 requirement=$2 minutes=$3
  shift 3
  local python=${PYTHON:-python3} stamp="$venv/kelto-build.stamp" log="$venv/kelto-build.log" hash extra=
  local tools reqs
  [[ $requirement == *\[*\] ]] && extra=${requirement#*[} && extra=${extra%]}
  # KELTO_WERROR=1 (set by .ci/run): compiler warnings are errors in this build.
  [ "${KELTO_WERROR:-0}" = 1 ] && set -- "$@" -Ccmake.define.KELTO_WERROR=ON
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv" || return 1
  fi
  hash=$(build_inputs_hash "$@" "$("$venv/bin/python" -c 'import sys; print(sys.version)')")
  # The stamp holds the hash of the last successful build, then the extras installed since.
  if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$hash" ]; then
    if [ -z "$extra" ] || grep -qxF "$extra" "$stamp"; then
      echo "KeltoAPI in $venv is up to date (no input of the build changed)" >&2
      return 0
    fi
    # Same build, another extra: its requirements alone, without building again.
    mapfile -t reqs < <(extra_requirements "$venv/bin/python" "$extra")
    if [ ${#reqs[@]} = 0 ] || "$venv/bin/python" -m pip install --quiet "${reqs[@]}"; then
      echo "$extra" >>"$stamp"
      return 0
    fi
    return 1
  fi
  local name=${venv##*/}
  local build_dir="build/pip/${name#.}"
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    echo "rebuilding KeltoAPI in $venv: an input of the build changed (only what depends on it recompiles)" >&2
  else
    echo "building KeltoAPI (first run: about $minutes minutes)" >&2
  fi
  rm -f "$stamp"
  mapfile -t tools < <(build_requirements "$venv/bin/python")
  {
    "$venv/bin/python" -m pip install --quiet --upgrade pip &&
      "$venv/bin/python" -m pip install --quiet "${tools[@]}" ninja
  } || return 1
  # --no-build-isolation with a kept build folder: the build tools live in the venv, so the CMake cache
  # stays valid from one install to the next and only changed translation units are recompiled.
  if ! (
    set -o pipefail
    "$venv/bin/python" -m pip install -v --no-build-isolation "-Cbuild-dir=$build_dir" \
      "$requirement" "$@" 2>&1 | tee "$log" | build_progress >&2
  ); then
    echo "the build of KeltoAPI failed; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  printf '%s\n' "$hash" $extra >"$stamp"
}

# find_python SPEC: prints the path of the interpreter SPEC names: a path to it, or a version such as 3.10
# (pyenv's interpreters of that version first, newest patch release first, then pythonX.Y on the PATH).
find_python() {
  local spec=$1 root candidate
  if [[ $spec == */* ]]; then
    [ -x "$spec" ] && echo "$spec" && return 0
  else
    root=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
    for candidate in $(ls -d "$root/versions/$spec".* "$root/versions/$spec" 2>/dev/null | sort -rV); do
      [ -x "$candidate/bin/python$spec" ] && echo "$candidate/bin/python$spec" && return 0
      [ -x "$candidate/bin/python3" ] && echo "$candidate/bin/python3" && return 0
    done
    candidate=$(command -v "python$spec" 2>/dev/null) && "$candidate" -c '' 2>/dev/null &&
      echo "$candidate" && return 0
  fi
  echo "no Python interpreter found for '$spec' (give a version such as 3.10, or a path)" >&2
  return 1
}

# python_version PYTHON: prints its major.minor version (3.10).
python_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}
