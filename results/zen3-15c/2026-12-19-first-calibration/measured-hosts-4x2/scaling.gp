# Draws scaling.png from scaling.csv: gnuplot scaling.gp
set terminal pngcairo size 1000,800 font ",11"
set output "scaling.png"
set datafile separator ","
set key below box Left reverse maxcols 2 width 2 spacing 1.1
set bmargin 14
set logscale x 2
set logscale y 10
set xrange [6.66667:9.6]
set xtics ("8" 8)
set format y "%g"
set grid
set xlabel "processes P"
set ylabel "seconds (log scale)"
set title "Strong scaling of bucket_sort, 1000000 values, AMD EPYC, 15 usable CPUs" noenhanced
# Each ideal line in the colour of the measured curve it is the ideal of.
plot "scaling.csv" every ::1 using 1:3 with linespoints lw 2 pt 7 lc rgb "#9400d3" title "wall time (median)", \
     "" every ::1 using 1:4 with linespoints lw 2 pt 5 lc rgb "#009e73" title "sort time summed over ranks (median)", \
     "" every ::1 using 1:10 with lines dt 2 lw 2 lc rgb "#009e73" title "ideal summed sort time: T_{sort}(8) 8/P", \
     "" every ::1 using 1:($4/$1) with linespoints lw 2 pt 4 lc rgb "#0072b2" title "sort time per rank (summed / P)", \
     "" every ::1 using 1:9 with lines dt 2 lw 2 lc rgb "#0072b2" title "ideal sort share of wall time: T_{sort}(8) (8/P)^2", \
     "" every ::1 using 1:($3-$4/$1) with linespoints lw 1 pt 6 lc rgb "#777777" title "wall time - sort time per rank: start-up, distribution, gathering, printing"
