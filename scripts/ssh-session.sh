# Sourced by the test runner scripts after slurm-session.sh: starts the tests' own sshd on 127.0.0.1
# (scripts/test-sshd.sh) for the SSH remote tests unless KELTO_SKIP_SSH=1, and stops it on exit when this
# script was the one that started it (the exit actions set before are kept).
if [ "${KELTO_SKIP_SSH:-0}" = 1 ]; then
  echo "KELTO_SKIP_SSH=1: the tests' sshd is not started; the SSH remote tests are skipped" >&2
elif bash scripts/test-sshd.sh status >/dev/null 2>&1; then
  echo "the tests' sshd already runs; leaving it running afterwards" >&2
else
  bash scripts/test-sshd.sh start
  kelto_previous_exit=$(trap -p EXIT | sed -e "s/^trap -- '//" -e "s/' EXIT\$//")
  trap "bash scripts/test-sshd.sh stop >/dev/null 2>&1 || true; ${kelto_previous_exit}" EXIT
fi
