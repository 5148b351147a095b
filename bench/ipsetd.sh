#!/usr/bin/env bash
# Runs the set-service benchmark in a private sandbox.
# Usage: bench/ipsetd.sh [build directory]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target ipsetd_bench acc-ipsetd >/dev/null
exec tests/sandbox.sh "$build/bench/ipsetd_bench" "$build/ipsetd/acc-ipsetd"
