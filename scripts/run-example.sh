#!/usr/bin/env bash
# The main job, from a fresh clone on a fresh machine:
#   1. a virtual environment in .venv with the package and its host extra (pip install '.[host]'), built only
#      when an input of the build changed since the last install into it (scripts/venv.sh),
#   2. the local Slurm cluster (scripts/slurm-cluster.sh start; see scripts/README-slurm.md),
#   3. the example plugin's preset flow, run by the installed `kelto` command: kelto run examples/chemtools
# Extra arguments go to `kelto run` (for example --poll 1, or a flow file).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${KELTO_VENV:-.venv}
source scripts/venv.sh
install_into_venv "$venv" '.[host]' 2

# Without a cluster the flow still runs: its Slurm block then fails with the submission error.
if ! bash scripts/slurm-cluster.sh start; then
  echo "run-example: the local Slurm cluster did not start; the Slurm block will fail" >&2
fi

# The kelto command is installed with the package, in the virtual environment.
exec "$venv/bin/kelto" run examples/chemtools "$@"
