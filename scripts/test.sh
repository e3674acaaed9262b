#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: all tests in the
# normal build, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/setup-test-users.sh
jobs=$(nproc)
# The sanitizer trees run each test several times slower: half as many at
# once keeps their run close to the normal tree's in how loaded the machine
# is. A test that fails there fails the run.
sanitizer_jobs=$(( jobs > 3 ? jobs / 2 : 2 ))

scripts/build.sh normal
scripts/build.sh asan
scripts/build.sh tsan

failed_stages=()
# Runs the tests of one build tree; a failure is recorded, not fatal, so
# every tree runs and the end of the log says what failed.
run_tests() {
  local stage=$1 tree=$2
  shift 2
  rm -f "$tree/Testing/Temporary/LastTestsFailed.log"
  (cd "$tree" && ctest "$@" --output-on-failure) || failed_stages+=("$stage:$tree")
}

echo "== Fuzzing the parsers (bounded)"
scripts/fuzz.sh 60 || failed_stages+=("fuzzing:")

echo "== Tests (normal build)"
run_tests "tests (normal build)" build -j"$jobs"

echo "== Unit tests (sanitizer build)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_tests "unit tests (sanitizer build)" build-asan -j"$sanitizer_jobs" -L unit

# The pool is shared by event loops and spawner threads: every unit test runs
# under ThreadSanitizer too.
echo "== Unit tests (thread sanitizer build)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/test/tsan.supp}
run_tests "unit tests (thread sanitizer build)" build-tsan -j"$sanitizer_jobs" -L unit

if [ ${#failed_stages[@]} -eq 0 ]; then
  echo "== All passed"
  exit 0
fi
for entry in "${failed_stages[@]}"; do
  tree=${entry#*:}
  if [ -n "$tree" ]; then scripts/report-failed-tests.py "$tree" 40; fi
done
echo "== Failed:"
for entry in "${failed_stages[@]}"; do
  echo "   ${entry%%:*}"
done
exit 1
