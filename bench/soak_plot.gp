# Plots a soak run: RSS and descriptor count of each daemon over time.
#   gnuplot -e "in='samples.csv'; out='soak_plot.png'" bench/soak_plot.gp
set terminal pngcairo size 900,600 font ",9" noenhanced
set output out
set multiplot layout 2,1 title "daemons under mixed game traffic (sampled every ".step." s)"
set key outside right
set grid
set xlabel "seconds"
set ylabel "RSS (KiB)"
plot in using "t":"acc-ctrl.rss_kb" with lines lw 2 title "acc-ctrl", \
     in using "t":"acc-proxy.rss_kb" with lines lw 2 title "acc-proxy", \
     in using "t":"acc-ipsetd.rss_kb" with lines lw 2 title "acc-ipsetd"
set ylabel "open descriptors"
plot in using "t":"acc-ctrl.fds" with steps lw 2 title "acc-ctrl", \
     in using "t":"acc-proxy.fds" with steps lw 2 title "acc-proxy", \
     in using "t":"acc-ipsetd.fds" with steps lw 2 title "acc-ipsetd"
unset multiplot
