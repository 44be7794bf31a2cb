# Draws scaling.png from scaling.csv: gnuplot scaling.gp
set terminal pngcairo size 1000,800 font ",11" noenhanced
set output "scaling.png"
set datafile separator ","
set datafile missing ""
set yrange [0.0001:*]
set y2range [0:1.2]
set y2tics 0.2
set y2label "efficiency"
set key below box Left reverse maxcols 2 width 2 spacing 1.1
set bmargin 12
set logscale x 2
set logscale y 10
set xrange [0.833333:18]
set xtics ("1" 1, "15" 15)
set format y "%g"
set grid
set xlabel "processes P"
set ylabel "seconds (log scale)"
set title "Weak scaling, 200000 values a rank, AMD EPYC" noenhanced
plot "scaling.csv" every ::1 using 1:4 with linespoints lw 2 pt 7 lc rgb "#9400d3" title "wall time (median)", \
     "" every ::1 using 1:9 with linespoints lw 1 pt 6 lc rgb "#d55e00" title "phase: rank 0's P-1 sends of the data set", \
     "" every ::1 using 1:14 with linespoints lw 1 dt 2 pt 0 lc rgb "#d55e00" title "the sends as (P-1) P, from the largest P", \
     "" every ::1 using 1:10 with linespoints lw 1 pt 4 lc rgb "#009e73" title "phase: rank 0's sort", \
     "" every ::1 using 1:12 with linespoints lw 1 pt 12 lc rgb "#0072b2" title "phase: the gathering at rank 0", \
     "" every ::1 using 1:13 with linespoints lw 1 pt 8 lc rgb "#777777" title "phase: final report written", \
     "" every ::1 using 1:6 axes x1y2 with linespoints lw 3 pt 13 lc rgb "#cc79a7" title "weak-scaling efficiency time(Pmin) / time(P), right axis"
