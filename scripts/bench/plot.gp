# SPDX-License-Identifier: BSD-3-Clause
# plot.gp: the log-log plot of time against n for docs/performance.md, from report.py's plot data.
# Usage: gnuplot -e "data='plot.dat'; out='performance.png'" scripts/bench/plot.gp
if (!exists("data")) data = 'plot.dat'
if (!exists("out")) out = 'performance.png'
set terminal pngcairo size 1280,640 font ",11"
set output out
set logscale xy
set xlabel "n (order of T)"
set ylabel "milliseconds per call (median)"
set title "Toeplitz inverse and quadratic form: time against n"
set key outside right top box
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set xtics (256, 512, 1024, 2048, 4096, 8192)
set format y "10^{%L}"
set datafile missing "NaN"
# A line of slope 2 through the TrenchM body at n = 256, for the eye.
stats data using 1 every ::0::0 nooutput
n0 = STATS_min
stats data using 2 every ::0::0 nooutput
t0 = STATS_min
plot data using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "TrenchM body, all cores", \
     data using 1:3 with linespoints lw 1 pt 6 lc rgb "#ff7f0e" title "LAPACK inverse, 1 thread", \
     data using 1:4 with linespoints lw 1 pt 4 lc rgb "#d62728" title "LAPACK inverse, all cores", \
     data using 1:5 with linespoints lw 1 dt 2 pt 1 lc rgb "#7f7f7f" title "memory floor (huge pages)", \
     data using 1:6 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "TrenchQFM body, all cores", \
     data using 1:7 with linespoints lw 1 pt 8 lc rgb "#9467bd" title "LAPACK Cholesky solve, 1 thread", \
     data using 1:8 with linespoints lw 1 pt 10 lc rgb "#8c564b" title "LAPACK Cholesky solve, all cores", \
     data using 1:9 with linespoints lw 1 pt 12 lc rgb "#e377c2" title "SciPy solve\\_toeplitz + Levinson log-det", \
     data using 1:10 with linespoints lw 1 pt 3 lc rgb "#17becf" title "TrenchM body, 1 thread", \
     data using 1:11 with linespoints lw 1 dt 4 pt 1 lc rgb "#bcbd22" title "memory floor, all cores", \
     t0 * (x / n0)**2 with lines dt 3 lc rgb "#000000" title "slope 2"
