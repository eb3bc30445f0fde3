# Drawn by bench/run.sh; run "gnuplot amd-epyc-default.gp" in this folder to draw it again.
# amd-epyc-default.dat: tool, ratio, compression MB/s, decompression MB/s, 1 for qvr (tab-separated).
set terminal svg size 1400,620 dynamic font "sans,12" background rgb "white"
set output "amd-epyc-default.svg"
set encoding utf8
set datafile separator "\t"
set termoption noenhanced
set multiplot layout 1,2 title "Compression ratio against speed: 23 files, 99.6 MB, one thread, median of 3 runs, 2026-12-15\nAMD EPYC"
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
  plot "amd-epyc-default.dat" using col:($5 == 1 ? $2 : NaN) with points pt 7 ps 1.3 lc rgb qvr, \
       "" using col:($5 == 0 ? $2 : NaN) with points pt 7 ps 1.0 lc rgb other, \
       "" using col:($5 == 1 ? $2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb qvr, \
       "" using col:($5 == 0 ? $2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb other
}
unset multiplot
