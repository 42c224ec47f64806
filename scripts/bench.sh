#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark (or those named:
# scripts/bench.sh pager net).
#
# endtoend compares the real Quorvale program with PostgreSQL 15: this
# script installs the peer (Debian's postgresql and libpq-dev) when missing,
# starts a throw-away cluster in a temporary directory on a free loopback
# port (synchronous_commit off: neither side syncs every commit), hands its
# connection string to the benchmark in QV_BENCH_PG and stops it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)

install_postgres() {
  local missing=()
  for p in postgresql-15 libpq-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# A loopback TCP port nothing listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

pg_dir=""
pg_as=()
stop_postgres() {
  if [ -n "$pg_dir" ]; then
    "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$pg_dir"
    pg_dir=""
  fi
}

start_postgres() {
  install_postgres
  pg_bin="$(pg_config --bindir)"
  [ -x "$pg_bin/initdb" ] || pg_bin=/usr/lib/postgresql/15/bin
  pg_dir="$(mktemp -d /tmp/qv-bench-pg.XXXXXX)"
  trap stop_postgres EXIT
  # The server refuses to run as root: the cluster belongs to "postgres".
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$pg_dir"
    pg_as=(runuser -u postgres --)
  fi
  local port
  port="$(free_port)"
  "${pg_as[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U bench -E UTF8 --no-sync >/dev/null
  "${pg_as[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
    -o "-p $port -k $pg_dir -c listen_addresses=127.0.0.1 -c synchronous_commit=off -c max_connections=100" \
    start >/dev/null
  export QV_BENCH_PG="host=127.0.0.1 port=$port user=bench dbname=postgres"
}

cmake --preset release >/dev/null
# The end-to-end and console benchmarks compare with PostgreSQL.
if [ $# -eq 0 ] || [[ " $* " == *" endtoend "* ]] || [[ " $* " == *" console "* ]]; then install_postgres; fi
cmake --build --preset release
if [ $# -eq 0 ]; then
  set -- $(cd build/release/bench && ls bench_* | sed 's/^bench_//')
fi
for name in "$@"; do
  echo "== $name"
  if [ "$name" = endtoend ]; then
    start_postgres
    build/release/bench/bench_endtoend
    stop_postgres
  else
    build/release/bench/bench_"$name"
  fi
done
