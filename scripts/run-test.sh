#!/usr/bin/env bash
# Runs one test executable with a fresh HOME and XDG folders, removed afterwards.
#   run-test.sh [--except F1,F2,...] COMMAND... BINARY [FUNCTION...]
# --except runs every test function of BINARY but those listed (the groups run on their own),
# so a function added later still runs somewhere.
set -u
except=""
if [ "${1:-}" = "--except" ]; then
  except=",$2,"
  shift 2
fi
base="${TMPDIR:-/tmp}"
# A run that was killed (a time-out kills the whole tree, so no trap ran) leaves its home: the
# next run removes every home whose owner is gone. The owner is known by its pid and start time,
# since pids are reused.
owner_of() { [ -r "/proc/$1/stat" ] && awk '{print $22}' "/proc/$1/stat" 2>/dev/null; }
for old in "$base"/velmora-test-home.*; do
  [ -f "$old/.owner" ] || continue
  read -r pid started < "$old/.owner" || continue
  [ -n "$pid" ] && [ "$(owner_of "$pid")" = "$started" ] || rm -rf "$old"
done
home=$(mktemp -d "$base/velmora-test-home.XXXXXX")
echo "$$ $(owner_of $$)" > "$home/.owner"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
export XDG_RUNTIME_DIR="$home/.runtime"
# A temporary folder of its own, so tests that count or fill temporaries never see another's.
export TMPDIR="$home/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Never the user's own session bus (and so never the real secret store).
unset DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Qt Test's crash handler forks a debugger for a stack trace. After a crash inside the allocator
# (heap corruption) that fork waits forever on the allocator's lock, so the test hung until the
# CTest timeout; without it the handler re-raises the signal and the process ends at once.
export QTEST_DISABLE_STACK_DUMP=1
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-background-networking --disable-component-update"
if [ -n "$except" ]; then
  bin="${@: -1}"
  rest=()
  while IFS= read -r f; do
    f="${f%()}"
    [ -n "$f" ] && [[ "$except" != *",$f,"* ]] && rest+=("$f")
  done < <("$bin" -functions)
  [ ${#rest[@]} -gt 0 ] || { echo "run-test.sh: no function of $bin is left to run" >&2; exit 1; }
  # No exec: the trap above must still remove the home.
  "$@" "${rest[@]}"
  exit $?
fi
"$@"
