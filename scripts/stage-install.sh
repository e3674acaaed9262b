#!/usr/bin/env bash
# Stages an installation of the agent into a fresh directory with the build
# tree's install rules (`cmake --install`, see cmake/Install.cmake): the
# built CorvaneAgent, the helper scripts, the Ruby support library, the
# resources and the location file for the resource locator, all readable
# and executable by any user. Prints the location file's path.
#
#   scripts/stage-install.sh [--build-dir DIR] TARGET_DIR
#
# DIR is the build tree holding bin/CorvaneAgent (default: build/).
# TARGET_DIR must not exist, be empty, or hold an earlier installation
# (which is replaced); it is created with mode 0755. The caller removes it.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "Usage: scripts/stage-install.sh [--build-dir DIR] TARGET_DIR" >&2
  exit 2
}

build_dir=$source_root/build
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    --build-dir=*) build_dir=${1#--build-dir=}; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
target=$1

agent=$build_dir/bin/CorvaneAgent
if [ ! -x "$agent" ]; then
  echo "stage-install: $agent not found; build first" >&2
  exit 1
fi
location_file=$target/locations.ini
if [ -e "$target" ] && { [ ! -d "$target" ] || [ -n "$(ls -A "$target")" ]; }; then
  if [ ! -f "$location_file" ] || ! grep -qx 'packaging_method=install' "$location_file"; then
    echo "stage-install: $target exists and is neither empty nor a staging" >&2
    exit 1
  fi
  rm -rf "${target:?}/bin" "$target/helper-scripts" "$target/ruby_supportlib" \
    "$target/resources" "$target/nodejs_supportlib" "$target/doc" "$location_file"
fi

mkdir -p "$target"
target=$(cd "$target" && pwd)
location_file=$target/locations.ini
chmod 0755 "$target"
cmake --install "$build_dir" --prefix "$target" >/dev/null
if [ ! -f "$location_file" ]; then
  echo "stage-install: installing $build_dir wrote no $location_file;" \
    "build it again (scripts/build.sh) so that it has the install rules" >&2
  exit 1
fi
echo "$location_file"
