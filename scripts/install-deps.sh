#!/usr/bin/env bash
# Installs what the build, the running system and the tests need, from
# Debian packages only. Idempotent: packages already present are left alone.
#
#   scripts/install-deps.sh [all|runtime] [--list]
#
# all (the default): everything, the test toolchain included.
# runtime: what building the agent and running it behind nginx need (the
#   compiler and libraries, the interpreters and the Ruby library of the
#   loaders, nginx, and the tools of the crash diagnostics), without what
#   only the tests need (GoogleTest, clang, pytest, Chromium, the framework
#   servers and examples the tests compare with). Configure the build with
#   -DCORVANE_BUILD_TESTS=OFF then.
# --list prints the selection's packages, one a line, and installs nothing.
set -euo pipefail

RUNTIME_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost-thread-dev libboost-system-dev libboost-regex-dev
  libboost-date-time-dev libboost-chrono-dev libboost-dev
  libjsoncpp-dev libev-dev libuv1-dev node-llhttp libhttp-parser-dev
  libcurl4-openssl-dev libssl-dev libutfcpp-dev
  python3 ruby ruby-rack nodejs
  procps lsof curl nginx-light logrotate
)
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev
  python3-pytest python3-flask
  clang libclang-rt-14-dev
  python3-gunicorn puma
  ruby-sinatra node-express
  node-ws ruby-rails python3-websockets
  openssl chromium
)

selection=all
list=false
for arg in "$@"; do
  case "$arg" in
    all|runtime) selection=$arg ;;
    --list) list=true ;;
    *) echo "Usage: scripts/install-deps.sh [all|runtime] [--list]" >&2; exit 2 ;;
  esac
done

PACKAGES=("${RUNTIME_PACKAGES[@]}")
if [ "$selection" = all ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

if $list; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
