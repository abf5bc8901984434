#!/bin/sh
# seed_with_options.sh <out dir> "<option bytes in octal>" <file>...
# The CSV and JSON targets read their first byte as the options: each seed is written once
# per option byte given, that byte first, so the fixture itself is read as written.
set -eu
out=$1
opts=$2
shift 2
mkdir -p "$out"
for f in "$@"; do
  for o in $opts; do
    { printf "\\$o"; cat "$f"; } > "$out/$o-$(basename "$f")"
  done
done
