#!/usr/bin/env bash
# Download throughput and router CPU through the HTTP and HTTPS download
# proxy, through Debian's haproxy (TCP mode and TLS-terminating, same
# certificate, same server) and straight from the server, in one run, in
# a private sandbox (namespaces of the download-proxy system test). The
# text goes to standard output, a chart of the run to
# <build>/bench/download_proxy.svg (or BENCH_CHART).
# Usage: bench/download_proxy.sh [build directory] [file MiB] [rounds] [WAN rate]
#        (defaults: build/release, 256, 3, 1gbit)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-proxy acc-certpack >/dev/null
command -v haproxy >/dev/null || scripts/install-deps.sh
chart=$(realpath -m "${BENCH_CHART:-$build/bench/download_proxy.svg}")
mkdir -p "$(dirname "$chart")"
exec tests/sandbox.sh env ACC_BIN="$build" ACC_SRC="$PWD" \
    /usr/bin/python3 bench/download_proxy.py "${2:-256}" "${3:-3}" "${4:-1gbit}" "$chart"
