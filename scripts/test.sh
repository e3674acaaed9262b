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

status=0
echo "== Fuzzing the parsers (bounded)"
scripts/fuzz.sh 60 || status=1

echo "== Tests (normal build)"
(cd build && ctest -j"$jobs" --output-on-failure) || status=1

echo "== Unit tests (sanitizer build)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest -j"$sanitizer_jobs" -L unit --output-on-failure) || status=1

# The pool is shared by event loops and spawner threads: every unit test runs
# under ThreadSanitizer too.
echo "== Unit tests (thread sanitizer build)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/test/tsan.supp}
(cd build-tsan && ctest -j"$sanitizer_jobs" -L unit --output-on-failure) || status=1

exit $status
