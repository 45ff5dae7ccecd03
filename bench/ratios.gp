# The ratio table of ferro_bench as a bar chart: one bar per case (module rate / OpenSSL rate),
# coloured by message size. Called by ./ferro bench with data='ratios.dat' and out='ratios.svg';
# the data has one "case ratio size-class" line per case, in the order the benchmarks ran.
stats data using 2 nooutput
rows = STATS_records
set terminal svg size 900, (110 + 16 * rows) dynamic noenhanced font 'sans,10' background '#ffffff'
set output out
set title 'ferro rate / OpenSSL EVP rate, same process (right of 1: the module is faster)'
set xlabel 'ratio'
set yrange [rows - 0.5:-0.5]
set ytics scale 0 font 'monospace,9'
set grid xtics
set xrange [0:*]
set style fill solid 0.8 border -1
set key outside right top title 'size'
set arrow from 1, graph 0 to 1, graph 1 nohead dashtype 2 linecolor rgb '#444444'
sizes = '16B 64B 4KiB 16KiB other'
plot data using 2:0:(0):2:($0 - 0.35):($0 + 0.35):(int($3)):ytic(1) with boxxyerror linecolor variable notitle, \
     for [i = 1:5] NaN with boxes linecolor i title word(sizes, i)
