#!/usr/bin/env bash
# acc-ctrl's local API under attack from one LAN host: the application's
# AccStatus reply time, acc-ctrl's descriptors and CPU during each attack
# and over the 10 s after, next to the same figures at rest, in one run,
# in a private sandbox; then the web console's GET p50/p99 idle, during a
# slow-cloud login and during a bogus-login flood.
# Usage: bench/api_attack.sh [build directory] [attack window s] [console]
#        (defaults: build/release, 20; "console": the console's line only)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-ctrl acc-cloud-sim >/dev/null
exec tests/sandbox.sh env ACC_BIN="$build" ACC_SRC="$PWD" \
    /usr/bin/python3 bench/api_attack.py "${2:-20}" ${3:+"$3"}
