#!/usr/bin/env bash
# Stress loops of the flow set-up paths under CPU load (bench/flow_stress.py):
#
#   bench/flow_stress.sh [clear_all|tcp_pass|soak_tcp|acc_start|fds_tcp|all] [load workers]
#
# clear_all and tcp_pass are in bench/flow_stress.py, soak_tcp (short
# pass-path connections in the soak lab under its mixed traffic) in
# bench/soak_tcp_stress.py, acc_start (probes right after an acceleration
# started) in bench/acc_start_stress.py, fds_tcp (the descriptor soak's
# 4,000 TCP connections under a 256-descriptor limit, FDS_STRESS_ROUNDS
# times, default 10) in tests/soak/test_fds.py. Runs the chosen shape
# hundreds of times in the test sandbox while stress-ng keeps every CPU
# busy (load workers default to the CPU count; 0 runs without load), and
# prints, for every flow that got no answer, the kernel's conntrack entry
# and acc-proxy's log lines of that flow.
# Exits non-zero when a flow was lost. LAB_BUILD selects the build
# (default build/release); FLOW_STRESS_ROUNDS, FLOW_STRESS_CONNS,
# FLOW_STRESS_WAIT, SOAK_STRESS_CONNS, ACC_START_ROUNDS and
# ACC_START_READY are described in the three files.
# To load a 2-CPU share of a bigger machine: taskset -c 0,1 bench/flow_stress.sh SHAPE 2
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
shape=${1:-all}
workers=${2:-$(nproc)}
build=${LAB_BUILD:-$ROOT/build/release}
case $build in /*) ;; *) build=$ROOT/$build ;; esac
case $shape in
    clear_all) files=("$ROOT/bench/flow_stress.py" -k test_clear_all_then_burst) ;;
    tcp_pass) files=("$ROOT/bench/flow_stress.py" -k test_short_tcp_pass) ;;
    soak_tcp) files=("$ROOT/bench/soak_tcp_stress.py") ;;
    acc_start) files=("$ROOT/bench/acc_start_stress.py") ;;
    fds_tcp) files=("$ROOT/tests/soak/test_fds.py" -k test_tcp_connections_leave_no_descriptor) ;;
    all) files=("$ROOT/bench/flow_stress.py" "$ROOT/bench/soak_tcp_stress.py"
                "$ROOT/bench/acc_start_stress.py") ;;
    *) echo "usage: $0 [clear_all|tcp_pass|soak_tcp|acc_start|fds_tcp|all] [load workers]" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "flow_stress: must run as root" >&2; exit 1; }
command -v stress-ng >/dev/null && command -v conntrack >/dev/null || "$ROOT/scripts/install-deps.sh"
[ -x "$build/proxy/acc-proxy" ] || { echo "flow_stress: build $build first" >&2; exit 1; }

load=
if [ "$workers" -gt 0 ]; then
    stress-ng --cpu "$workers" --quiet &
    load=$!
fi
trap '[ -n "$load" ] && kill "$load" 2>/dev/null; wait 2>/dev/null || true' EXIT
cd "$ROOT"
rounds=1
[ "$shape" = fds_tcp ] && rounds=${FDS_STRESS_ROUNDS:-10}
for ((r = 1; r <= rounds; r++)); do
    [ "$rounds" -gt 1 ] && echo "flow_stress: round $r of $rounds"
    ACC_BIN=$build ACC_SRC=$ROOT "$ROOT/tests/sandbox.sh" \
        /usr/bin/python3 -m pytest -q -s -p no:cacheprovider "${files[@]}"
done
