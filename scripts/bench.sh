#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark (or those named:
# scripts/bench.sh pager net).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ $# -eq 0 ]; then
  set -- $(cd build/release/bench && ls bench_* | sed 's/^bench_//')
fi
for name in "$@"; do
  echo "== $name"
  build/release/bench/bench_"$name"
done
