#!/usr/bin/env bash
# The whole test suite against a build of the extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer, on the ordinary interpreter: libasan is preloaded, Python's allocator is
# switched to malloc so that ASan sees every allocation, leaks are left to the leak tests, and UBSan stops at
# the first report. Any sanitizer report fails the run.
# Extra arguments are passed to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${KELTO_ASAN_VENV:-.venv-asan}
source scripts/venv.sh
install_into_venv "$venv" '.[test]' 4 -Ccmake.define.KELTO_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo

source scripts/slurm-session.sh

libasan=$(g++ -print-file-name=libasan.so)
if [ ! -e "$libasan" ]; then
  echo "run-sanitized: libasan.so not found (g++ -print-file-name=libasan.so gave '$libasan')" >&2
  exit 1
fi
# The C++ runtime is preloaded with it: the interpreter itself does not link it, and ASan can only
# intercept its exception throwing (__cxa_throw) when it is present at start-up; otherwise the first C++
# exception aborts with "CHECK failed: ... real___cxa_throw".
libstdcxx=$(g++ -print-file-name=libstdc++.so)
report_dir=$(mktemp -d)
export LD_PRELOAD="$libasan $libstdcxx"
export PYTHONMALLOC=malloc
# Tests with timing assertions skip themselves under instrumentation.
export KELTO_SANITIZED=1
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$report_dir/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$report_dir/ubsan"
status=0
"$venv/bin/python" -m pytest "$@" || status=$?
unset LD_PRELOAD
if compgen -G "$report_dir/*" >/dev/null; then
  echo "run-sanitized: sanitizer reports:" >&2
  cat "$report_dir"/* >&2
  status=1
fi
rm -rf "$report_dir"
exit $status
