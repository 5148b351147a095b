#!/usr/bin/env bash
# Runs every libFuzzer target for longer than CI does (default 10 min
# each), as many at a time as there are CPUs, then merges what each
# found into a minimal corpus under <build>/corpus-min/<target>/ for
# review (seeds worth keeping are copied into fuzz/corpus/ by hand).
# Usage: scripts/fuzz-long.sh [seconds per target]   (default 600)
# ACC_FUZZ_BUILD, ACC_FUZZ_TARGETS and ACC_FUZZ_JOBS as for scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
build=${ACC_FUZZ_BUILD:-build/fuzz}
export ACC_FUZZ_BUILD=$build
export ACC_FUZZ_JOBS=${ACC_FUZZ_JOBS:-$(nproc)}

status=0
./scripts/fuzz.sh "$secs" || status=$?

targets=${ACC_FUZZ_TARGETS:-$(cd fuzz/corpus && ls -d */ | tr -d /)}
for target in $targets; do
    [ -d "$build/corpus/$target" ] || continue
    out="$build/corpus-min/$target"
    rm -rf "$out"
    mkdir -p "$out"
    "$build/$target" -merge=1 "$out" "fuzz/corpus/$target" "$build/corpus/$target" \
        >"$build/$target.merge.log" 2>&1 || echo "fuzz-long: merge of $target failed"
    echo "fuzz-long: $target corpus $(ls "$out" | wc -l) inputs"
done
exit "$status"
