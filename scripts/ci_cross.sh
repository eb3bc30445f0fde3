#!/usr/bin/env bash
# ci_cross.sh - the cross builds, each with the project's default options (Release, warnings as
# errors) through the toolchain files in cmake/toolchains:
#   i686   32-bit x86, build-i686/: everything, and the whole test suite, run directly;
#   s390x  64-bit big-endian IBM Z, build-s390x/: everything, and the test suite under qemu-s390x;
#   armhf  32-bit ARM, build-armhf/: the program, run under qemu-arm: the 32-bit run of a file
#          past 2 GiB and of the byte comparison where the kernel cannot start i686 binaries (an
#          x86-64 kernel with its 32-bit support off), at a fraction of a whole suite's time.
# Then scripts/compare_bytes.sh checks that each writes the native build's bytes and restores the
# native build's files. Ends with a table of the results; exits 1 if anything failed.
#
# Usage: scripts/ci_cross.sh [TARGET...]     (default: i686 s390x armhf)
#   QVR_GTEST_SOURCE_DIR: GoogleTest's sources, built for each target (default /usr/src/googletest,
#   from libgtest-dev). The native build is build/ (or $QVR_BUILD_DIR); its program is built if
#   missing. Safe to run again: it reconfigures and rebuilds in place.
set -euo pipefail
cd "$(dirname "$0")/.."
gtest_source="${QVR_GTEST_SOURCE_DIR:-/usr/src/googletest}"
native="${QVR_BUILD_DIR:-build}"
jobs=2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(i686 s390x armhf)

# A target's toolchain file (the compiler's GNU triple) and what of it is built and run.
toolchain() {
  case $1 in
    i686) echo i686-linux-gnu ;;
    s390x) echo s390x-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "ci_cross: unknown target $1 (i686, s390x, armhf)" >&2; return 1 ;;
  esac
}
program_only() { [ "$1" = armhf ]; }

# Under the emulator the whole test binary runs but for these, whose minutes go on the operating
# system's side of a run or on sizes where the emulator's own memory blurs the measure; this
# CPU's code meets the same paths in the tests that do run, and they all run natively:
#  - the memory budget at modes 5 to 10: blocks of 8 to 24 MiB coded three ways, peaks measured
#    (four minutes; the emulator's own memory counts in the peak; s390x lays out its tables as
#    x86-64 does, and modes 1 to 4 run);
#  - every cut and corruption of a file, each a run of the program (a minute; damaged data meets
#    this CPU's decoder in the BadHeader and DamagedBody tests and the fuzz corpus replays);
#  - signals in the middle of a run, the progress line on a terminal, a full disk and a file-size
#    limit at each thread count, a cgroup's memory limit (three minutes of process handling);
#  - the same bytes on every thread count for every profile (a minute; compare_bytes.sh checks two
#    threads against the native build's bytes).
native_only='MemoryBudget\.PeakStaysWithinTheLeastBudgetAccepted/mode_([5-9]|10)( |$)'
native_only+='|^DamagedFile\.TruncationsAndCorruptions$'
native_only+='|^Interrupt\.Terminated'
native_only+='|^progress_on_a_terminal$'
native_only+='|^memory_cgroup_budget$'
native_only+='|^FailureCli\.FullDiskAndSizeLimitAtEveryThreadCount$'
native_only+='|^ParallelCoding\.SameBytesAsOneThreadForEveryProfile$'

summary=()
status=0
seconds_since() { echo $(( $(date +%s) - $1 )); }

# The native program, whose bytes are the reference.
[ -f "$native/CMakeCache.txt" ] || cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$native" --target qvr -j"$jobs" >/dev/null

for target in "${targets[@]}"; do
  build="build-$target"
  file=$(toolchain "$target")
  build_targets=()
  program_only "$target" && build_targets=(--target qvr)
  echo "== cross: $target"
  # A build dir made for another source tree cannot be reused: start it again.
  if [ -f "$build/CMakeCache.txt" ] &&
     [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")" != "$(pwd)" ]; then
    rm -rf "$build"
  fi
  start=$(date +%s)
  mkdir -p "$build"
  if ! cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$file.cmake" \
         -DQVR_GTEST_SOURCE_DIR="$gtest_source" > "$build/configure.log" 2>&1 ||
     ! cmake --build "$build" -j"$jobs" "${build_targets[@]}" > "$build/build.log" 2>&1; then
    cat "$build/configure.log" "$build/build.log" 2>/dev/null | grep -v '^\[' | tail -n 60 >&2
    summary+=("$target | fails | not run | not run")
    status=1
    continue
  fi
  grep '^-- qvr:' "$build/configure.log" || true
  build_time=$(seconds_since "$start")
  echo "ci_cross: $target: built in ${build_time}s"

  # The program as the tests start it: under the emulator, the wrapper script the build made.
  program="$build/qvr"
  [ -x "$build/tests/qvr-emulated" ] && program="$build/tests/qvr-emulated"
  ran=0
  "$program" >/dev/null 2>&1 || ran=$?
  if [ "$ran" -ne 1 ]; then
    # 126: the kernel refused the binary (an x86-64 kernel without its 32-bit support, for one).
    echo "ci_cross: $target: NOT RUN: this machine cannot start the target's binaries (exit $ran from $program)." \
         "The build with the default options is all that was checked." >&2
    summary+=("$target | yes (${build_time}s) | NOT RUN: this machine cannot start its binaries | NOT RUN")
    continue
  fi

  start=$(date +%s)
  select=()
  native_only_count=0
  if program_only "$target"; then
    # The one test that needs nothing but the program; registered for 32-bit builds only.
    select=(-R '^large_file_on_32_bits$')
  elif grep -q '^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=.' "$build/CMakeCache.txt"; then
    select=(-E "$native_only")
    echo "ci_cross: $target: under the emulator, these run natively only:"
    (cd "$build" && ctest -N -R "$native_only") | sed -n 's/^ *Test *#[0-9]*: /  /p'
    native_only_count=$( (cd "$build" && ctest -N -R "$native_only") | sed -n 's/^Total Tests: //p')
  fi
  tests="failed"
  if (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 900 "${select[@]}") | tee "$build/ctest.log"; then
    tests="passed"
  else
    status=1
  fi
  counts=$(grep -E '^[0-9]+% tests passed' "$build/ctest.log" || echo "no count")
  skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$build/ctest.log" | paste -sd, - | sed 's/,/, /g')
  test_time=$(seconds_since "$start")
  echo "ci_cross: $target: tests in ${test_time}s"

  start=$(date +%s)
  scripts/compare_bytes.sh "$native/qvr" "$target=$program" > "$build/compare.log" 2>&1 || status=1
  cat "$build/compare.log"
  bytes=$(tail -n 1 "$build/compare.log")
  compare_time=$(seconds_since "$start")
  echo "ci_cross: $target: byte comparison in ${compare_time}s"
  if program_only "$target"; then
    built="yes, the program alone (${build_time}s)"
    tests="$tests: the file past 2 GiB; the suite is not run here (${test_time}s)"
  else
    built="yes (${build_time}s)"
    tests="$tests: $counts; skipped: ${skipped:-none}; native only: $native_only_count (${test_time}s)"
  fi
  summary+=("$target | $built | $tests | ${bytes#compare_bytes: $target: } (${compare_time}s)")
done

echo "== cross summary"
echo "target | builds with default options | tests | bytes identical to the native build's"
printf '%s\n' "${summary[@]}"
exit $status
