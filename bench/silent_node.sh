#!/usr/bin/env bash
# acc-proxy against a node that accepts and never answers: 1,000 device
# connections, closed at once or held by the devices; a legitimate flow's
# answer time, acc-proxy's descriptors and CPU during and 10 s after, next
# to the same figures before the attack. In a private sandbox (namespaces
# of the data-path system test).
# Usage: bench/silent_node.sh [build directory] [connections]
#        (defaults: build/release, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-proxy acc-node-sim >/dev/null
exec tests/sandbox.sh env ACC_BIN="$build" ACC_SRC="$PWD" \
    /usr/bin/python3 bench/silent_node.py "${2:-1000}"
