#!/bin/sh
# Installs the Debian packages velmora-sources-bench compares against (pandas' SQL readers
# and writers over SQLAlchemy and psycopg2). Only that benchmark uses them.
set -eu
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get install -y --no-install-recommends python3-sqlalchemy python3-psycopg2 postgresql
