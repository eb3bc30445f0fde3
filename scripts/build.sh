#!/usr/bin/env bash
# build.sh - configure (once) and build qvr and its tests into build/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
