#!/usr/bin/env bash
# acc-status's run time against the lab (see bench/status_time.py), in a
# private sandbox.
# Usage: bench/status_time.sh [build directory]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-status acc-ctrl acc-proxy acc-node-sim acc-cloud-sim >/dev/null
exec tests/sandbox.sh env ACC_BIN="$build" tests/console/lab_run.sh ../../bench/status_time.py
