#!/usr/bin/env bash
# Installs the dependencies, builds the agent executable and runs it.
# Without arguments it shows the executable's usage.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh normal CorvaneAgent
exec build/bin/CorvaneAgent "$@"
