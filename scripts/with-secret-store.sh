#!/usr/bin/env bash
# Runs a command in a private D-Bus session with its own unlocked gnome-keyring secret
# service (under the test's fresh HOME); both end with the command.
set -u
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  echo "with-secret-store: dbus-run-session or gnome-keyring-daemon missing (scripts/install-deps.sh)" >&2
  exit 1
fi
exec dbus-run-session -- bash -c '
  eval "$(printf "velmora-test" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  "$@"' bash "$@"
