# The bar chart of docs/performance.md: every system's figure divided by the
# best peer's, per metric, on a log scale (1 = as fast as the best peer; lower
# is better). Called by scripts/bench with datafile and outfile set.
set terminal pngcairo size 1100,520 font "DejaVu Sans,10" noenhanced
set output outfile
set title "Each system's figure divided by the best peer's (lower is better; log scale)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set yrange [0.1:*]
set ylabel "ratio to the best peer"
set grid ytics
set key top right
set xtics rotate by -20
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linewidth 1.5
plot for [i=2:6] datafile using i:xtic(1) title columnheader(i)
