#!/usr/bin/env bash
# ci_windows.sh - Windows, cross-built with mingw-w64 and run under wine: builds the library, qvr.exe
# and the tests warning-free, runs the test suite, compares the bytes qvr.exe writes and restores
# with the native build's, and builds the zip package and the library's example from that zip.
#
# Needs: g++-mingw-w64-x86-64-posix, wine64, libgtest-dev (GoogleTest's sources), and the native
# build in build/ (or $QVR_BUILD_DIR) as the reference for the bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_WINDOWS_BUILD_DIR:-$root/build-windows}"
native="${QVR_BUILD_DIR:-$root/build}"
toolchain="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
export WINEDEBUG=-all
# A program that crashes ends with its exception code, as on Windows without a debugger attached;
# wine would otherwise start its debugger and wait in it.
export WINEDLLOVERRIDES="winedbg.exe=d"
# A wine prefix of its own, made on first use, so that nothing of the user's is touched.
export WINEPREFIX="${WINEPREFIX:-$build/wine}"
mkdir -p "$build"
start=$SECONDS
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQVR_GTEST_SOURCE_DIR="${QVR_GTEST_SOURCE_DIR:-/usr/src/googletest}" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
# Wine's server and its service processes start with the first program and would inherit that
# program's pipes: a test reading the program's output would then wait for them to end. Started
# here, once, outside every test, and stopped at the end.
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit >/dev/null 2>&1 || true  # makes the prefix on first use
echo "windows: built in $((SECONDS - start)) s"

start=$SECONDS
# Now and then wine fails to start a test's program at all: no line of output, a failure within
# 30 ms (seen once in about 260 runs, on a test that passes everywhere else). Each failed test
# gets a second run; one that fails both times fails the step, so a fault of the Windows build
# still shows, while a launch that wine dropped does not.
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --repeat until-pass:2)
echo "windows: tests in $((SECONDS - start)) s"

start=$SECONDS
"$root/scripts/compare_bytes.sh" "$native/qvr" windows="$build/tests/qvr-emulated"
echo "windows: byte comparison in $((SECONDS - start)) s"

# The zip as a user gets it, and a C program built against it through the CMake package.
start=$SECONDS
work=$(mktemp -d)
trap 'rm -rf "$work"; wineserver -k 2>/dev/null || true' EXIT
(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
zip=$(ls "$work"/package/qvr-*-windows-x86_64.zip)
(cd "$work" && unzip -q "$zip")
prefix=$(ls -d "$work"/qvr-*-windows-x86_64)
for f in bin/qvr.exe bin/libqvr.dll lib/libqvr.dll.a lib/libqvr.a include/qvr.h share/doc/qvr/qvr.txt; do
  [ -f "$prefix/$f" ] || { echo "windows: the zip lacks $f" >&2; exit 1; }
done
cmake -S "$root/examples" -B "$work/example" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dqvr_DIR="$prefix/lib/cmake/qvr" >/dev/null
cmake --build "$work/example" >/dev/null
cp "$prefix/bin/libqvr.dll" "$work/example/"
wine "$work/example/roundtrip.exe"
echo "windows: zip and the example in $((SECONDS - start)) s"
