#!/usr/bin/env bash
# ci_packages.sh - the Debian packages as a distribution would ship them: builds libqvr0, libqvr-dev
# and qvr with cpack in a build folder configured for /usr (with dpkg-buildflags' hardening flags),
# runs lintian on each (an error fails), unpacks them into a scratch root with dpkg -x (no root
# needed) and checks what is where, then builds the README's C program against the unpacked
# packages (CMake package, pkg-config, and statically) and runs it.
#
# Needs: dpkg-dev, lintian, file, cmake, pkgconf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QVR_DEB_BUILD_DIR:-$root/build-deb}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

# Debian's flags for a package build, less -g: there is no debug-symbol package, and a static
# library built with it would carry its debug sections into libqvr-dev.
flags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /'; }
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The changelog's date and the packages' file times: the last commit's, so that the same sources
# give the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse HEAD >/dev/null 2>&1; then
  export SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQVR_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }

version=$(sed -n 's/^Version: //p' "$build/qvr.pc")-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="usr/lib/$multiarch"
deb() { echo "$work/debs/$1_${version}_${arch}.deb"; }
for pkg in libqvr0 libqvr-dev qvr; do
  [ -f "$(deb "$pkg")" ] || fail "no $(basename "$(deb "$pkg")") among: $(ls "$work/debs"/*.deb)"
done
[ "$(ls "$work/debs"/*.deb | wc -l)" -eq 3 ] || fail "more packages than three: $(ls "$work/debs"/*.deb)"

# lintian: errors fail, warnings are shown.
for pkg in libqvr0 libqvr-dev qvr; do
  lintian --fail-on error "$(deb "$pkg")" 2>/dev/null || fail "lintian finds errors in $pkg"
done

# Each package's files, and where they lie.
has() {  # has PACKAGE PATH...: the package holds each path
  local pkg=$1 contents
  shift
  contents=$(dpkg-deb -c "$(deb "$pkg")" | awk '{print substr($6, 3)}')
  for f in "$@"; do
    grep -qx -- "$f" <<<"$contents" || fail "$pkg lacks $f"
  done
}
has libqvr0 "$lib/libqvr.so.0" usr/share/doc/libqvr0/copyright usr/share/doc/libqvr0/changelog.Debian.gz
has libqvr-dev usr/include/qvr.h "$lib/libqvr.a" "$lib/libqvr.so" "$lib/pkgconfig/qvr.pc" \
  "$lib/cmake/qvr/qvrConfig.cmake" "$lib/cmake/qvr/qvrConfigVersion.cmake" "$lib/cmake/qvr/qvrTargets.cmake" \
  usr/share/doc/libqvr-dev/copyright usr/share/doc/libqvr-dev/changelog.Debian.gz
has qvr usr/bin/qvr usr/share/man/man1/qvr.1.gz usr/share/doc/qvr/copyright usr/share/doc/qvr/changelog.Debian.gz
for pkg in libqvr0 libqvr-dev qvr; do
  dpkg-deb -x "$(deb "$pkg")" "$work/root"
  dpkg-deb -c "$(deb "$pkg")" | awk '{print substr($6, 3)}' > "$work/$pkg.files"
done
grep -E '\.so(\.|$)' "$work/libqvr-dev.files" | grep -qvx "$lib/libqvr.so" && fail "libqvr-dev holds a shared library"
grep -E '^usr/lib/[^/]+$' "$work"/*.files && fail "a library outside $lib"
grep -vE '^usr/((bin|include|lib|share)(/.*)?)?$' "$work"/*.files && fail "a file outside /usr's usual folders"
sonamed=$(ls "$work/root/$lib"/libqvr.so.0.*)
[ "$(readlink "$work/root/$lib/libqvr.so.0")" = "$(basename "$sonamed")" ] || fail "libqvr.so.0 does not lead to $sonamed"
[ "$(readlink "$work/root/$lib/libqvr.so")" = libqvr.so.0 ] || fail "libqvr.so does not lead to libqvr.so.0"

# Stripped binaries, the manual compressed with gzip -9n (no name, no time stamp), copyright in
# Debian's machine-readable format.
for f in usr/bin/qvr "${sonamed#"$work/root/"}"; do
  file -b "$work/root/$f" | grep -q ', stripped' || fail "$f is not stripped: $(file -b "$work/root/$f")"
done
man_gz="$work/root/usr/share/man/man1/qvr.1.gz"
gzip -t "$man_gz" || fail "qvr.1.gz is not gzip"
[ "$(od -An -tx1 -j3 -N5 "$man_gz" | tr -d ' ')" = 0000000000 ] || fail "qvr.1.gz holds a name or a time stamp"
gzip -dc "$man_gz" | cmp -s - "$root/man/qvr.1" || fail "qvr.1.gz is not man/qvr.1"
head -n 1 "$work/root/usr/share/doc/qvr/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  || fail "copyright is not in the machine-readable format"

# Dependencies: libqvr-dev on exactly this libqvr0; qvr on libqvr0 only if it links the library.
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
[ "$(field libqvr-dev Depends)" = "libqvr0 (= $version)" ] || fail "libqvr-dev depends on: $(field libqvr-dev Depends)"
field libqvr0 Depends | grep -q 'libc6' || fail "libqvr0's Depends lacks libc6: $(field libqvr0 Depends)"
if readelf -d "$work/root/usr/bin/qvr" | grep -q 'NEEDED.*libqvr\.so'; then
  field qvr Depends | grep -q 'libqvr0' || fail "qvr links libqvr.so.0 but does not depend on libqvr0"
fi
dpkg-deb --ctrl-tarfile "$(deb libqvr0)" | tar -xO ./shlibs | grep -qx "libqvr 0 libqvr0 (>= $version)" \
  || fail "libqvr0 has no shlibs entry"

# The unpacked command runs, and its manual renders.
printf 'packaged qvr\n%.0s' {1..100} > "$work/a.txt"
"$work/root/usr/bin/qvr" c 2 "$work/a.txt" "$work/a.qvr" >/dev/null
"$work/root/usr/bin/qvr" d "$work/a.qvr" "$work/b.txt" >/dev/null
cmp -s "$work/a.txt" "$work/b.txt" || fail "the packaged qvr did not round-trip"
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$man_gz" 2>/dev/null | grep -q "EXIT STATUS" || fail "man -l does not render qvr.1.gz"
fi

# The README's program against the unpacked libqvr-dev: the CMake package (shared and, from a C-only
# project, static), pkg-config (shared and fully static). Each prints what the README says.
expected=$(awk '/^Either way it prints/{on=1} on&&/^```text$/{grab=1;next} grab&&/^```$/{exit} grab' "$root/README.md")
[ -n "$expected" ] || fail "the README shows no output for its program"
runs() {  # runs NAME PROGRAM: the program prints the README's line
  local out
  out=$(LD_LIBRARY_PATH="$work/root/$lib" "$2") || fail "$1: the program failed"
  [ "$out" = "$expected" ] || fail "$1 printed '$out', the README says '$expected'"
}
prefix="$work/root/usr"
cmake -S "$root/examples" -B "$work/shared" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/shared" >/dev/null
readelf -d "$work/shared/roundtrip" | grep -q 'NEEDED.*libqvr\.so\.0' || fail "find_package(qvr) did not link libqvr.so.0"
runs "find_package, qvr::qvr" "$work/shared/roundtrip"
cmake -S "$root/tests/install/static_c" -B "$work/static" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/static" >/dev/null
readelf -d "$work/static/roundtrip_static" | grep -q 'libqvr' && fail "qvr::qvr_static linked the shared library"
runs "find_package, qvr::qvr_static" "$work/static/roundtrip_static"
export PKG_CONFIG_PATH="$prefix/lib/$multiarch/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$root/examples/roundtrip.c" $(pkg-config --cflags --libs qvr) -o "$work/pc"
runs "pkg-config" "$work/pc"
cc -static -std=c99 -Wall -Wextra -Werror "$root/examples/roundtrip.c" $(pkg-config --cflags --static --libs qvr) -o "$work/pc-static"
runs "pkg-config --static" "$work/pc-static"

echo "packages: ok ($(cd "$work/debs" && ls *.deb | tr '\n' ' '))"
