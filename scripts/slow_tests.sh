#!/usr/bin/env bash
# slow_tests.sh - builds if needed, then runs the long tests (a 2.5 GiB round trip, the link-length
# stop at mode 9). Needs about 3 GiB of free disk under $QVR_SLOW_DIR (default: the temp dir).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
exec "${QVR_BUILD_DIR:-$root/build}/tests/qvr_slow_tests" "$@"
