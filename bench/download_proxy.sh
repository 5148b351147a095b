#!/usr/bin/env bash
# Download throughput through the HTTP and HTTPS download proxy against
# the same download straight from the server, in one run, in a private
# sandbox (namespaces of the download-proxy system test).
# Usage: bench/download_proxy.sh [build directory] [file MiB] [rounds] [WAN rate]
#        (defaults: build/release, 256, 3, 1gbit)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-proxy acc-certpack >/dev/null
exec tests/sandbox.sh env ACC_BIN="$build" ACC_SRC="$PWD" \
    /usr/bin/python3 bench/download_proxy.py "${2:-256}" "${3:-3}" "${4:-1gbit}"
