#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Velmora AI need.
# This is the project's only list of dependencies. Packages already present are skipped.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools
  qt6-charts-dev qt6-svg-dev qt6-websockets-dev qt6-webengine-dev
  qt6-qpa-plugins libqt6sql6-sqlite libgl-dev
  # Qt SQL drivers of the Cloud Worker's databases
  libqt6sql6-psql libqt6sql6-mysql libqt6sql6-odbc
  # ODBC's driver manager and the PostgreSQL and MariaDB ODBC drivers the worker's ODBC road is tested with
  unixodbc odbc-postgresql odbc-mariadb
  # SQLite's ODBC driver: a database with no road of its own, whose timestamps carry nanoseconds
  libsqliteodbc
  # the desktop's secret service (tokens, saved passwords, keys)
  qtkeychain-qt6-dev
  # certificates of the application's Cloud Workers (OpenSSL)
  libssl-dev
  # third-party libraries
  libquazip1-qt6-dev libxlsxwriter-dev libtbb-dev libsnappy-dev libzstd-dev zlib1g-dev liblz4-dev
  # embedded Python for users' code, SQLite for SQL steps
  libpython3.11-dev pybind11-dev libsqlite3-dev
  # build-time image conversion, fonts, certificates
  librsvg2-bin fonts-liberation ca-certificates
  # fonts that cover what users type beyond Latin: CJK scripts and emoji, as a desktop has
  fonts-noto-cjk fonts-noto-color-emoji
  # test peers and tools
  python3 python3-pandas python3-numpy python3-scipy python3-openpyxl xvfb xauth libx11-dev
  # a second spreadsheet program reading the workbooks we write (soffice --convert-to)
  libreoffice-calc-nogui
  # looking at the real window under Xvfb: screenshots and typed keys and clicks (libx11-dev above: the
  # paste that asks a clipboard owner on a connection of its own)
  imagemagick xdotool
  # a clipboard owner that answers one request and leaves, for the paste tests
  xclip
  # the notebook server the local Cloud Worker runs for its notebook tabs
  jupyter-notebook
  # generated code run by the code export tests: notebooks and Dask
  python3-nbformat python3-nbclient python3-ipykernel
  # sources of exported code: S3 keys (boto3) and databases (SQLAlchemy with the PostgreSQL and MariaDB drivers)
  python3-boto3 python3-sqlalchemy python3-psycopg2 python3-pymysql python3-lz4
  # the Cloud Worker's Dask engine (its cluster processes run Debian's python3)
  python3-dask python3-distributed
  # the TLS credentials each local Dask cluster makes for itself
  python3-cryptography
  # the local Cloud Worker's model builds, registration and prediction; workbook and file-store checks in tests
  python3-sklearn python3-statsmodels python3-joblib python3-openpyxl python3-yaml
  # the graph benchmark's peer: matplotlib's Agg back end drawing the same line
  python3-matplotlib
  # database servers the relational tests start on loopback
  postgresql mariadb-server
  # PostgreSQL's client library: the Cloud Worker's bulk COPY paths
  libpq-dev
  # MariaDB's client library (the one Qt's driver loads): the Cloud Worker's MariaDB reads
  libmariadb-dev
  # Node.js for the npm test peers below (npm comes with it, or from Debian's npm)
  nodejs
  # a private secret service for the secret-store tests
  gnome-keyring dbus-daemon
  # fuzzing (make fuzz)
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm test peers (s3rver, the S3 peer of the explorer's S3 tests), pinned, outside the source
# tree; the build looks for them in the same folder (VELMORA_TEST_PEERS_DIR).
install_test_peers() {
  local dir="${VELMORA_TEST_PEERS_DIR:-$HOME/.cache/velmora-test-peers}"
  if [ -f "$dir/node_modules/s3rver/bin/s3rver.js" ]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    $( [ "$(id -u)" -ne 0 ] && echo sudo ) apt-get install -y -qq --no-install-recommends npm
  fi
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] || printf '{"name":"velmora-test-peers","private":true}\n' > "$dir/package.json"
  (cd "$dir" && npm install --no-audit --no-fund --save-exact s3rver@3.7.1)
}

if [ ${#missing[@]} -eq 0 ]; then
  install_test_peers
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# An update can fail without a network; the local lists may still serve.
$sudo apt-get update -qq || true
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_test_peers
