#!/usr/bin/env bash
# Runs the flow-classification benchmark in a private sandbox, with the
# kernel ipset backend and the acc-ipsetd service backend.
# Usage: bench/classify_bench.sh [build directory]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target classify_bench acc-ipsetd >/dev/null
exec tests/sandbox.sh "$build/bench/classify_bench" "$build/ipsetd/acc-ipsetd"
