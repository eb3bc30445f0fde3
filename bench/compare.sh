#!/usr/bin/env bash
# compare.sh - is command A faster than command B? Runs the two in turns, pinned to one CPU, and
# prints the median over the rounds of each round's time ratio A / B, with its quartiles. On a
# shared machine the speed of both moves from minute to minute; a ratio taken within one round
# cancels most of that, where two medians taken apart would not. Each round swaps which of the
# two goes first, as whichever runs second finds its input and the CPU's state warmer.
#
# Usage: bench/compare.sh 'command A' 'command B'
#   e.g. bench/compare.sh 'old/qvr c 1 dickens /dev/shm/a' 'build/qvr c 1 dickens /dev/shm/b'
# Environment:
#   BENCH_RUNS=15   rounds (one warm-up round of each is not counted)
#   BENCH_CPU=0     the CPU both run on (taskset -c)
# Below 1, A is faster. Each command runs through bash -c with its output thrown away; a command
# that fails stops the comparison.
set -euo pipefail

[ $# -eq 2 ] || { sed -n '2,14p' "$0" >&2; exit 2; }
a=$1
b=$2
runs=${BENCH_RUNS:-15}
cpu=${BENCH_CPU:-0}
command -v taskset >/dev/null || { echo "compare.sh: taskset (util-linux) is needed" >&2; exit 2; }

# Seconds one run of a command takes, wall clock. EPOCHREALTIME: bash 5, microseconds.
time_one() {
  local t0 t1
  t0=$EPOCHREALTIME
  taskset -c "$cpu" bash -c "$1" >/dev/null 2>&1 || { echo "compare.sh: failed: $1" >&2; exit 1; }
  t1=$EPOCHREALTIME
  awk -v x="$t0" -v y="$t1" 'BEGIN { printf "%.6f\n", y - x }'
}

time_one "$a" >/dev/null
time_one "$b" >/dev/null
ratios=()
ta=()
tb=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    x=$(time_one "$a"); y=$(time_one "$b")
  else
    y=$(time_one "$b"); x=$(time_one "$a")
  fi
  ta+=("$x"); tb+=("$y")
  ratios+=("$(awk -v x="$x" -v y="$y" 'BEGIN { printf "%.6f\n", x / y }')")
done

# The value at fraction f of the sorted list (the median at 0.5).
at() { local f=$1; shift; printf '%s\n' "$@" | sort -g | awk -v f="$f" '{ v[NR] = $1 } END { print v[int((NR - 1) * f) + 1] }'; }
printf 'A / B: %.4f (quartiles %.4f to %.4f) over %d rounds on CPU %s; median A %.4f s, B %.4f s\n' \
  "$(at 0.5 "${ratios[@]}")" "$(at 0.25 "${ratios[@]}")" "$(at 0.75 "${ratios[@]}")" "$runs" "$cpu" \
  "$(at 0.5 "${ta[@]}")" "$(at 0.5 "${tb[@]}")"
