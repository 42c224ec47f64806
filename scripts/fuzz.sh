#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each of them for a while, all at
# once, each starting from its seed corpus fuzz/corpus/<name>/.
#
#   scripts/fuzz.sh [seconds] [target...]     (default 300 seconds, every target)
#
# New inputs go to build/fuzz/corpus/<name>/ (the seeds in the source tree are
# left alone), findings to build/fuzz/artifacts/. The answer is non-zero when
# any target found something; its log is build/fuzz/logs/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
shift || true
jobs="${QV_JOBS:-$(nproc)}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

# Absolute paths: the targets work in a temporary directory of their own.
top="$PWD"
bin="$top/build/fuzz/fuzz"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    name="$(basename "$f" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

mkdir -p build/fuzz/artifacts build/fuzz/logs
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$t"
  args=("$top/build/fuzz/corpus/$t" "$top/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10
        -rss_limit_mb=2048 -artifact_prefix="$top/build/fuzz/artifacts/$t-" -print_final_stats=1)
  if [ "$t" = tokenize ]; then args+=(-dict="$top/fuzz/sql.dict"); fi
  "$bin/fuzz_$t" "${args[@]}" >"build/fuzz/logs/$t.log" 2>&1 &
  pids+=("$!")
done

failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
done
for t in "${targets[@]}"; do
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/logs/$t.log" | awk '{print $2}' || true)"
  echo "fuzz_$t: ${runs:-?} runs"
done
if [ ${#failed[@]} -ne 0 ]; then
  for t in "${failed[@]}"; do
    echo "fuzz_$t FAILED (build/fuzz/logs/$t.log):"
    grep -m 20 -E 'ERROR|SUMMARY|check failed|Test unit written' "build/fuzz/logs/$t.log" || tail -20 "build/fuzz/logs/$t.log"
  done
  exit 1
fi
