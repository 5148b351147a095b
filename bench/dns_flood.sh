#!/usr/bin/env bash
# Runs the DNS flood benchmark in a private sandbox (its own network
# namespace: the sets and the DNAT rules it makes go with it). Prints a
# game flow's reply latency idle, during a flood of download-host answers
# (the DNS effects worker) and during the same flood with that work on
# the response thread (as before the worker), with ratios to idle.
# Usage: bench/dns_flood.sh [build directory] [answers/s] [seconds per phase]
#        (defaults: build/release, 2000, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target dns_flood_bench >/dev/null
exec tests/sandbox.sh "$build/bench/dns_flood_bench" "${2:-2000}" "${3:-3}"
