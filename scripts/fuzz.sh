#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one
# for a bounded time from its seed corpus under fuzz/corpus/<target>/.
# Usage: scripts/fuzz.sh [seconds per target]   (default 30)
# New inputs go to build/fuzz/corpus/<target>/; a crash leaves its input
# in build/fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
build=build/fuzz

# Warnings are not fatal here: the tree is checked with -Werror by GCC in
# the normal builds, and this build only has to find crashes.
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DACC_FUZZ=ON -DACC_WERROR=OFF >/dev/null
cmake --build "$build" --target acc_fuzz_targets

for seeds in fuzz/corpus/*/; do
    target=$(basename "$seeds")
    work="$build/corpus/$target"
    mkdir -p "$work"
    echo "fuzz: $target for ${secs}s"
    "$build/$target" -max_total_time="$secs" -max_len=1500 -timeout=10 \
        -artifact_prefix="$build/$target-" -print_final_stats=1 "$work" "$seeds"
done
echo "fuzz: no crashes"
