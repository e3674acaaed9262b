#!/usr/bin/env bash
# Creates the accounts that the tests switch to, when they are absent.
# Idempotent; touches no other account. Needs root; without it, it says so
# and does nothing (the tests that need these users then skip).
#
#   cvn_test_grp    a group of its own, used as a supplementary group
#   cvn_test_a      primary group cvn_test_a, also in cvn_test_grp
#   cvn_test_b      primary group cvn_test_b
#
# The users have no home directory on disk (their passwd entry names
# /home/<user>, which is not created) and /bin/sh as their shell.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-test-users: not root; test users not created" >&2
  exit 0
fi

ensure_group() {
  getent group "$1" >/dev/null || groupadd "$1"
}

ensure_user() {
  local user=$1 extra=${2:-}
  if ! getent passwd "$user" >/dev/null; then
    if [ -n "$extra" ]; then
      useradd -M -d "/home/$user" -s /bin/sh -U -G "$extra" "$user"
    else
      useradd -M -d "/home/$user" -s /bin/sh -U "$user"
    fi
  elif [ -n "$extra" ] && ! id -nG "$user" | tr ' ' '\n' | grep -qx "$extra"; then
    usermod -a -G "$extra" "$user"
  fi
}

ensure_group cvn_test_grp
ensure_user cvn_test_a cvn_test_grp
ensure_user cvn_test_b
