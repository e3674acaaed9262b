#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh [normal|asan|tsan] [ninja targets...]
# Build trees: build/ (normal), build-asan/, build-tsan/.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-normal}
shift || true
case "$flavour" in
  normal) dir=build; options=() ;;
  asan)   dir=build-asan; options=(-DCORVANE_SANITIZE=ON) ;;
  tsan)   dir=build-tsan; options=(-DCORVANE_TSAN=ON) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac

if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
fi
cmake --build "$dir" -- "$@"
