#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# system on a local installation directory (./local unless QV_ROOT is set),
# the way an installation runs: the launcher qvstarter of this host, which
# starts the name server ("<installation>/bin/nameserver") and the servers of
# its autostart list (the demo database "demo" on a new installation), with
# notifications kept on this machine; then the SQL console qvsql logged into
# "demo". "quit" in the console (or Ctrl-C before it) stops the launcher and
# everything it started; the next run finds the demo database as it was.
#
# QV_BIN names a directory of programs already built (the tests run this
# script on a temporary installation with the debug programs): nothing is
# installed or built then.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QV_BIN:-}" ]; then
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release
fi

export QV_ROOT="${QV_ROOT:-$PWD/local}"
export QV_NOTIFY_ADDRESS="${QV_NOTIFY_ADDRESS:-127.0.0.1}"
bin="${QV_BIN:-$PWD/build/release/bin}"
mkdir -p "$QV_ROOT/bin" "$QV_ROOT/Databases/demo.db"
for program in qvstarter nameserver Quorvale; do
  if [ -x "$bin/$program" ]; then
    ln -sfn "$bin/$program" "$QV_ROOT/bin/$program"
  fi
done
echo "Installation directory: $QV_ROOT"
echo "Starting the launcher (port ${QV_STARTER_PORT:-20221}), which starts the name server" \
     "(port ${QV_NAMESERVER_PORT:-20222}); Ctrl-C stops them."
# A new installation starts the demo database's server with the launcher:
# the autostart list {"autostartArray": ["demo"]} (docs/formats/launcher.md).
if [ ! -e "$QV_ROOT/AutoStart" ]; then
  printf '\x81\xaeautostartArray\x91\xa4demo' >"$QV_ROOT/AutoStart"
fi
log="$QV_ROOT/logs/demo.xqlog"
echo "Database server of \"demo\": $QV_ROOT/bin/Quorvale (message log $log)."
# The server writes "complete" to its message log once it serves; the log
# keeps the lines of earlier runs.
logged=$(stat -c %s "$log" 2>/dev/null || echo 0)

# The launcher ignores interrupts, as a daemon does; it runs in a process
# group of its own, which Ctrl-C ends as a whole.
setsid "$QV_ROOT/bin/qvstarter" &
launcher=$!
# A stop asks the whole group to end and waits until every program of it has
# (the servers save their data first), so that a next run starts afresh.
stop() {
  kill -TERM -- "-$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  for _ in $(seq 1 300); do
    kill -0 -- "-$launcher" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$launcher" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM

# The launcher's name server takes a few seconds before it serves; the
# demo server starts after it.
for _ in $(seq 1 600); do
  tail -c +"$((logged + 1))" "$log" 2>/dev/null | grep -q ': complete$' && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
# The console logs in through its hand-over file (private, read once and
# removed; docs/formats/isql-handover.md) with the empty login: "admin" with
# the empty password of a new database. Once that password is set, it asks.
# The console's rule: $XDG_RUNTIME_DIR when it is the user's and private,
# else /tmp/quorvale-<uid>.
handover="/tmp/quorvale-$(id -u)"
if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ ! -L "$XDG_RUNTIME_DIR" ] &&
   [ "$(stat -c '%u %a' "$XDG_RUNTIME_DIR")" = "$(id -u) 700" ]; then
  handover="$XDG_RUNTIME_DIR"
fi
(umask 077 && mkdir -p "$handover" && printf 'demo\n\n\n' >"$handover/isql.tmp")
# The administration application on this installation, beside the console,
# when a display is there (QV_NO_MANAGER=1 leaves it out).
manager=""
if [ -z "${QV_NO_MANAGER:-}" ] && [ -x "$bin/QuorvaleManager" ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    "$bin/QuorvaleManager" >"$QV_ROOT/logs/QuorvaleManager.out" 2>&1 &
    manager=$!
    echo "QuorvaleManager runs on this installation (pid $manager); its output: $QV_ROOT/logs/QuorvaleManager.out"
  else
    echo "No display: to open the administration application, run on a desktop session (or over ssh -X):"
    echo "  QV_ROOT=$QV_ROOT QV_NOTIFY_ADDRESS=$QV_NOTIFY_ADDRESS $bin/QuorvaleManager"
  fi
fi
"$bin/qvsql" || true
[ -n "$manager" ] && kill "$manager" 2>/dev/null
stop
