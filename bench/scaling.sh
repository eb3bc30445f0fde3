#!/usr/bin/env bash
# scaling.sh - does qvr's cost grow linearly with input size? Times one qvr mode (1 by default)
# compressing and decompressing 1, 10, 100 and 1000 MB of the same kind of data: text made of
# runs of words from the Canterbury texts (bench/benchtool.c gen-text), so every size has the
# same statistics. Whole-process wall time and peak resident set; median of BENCH_RUNS runs
# (sizes of 1000 MB and more run once unless SCALE_BIG_RUNS says otherwise); every output is
# compared with its input. Markdown on stdout, progress on stderr.
#
# Environment:
#   QVR=path            qvr binary (default: ${QVR_BUILD_DIR:-<repo>/build}/qvr, built if missing)
#   SCALE_SIZES="..."   sizes in MB of 10^6 bytes (default "1 10 100 1000"; BENCH_QUICK=1: "1 10")
#   SCALE_MODE=1        the qvr mode
#   BENCH_RUNS=3        runs per size below 1000 MB
#   SCALE_BIG_RUNS=1    runs per size of 1000 MB and more
#   BENCH_THREADS=1     1: pinned with taskset -c BENCH_CPU (default 0); all: not pinned
#   BENCH_CORPUS, BENCH_TMP, BENCH_KEEP: as in run.sh (the scratch needs about 2.5 x the largest size)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
log() { printf '%s\n' "$*" >&2; }

quick=${BENCH_QUICK:-0}
sizes=${SCALE_SIZES:-$([ "$quick" = 1 ] && echo "1 10" || echo "1 10 100 1000")}
mode=${SCALE_MODE:-1}
runs=${BENCH_RUNS:-3}
big_runs=${SCALE_BIG_RUNS:-1}
cpu=${BENCH_CPU:-0}

corpus=${BENCH_CORPUS:-}
if [ -z "$corpus" ]; then
  for c in "$root/../shared/corpus"; do
    if [ -d "$c" ]; then corpus=$(cd "$c" && pwd); break; fi
  done
fi
src=()
for f in canterbury/alice29.txt canterbury/lcet10.txt canterbury/plrabn12.txt canterbury-large/bible.txt; do
  [ -n "$corpus" ] && [ -f "$corpus/$f" ] && src+=("$corpus/$f")
done
[ ${#src[@]} -gt 0 ] || { echo "no Canterbury texts found (set BENCH_CORPUS)" >&2; exit 2; }

if [ -z "${QVR:-}" ]; then
  QVR="${QVR_BUILD_DIR:-$root/build}/qvr"
  [ -x "$QVR" ] || "$root/scripts/build.sh" >&2
fi
[ -x "$QVR" ] || { echo "qvr binary not found: $QVR (set QVR=...)" >&2; exit 2; }

pin=()
if [ "${BENCH_THREADS:-1}" != all ] && command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi

mkdir -p "${BENCH_TMP:-/tmp}"
work=$(mktemp -d "${BENCH_TMP:-/tmp}/qvr-scaling.XXXXXX")
cleanup() { if [ "${BENCH_KEEP:-0}" = 1 ]; then log "scratch kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
cc=$(command -v cc || command -v gcc || command -v clang || true)
[ -n "$cc" ] || { echo "a C compiler (cc) is needed for the timing helper" >&2; exit 2; }
"$cc" -O2 -o "$work/benchtool" "$here/benchtool.c" -lm
bt="$work/benchtool"

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

rows=()
for mb in $sizes; do
  bytes=$((mb * 1000000))
  in="$work/text-${mb}MB.txt"
  log "generating $mb MB"
  "$bt" gen-text "$bytes" "$in" "${src[@]}"
  n=$runs
  [ "$mb" -ge 1000 ] && n=$big_runs
  ct=(); dt=(); cr=(); dr=()
  for ((r = 1; r <= n; r++)); do
    rm -f "$work/c" "$work/d"
    read -r secs rss code < <("$bt" measure -- "${pin[@]}" "$QVR" c "$mode" "$in" "$work/c")
    [ "$code" = 0 ] || { echo "qvr c failed on $mb MB ($code)" >&2; exit 1; }
    ct+=("$secs"); cr+=("$rss")
    read -r secs rss code < <("$bt" measure -- "${pin[@]}" "$QVR" d "$work/c" "$work/d")
    [ "$code" = 0 ] || { echo "qvr d failed on $mb MB ($code)" >&2; exit 1; }
    cmp -s "$in" "$work/d" || { echo "MISMATCH after round trip of $mb MB" >&2; exit 1; }
    dt+=("$secs"); dr+=("$rss")
    log "  $mb MB run $r: compress ${ct[-1]} s, decompress ${dt[-1]} s"
  done
  csize=$(stat -c %s "$work/c")
  rm -f "$work/c" "$work/d" "$in"
  rows+=("$mb $bytes $csize $(printf '%s\n' "${ct[@]}" | median) $(printf '%s\n' "${dt[@]}" | median) $(printf '%s\n' "${cr[@]}" | median) $(printf '%s\n' "${dr[@]}" | median) $n")
done

echo "### qvr $mode: time against input size"
echo
echo "$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC'); ${QVR#"$root"/}; $([ ${#pin[@]} -gt 0 ] && echo "pinned to CPU $cpu" || echo "not pinned"). Text made of runs of words from the Canterbury texts; MB = 10^6 bytes; whole-process wall time, median of the runs shown; \"per MB\" columns divide by the input size, so linear cost keeps them flat."
echo
echo "| input | compressed | ratio | runs | comp s | comp MB/s | comp ms per MB | decomp s | decomp MB/s | decomp ms per MB | comp RSS MiB | decomp RSS MiB |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${rows[@]}"; do
  echo "$row" | awk 'function group(n,  s) { s = ""; while (n >= 1000) { s = sprintf(",%03d", n % 1000) s; n = int(n / 1000) } return n s }
  { mb = $1; b = $2; printf "| %d MB | %s | %.3f | %d | %.3f | %.1f | %.1f | %.3f | %.1f | %.1f | %.1f | %.1f |\n",
    mb, group($3), b / $3, $8, $4, b / 1e6 / $4, $4 * 1000 / mb, $5, b / 1e6 / $5, $5 * 1000 / mb, $6 / 1024, $7 / 1024 }'
done
