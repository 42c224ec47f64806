#!/usr/bin/env bash
# The reliability check of the database server: 50 (QV_RELIABILITY_ROUNDS)
# kill -9 / restart rounds of the real Quorvale program at random moments of
# its start-up, recovery and exit checkpoint, then every row and its row id
# must still be there and the row-id index must agree. QV_RELIABILITY_SEED
# repeats a run. Not part of the suite (it takes a minute or two).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
cmake --build --preset debug -j8 --target test_server Quorvale nameserver
QV_BUILD_DIR="$PWD/build/debug" build/debug/tests/test_server \
  --gtest_also_run_disabled_tests --gtest_filter='ProgramTest.DISABLED_KilledAtRandomMomentsLosesNothing'
