#!/usr/bin/env bash
# ci_sanitize.sh - builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the whole test suite under them, the fuzz corpus replays included.
#
# Usage: scripts/ci_sanitize.sh            (build dir: build-asan, or $QVR_ASAN_BUILD_DIR)
# Safe to run again: it reconfigures and rebuilds in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_ASAN_BUILD_DIR:-$root/build-asan}"
jobs=$(nproc 2>/dev/null || echo 2)

# Any report is a failure: stop at the first one, with a stack that names the lines. Leak
# checking stays on (the default on Linux). allocator_may_return_null makes an impossible
# allocation throw std::bad_alloc as in the ordinary build, so the tests of that path still see
# the program's own message rather than a sanitizer abort.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# QVR_BUILD_FUZZERS=ON with g++ builds only the corpus replay executables (libFuzzer itself needs
# clang), which makes sure the replays are part of this run.
# A build dir made for another source tree cannot be reused: start it again.
if [ -f "$build/CMakeCache.txt" ] &&
   [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")" != "$root" ]; then
  rm -rf "$build"
fi

# QVR_HEAP_BUFFERS takes the large buffers from the heap at their exact size, where AddressSanitizer
# guards their ends, instead of from mapped pages, where it does not.
# GCC's -Wmaybe-uninitialized misfires on the sanitizers' instrumentation (inside libstdc++'s
# <regex> and <functional>, for one); the ordinary build keeps it an error for our code.
cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-Wno-error=maybe-uninitialized" \
  -DQVR_SANITIZE=ON \
  -DQVR_HEAP_BUFFERS=ON \
  -DQVR_BUILD_TESTS=ON \
  -DQVR_BUILD_FUZZERS=ON \
  -DQVR_BUILD_BENCH=OFF
cmake --build "$build" -j"$jobs"

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900
