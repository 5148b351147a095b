#!/usr/bin/env bash
# The long soak by one command: a running acceleration (acc-ctrl against
# the cloud and node simulators, acc-proxy with the client script,
# acc-ipsetd) under mixed game traffic, with RSS and descriptors of every
# daemon sampled; passes when no descriptor is left once the traffic has
# stopped and the idle sweep has run, and RSS shows no upward trend. Writes
# the samples, the figures and a plot.
#
#   ./scripts/soak.sh [MINUTES]      default 20
#
# Environment: SOAK_BUILD (build directory, default build/release),
# SOAK_SAMPLE (seconds between samples, default 10), SOAK_DIR (results,
# default bench/soak_results), SOAK_PLOT (default bench/soak_plot.png).
# Run as root (namespaces, netfilter).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
minutes=${1:-20}
case $minutes in '' | *[!0-9]*) echo "usage: $0 [MINUTES]" >&2; exit 2 ;; esac
build=${SOAK_BUILD:-$root/build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
out=${SOAK_DIR:-$root/bench/soak_results}
plot=${SOAK_PLOT:-$root/bench/soak_plot.png}
step=${SOAK_SAMPLE:-10}

targets=(acc-ctrl acc-proxy acc-ipsetd acc-cloud-sim acc-node-sim)
if [ ! -x "$build/proxy/acc-proxy" ] || [ ! -x "$build/ctrl/acc-ctrl" ] || [ ! -x "$build/sim/acc-node-sim" ]; then
    "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null

mkdir -p "$out"
rc=0
SOAK_SECONDS=$((minutes * 60)) SOAK_SAMPLE=$step SOAK_OUT=$out \
    ACC_BIN=$build ACC_SRC=$root \
    "$root/tests/sandbox.sh" /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
    "$root/tests/soak/test_soak.py" >"$out/run.log" 2>&1 || rc=$?
tail -n 3 "$out/run.log"
if [ -s "$out/samples.csv" ]; then
    gnuplot -e "in='$out/samples.csv'; out='$plot'; step='$step'" "$root/bench/soak_plot.gp"
    echo "soak: plot $plot, samples $out/samples.csv, figures $out/summary.json"
fi
exit $rc
