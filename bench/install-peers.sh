#!/bin/sh
# Installs the benchmark's peer engines (DuckDB and Polars for Node.js, pinned) into a folder
# outside the source tree. Only velmora-steps-bench and velmora-bench use them; the build and the tests never do.
#
#   bench/install-peers.sh [DIR]      (default: ~/.cache/velmora-bench-peers)
set -eu
DIR=${1:-"$HOME/.cache/velmora-bench-peers"}
DUCKDB_VERSION=1.5.6-r.1
POLARS_VERSION=0.26.1
command -v npm >/dev/null || { echo "npm is needed (Debian: apt-get install nodejs npm)" >&2; exit 1; }
mkdir -p "$DIR"
cd "$DIR"
[ -f package.json ] || printf '{"name":"velmora-bench-peers","private":true}\n' > package.json
npm install --no-audit --no-fund --save-exact \
    "@duckdb/node-api@$DUCKDB_VERSION" "nodejs-polars@$POLARS_VERSION"
# npm skips Polars' native part as an optional dependency on some setups; name it for this machine.
case "$(uname -m)" in
x86_64) npm install --no-audit --no-fund --save-exact "nodejs-polars-linux-x64-gnu@$POLARS_VERSION" ;;
aarch64) npm install --no-audit --no-fund --save-exact "nodejs-polars-linux-arm64-gnu@$POLARS_VERSION" ;;
esac
echo "peers installed in $DIR"
