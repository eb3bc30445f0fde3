#!/usr/bin/env bash
# large_file_test.sh QVR - a file past 2 GiB through a 32-bit build, where long and an off_t
# without 64-bit file offsets hold 32 bits: a sparse file of 2^31 + 4099 bytes, a few bytes marked
# (one mark across the 2 GiB line), compresses at mode 1 and restores byte for byte, and both
# summary lines print the sizes in full. Registered for 32-bit builds only (tests/CMakeLists.txt).
set -euo pipefail
qvr=${1:?usage: large_file_test.sh QVR}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "large file test: $*" >&2; exit 1; }

size=$(( (1 << 31) + 4099 ))
truncate -s "$size" big.bin
mark() { printf '%s' "$2" | dd of=big.bin bs=1 seek="$1" conv=notrunc status=none; }
mark 1 head
mark $(( (1 << 31) - 2 )) edge
mark $(( size - 4 )) tail

"$qvr" c 1 big.bin big.qvr > c.log 2>&1 || fail "compression failed: $(cat c.log)"
packed=$(stat -c %s big.qvr)
grep -qF "big.bin ($size) to big.qvr ($packed) in " c.log || fail "compression summary: $(tail -n 1 c.log)"
"$qvr" d big.qvr big.out > d.log 2>&1 || fail "restoring failed: $(cat d.log)"
grep -qF "big.qvr ($packed) to big.out ($size) in " d.log || fail "restoring summary: $(tail -n 1 d.log)"
cmp big.bin big.out || fail "the restored file differs"
echo "large file test: $size bytes, ok"
