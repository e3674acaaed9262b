#!/usr/bin/env bash
# Stages an installation of the agent into a fresh directory that any user
# can read and execute from: the built CorvaneAgent, the helper scripts, the
# Ruby support library, the resources (when present) and a location file
# for the resource locator. Prints the location file's path.
#
#   scripts/stage-install.sh [--build-dir DIR] TARGET_DIR
#
# DIR is the build tree holding bin/CorvaneAgent (default: build/).
# TARGET_DIR must not exist, be empty, or hold an earlier staging (which is
# replaced); it is created with mode 0755 and everything in it is
# world-readable. The caller removes it.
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
if [ -e "$target" ] && { [ ! -d "$target" ] || [ -n "$(ls -A "$target")" ]; }; then
  if [ ! -f "$target/locations.ini" ] || ! grep -qx 'packaging_method=staged' "$target/locations.ini"; then
    echo "stage-install: $target exists and is neither empty nor a staging" >&2
    exit 1
  fi
  rm -rf "${target:?}/bin" "$target/helper-scripts" "$target/ruby_supportlib" \
    "$target/resources" "$target/nodejs_supportlib" "$target/doc" "$target/locations.ini"
fi

mkdir -p "$target"
target=$(cd "$target" && pwd)
mkdir -p "$target/bin" "$target/nodejs_supportlib" "$target/doc"
install -m 0755 "$agent" "$target/bin/CorvaneAgent"
cp -R "$source_root/src/helper-scripts" "$target/helper-scripts"
cp -R "$source_root/src/ruby_supportlib" "$target/ruby_supportlib"
if [ -d "$source_root/resources" ]; then
  cp -R "$source_root/resources" "$target/resources"
else
  mkdir -p "$target/resources"
fi
find "$target" -name __pycache__ -prune -exec rm -rf {} +

location_file=$target/locations.ini
cat > "$location_file" <<INI
[locations]
packaging_method=staged
bin_dir=$target/bin
support_binaries_dir=$target/bin
helper_scripts_dir=$target/helper-scripts
resources_dir=$target/resources
doc_dir=$target/doc
ruby_libdir=$target/ruby_supportlib
node_libdir=$target/nodejs_supportlib
INI

chmod -R u+rwX,go+rX,go-w "$target"
chmod 0755 "$target"
echo "$location_file"
