#!/usr/bin/env bash
# ci_fuzz.sh - builds the libFuzzer targets with clang and runs each for a short, bounded time on a
# scratch copy of its seed corpus; any crash, leak, timeout or sanitizer report fails the run.
#
# Usage: scripts/ci_fuzz.sh [SECONDS_PER_TARGET]     (default 45, or $QVR_FUZZ_SECONDS)
#   build dir: build-fuzz, or $QVR_FUZZ_BUILD_DIR. Safe to run again: the corpus copies are made
#   afresh each time, so the run only ever starts from what is committed in fuzz/corpus.
# A failing input is left in <build>/fuzz-work/<target>/ as crash-*, leak-*, timeout-* or oom-*;
# replay it with  <build>/fuzz/<target>_fuzzer FILE  and, once the bug is fixed, add it to
# fuzz/corpus/<target>/ so that the replay tests keep it fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-${QVR_FUZZ_SECONDS:-45}}"
jobs=$(nproc 2>/dev/null || echo 2)
targets=(decode round_trip restore_buffer restore_stream restore_push compress_buffer)

# clang with its libFuzzer and sanitizer runtimes; install what is missing (CI runs as root).
cxx="${QVR_FUZZ_CXX:-clang++}"
can_build_fuzzer() {
  local dir
  dir=$(mktemp -d)
  printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' > "$dir/probe.cpp"
  local ok=0
  "$cxx" -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || ok=1
  rm -rf "$dir"
  return $ok
}
if ! command -v "$cxx" >/dev/null 2>&1 || ! can_build_fuzzer; then
  missing=()
  for pkg in clang libclang-rt-14-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "ci_fuzz: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  if ! can_build_fuzzer; then
    echo "ci_fuzz: $cxx cannot build a libFuzzer binary with -fsanitize=fuzzer,address,undefined" >&2
    exit 1
  fi
fi

# A build dir made for another source tree or compiler cannot be reused: start it again.
if [ -f "$build/CMakeCache.txt" ]; then
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ "$home" != "$root" ] || [ "$(basename "$compiler")" != "$(basename "$cxx")" ]; then
    rm -rf "$build"
  fi
fi
# Heap buffers (QVR_HEAP_BUFFERS) put AddressSanitizer's redzone right after every large buffer;
# in mapped pages an overrun of a few bytes would go unseen.
cmake -S "$root" -B "$build" \
  -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVR_BUILD_FUZZERS=ON \
  -DQVR_HEAP_BUFFERS=ON \
  -DQVR_BUILD_TESTS=OFF \
  -DQVR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzzer}"

# A smaller quarantine than ASan's default: every run allocates tens of MiB of tables, and a
# large quarantine turns each of them into fresh pages to fault in, for little gain here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -R "$root/fuzz/corpus/$t/." "$work/corpus/"
  echo "ci_fuzz: $t for ${seconds}s"
  if "$build/fuzz/${t}_fuzzer" \
       -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -max_len=4096 \
       -print_final_stats=1 -artifact_prefix="$work/" \
       "$work/corpus" > "$work/fuzz.log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb))' \
      "$work/fuzz.log" | sed "s/^/ci_fuzz: $t: /"
  else
    status=1
    echo "ci_fuzz: $t FAILED; the last lines of its log:" >&2
    tail -n 60 "$work/fuzz.log" >&2
    for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$f" ] || continue
      echo "ci_fuzz: failing input $f ($(stat -c %s "$f") bytes):" >&2
      od -A d -t x1 "$f" | head -n 40 >&2
    done
  fi
done
if [ $status -eq 0 ]; then
  echo "ci_fuzz: every target ran ${seconds}s without a finding"
fi
exit $status
