#!/usr/bin/env bash
# The rule store's scale curves: plain domain rules 10 -> 50,000 and
# "][" pattern rules 10 -> 5,000. One process per size; every figure is
# printed with its ratio to the smallest size of its curve.
# Goals: load linear (50,000 rules under 10x the time of 5,000), per-answer
# CPU at the largest size within 1.5x of the smallest, RSS linear in the
# rules and not growing during the lookups (rss_grow_kb near 0).
# Usage: bench/scale.sh [build directory]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/release}")
cmake --build "$build" --target rule_store_bench >/dev/null
bin="$build/bench/rule_store_bench"

curve() {  # kind sizes...
    local kind=$1; shift
    for n in "$@"; do "$bin" "$kind" "$n"; done | awk '
        { for (i = 3; i < NF; i += 2) { name[i] = $i; v[NR, i] = $(i + 1) } size[NR] = $2; nf = NF }
        END {
            printf "%-9s %7s", $1, "size"
            for (i = 3; i < nf; i += 2) printf " %20s", name[i]
            printf "\n"
            for (r = 1; r <= NR; ++r) {
                printf "%-9s %7s", "", size[r]
                for (i = 3; i < nf; i += 2) {
                    base = v[1, i] > 0 ? v[1, i] : 1e-9
                    printf " %11s (%5.1fx)", v[r, i], v[r, i] / base
                }
                printf "\n"
            }
        }'
}

curve rules 10 100 1000 5000 10000 50000
echo
curve patterns 10 100 1000 5000
