set terminal svg size 1000,420 dynamic; set output '/tmp/wt-lbev/bench/results/20270102-123403-basic-pinned-compare/plot.svg'
set multiplot layout 1,2; set logscale x 2; set key top left; set xlabel 'connections'
set title 'req/s'
plot '/tmp/wt-lbev/bench/results/20270102-123403-basic-pinned-compare/plot.dat' index 0 using 1:2 with linespoints title 'device mix old/basic','/tmp/wt-lbev/bench/results/20270102-123403-basic-pinned-compare/plot.dat' index 1 using 1:2 with linespoints title 'device mix new/basic'
set title 'p99 latency (ms)'; set logscale y
plot '/tmp/wt-lbev/bench/results/20270102-123403-basic-pinned-compare/plot.dat' index 0 using 1:3 with linespoints title 'device mix old/basic','/tmp/wt-lbev/bench/results/20270102-123403-basic-pinned-compare/plot.dat' index 1 using 1:3 with linespoints title 'device mix new/basic'
unset multiplot
