# memory_common.sh - what bench/memory.sh and bench/worst_memory.sh share; sourced, not run.
# Sets here, root, qvr (built if missing), corpus, modes, work (a scratch folder removed on exit)
# and bt (bench/benchtool.c, built there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
qvr="${QVR:-$root/build/qvr}"
[ -x "$qvr" ] || "$root/scripts/build.sh"
corpus="${BENCH_CORPUS:-$root/../shared/corpus}"
modes="${BENCH_MODES:-1 2 3 4 5 6 7 8 9 10}"
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-memory-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/benchtool" "$here/benchtool.c" -lm
bt="$work/benchtool"

# silesia3 FILE: the eight Silesia files of the corpus, unpacked and concatenated three times
# (310,599,639 bytes)
silesia3() {
  for round in 1 2 3; do
    for f in dickens mr nci ooffice osdb reymont samba xml; do
      xz -dc "$corpus/silesia/$f.xz"
    done
  done > "$1"
}

# measure ENV... -- CMD...: "<seconds> s | <peak MiB> MiB"; stops the script when CMD fails
measure() {
  local line secs kib code
  line=$(env "$@" 2>/dev/null | tail -n 1)
  read -r secs kib code <<<"$line"
  [ "$code" = 0 ] || { echo "failed ($code): $*" >&2; exit 1; }
  awk -v s="$secs" -v k="$kib" 'BEGIN { printf "%.1f s | %.0f MiB", s, k / 1024 }'
}
