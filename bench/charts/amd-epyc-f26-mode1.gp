# Drawn by bench/run.sh; run "gnuplot amd-epyc-f26-mode1.gp" in this folder to draw it again.
# amd-epyc-f26-mode1.dat: tool, ratio, compression MB/s, decompression MB/s, 1 for qvr (tab-separated).
set terminal svg size 1400,620 dynamic font "sans,12" background rgb "white"
set output "amd-epyc-f26-mode1.svg"
set encoding utf8
set datafile separator "\t"
set termoption noenhanced
set multiplot layout 1,2 title "Compression ratio against speed: 12 files, 145.5 MB, one thread, median of 5 runs, 2027-01-03\nAMD EPYC, 1 MiB L2 per core (family 26 model 2), commit 51b5e8d"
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
  plot "amd-epyc-f26-mode1.dat" using col:($5 == 1 ? $2 : NaN) with points pt 7 ps 1.3 lc rgb qvr, \
       "" using col:($5 == 0 ? $2 : NaN) with points pt 7 ps 1.0 lc rgb other, \
       "" using col:($5 == 1 ? $2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb qvr, \
       "" using col:($5 == 0 ? $2 : NaN):1 with labels left offset char 0.7, char 0.35 tc rgb other
}
unset multiplot
