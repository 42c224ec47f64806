#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# system on a local installation directory (./local unless QV_ROOT is set).
#
# The database server and its daemons arrive step by step; for now this
# builds every program and benchmark and runs the benchmarks of the core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

export QV_ROOT="${QV_ROOT:-$PWD/local}"
mkdir -p "$QV_ROOT"
echo "Installation directory: $QV_ROOT"
for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.05
done
