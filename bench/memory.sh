#!/usr/bin/env bash
# memory.sh - peak memory and time of qvr at every mode on one large input: compression with one
# thread and with every CPU, and decompression. Markdown to stdout, progress to stderr.
#
# Input: the eight Silesia files of the shared corpus, unpacked and concatenated three times
# (310,599,639 bytes), unless BENCH_MEMORY_INPUT names another file (at least 256 MiB, please).
# Needs about 1 GB of scratch space in $TMPDIR and, at mode 10, a few GB of memory.
#   bench/memory.sh > memory.md          # all ten modes: about ten minutes on the 2-core machine
#   BENCH_MODES="1 9 10" bench/memory.sh # some of them
. "$(dirname "$0")/memory_common.sh"

input="${BENCH_MEMORY_INPUT:-}"
if [ -z "$input" ]; then
  input="$work/silesia3"
  silesia3 "$input"
fi
size=$(stat -c %s "$input")
cpus=$(nproc)

echo "Input: $size bytes; $cpus CPUs; commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)."
echo
echo "| mode | block | compress, 1 thread | peak | compress, $cpus threads | peak | decompress | peak | compressed bytes |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for m in $modes; do
  echo "mode $m" >&2
  one=$(measure QVR_THREADS=1 taskset -c 0 "$bt" measure -- "$qvr" c "$m" "$input" "$work/out.qvr")
  packed=$(stat -c %s "$work/out.qvr")
  all=$(measure QVR_THREADS="$cpus" "$bt" measure -- "$qvr" c "$m" "$input" "$work/out-all.qvr")
  cmp -s "$work/out.qvr" "$work/out-all.qvr" || { echo "mode $m: thread counts differ" >&2; exit 1; }
  rm -f "$work/out-all.qvr"
  back=$(measure taskset -c 0 "$bt" measure -- "$qvr" d "$work/out.qvr" "$work/back")
  cmp -s "$input" "$work/back" || { echo "mode $m: round trip differs" >&2; exit 1; }
  rm -f "$work/back" "$work/out.qvr"
  if [ "$m" = 1 ]; then block="512 KiB"; else block="$((1 << (m - 2))) MiB"; fi
  echo "| $m | $block | $one | $all | $back | $packed |"
done
