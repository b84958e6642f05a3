# Sourced by the test runner scripts: starts the local Slurm cluster for the integration tests unless
# KELTO_SKIP_SLURM=1, and stops it on exit when this script was the one that started it.
if [ "${KELTO_SKIP_SLURM:-0}" = 1 ]; then
  echo "KELTO_SKIP_SLURM=1: the local Slurm cluster is not started; its tests are skipped" >&2
elif bash scripts/slurm-cluster.sh status >/dev/null 2>&1; then
  echo "local Slurm cluster already running; leaving it running afterwards" >&2
else
  bash scripts/slurm-cluster.sh start
  trap 'bash scripts/slurm-cluster.sh stop >/dev/null 2>&1 || true' EXIT
fi
