#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# system on a local installation directory (./local unless QV_ROOT is set).
#
# The system is being built from its core outwards. Of its programs the name
# server exists so far: this command starts it on the local installation,
# with notifications kept on this machine, and keeps it running until you
# press Ctrl-C. As the server and the launcher arrive it will start them too
# and open the console.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

export QV_ROOT="${QV_ROOT:-$PWD/local}"
export QV_NOTIFY_ADDRESS="${QV_NOTIFY_ADDRESS:-127.0.0.1}"
mkdir -p "$QV_ROOT"
echo "Installation directory: $QV_ROOT"
echo "Starting the name server (port ${QV_NAMESERVER_PORT:-20222}); Ctrl-C stops it."
exec build/release/bin/nameserver
