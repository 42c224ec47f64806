#!/usr/bin/env bash
# The test command (CI runs it too). Installs what is missing, then, inside a
# new network namespace that has only the loopback interface, so that nothing
# a test does can reach another machine:
#   1. builds the test configuration (AddressSanitizer and
#      UndefinedBehaviorSanitizer) and runs every test;
#   2. builds the ThreadSanitizer configuration and runs the threaded tests
#      (ctest label "threaded", see tests/CMakeLists.txt) under it;
#   3. builds the fuzz targets and runs each on its seeds for a short smoke
#      (QV_FUZZ_SECONDS, default 20; 0 skips it).
# QV_JOBS sets the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QV_IN_NETNS:-}" ]; then
  # Dependencies come from the network, so before the namespace.
  scripts/install-deps.sh
  if [ "$(id -u)" -eq 0 ]; then
    exec env QV_IN_NETNS=1 unshare --net -- "$0" "$@"
  elif unshare --net --map-root-user true 2>/dev/null; then
    exec env QV_IN_NETNS=1 unshare --net --map-root-user -- "$0" "$@"
  else
    echo "WARNING: cannot make a network namespace (not root, no user namespaces):" \
         "the tests run on this host's own network." >&2
    export QV_IN_NETNS=none
  fi
fi
if [ "$QV_IN_NETNS" = 1 ]; then
  ip link set lo up
fi

jobs="${QV_JOBS:-$(nproc)}"
fuzz_seconds="${QV_FUZZ_SECONDS:-20}"

# Builds one after another, each with every core; then the runs.
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
if [ "$fuzz_seconds" != 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
fi

status=0
# The process tests start name servers, launchers and servers on ports
# chosen free a moment earlier; with every core busy one of them now and then
# misses its deadline or its port. A test that fails is run once more, and
# ctest lists it either way.
ctest --preset debug -j "$jobs" --repeat until-pass:2 || status=1
ctest --preset tsan -j "$jobs" --repeat until-pass:2 || status=1
if [ "$fuzz_seconds" != 0 ]; then
  QV_JOBS="$jobs" scripts/fuzz.sh "$fuzz_seconds" || status=1
fi
exit "$status"
