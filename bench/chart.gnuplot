# The chart of docs/performance.md, from the data velmora_bench --chart
# writes. Called by scripts/bench with datafile and outfile set.
#
# Top: the pools, every system's figure divided by the best peer's, per
# metric (block 0 of the data). Bottom left: the delivery to the owner's
# thread, likewise (block 1); each row there has its own peers, and the
# systems named velmora* are this pool used in other ways. Bottom middle: the
# CPU a stream of results to a blocked owner costs, likewise (block 2).
# Bottom right: the owner's wake-ups per second while the pool idles, as
# they are (block 3), since this pool's figure is zero. Log scales; 1 is as fast as the best peer;
# lower is better everywhere.
set terminal pngcairo size 1200,960 font "DejaVu Sans,10" noenhanced
set output outfile

pools = "velmora tbb asio qthreadpool std_cv"
delivery = "velmora velmora_timer qthreadpool qtconcurrent std_cv asio"
stream = "velmora velmora_each std_async tbb asio std_cv"
colour(name) = name eq "velmora" ? "#1f5fbf" : \
               name eq "velmora_timer" ? "#8fb3ef" : \
               name eq "velmora_each" ? "#8fb3ef" : \
               name eq "std_async" ? "#b08850" : \
               name eq "tbb" ? "#e08a1e" : \
               name eq "asio" ? "#3a9a3a" : \
               name eq "qthreadpool" ? "#c23b3b" : \
               name eq "qtconcurrent" ? "#e6a0a0" : \
               name eq "std_cv" ? "#7f5fa8" : "#808080"

set datafile columnheaders
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left horizontal
set xtics rotate by -20 scale 0

set multiplot
# The pools.
set origin 0, 0.47
set size 1, 0.53
set title "Pools: each system's figure divided by the best peer's (lower is better; log scale)"
set logscale y
set yrange [0.1:30]
set ylabel "ratio to the best peer"
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 linewidth 1.5
plot for [i=2:6] datafile index 0 using i:xtic(1) title word(pools, i-1) lc rgb colour(word(pools, i-1))

# Delivery to the owner's thread.
set origin 0, 0
set size 0.58, 0.47
set title "Delivery to the owner's thread: ratio to the best peer (log scale)"
set key top right horizontal
set yrange [0.02:20000]
plot for [i=2:7] datafile index 1 using i:xtic(1) title word(delivery, i-1) lc rgb colour(word(delivery, i-1))

# The CPU of a stream to a blocked owner: one row, so one bar per system.
set origin 0.58, 0
set size 0.2, 0.47
set title "Stream: CPU per item, ratio"
unset logscale y
set yrange [0:1.4]
set ylabel ""
set style data boxes
set boxwidth 0.6
set xrange [-0.6:5.6]
set xtics ("velmora" 0, "velmora_each" 1, "std_async" 2, "tbb" 3, "asio" 4, "std_cv" 5) rotate by -30 scale 0
unset key
plot for [i=2:7] datafile index 2 using (i-2):i lc rgb colour(word(stream, i-1))

# Wake-ups of an idle owner: counts, not ratios.
unset arrow 1
set origin 0.78, 0
set size 0.22, 0.47
set title "Idle owner: wake-ups per second"
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set xrange [-0.6:1.6]
set xtics ("velmora" 0, "velmora_timer" 1) rotate by -20 scale 0
plot datafile index 3 using (0):2 lc rgb colour("velmora"), \
     '' index 3 using (1):3 lc rgb colour("velmora_timer"), \
     '' index 3 using (0):2:(sprintf("%.0f", $2)) with labels offset 0, 1, \
     '' index 3 using (1):3:(sprintf("%.0f", $3)) with labels offset 0, 1
unset multiplot
