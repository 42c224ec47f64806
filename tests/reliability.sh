#!/usr/bin/env bash
# The reliability checks of the database server, on the real Quorvale
# program (not part of the suite: each takes a minute or more):
# - 50 (QV_RELIABILITY_ROUNDS) kill -9 / restart rounds at random moments of
#   the start-up, the recovery and the exit checkpoint over a dump-loaded
#   table: every row and its row id must still be there, the row-id index
#   agreeing;
# - 50 rounds of eight SQL clients inserting and updating (alone and in
#   two-row transactions) with their acknowledgements recorded, the server
#   killed at a random moment of the work or of its exit checkpoint: every
#   acknowledged change is there, an unacknowledged one whole or not at all,
#   nothing else, and the indexes agree with the rows.
# QV_RELIABILITY_SEED repeats a run (each prints its seed).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug >/dev/null
cmake --build --preset debug -j8 --target test_server Quorvale nameserver
QV_BUILD_DIR="$PWD/build/debug" build/debug/tests/test_server --gtest_also_run_disabled_tests \
  --gtest_filter='ProgramTest.DISABLED_KilledAtRandomMomentsLosesNothing:Recovery.DISABLED_EightClientsKilledAtRandomLoseNothingAcknowledged'
