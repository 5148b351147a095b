#!/usr/bin/env bash
# Sequential DNS queries from a device through acc-proxy (the system test
# tests/system/test_dns_loop.py at benchmark size): per case the time, the
# answers that came late or not at all and, for a lost one, whether the
# upstream server saw its query; with the router's UDP drop counters.
# Usage: bench/dns_loop.sh [build directory] [queries per case]
#        (default: build/release, 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target acc-proxy >/dev/null
cd "$build/tests/system" 2>/dev/null || cd "$build"
# A lost answer is waited for 2 s here, so a faulty build still finishes.
exec env PYTHONUNBUFFERED=1 ACC_BIN="$build" ACC_SRC="$src" ACC_DNS_LOOP_QUERIES="${2:-100000}" \
    ACC_DNS_LOOP_LOST_S="${ACC_DNS_LOOP_LOST_S:-2}" \
    "$src/tests/sandbox.sh" /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
    "$src/tests/system/test_dns_loop.py"
