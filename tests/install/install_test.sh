#!/usr/bin/env bash
# install_test.sh BUILD_DIR - installs the build into a fresh prefix and uses it as a user would:
# the README's C example built with find_package(qvr) and with pkg-config, both run; the shared
# library exports only qvr_ symbols; the man page renders without a warning; the Debian package
# holds a binary that runs once unpacked.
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

# The README's program is the example's, word for word.
awk '/^## Using the library/{on=1} on&&/^```c$/{grab=1;next} grab&&/^```$/{exit} grab' "$root/README.md" > "$work/readme.c"
cmp -s "$work/readme.c" "$root/examples/roundtrip.c" || fail "README's C program differs from examples/roundtrip.c"
# and its push loop is the other example's
awk '/^## Using the library/{on=1} on&&/^```c$/{n++; if(n==2){grab=1;next}} grab&&/^```$/{exit} grab' "$root/README.md" > "$work/readme_push.c"
cmp -s "$work/readme_push.c" "$root/examples/push_restore.c" || fail "README's push loop differs from examples/push_restore.c"

# find_package
cmake -S "$root/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/roundtrip" | grep -q "round trip ok" || fail "find_package build did not round-trip"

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

# The Debian package.
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null) || fail "cpack -G DEB failed"
  deb=$(ls "$work"/*.deb | head -n 1)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/bin/qvr ./usr/include/qvr.h ./usr/share/man/man1/qvr.1; do
    grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
  done
  if grep -v -E '^\./usr/(bin|include|lib|share)?(/|$)' <<<"$contents" | grep -q .; then
    fail "the package installs outside /usr: $(grep -v -E '^\./usr/' <<<"$contents")"
  fi
  dpkg-deb -x "$deb" "$work/unpacked"
  "$work/unpacked/usr/bin/qvr" c 1 "$work/a.txt" "$work/deb.qvr" >/dev/null || fail "the packaged binary does not run"
fi
echo "install test: ok"
