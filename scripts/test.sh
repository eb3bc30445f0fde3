#!/usr/bin/env bash
# test.sh - builds if needed, then runs every test
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
cd "${QVR_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"$(nproc)"
