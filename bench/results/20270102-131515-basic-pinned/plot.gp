set terminal svg size 1000,420 dynamic; set output '/work/main/bench/results/20270102-131515-basic-pinned/plot.svg'
set multiplot layout 1,2; set logscale x 2; set key top left; set xlabel 'connections'
set title 'req/s'
plot '/work/main/bench/results/20270102-131515-basic-pinned/plot.dat' index 0 using 1:2 with linespoints title 'device mix'
set title 'p99 latency (ms)'; set logscale y
plot '/work/main/bench/results/20270102-131515-basic-pinned/plot.dat' index 0 using 1:3 with linespoints title 'device mix'
unset multiplot
