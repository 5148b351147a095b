#!/usr/bin/env bash
# acc-proxy's UDP flows under attack: the accelerated device sending DNS
# queries from a new source port each to a resolver that never answers,
# and an internet host spraying a passed flow's WAN port from thousands of
# source ports. For each: the device's own game flow (UDP echo through the
# node) and a new TCP connection answered how often and in how long,
# during the attack and 10 s after, next to the same figures before it;
# acc-proxy's descriptors and CPU. In a private sandbox (namespaces of the
# data-path system test).
# Usage: bench/udp_attack.sh [build directory] [datagrams per attack]
#        (defaults: build/release, 3000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-proxy acc-node-sim >/dev/null
exec tests/sandbox.sh env ACC_BIN="$build" ACC_SRC="$PWD" \
    /usr/bin/python3 bench/udp_attack.py "${2:-3000}"
