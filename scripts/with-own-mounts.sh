#!/usr/bin/env bash
# Runs a command where it may mount small file systems of its own (a full disk made on purpose):
# as root as it is, otherwise as root of a user and mount namespace of its own, whose mounts
# end with it. Without one the test fails by name under CI and skips elsewhere.
set -u
if [ "$(id -u)" -eq 0 ] || ! unshare --map-root-user --mount true 2>/dev/null; then
  exec "$@"
fi
exec unshare --map-root-user --mount "$@"
