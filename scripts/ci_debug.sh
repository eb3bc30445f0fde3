#!/usr/bin/env bash
# ci_debug.sh - builds everything as a Debug build and runs the whole test suite on it: the
# assertions that the Release build compiles out (the bit reader's and the codec's own checks of
# what their callers promise) then run under every test.
#
# Usage: scripts/ci_debug.sh            (build dir: build-debug, or $QVR_DEBUG_BUILD_DIR)
# Safe to run again: it reconfigures and rebuilds in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_DEBUG_BUILD_DIR:-$root/build-debug}"
jobs=$(nproc 2>/dev/null || echo 2)

# A build dir made for another source tree cannot be reused: start it again.
if [ -f "$build/CMakeCache.txt" ] &&
   [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")" != "$root" ]; then
  rm -rf "$build"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQVR_BUILD_TESTS=ON -DQVR_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900
