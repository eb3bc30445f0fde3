#!/usr/bin/env bash
# ci_portability.sh - builds the library and the tool with clang as for a POSIX system other than
# Linux (none of the __linux__ macros defined), so that every Linux-only call is shown to have a
# fallback that compiles warning-free, then round-trips a few files with that build: the fallbacks
# (CPU count, memory budget, plain heap pages) must work, not only compile.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_PORTABILITY_BUILD_DIR:-$root/build-nolinux}"
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found" >&2
  exit 1
fi
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVR_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-U__linux__ -U__linux -Ulinux -U__gnu_linux__" >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvr qvr_shared >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 3000000 /dev/urandom > "$work/random"
for i in $(seq 1 20000); do echo "line $i of a text that repeats itself with small changes"; done > "$work/text"
for f in random text; do
  for mode in 1 5; do
    "$build/qvr" c "$mode" "$work/$f" "$work/$f.qvr" >/dev/null
    "$build/qvr" d "$work/$f.qvr" "$work/$f.out" >/dev/null
    cmp "$work/$f" "$work/$f.out"
  done
done
echo "non-Linux build: library and tool compile warning-free and round-trip"
