#!/usr/bin/env bash
# Everything the test suite needs, from a fresh clone on a fresh machine:
#   1. a virtual environment in .venv with the package and its test extra (pip install '.[test]'),
#   2. the local Slurm cluster for the integration tests (skipped with KELTO_SKIP_SLURM=1),
#   3. the tests' own sshd on 127.0.0.1 for the SSH remote tests (skipped with KELTO_SKIP_SSH=1),
#   4. every test.
# Extra arguments are passed to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${KELTO_VENV:-.venv}
source scripts/venv.sh
install_into_venv "$venv" '.[test]'

source scripts/slurm-session.sh
# After the cluster: the SSH tests reach it through this sshd.
source scripts/ssh-session.sh

# The package is imported from the virtual environment (the sources live in python/KeltoAPI, which is
# not on the path), so the tests exercise what pip installed.
"$venv/bin/python" -m pytest "$@"
