#!/usr/bin/env bash
# run.sh - qvr side by side with the usual compressors, on the same files, in one run.
#
# For every (file, tool): compressed size, ratio (input / output), compression and decompression
# speed in MB/s of the uncompressed input (10^6 bytes per second, whole-process wall time), and
# peak resident memory of each process. Every measurement is repeated BENCH_RUNS times and the
# median is reported (the tools take turns, one run each per round); every decompressed output
# is compared with the input. Markdown goes to stdout, progress to stderr.
#
# Environment:
#   QVR=path            qvr binary (default: ${QVR_BUILD_DIR:-<repo>/build}/qvr, built if missing)
#   QVR_COMMIT=text     what to call that binary's source in the report (default: the checkout's
#                       commit, with "+ local changes" when src/ differs from it)
#   BENCH_RUNS=n        repetitions per measurement (default 3; 1 with BENCH_QUICK)
#   BENCH_QUICK=1       smoke test: a few small files, 1 MB generated cases, 1 run
#   BENCH_FILES="..."   what to measure, space separated: group names (canterbury,
#                       canterbury-large, silesia, generated, all, default), corpus file names (dickens,
#                       alice29.txt), generated case names (gen-text, gen-binary, gen-audio,
#                       gen-image) or paths of any files. "default" is everything but the two
#                       largest Silesia files, nci and samba (54 MB: xz -6 and zstd -19 alone
#                       spend some 5 minutes on them at 3 runs), to stay near 15 minutes on
#                       2 cores; "all" adds them.
#   BENCH_TOOLS="..."   tools as name-level (default: qvr-1 qvr-5 qvr-10 gzip-1 gzip-6 gzip-9
#                       bzip2-9 xz-6 zstd-1 zstd-3 zstd-19 lz4-1 brotli-5); missing peers are skipped
#   BENCH_GEN_SIZE=10M  size of each generated case (K/M/G suffixes)
#   BENCH_THREADS=1     1: every tool pinned to one CPU (taskset -c BENCH_CPU), zstd and xz -T1;
#                       all: no pinning, zstd and xz -T0 (qvr uses what it wants)
#   BENCH_CPU=0         the CPU for single-threaded runs
#   BENCH_CORPUS=dir    corpus folder (default <repo>/../shared/corpus)
#   BENCH_TMP=dir       parent of the scratch folder (default /tmp)
#   BENCH_KEEP=1        keep the scratch folder
#   BENCH_TSV=path      also write the raw medians as tab-separated values (and each round's times)
#   BENCH_CHART=path    the chart of the run, ratio against speed (default qvr-bench.svg in the
#                       current folder; .png for a PNG; none: no chart), drawn by gnuplot; its
#                       data (.dat) and gnuplot script (.gp) go beside it
#   BENCH_NO_INSTALL=1  do not try to install missing packages
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

quick=${BENCH_QUICK:-0}
[ "$quick" = 0 ] || [ "$quick" = 1 ] || { echo "BENCH_QUICK must be 0 or 1" >&2; exit 2; }
runs=${BENCH_RUNS:-$([ "$quick" = 1 ] && echo 1 || echo 3)}
gen_size=${BENCH_GEN_SIZE:-$([ "$quick" = 1 ] && echo 1M || echo 10M)}
threads=${BENCH_THREADS:-1}
cpu=${BENCH_CPU:-0}
default_tools="qvr-1 qvr-5 qvr-10 gzip-1 gzip-6 gzip-9 bzip2-9 xz-6 zstd-1 zstd-3 zstd-19 lz4-1 brotli-5"
tools=${BENCH_TOOLS:-$default_tools}
if [ "$quick" = 1 ]; then
  default_files="alice29.txt kennedy.xls ptt5 generated"
else
  default_files="default"
fi
files_spec=${BENCH_FILES:-$default_files}

log() { printf '%s\n' "$*" >&2; }
chart=${BENCH_CHART:-qvr-bench.svg}

# ---- corpus --------------------------------------------------------------------------------
corpus=${BENCH_CORPUS:-}
if [ -z "$corpus" ]; then
  for c in "$root/../shared/corpus"; do
    if [ -d "$c" ]; then corpus=$(cd "$c" && pwd); break; fi
  done
fi

# ---- packages ------------------------------------------------------------------------------
ensure_packages() {
  local need=() p
  local want=(gzip bzip2 xz-utils zstd lz4 brotli time)
  [ "$chart" = none ] || want+=(gnuplot-nox)
  for p in "${want[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "${BENCH_NO_INSTALL:-0}" = 1 ] || ! command -v apt-get >/dev/null; then
    log "missing packages (not installing): ${need[*]}"
    return 0
  fi
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo -n)
  log "installing: ${need[*]}"
  if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2; then
    "${sudo[@]}" apt-get update -q >&2 || true
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2 ||
      log "could not install ${need[*]}; the tools that are missing will be skipped"
  fi
}
if command -v dpkg >/dev/null; then ensure_packages; fi

# ---- qvr binary ----------------------------------------------------------------------------
if [ -z "${QVR:-}" ]; then
  QVR="${QVR_BUILD_DIR:-$root/build}/qvr"
  if [ ! -x "$QVR" ]; then
    log "building qvr into ${QVR_BUILD_DIR:-$root/build}"
    "$root/scripts/build.sh" >&2
  fi
fi
[ -x "$QVR" ] || { echo "qvr binary not found: $QVR (set QVR=...)" >&2; exit 2; }
QVR=$(cd "$(dirname "$QVR")" && pwd)/$(basename "$QVR")

# ---- scratch and helper --------------------------------------------------------------------
mkdir -p "${BENCH_TMP:-/tmp}"
work=$(mktemp -d "${BENCH_TMP:-/tmp}/qvr-bench.XXXXXX")
cleanup() { if [ "${BENCH_KEEP:-0}" = 1 ]; then log "scratch kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT
mkdir -p "$work/in" "$work/out"
cc=$(command -v cc || command -v gcc || command -v clang || true)
[ -n "$cc" ] || { echo "a C compiler (cc) is needed for the timing helper" >&2; exit 2; }
"$cc" -O2 -o "$work/benchtool" "$here/benchtool.c" -lm
bt="$work/benchtool"

# ---- generated cases -----------------------------------------------------------------------
text_sources() {
  local f
  for f in canterbury/alice29.txt canterbury/lcet10.txt canterbury/plrabn12.txt canterbury-large/bible.txt; do
    [ -f "$corpus/$f" ] && printf '%s\n' "$corpus/$f"
  done
  return 0
}

gen_binary() {  # $1 out, $2 size: the largest ELF programs of /usr/bin, concatenated
  local out=$1 size=$2 have=0 f sz
  local bytes
  bytes=$(numfmt --from=iec "$size")
  : >"$out"
  : >"$out.sources"
  while read -r sz f; do
    cmp -s -n 4 "$f" <(printf '\177ELF') || continue
    cat "$f" >>"$out"
    printf '%s ' "${f##*/}" >>"$out.sources"
    have=$((have + sz))
    [ "$have" -ge "$bytes" ] && break
  done < <(find /usr/bin -maxdepth 1 -type f -size +64k -printf '%s %p\n' | sort -k1,1nr -k2,2)
  head -c "$bytes" "$out" >"$out.tmp" && mv "$out.tmp" "$out"
}

make_generated() {  # $1 case name; prints the path
  local name=$1 out
  case $name in
    gen-text)   out="$work/in/gen-text.txt"
                [ -f "$out" ] || { mapfile -t src < <(text_sources)
                                   [ ${#src[@]} -gt 0 ] || { log "no corpus texts for gen-text"; return 1; }
                                   "$bt" gen-text "$gen_size" "$out" "${src[@]}"; } ;;
    gen-binary) out="$work/in/gen-binary.bin"; [ -f "$out" ] || gen_binary "$out" "$gen_size" ;;
    gen-audio)  out="$work/in/gen-audio.wav";  [ -f "$out" ] || "$bt" gen-wav "$gen_size" "$out" ;;
    gen-image)  out="$work/in/gen-image.bmp";  [ -f "$out" ] || "$bt" gen-bmp "$gen_size" "$out" ;;
    *) return 1 ;;
  esac
  printf '%s\n' "$out"
}

# ---- file list -----------------------------------------------------------------------------
corpus_group() {  # $1 group, $2 names to leave out: prints the corpus files (silesia ones unpacked into scratch)
  local g=$1 skip=" ${2:-} " f
  [ -n "$corpus" ] && [ -d "$corpus/$g" ] || { log "corpus group $g not found"; return 0; }
  for f in "$corpus/$g"/*; do
    case ${f##*/} in README*|*.md) continue ;; esac
    case $skip in *" ${f##*/} "*|*" $(basename "$f" .xz) "*) continue ;; esac
    resolve_corpus_file "$f"
  done
}
resolve_corpus_file() {  # $1 path inside the corpus; unpacks .xz into scratch
  local f=$1 base
  base=${f##*/}
  if [ "${f%.xz}" != "$f" ]; then
    base=${base%.xz}
    [ -f "$work/in/$base" ] || xz -dc "$f" >"$work/in/$base"
    printf '%s\n' "$work/in/$base"
  else
    printf '%s\n' "$f"
  fi
}
resolve() {  # $1 one BENCH_FILES word
  local w=$1 hit
  case $w in
    all) corpus_group canterbury; corpus_group canterbury-large; corpus_group silesia
         resolve generated ;;
    default) corpus_group canterbury; corpus_group canterbury-large; corpus_group silesia "nci samba"
         resolve generated ;;
    canterbury|canterbury-large|silesia) corpus_group "$w" ;;
    generated) for g in gen-text gen-binary gen-audio gen-image; do make_generated "$g"; done ;;
    gen-*) make_generated "$w" || log "unknown generated case $w" ;;
    *)
      if [ -f "$w" ]; then printf '%s\n' "$(cd "$(dirname "$w")" && pwd)/${w##*/}"; return; fi
      hit=""
      if [ -n "$corpus" ]; then
        hit=$(find "$corpus" -mindepth 2 -maxdepth 2 -type f \( -name "$w" -o -name "$w.xz" \) | sort | head -n1)
      fi
      if [ -n "$hit" ]; then resolve_corpus_file "$hit"; else log "no such file: $w"; fi ;;
  esac
}
files=()
for w in $files_spec; do
  while IFS= read -r p; do
    [ -n "$p" ] && files+=("$p")
  done < <(resolve "$w")
done
[ ${#files[@]} -gt 0 ] || { echo "no files to measure" >&2; exit 2; }
gen_binary_sources=""
[ -f "$work/in/gen-binary.bin.sources" ] && gen_binary_sources=$(cat "$work/in/gen-binary.bin.sources")

# ---- tools ---------------------------------------------------------------------------------
pin=()
zt=1
if [ "$threads" = all ]; then
  zt=0
elif command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
else
  log "taskset not found: runs are not pinned"
fi

# Sets: kind (file: qvr takes paths; stream: stdin to stdout), ccmd, dcmd, label. Fails if absent.
tool_setup() {
  local t=$1 name level
  name=${t%%-*}
  level=${t#*-}
  [ "$level" = "$t" ] && level=""
  kind=stream
  case $name in
    qvr)    kind=file; level=${level:-1}; label="qvr $level"
            ccmd=("${pin[@]}" "$QVR" c "$level"); dcmd=("${pin[@]}" "$QVR" d) ;;
    gzip)   command -v gzip >/dev/null || return 1; level=${level:-6}; label="gzip -$level"
            ccmd=("${pin[@]}" gzip "-$level" -c); dcmd=("${pin[@]}" gzip -d -c) ;;
    bzip2)  command -v bzip2 >/dev/null || return 1; level=${level:-9}; label="bzip2 -$level"
            ccmd=("${pin[@]}" bzip2 "-$level" -c); dcmd=("${pin[@]}" bzip2 -d -c) ;;
    xz)     command -v xz >/dev/null || return 1; level=${level:-6}; label="xz -$level"
            ccmd=("${pin[@]}" xz "-$level" "-T$zt" -c); dcmd=("${pin[@]}" xz -d "-T$zt" -c) ;;
    zstd)   command -v zstd >/dev/null || return 1; level=${level:-3}; label="zstd -$level"
            local ultra=(); [ "$level" -gt 19 ] && ultra=(--ultra)
            ccmd=("${pin[@]}" zstd "${ultra[@]}" "-$level" "-T$zt" -q -c); dcmd=("${pin[@]}" zstd -d -q -c) ;;
    lz4)    command -v lz4 >/dev/null || return 1; level=${level:-1}; label="lz4 -$level"
            ccmd=("${pin[@]}" lz4 "-$level" -q -c); dcmd=("${pin[@]}" lz4 -d -q -c) ;;
    brotli) command -v brotli >/dev/null || return 1; level=${level:-5}; label="brotli -$level"
            ccmd=("${pin[@]}" brotli -q "$level" -c); dcmd=("${pin[@]}" brotli -d -c) ;;
    *) return 1 ;;
  esac
}

active_tools=()
for t in $tools; do
  if tool_setup "$t"; then active_tools+=("$t"); else log "skipping $t (not installed or unknown)"; fi
done

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# ---- measure -------------------------------------------------------------------------------
tsv="$work/results.tsv"
: >"$tsv"
start_time=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo "?")
nfiles=${#files[@]}
i=0
for f in "${files[@]}"; do
  i=$((i + 1))
  base=${f##*/}
  bytes=$(stat -c %s "$f")
  # Round by round, every tool once per round: a spell of noise from other tenants of the machine
  # then falls on all tools alike instead of on whichever tool was being run through its repeats.
  declare -A ct=() dt=() cr=() dr=() csize=() status=()
  for t in "${active_tools[@]}"; do status[$t]=ok; csize[$t]=""; done
  for ((r = 1; r <= runs; r++)); do
    for t in "${active_tools[@]}"; do
      [ "${status[$t]}" = ok ] || continue
      tool_setup "$t"
      cf="$work/out/$base.c"
      df="$work/out/$base.d"
      rm -f "$cf" "$df"
      if [ "$kind" = file ]; then
        read -r secs rss code < <("$bt" measure -- "${ccmd[@]}" "$f" "$cf")
      else
        read -r secs rss code < <("$bt" measure -i "$f" -o "$cf" -- "${ccmd[@]}")
      fi
      if [ "$code" != 0 ] || [ ! -f "$cf" ]; then status[$t]="compress failed ($code)"; continue; fi
      ct[$t]+=" $secs"; cr[$t]+=" $rss"
      size=$(stat -c %s "$cf")
      if [ -n "${csize[$t]}" ] && [ "$size" != "${csize[$t]}" ]; then status[$t]="size differs between runs"; continue; fi
      csize[$t]=$size
      if [ "$kind" = file ]; then
        read -r secs rss code < <("$bt" measure -- "${dcmd[@]}" "$cf" "$df")
      else
        read -r secs rss code < <("$bt" measure -i "$cf" -o "$df" -- "${dcmd[@]}")
      fi
      if [ "$code" != 0 ]; then status[$t]="decompress failed ($code)"; continue; fi
      if ! cmp -s "$f" "$df"; then status[$t]="MISMATCH"; continue; fi
      dt[$t]+=" $secs"; dr[$t]+=" $rss"
      rm -f "$cf" "$df"
    done
  done
  for t in "${active_tools[@]}"; do
    tool_setup "$t"
    st=${status[$t]}
    if [ "$st" = ok ]; then
      mct=$(printf '%s\n' ${ct[$t]} | median); mdt=$(printf '%s\n' ${dt[$t]} | median)
      mcr=$(printf '%s\n' ${cr[$t]} | median); mdr=$(printf '%s\n' ${dr[$t]} | median)
      cs=${csize[$t]}
    else
      mct=nan; mdt=nan; mcr=nan; mdr=nan; cs=${csize[$t]:-0}
    fi
    # The rounds' own times too, in round order, for ratios taken round by round.
    rct=$(echo ${ct[$t]:-} | tr ' ' ','); rdt=$(echo ${dt[$t]:-} | tr ' ' ',')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$base" "$bytes" "$t" "$label" "$cs" "$mct" "$mdt" "$mcr" "$mdr" "$st" "${rct:--}" "${rdt:--}" >>"$tsv"
    log "$(printf '[%d/%d] %-14s %-10s %s' "$i" "$nfiles" "$base" "$label" \
      "$(awk -v b="$bytes" -v s="$cs" -v c="$mct" -v d="$mdt" -v st="$st" 'BEGIN {
          if (st != "ok") { print st; exit }
          printf "ratio %.3f  comp %.1f MB/s  decomp %.1f MB/s", b / s, b / 1e6 / c, b / 1e6 / d }')")"
  done
  rm -f "$work/out/$base.c" "$work/out/$base.d"
  unset ct dt cr dr csize status
done
end_time=$(date +%s)
[ -z "${BENCH_TSV:-}" ] || cp "$tsv" "$BENCH_TSV"

# ---- chart ---------------------------------------------------------------------------------
cpu_model=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n1)
[ -n "$cpu_model" ] || cpu_model=$(grep -m1 '^model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//')
[ -n "$cpu_model" ] || cpu_model=$(uname -m)

# One point per tool and level, for all files together as in the table of that name: ratio of the
# summed sizes against the summed bytes over the summed median times, compressing on the left,
# restoring on the right. The data and the gnuplot script stay beside the chart, so that it can be
# drawn again (gnuplot NAME.gp in that folder) without measuring again.
draw_chart() {
  local out=$1 dir name stem term total
  dir=$(cd "$(dirname "$out")" && pwd); name=${out##*/}; stem=${name%.*}
  case $name in
    *.png) term='pngcairo size 1400,620 font "sans,11"' ;;
    *.svg) term='svg size 1400,620 dynamic font "sans,12" background rgb "white"' ;;
    *) log "BENCH_CHART: $out: give a .svg or .png name"; return 1 ;;
  esac
  awk -F'\t' '$10 == "ok" {
      if (!($3 in seen)) { seen[$3] = 1; order[++n] = $3; label[$3] = $4 }
      in_[$3] += $2; out_[$3] += $5; ct[$3] += $6; dt[$3] += $7 }
    END { for (i = 1; i <= n; i++) { t = order[i]
      if (out_[t] > 0 && ct[t] > 0 && dt[t] > 0)
        printf "%s\t%.4f\t%.3f\t%.3f\t%d\n", label[t], in_[t] / out_[t], in_[t] / 1e6 / ct[t], in_[t] / 1e6 / dt[t], t ~ /^qvr/ } }' \
    "$tsv" >"$dir/$stem.dat"
  [ -s "$dir/$stem.dat" ] || { log "chart: no measurement succeeded, nothing to draw"; return 1; }
  total=$(awk -F'\t' '!($1 in f) { f[$1] = 1; b += $2; n++ } END { printf "%d file%s, %s", n, (n == 1 ? "" : "s"), (b >= 1e6 ? sprintf("%.1f MB", b / 1e6) : sprintf("%.0f kB", b / 1e3)) }' "$tsv")
  local threads_text="one thread"
  [ "$threads" = all ] && threads_text="all threads"
  # The title is a gnuplot string in double quotes: none in the CPU's name, nor a backslash.
  local title
  title="Compression ratio against speed: $total, $threads_text, $([ "$runs" = 1 ] && echo "1 run" || echo "median of $runs runs"), $(date -u '+%Y-%m-%d')\n$(printf '%s' "$cpu_model" | tr -d '"\\')"
  cat >"$dir/$stem.gp" <<GP
# Drawn by bench/run.sh; run "gnuplot $stem.gp" in this folder to draw it again.
# $stem.dat: tool, ratio, compression MB/s, decompression MB/s, 1 for qvr (tab-separated).
set terminal $term
set output "$name"
set encoding utf8
set datafile separator "\t"
set termoption noenhanced
set multiplot layout 1,2 title "$title"
set logscale x 10
set grid xtics mxtics ytics
set key off
set ylabel "ratio (input size / compressed size)"
set offsets graph 0.02, graph 0.18, graph 0.06, graph 0.06
qvr = "#c0392b"; other = "#34495e"
do for [panel = 1:2] {
  col = panel == 1 ? 3 : 4
  set title (panel == 1 ? "compressing" : "restoring")
  set xlabel (panel == 1 ? "compression" : "decompression") . " speed, MB/s of input (log scale)"
  plot "$stem.dat" using col:(\$5 == 1 ? \$2 : NaN) with points pt 7 ps 1.3 lc rgb qvr, \\
       "" using col:(\$5 == 0 ? \$2 : NaN) with points pt 7 ps 1.0 lc rgb other, \\
       "" using col:(\$5 == 1 ? \$2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb qvr, \\
       "" using col:(\$5 == 0 ? \$2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb other
}
unset multiplot
GP
  if ! command -v gnuplot >/dev/null; then
    log "gnuplot not found (Debian package gnuplot-nox): no chart; its data and script are $dir/$stem.dat and .gp"
    return 1
  fi
  if (cd "$dir" && gnuplot "$stem.gp") >&2; then
    log "chart: $dir/$name"
  else
    log "gnuplot failed: no chart (its script: $dir/$stem.gp)"
    return 1
  fi
}
chart_line=""
if [ "$chart" != none ] && draw_chart "$chart"; then chart_line="- chart: \`$chart\` (ratio against speed, all files together; drawn by gnuplot)"; fi

# ---- report --------------------------------------------------------------------------------
mem_total=$(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo 2>/dev/null || echo "?")
if [ -n "${QVR_COMMIT:-}" ]; then
  qvr_rev=$QVR_COMMIT
else
  qvr_rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
  if [ "$qvr_rev" != "?" ] && ! git -C "$root" diff --quiet HEAD -- src 2>/dev/null; then qvr_rev="$qvr_rev + local changes"; fi
  case $QVR in "$root"/*) ;; *) qvr_rev="unknown; the checkout at $root is $qvr_rev" ;; esac
fi
ver() { "$@" 2>&1 </dev/null | head -n1 | sed 's/\*//g;s/, by .*//;s/, a block-sorting file compressor\. *Version/ /;s/,  *[0-9]*-[A-Za-z]*-[0-9]*\.//' | tr -s ' ' | sed 's/^ *//;s/ *$//'; }

echo "# qvr benchmark"
echo
echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC') (took $(((end_time - start_time) / 60)) min $(((end_time - start_time) % 60)) s; load average before: $load_before)"
echo "- machine: $cpu_model, $(nproc) cores available ($(grep -c '^processor' /proc/cpuinfo 2>/dev/null || echo '?') online), $mem_total RAM, $(uname -sr)"
if [ "$threads" = all ]; then
  echo "- threads: unpinned; xz and zstd with -T0"
else
  echo "- threads: one; every process pinned with \`taskset -c $cpu\`; xz and zstd with -T1"
fi
echo "- qvr: ${QVR#"$root"/} (commit $qvr_rev)"
echo "- peers: $(ver gzip --version); $(ver bzip2 --version); $(ver xz --version); $(ver zstd --version); $(ver lz4 --version)$(command -v brotli >/dev/null && echo "; $(ver brotli --version)")"
echo "- method: median of $runs run(s) per measurement; speed = uncompressed bytes / whole-process wall time (MB = 10^6 bytes); ratio = input size / output size; RSS = peak resident set of the process (MiB); every decompressed output compared with the input"
if [ -f "$work/in/gen-binary.bin" ]; then
  echo "- generated: gen-text (runs of words from Canterbury texts), gen-binary (ELF programs from /usr/bin: ${gen_binary_sources% }), gen-audio (16-bit stereo 44.1 kHz WAVE), gen-image (24-bit 1920-wide BMP), $gen_size each"
fi
[ -z "$chart_line" ] || echo "$chart_line"
echo

awk -F'\t' '
function fmt_speed(b, t) { if (t == "nan" || t <= 0) return "-"; v = b / 1e6 / t; return v >= 100 ? sprintf("%.0f", v) : sprintf("%.1f", v) }
function mib(k) { return k == "nan" ? "-" : sprintf("%.1f", k / 1024) }
function group(n) { s = ""; while (n >= 1000) { s = sprintf(",%03d", n % 1000) s; n = int(n / 1000) } return n s }
function median_of(a, n,    i, j, x) {
  for (i = 2; i <= n; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
  return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# The median over rounds of the ratio of two tools times, each round on its own: both tools ran
# within seconds of each other in a round, so a slow spell of the machine falls on both.
function round_ratio(num, den,    a, b, r, n, i) {
  n = split(num, a, ","); if (split(den, b, ",") != n || n == 0) return "nan"
  for (i = 1; i <= n; i++) r[i] = a[i] / b[i]
  return median_of(r, n)
}
{
  if (!($1 in seen)) { seen[$1] = 1; order[++nf] = $1; fbytes[$1] = $2 }
  k = $1 SUBSEP $3
  label[$3] = $4; size[k] = $5; ct[k] = $6; dt[k] = $7; cr[k] = $8; dr[k] = $9; st[k] = $10; rct[k] = $11; rdt[k] = $12
  if (!($3 in tseen)) { tseen[$3] = 1; torder[++nt] = $3 }
}
END {
  for (i = 1; i <= nf; i++) {
    f = order[i]
    printf "### %s (%s bytes)\n\n", f, group(fbytes[f])
    print "| tool | compressed | ratio | comp MB/s | decomp MB/s | comp RSS MiB | decomp RSS MiB |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    for (j = 1; j <= nt; j++) {
      t = torder[j]; k = f SUBSEP t
      if (!(k in size)) continue
      if (st[k] != "ok") { printf "| %s | %s | | | | | |\n", label[t], st[k]; continue }
      name = (t ~ /^qvr/) ? "**" label[t] "**" : label[t]
      printf "| %s | %s | %.3f | %s | %s | %s | %s |\n", name, group(size[k]), fbytes[f] / size[k],
        fmt_speed(fbytes[f], ct[k]), fmt_speed(fbytes[f], dt[k]), mib(cr[k]), mib(dr[k])
      if (st[k] == "ok") { tin[t] += fbytes[f]; tout[t] += size[k]; tct[t] += ct[k]; tdt[t] += dt[k]
        if (cr[k] + 0 > mcr[t] + 0) mcr[t] = cr[k]
        if (dr[k] + 0 > mdr[t] + 0) mdr[t] = dr[k] }
    }
    print ""
  }
  if (nf > 1) {
    print "### All files together"
    print ""
    print "Sizes summed; speeds are total bytes over total median time; RSS is the largest of any file."
    print ""
    print "| tool | input | compressed | ratio | comp MB/s | decomp MB/s | max comp RSS MiB | max decomp RSS MiB |"
    print "|---|---:|---:|---:|---:|---:|---:|---:|"
    for (j = 1; j <= nt; j++) {
      t = torder[j]
      if (tout[t] == 0) continue
      name = (t ~ /^qvr/) ? "**" label[t] "**" : label[t]
      printf "| %s | %s | %s | %.3f | %s | %s | %s | %s |\n", name, group(tin[t]), group(tout[t]), tin[t] / tout[t],
        fmt_speed(tin[t], tct[t]), fmt_speed(tin[t], tdt[t]), mib(mcr[t]), mib(mdr[t])
    }
    print ""
  }
  # The targets of the speed work, for files above 1 MB, when the run has the tools they need.
  if (("qvr-1" in tseen) && ("gzip-6" in tseen)) {
    hdr = 0
    for (i = 1; i <= nf; i++) {
      f = order[i]; q = f SUBSEP "qvr-1"; g = f SUBSEP "gzip-6"; z = f SUBSEP "zstd-3"
      if (fbytes[f] <= 1000000 || st[q] != "ok" || st[g] != "ok") continue
      if (!hdr) {
        print "### qvr 1 against the targets (files above 1 MB)"
        print ""
        print "comp x gzip: qvr 1 compression speed over gzip -6 (target at least 2); decomp x gzip: qvr 1 decompression speed over gzip -d of the gzip -6 file (target at least 1); x zstd: the same against zstd -3 (aim 1); each the median over the rounds of that round'"'"'s ratio. RSS targets: compression 100 MiB, decompression 32 MiB."
        print ""
        print "| file | comp x gzip | comp x zstd | decomp x gzip | decomp x zstd | comp RSS MiB | decomp RSS MiB |"
        print "|---|---:|---:|---:|---:|---:|---:|"
        hdr = 1
      }
      cg = round_ratio(rct[g], rct[q]); dg = round_ratio(rdt[g], rdt[q])
      cz = (st[z] == "ok") ? sprintf("%.2f", round_ratio(rct[z], rct[q])) : "-"
      dz = (st[z] == "ok") ? sprintf("%.2f", round_ratio(rdt[z], rdt[q])) : "-"
      cgn = (cg >= 2) ? "" : " (below)"; dgn = (dg >= 1) ? "" : " (below)"
      crn = (cr[q] / 1024 <= 100) ? "" : " (above)"; drn = (dr[q] / 1024 <= 32) ? "" : " (above)"
      printf "| %s | %.2f%s | %s | %.2f%s | %s | %s%s | %s%s |\n", f, cg, cgn, cz, dg, dgn, dz, mib(cr[q]), crn, mib(dr[q]), drn
    }
    if (hdr) print ""
    # All files together, round by round: each round'"'"'s times summed over the files.
    if ("zstd-3" in tseen) {
      ok = 1; rounds = 0
      for (i = 1; i <= nf && ok; i++) {
        f = order[i]; q = f SUBSEP "qvr-1"; z = f SUBSEP "zstd-3"
        if (st[q] != "ok" || st[z] != "ok") { ok = 0; break }
        n = split(rct[q], a, ","); split(rct[z], b, ","); split(rdt[q], c, ","); split(rdt[z], d, ",")
        if (rounds == 0) rounds = n
        if (n != rounds) { ok = 0; break }
        for (r = 1; r <= n; r++) { sqc[r] += a[r]; szc[r] += b[r]; sqd[r] += c[r]; szd[r] += d[r] }
      }
      if (ok && rounds > 0) {
        for (r = 1; r <= rounds; r++) { xc[r] = szc[r] / sqc[r]; xd[r] = szd[r] / sqd[r] }
        printf "All %d files together, qvr 1 over zstd -3, the median over the rounds of each round'"'"'s total: compression %.2f, decompression %.2f.\n\n", nf, median_of(xc, rounds), median_of(xd, rounds)
      }
    }
  }
}' "$tsv"

if grep -q $'\t''MISMATCH$\|failed' "$tsv"; then
  log "some measurements failed: see the tables"
  exit 1
fi
