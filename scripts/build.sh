#!/usr/bin/env bash
# build.sh [CMAKE_ARGS...] - configure (when needed) and build qvr, its library and, when GoogleTest
# is there, its tests into build/ (or $QVR_BUILD_DIR).
#
# Configures when the build folder has no cache yet, or when an argument -DNAME=VALUE is not what
# the cache holds (scripts/test.sh passes -DQVR_BUILD_TESTS=ON that way). Prints one line per
# file compiled and per program or library linked, "[ 42%] qvr_tests: cli/round_trip_test.cpp",
# then how long the build took; warnings and errors come in full, as the compiler wrote them.
#   QVR_BUILD_TARGETS="a b"  build only these targets (scripts/qvr builds only qvr)
#   QVR_BUILD_VERBOSE=1      CMake's own output, unfiltered
# Exit status: 0 built, 3 the configure step failed, else the build's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_BUILD_DIR:-$root/build}"
jobs=$(nproc 2>/dev/null || echo 2)

# Whether the cache lacks one of the -DNAME[:TYPE]=VALUE arguments (or is not there at all).
needs_configure() {
  local cache="$build/CMakeCache.txt" arg name value
  [ -f "$cache" ] || return 0
  for arg in "$@"; do
    case $arg in
      -D*=*) name=${arg#-D}; name=${name%%=*}; name=${name%%:*}; value=${arg#*=}
             grep -qxF "$name:$(sed -n "s/^$name:\([A-Z]*\)=.*/\1/p" "$cache")=$value" "$cache" || return 0 ;;
    esac
  done
  return 1
}

# CMake's lines, shortened to what a reader follows: the file compiled and the target linked (and
# this project's notes when the build configures itself again).
# With -u, each line leaves as soon as it is read, so CI logs show the build as it goes.
progress() {
  if [ "${QVR_BUILD_VERBOSE:-0}" = 1 ]; then
    cat
  else
    sed -u -E -n \
      -e 's#^\[( *[0-9]+%)\] Building C(XX)? object (.*/)?CMakeFiles/([^/]+)\.dir/(.*)\.o(bj)?$#[\1] \4: \5#p' \
      -e 's#^\[( *[0-9]+%)\] Linking C(XX)? [a-z ]+ (.*/)?([^/]+)$#[\1] linking \4#p' \
      -e '/^-- qvr/p' \
      -e '/^\[ *[0-9]+%\]|^-- |^Re-run cmake|^Consolidate compiler generated|^Scanning dependencies|^g?make/!p'
  fi
}

fresh=0
[ -f "$build/CMakeCache.txt" ] || fresh=1
if needs_configure "$@"; then
  echo "build.sh: configuring $build"
  # Release unless told otherwise, on the first configure only: a later call without arguments
  # keeps the build type the folder was made with.
  first=()
  [ "$fresh" = 0 ] || first=(-DCMAKE_BUILD_TYPE=Release)
  # CMake's own warnings and errors go to standard error, untouched; of its status lines only
  # this project's ("-- qvr: ...") are worth reading here.
  # Status 3 when the configure step fails, for scripts/test.sh to tell it from a failed build.
  cmake -S "$root" -B "$build" "${first[@]}" "$@" | { grep '^-- qvr' || true; } || exit 3
fi

targets=()
for t in ${QVR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
start=$SECONDS
if [ "$fresh" = 1 ]; then
  echo "build.sh: building ${QVR_BUILD_TARGETS:-everything} in $build (the first time, on 2 cores: about a minute for the library and the program, three or four more for the tests)"
fi
cmake --build "$build" -j"$jobs" "${targets[@]}" | progress
echo "build.sh: ${QVR_BUILD_TARGETS:-everything} up to date in $build ($((SECONDS - start)) s)"
