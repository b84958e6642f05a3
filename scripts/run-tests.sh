#!/usr/bin/env bash
# Everything the test suite needs, from a fresh clone on a fresh machine:
#   1. a virtual environment with the package and its test extra (pip install '.[test]'), built only when an
#      input of the build changed since the last install into it (scripts/venv.sh),
#   2. the local Slurm cluster for the integration tests (skipped with KELTO_SKIP_SLURM=1),
#   3. the tests' own sshd on 127.0.0.1 for the SSH remote tests (skipped with KELTO_SKIP_SSH=1),
#   4. every test.
# --python VERSION|PATH (first argument) runs them on another interpreter (3.10, or a path to one), each in
# its own virtual environment (.venv-3.10); without it, python3 in .venv. Other arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh

venv=${KELTO_VENV:-.venv}
if [ "${1:-}" = --python ]; then
  [ $# -ge 2 ] || { echo "run-tests: --python needs a version (3.10) or a path" >&2; exit 64; }
  PYTHON=$(find_python "$2")
  venv=${KELTO_VENV:-.venv-$(python_version "$PYTHON")}
  shift 2
fi
install_into_venv "$venv" '.[test]' 2

source scripts/slurm-session.sh
# After the cluster: the SSH tests reach it through this sshd.
source scripts/ssh-session.sh

# The package is imported from the virtual environment (the sources live in python/KeltoAPI, which is
# not on the path), so the tests exercise what pip installed.
"$venv/bin/python" -m pytest "$@"
