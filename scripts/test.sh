#!/usr/bin/env bash
# test.sh - builds if needed, the tests included, then runs every test. Without GoogleTest it stops
# at the configure step and says why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_BUILD_DIR:-$root/build}"
built=0
"$root/scripts/build.sh" -DQVR_BUILD_TESTS=ON || built=$?
if [ "$built" = 3 ]; then
  # The cache now asks for the tests: back to AUTO (tests when GoogleTest is found), so that the
  # folder still builds the library and the program for scripts/qvr and cmake --build.
  cmake -S "$root" -B "$build" -DQVR_BUILD_TESTS=AUTO >/dev/null 2>&1 || true
  echo "test.sh: the tests cannot be configured (see above); nothing was run" >&2
  exit 1
elif [ "$built" != 0 ]; then
  exit "$built"
fi
cd "$build"
ctest --output-on-failure --no-tests=error -j"$(nproc)"
