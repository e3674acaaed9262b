#!/usr/bin/env bash
# Runs the system tests against a sanitizer tree's binaries: the watchdog,
# the core, the spawner and the spawn-env setupper of the staged
# installation are then all that tree's CorvaneAgent. Every sanitizer
# report, of whichever process (the agent forks itself and execs itself as
# another user), goes to a file of its own in the report directory, which
# the script lists at the end; a run with a report fails.
#
#   scripts/sanitizer-system-tests.sh asan|tsan [REPORT_DIR] [ctest args...]
#
# The tree must be built (scripts/build.sh asan|tsan). REPORT_DIR (default:
# a new temporary directory) is made writable by every user, since the
# applications' setuppers run as the test users. Extra arguments go to
# ctest, e.g. `-R system_test_system_load -j4`. The sanitizer options are
# those of scripts/test.sh unless set already.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "Usage: scripts/sanitizer-system-tests.sh asan|tsan [REPORT_DIR] [ctest args...]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
flavour=$1
shift
case "$flavour" in
  asan) tree=build-asan ;;
  tsan) tree=build-tsan ;;
  *) usage ;;
esac
if [ ! -x "$tree/bin/CorvaneAgent" ]; then
  echo "sanitizer-system-tests: $tree/bin/CorvaneAgent not found; run scripts/build.sh $flavour" >&2
  exit 1
fi

if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  reports=$1
  shift
else
  reports=$(mktemp -d "${TMPDIR:-/tmp}/corvane-$flavour-reports.XXXXXX")
fi
mkdir -p "$reports"
reports=$(cd "$reports" && pwd)
chmod 1777 "$reports"

case "$flavour" in
  asan)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}:log_path=$reports/asan
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$reports/ubsan
    ;;
  tsan)
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/test/tsan.supp}:log_path=$reports/tsan
    ;;
esac

status=0
(cd "$tree" && ctest -L system --output-on-failure "$@") || status=1

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "== Sanitizer reports in $reports:"
  echo "$found"
  status=1
else
  echo "== No sanitizer report (directory $reports)"
fi
exit $status
