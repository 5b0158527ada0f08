# SPDX-License-Identifier: BSD-3-Clause
# superfast.gp: the log-log plot of the log-likelihood's time against n for docs/superfast.png, from
# bench/python/bench_superfast.py's sweep (columns: n, Levinson, superfast, solve_toeplitz, auto; ms).
# Usage: gnuplot -e "data='sweep.dat'; out='superfast.png'" scripts/bench/superfast.gp
if (!exists("data")) data = 'sweep.dat'
if (!exists("out")) out = 'superfast.png'
set terminal pngcairo size 1100,640 font ",11"
set output out
set logscale xy
set xlabel "n (order of T)"
set ylabel "milliseconds per call (best of the repetitions)"
set title "Exact Gaussian log-likelihood of a Toeplitz covariance: time against n"
set key left top box
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set format x "2^{%L}"
set format y "10^{%L}"
set logscale x 2
set datafile missing "NaN"
plot data using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "Levinson (O(n^2))", \
     data using 1:3 with linespoints lw 2 pt 5 lc rgb "#2ca02c" title "superfast (O(n log^2 n))", \
     data using 1:5 with linespoints lw 1 dt 2 pt 1 lc rgb "#000000" title "auto", \
     data using 1:4 with linespoints lw 1 pt 12 lc rgb "#e377c2" title "SciPy solve\\_toeplitz (solve only)"
