#!/usr/bin/env bash
# The device table's first pass and listing, 10 -> 2,500 devices, with
# the ratio of each figure to the smallest size.
# Usage: bench/scale_devices.sh [build directory] [sizes...]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
shift || true
cmake --build "$build" --target scale_devices >/dev/null
exec "$build/bench/scale_devices" "$@"
