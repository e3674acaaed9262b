#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian packages only.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost-thread-dev libboost-system-dev libboost-regex-dev
  libboost-date-time-dev libboost-chrono-dev libboost-dev
  libjsoncpp-dev libev-dev libuv1-dev node-llhttp libhttp-parser-dev
  libcurl4-openssl-dev libssl-dev libutfcpp-dev
  googletest libgtest-dev libgmock-dev
  python3 python3-pytest python3-flask ruby ruby-rack nodejs
  clang libclang-rt-14-dev
  procps lsof curl
  python3-gunicorn puma nginx-light
  python3-flask ruby-sinatra node-express
  node-ws ruby-rails python3-websockets
  openssl chromium
)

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
