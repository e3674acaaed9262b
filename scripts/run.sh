#!/usr/bin/env bash
# Installs the dependencies, builds the agent, stages an installation with
# the bundled sample WSGI application in a fresh temporary directory and
# serves it with the core agent in the foreground (single-application mode,
# http://127.0.0.1:3000/ unless you pass --listen). The update check and the
# anonymous telemetry are off. Arguments are passed on to the core. Ctrl-C
# stops it; the staged directory is removed and the core's exit status is
# this script's.
#
#   scripts/run.sh [CORE OPTIONS...]
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd)
cd "$source_root"

scripts/install-deps.sh
scripts/build.sh normal CorvaneAgent

stage=$(mktemp -d "${TMPDIR:-/tmp}/corvane-run.XXXXXXXX")
chmod 0755 "$stage"
remove_stage() {
  rm -rf "$stage"
}
trap remove_stage EXIT

scripts/stage-install.sh "$stage" >/dev/null
# As root the application runs as nobody: everything it reads is world-readable.
install -d -m 0755 "$stage/hello-wsgi"
install -m 0644 samples/hello-wsgi/corvane_wsgi.py "$stage/hello-wsgi/corvane_wsgi.py"

# The core runs in a session of its own, so that Ctrl-C reaches only this
# script, which hands it on to the core alone: the core then shuts down
# gracefully and lets its application finish the requests in progress.
setsid "$stage/bin/CorvaneAgent" core --corvane-root "$stage/locations.ini" \
  --python /usr/bin/python3 --disable-security-update-check \
  --disable-anonymous-telemetry "$@" "$stage/hello-wsgi" &
core=$!
trap 'kill -INT "$core" 2>/dev/null || true' INT
trap 'kill -TERM "$core" 2>/dev/null || true' TERM
while true; do
  status=0
  wait "$core" || status=$?
  # A handed-on signal interrupts the wait; the core may still be running.
  kill -0 "$core" 2>/dev/null || break
done
exit "$status"
