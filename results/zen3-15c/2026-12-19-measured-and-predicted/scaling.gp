# Draws scaling.png from scaling.csv: gnuplot scaling.gp
set terminal pngcairo size 1000,800 font ",11" noenhanced
set output "scaling.png"
set datafile separator ","
set datafile missing ""
# A phase of a few microseconds (no sends at P = 1) would squash the rest.
set yrange [0.001:*]
set key below box Left reverse maxcols 2 width 2 spacing 1.1
set bmargin 12
set logscale x 2
set logscale y 10
set xrange [0.833333:18]
set xtics ("1" 1, "2" 2, "4" 4, "8" 8, "15" 15)
set format y "%g"
set grid
set xlabel "processes P"
set ylabel "seconds (log scale)"
set title "Simulated strong scaling of bucket_sort_modelled_phases, 1000000 values, on results/zen3-15c/2026-12-19-fifth-calibration/third/one-machine-zen3-15c-5c.xml" noenhanced
plot "scaling.csv" every ::1 using 1:3 with linespoints lw 2 pt 7 lc rgb "#9400d3" title "predicted wall time: simulated + start-up, MPI_Finalize, forwarding", \
     "" every ::1 using 1:15 with linespoints lw 2 pt 5 lc rgb "#0072b2" title "simulated time", \
     "" every ::1 using 1:23 with linespoints lw 1 pt 6 lc rgb "#d55e00" title "phase: data set sent, rank 0's P-1 sends", \
     "" every ::1 using 1:24 with linespoints lw 1 pt 4 lc rgb "#009e73" title "phase: slowest rank's extraction and sort", \
     "" every ::1 using 1:26 with linespoints lw 1 pt 8 lc rgb "#777777" title "phase: final report written", \
     "" every ::1 using 1:($16+$17+$18+(valid(19)?$19:0)) with linespoints lw 1 pt 12 lc rgb "#e69f00" title "not simulated: start-up, MPI_Finalize, forwarding (and run.sh's own work)", \
     "" every ::1 using 1:20 with points pt 9 ps 2.5 lc rgb "#000000" title "measured wall time (median)"
