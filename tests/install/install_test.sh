#!/usr/bin/env bash
# install_test.sh BUILD_DIR - installs the build into a fresh prefix and uses it as a user would:
# the README's C example built with find_package(qvr) and with pkg-config, against the shared and
# the static library (the static one from a C-only project too), each run and printing what the
# README says; the shared library exports only qvr_ symbols; the man page renders without a
# warning; the Debian packages hold a binary that runs once unpacked.
set -euo pipefail
build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name libqvr.so -printf '%h\n' | head -n 1)
[ -n "$libdir" ] || fail "no libqvr.so under the prefix"
for f in bin/qvr include/qvr.h share/man/man1/qvr.1; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
[ -e "$libdir/libqvr.a" ] || fail "missing libqvr.a"
[ -e "$libdir/pkgconfig/qvr.pc" ] || fail "missing qvr.pc"
[ -e "$libdir/cmake/qvr/qvrConfig.cmake" ] || fail "missing the CMake package"
# The libraries where GNUInstallDirs puts them for this prefix (the README says where that is).
[ "$libdir" = "$prefix/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")" ] \
  || fail "the libraries are in $libdir, not in CMAKE_INSTALL_LIBDIR"
# What only the Debian packages carry stays out of a plain install.
[ ! -e "$prefix/share/doc/libqvr0" ] && [ ! -e "$prefix/share/man/man1/qvr.1.gz" ] \
  || fail "cmake --install installed the Debian packages' own files"

# The README's program is the example's, word for word.
awk '/^## Using the library/{on=1} on&&/^```c$/{grab=1;next} grab&&/^```$/{exit} grab' "$root/README.md" > "$work/readme.c"
cmp -s "$work/readme.c" "$root/examples/roundtrip.c" || fail "README's C program differs from examples/roundtrip.c"
# and its push loop is the other example's
awk '/^## Using the library/{on=1} on&&/^```c$/{n++; if(n==2){grab=1;next}} grab&&/^```$/{exit} grab' "$root/README.md" > "$work/readme_push.c"
cmp -s "$work/readme_push.c" "$root/examples/push_restore.c" || fail "README's push loop differs from examples/push_restore.c"

# What the README says the program prints.
expected=$(awk '/^Either way it prints/{on=1} on&&/^```text$/{grab=1;next} grab&&/^```$/{exit} grab' "$root/README.md")
prints_readme_line() {  # prints_readme_line NAME PROGRAM
  local out
  out=$(LD_LIBRARY_PATH="$libdir" "$2") || fail "$1: the program failed"
  [ "$out" = "$expected" ] || fail "$1 printed '$out', the README says '$expected'"
}

# find_package
cmake -S "$root/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/roundtrip" | grep -q "round trip ok" || fail "find_package build did not round-trip"
prints_readme_line "find_package build" "$work/cmake-build/roundtrip"
# find_package, the static library, from a project that knows only C: the package brings the C++
# runtime that libqvr.a needs.
cmake -S "$root/tests/install/static_c" -B "$work/cmake-static" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-static" >/dev/null || fail "a C project cannot link qvr::qvr_static"
readelf -d "$work/cmake-static/roundtrip_static" | grep -q 'libqvr' && fail "qvr::qvr_static linked the shared library"
"$work/cmake-static/roundtrip_static" | grep -q "round trip ok" || fail "the static find_package build did not round-trip"

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$root/examples/roundtrip.c" $(pkg-config --cflags --libs qvr) -o "$work/pc-roundtrip"
LD_LIBRARY_PATH="$libdir" "$work/pc-roundtrip" | grep -q "round trip ok" || fail "pkg-config build did not round-trip"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$root/examples/push_restore.c" $(pkg-config --cflags --libs qvr) -o "$work/pc-push"
printf 'pushed through the push calls\n' > "$work/push.txt"
"$prefix/bin/qvr" c 1 "$work/push.txt" "$work/push.qvr" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/pc-push" < "$work/push.qvr" > "$work/push.out" || fail "the push example failed"
cmp -s "$work/push.txt" "$work/push.out" || fail "the push example did not restore its input"
# and statically
cc -std=c99 "$root/examples/roundtrip.c" -I"$prefix/include" "$libdir/libqvr.a" -lstdc++ -lpthread -o "$work/static-roundtrip"
"$work/static-roundtrip" | grep -q "round trip ok" || fail "static build did not round-trip"
# and statically through pkg-config alone: Libs.private names what libqvr.a needs.
cc -static -std=c99 -Wall -Wextra -Werror "$root/examples/roundtrip.c" $(pkg-config --cflags --static --libs qvr) \
  -o "$work/pc-static-roundtrip" || fail "cc -static with pkg-config --static --libs qvr failed"
prints_readme_line "pkg-config --static build" "$work/pc-static-roundtrip"

# Only the API leaves the shared library.
others=$(nm -D --defined-only "$libdir/libqvr.so" | awk '{print $3}' | grep -v '^qvr_' || true)
[ -z "$others" ] || fail "exported beyond qvr_: $others"
readelf -d "$libdir/libqvr.so" | grep -q 'SONAME.*libqvr.so.0' || fail "no SONAME libqvr.so.0"

# The installed binary runs.
echo "installed qvr" > "$work/a.txt"
"$prefix/bin/qvr" c 1 "$work/a.txt" "$work/a.qvr" >/dev/null
"$prefix/bin/qvr" d "$work/a.qvr" "$work/b.txt" >/dev/null
cmp -s "$work/a.txt" "$work/b.txt" || fail "installed binary did not round-trip"

# The man page: no groff warnings, and it renders.
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/qvr.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$prefix/share/man/man1/qvr.1" 2>/dev/null | grep -q "EXIT STATUS" || fail "man -l does not render"
fi

# The Debian packages (scripts/ci_packages.sh checks them fully, from a build for /usr): the three
# together hold the command, the header and the compressed manual, all under /usr, and the
# command runs once unpacked.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null 2>&1) || fail "cpack -G DEB failed"
  debs=("$work"/*.deb)
  [ ${#debs[@]} -eq 3 ] || fail "cpack made ${#debs[@]} packages, not 3: ${debs[*]}"
  contents=$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done | awk '{print $6}')
  for f in ./usr/bin/qvr ./usr/include/qvr.h ./usr/share/man/man1/qvr.1.gz; do
    grep -qx "$f" <<<"$contents" || fail "the packages lack $f"
  done
  if grep -v -E '^\./usr/(bin|include|lib|share)?(/|$)' <<<"$contents" | grep -q .; then
    fail "the packages install outside /usr: $(grep -v -E '^\./usr/' <<<"$contents")"
  fi
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/unpacked"; done
  "$work/unpacked/usr/bin/qvr" c 1 "$work/a.txt" "$work/deb.qvr" >/dev/null || fail "the packaged binary does not run"
fi
echo "install test: ok"
