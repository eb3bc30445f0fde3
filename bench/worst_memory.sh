#!/usr/bin/env bash
# worst_memory.sh - peak resident memory of `qvr c` (one thread) and `qvr d` at every mode on the
# inputs that make the phrase tables largest, beside text. Markdown to stdout, progress to stderr.
#
# Inputs, per mode with blocks of b bytes:
#   random    b + 1 random bytes: a full block, and a second one of one byte
#   text      the eight Silesia files of the shared corpus, concatenated three times
#             (310,599,639 bytes, as bench/memory.sh)
#   worst     the most tokens and the largest tables a run can make (see below)
#   mixed     (modes 7 and 8) a random block, then a 16 MiB last block of distinct triples: a
#             wide block's tables, then a narrow block's
#
# How the worst input is made. Every token adds a node; a literal (1 byte) adds a root, which
# needs a (context, two-byte key) new in the block, and a phrase (2 bytes or more) adds a child.
#   - Blocks of up to 16 MiB (hash tables, modes 1 to 6): a block of random bytes over 64 values
#     (few keys, each followed by fresh bytes: tokens of two bytes that grow the child table to
#     its largest), then a block where no three bytes in a row repeat (benchtool gen-triples:
#     every token a literal, so the root table doubles past half the block while the child table
#     stays as the first block left it).
#   - Larger blocks (wide tables, modes 7 to 10): two blocks, each 16 MiB of distinct triples (all
#     2^24 roots at once) then random bytes (tokens of two bytes): the most nodes a block can
#     have; the second block's child table is sized by the first block's nodes. Mode 10 makes one
#     such block plus one byte unless BENCH_WORST_FULL=1.
#
#   bench/worst_memory.sh > worst.md                 # all modes: about half an hour on 2 cores
#   BENCH_MODES="6 7" BENCH_INPUTS="random worst" bench/worst_memory.sh
# Needs 1.5 GB of scratch space in $TMPDIR and, at mode 10, about 4 GB of memory.
. "$(dirname "$0")/memory_common.sh"
inputs="${BENCH_INPUTS:-random text worst mixed}"

# make KIND MODE FILE: writes the input; false when KIND has none at MODE
make_input() {
  local kind=$1 m=$2 f=$3 b=$((1 << ($2 + 18))) t=$((1 << 24))
  case $kind in
    random) "$bt" gen-random $((b + 1)) "$f" "$m" ;;
    text)
      [ -d "$corpus/silesia" ] || return 1
      silesia3 "$f" ;;
    worst)
      if [ "$m" -le 6 ]; then
        "$bt" gen-random "$b" "$work/a" "$m" 64
        "$bt" gen-triples "$b" "$work/b" "$m"
        cat "$work/a" "$work/b" > "$f"
      else
        local blocks=2
        [ "$m" = 10 ] && [ "${BENCH_WORST_FULL:-0}" != 1 ] && blocks=1
        : > "$f"
        for k in $(seq "$blocks"); do
          "$bt" gen-triples "$t" "$work/a" "$((m * 10 + k))"
          "$bt" gen-random $((b - t)) "$work/b" "$((m * 10 + k))"
          cat "$work/a" "$work/b" >> "$f"
        done
        [ "$blocks" = 1 ] && printf 'x' >> "$f"
      fi
      rm -f "$work/a" "$work/b" ;;
    mixed)
      [ "$m" = 7 ] || [ "$m" = 8 ] || return 1
      "$bt" gen-random "$b" "$work/a" "$m"
      "$bt" gen-triples "$t" "$work/b" "$m"
      cat "$work/a" "$work/b" > "$f"
      rm -f "$work/a" "$work/b" ;;
  esac
}

echo "qvr at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown); peaks are the maximum resident set of the process (block buffer, tables, I/O buffers and the process itself)."
echo
echo "| mode | input | bytes | compress, 1 thread | peak | decompress | peak | compressed bytes |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|"
for m in $modes; do
  for kind in $inputs; do
    in="$work/in-$kind"
    if [ "$kind" = text ]; then
      [ -f "$in" ] || make_input text "$m" "$in" || continue
    else
      make_input "$kind" "$m" "$in" || continue
    fi
    echo "mode $m $kind" >&2
    c=$(measure QVR_THREADS=1 "$bt" measure -- "$qvr" c "$m" "$in" "$work/out.qvr")
    d=$(measure "$bt" measure -- "$qvr" d "$work/out.qvr" "$work/back")
    cmp -s "$in" "$work/back" || { echo "mode $m $kind: round trip differs" >&2; exit 1; }
    echo "| $m | $kind | $(stat -c %s "$in") | $c | $d | $(stat -c %s "$work/out.qvr") |"
    rm -f "$work/back" "$work/out.qvr"
    [ "$kind" = text ] || rm -f "$in"
  done
done
