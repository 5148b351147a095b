#!/usr/bin/env bash
# Builds the libFuzzer targets (and nothing else) with clang and runs
# each one for a bounded time from its seed corpus fuzz/corpus/<target>/,
# which also holds every input that ever crashed (crash-*), so those are
# replayed first.
# Usage: scripts/fuzz.sh [seconds per target]   (default 30)
# Environment:
#   ACC_FUZZ_BUILD    build directory (default build/fuzz)
#   ACC_FUZZ_TARGETS  space-separated subset of targets (default all)
#   ACC_FUZZ_JOBS     targets run at the same time (default 1)
# New inputs go to <build>/corpus/<target>/; a crash leaves its input in
# <build>/<target>-crash-* and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
build=${ACC_FUZZ_BUILD:-build/fuzz}
jobs=${ACC_FUZZ_JOBS:-1}

# Warnings are not fatal here: the tree is checked with -Werror by GCC in
# the normal builds, and this build only has to find crashes.
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DACC_FUZZ=ON -DACC_WERROR=OFF >/dev/null
cmake --build "$build" --target acc_fuzz_targets

targets=${ACC_FUZZ_TARGETS:-$(cd fuzz/corpus && ls -d */ | tr -d /)}

# Longest input worth trying: a datagram or reply of the real size,
# kept small where the format is small so the search stays focused.
max_len() {
    case "$1" in
        manage_datagram) echo 10240 ;;
        cloud_reply | acc_reply | api_body | http_request | config_*) echo 8192 ;;
        ipset_request) echo 1376 ;;  # 32 requests
        ftp_reply | capture_frame) echo 4096 ;;
        *) echo 1500 ;;
    esac
}

run_one() {
    local target=$1 work="$build/corpus/$1" log="$build/$1.log"
    mkdir -p "$work"
    # -timeout: one input taking this long is a finding (a hang), not noise.
    # In the test sandbox, so the logger's semaphore and files stay there.
    if tests/sandbox.sh "$build/$target" -max_total_time="$secs" -max_len="$(max_len "$target")" -timeout=10 \
        -artifact_prefix="$build/$target-" -print_final_stats=1 "$work" "fuzz/corpus/$target" \
        >"$log" 2>&1; then
        echo "fuzz: $target $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${secs}s"
    else
        echo "fuzz: $target FAILED, see $log"
        tail -n 40 "$log"
        return 1
    fi
}

failed=0
running=0
for target in $targets; do
    [ -x "$build/$target" ] || { echo "fuzz: no target $target"; failed=1; continue; }
    echo "fuzz: $target for ${secs}s"
    run_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz: a target crashed or failed"
    exit 1
fi
echo "fuzz: no crashes"
