#!/usr/bin/env bash
# cache_model.sh - instructions, first-level misses and misses past the second-level cache per MB
# of input, for qvr compressing and restoring, under the cache geometries of both CPU kinds our
# machines come in. cachegrind simulates the caches, so the figures are the same on any machine
# and whatever else it is doing: a model of the CPU we do not have, beside the one we do.
#
# Usage: bench/cache_model.sh [FILE...]     (default: dickens, samba and xml from the corpus)
#   QVR=path           the qvr binary (default build/qvr, built if missing)
#   MODE=n             compression mode (default 1)
#   BENCH_CORPUS=dir   corpus folder (default <repo>/../shared/corpus)
#
# Geometries (D1 size,ways,line and the last level cachegrind models, here the second-level cache,
# beyond which a miss goes to a far third level or to memory):
#   epyc    48 KiB 12-way L1d, 1 MiB 8-way L2   (AMD EPYC, as lscpu read it on our machines until
#           2026-12)
#   epyc512 32 KiB 8-way L1d, 512 KiB 8-way L2  (AMD EPYC, family 25 model 1, as lscpu reads it on
#           the machines of 2027-01)
#   epyc26  48 KiB 12-way L1d, 1 MiB 16-way L2  (AMD EPYC, family 26 model 2, as lscpu reads it on
#           the machines of 2027-01-03; the same sizes as epyc, twice the L2's ways)
#   xeon    48 KiB 12-way L1d, 2 MiB 16-way L2  (Intel Xeon, whose L3 is far)
#
# The compressor packs its hash tables by the size of the second-level cache it runs on, so each
# model runs a build that takes that model's L2 as its own (QVR_MODEL_L2_BYTES), kept in
# build-model-<name>/ beside the default build and brought up to date on every run; QVR=path runs
# that one binary for every model instead. Each run is one thread (QVR_THREADS=1): one core's cache.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${MODE:-1}
command -v valgrind >/dev/null || { echo "cache_model: needs valgrind" >&2; exit 2; }
export QVR_THREADS=1
models=(epyc epyc512 epyc26 xeon)
declare -A l2_bytes=([epyc]=1048576 [epyc512]=524288 [epyc26]=1048576 [xeon]=2097152)
declare -A model_qvr=()
for model in "${models[@]}"; do
  if [ -n "${QVR:-}" ]; then
    model_qvr[$model]=$QVR
  else
    dir="$root/build-model-$model"
    [ -f "$dir/CMakeCache.txt" ] ||
      cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQVR_MODEL_L2_BYTES="${l2_bytes[$model]}" >/dev/null
    cmake --build "$dir" --target qvr -j"$(nproc)" >/dev/null  # brings it up to date with the sources
    model_qvr[$model]=$dir/qvr
  fi
done
qvr=${model_qvr[epyc]}

corpus=${BENCH_CORPUS:-$root/../shared/corpus}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvr-cache-XXXXXX")
trap 'rm -rf "$work"' EXIT

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  for name in dickens samba xml; do
    if [ -f "$corpus/silesia/$name.xz" ]; then
      xz -dc "$corpus/silesia/$name.xz" > "$work/$name"
      files+=("$work/$name")
    fi
  done
  [ ${#files[@]} -gt 0 ] || { echo "cache_model: no corpus at $corpus; name files to measure" >&2; exit 2; }
fi

declare -A geometry=(
  [epyc]="--D1=49152,12,64 --LL=1048576,8,64"
  [epyc512]="--D1=32768,8,64 --LL=524288,8,64"
  [epyc26]="--D1=49152,12,64 --LL=1048576,16,64"
  [xeon]="--D1=49152,12,64 --LL=2097152,16,64"
)

# Prints "instructions D1-misses LL-misses" (reads and writes together) of one command.
measure() {
  local out="$work/cg.out"
  # shellcheck disable=SC2086
  valgrind --tool=cachegrind --cache-sim=yes $1 --cachegrind-out-file="$out" "${@:2}" >/dev/null 2>&1
  awk '/^summary:/ { print $2, $6 + $9, $7 + $10 }' "$out"
}

echo "CPU here: $(lscpu | sed -n 's/^Model name: *//p' | head -n1); qvr mode $mode; per MB (10^6 bytes) of uncompressed input"
printf '%-12s %-10s %-7s %12s %12s %12s\n' file direction model "instr/MB" "D1 miss/MB" "L2+ miss/MB"
for f in "${files[@]}"; do
  name=$(basename "$f")
  mb=$(awk -v n="$(stat -c %s "$f")" 'BEGIN { print n / 1e6 }')
  "$qvr" c "$mode" "$f" "$work/packed" >/dev/null
  for model in "${models[@]}"; do
    for direction in compress restore; do
      if [ "$direction" = compress ]; then
        read -r ir d1 ll < <(measure "${geometry[$model]}" "${model_qvr[$model]}" c "$mode" "$f" "$work/out")
      else
        read -r ir d1 ll < <(measure "${geometry[$model]}" "${model_qvr[$model]}" d "$work/packed" "$work/out")
      fi
      awk -v f="$name" -v d="$direction" -v m="$model" -v ir="$ir" -v d1="$d1" -v ll="$ll" -v mb="$mb" \
        'BEGIN { printf "%-12s %-10s %-7s %12.0f %12.0f %12.0f\n", f, d, m, ir / mb, d1 / mb, ll / mb }'
    done
  done
done
