#!/usr/bin/env bash
# Data-path benchmark: one command, one run. In the lab's namespaces
# (scripts/lab.sh) the same load tool measures the same device-to-server
# traffic several ways and prints every figure with its ratio to a
# baseline measured in this run:
#
#   direct   routed by the router, no proxy (the baseline)
#   pass     through acc-proxy, classified pass (flow rule 5, no set hit)
#   forward  through acc-proxy and the node simulator (white-set hit)
#   peer     through Debian's redsocks (splice on) and a node simulator:
#            the same program, logging in the same way, so forward - peer
#            is acc-proxy against redsocks alone (TCP only; the peer's UDP
#            is routed)
#   dante    through a second redsocks to Debian's dante server
#   node     the device speaking SOCKS5 to the node simulator itself (TCP
#            round trip and bulk), so acc-proxy's share of forward shows
#
# Each path has its own server address, so all are set up at once:
# direct 203.0.113.9 (the device is not accelerated for it: its rules sit
# in front of the session's), pass 203.0.113.8, forward 203.0.113.7,
# peer 203.0.113.10, dante 203.0.113.11.
#
# Groups (BENCH_ONLY, default all): rr (idle round trips), bulk (unshaped,
# upload then download), shaped (1 Gbit/s, both directions, BENCH_ROUNDS
# transfers per path and direction, default 5), budget
# (1 Gbit/s with the router process confined to BENCH_BUDGET percent of
# one CPU, default 25, by a cgroup), load (round trips while a bulk
# download runs on the same path), udp, connect, hold (descriptors and
# memory per connection, idle and moving data; after churn).
#
# Goals (reported, not asserted): 1 Gbit/s pass and forward >= 0.98 of
# direct in every transfer; under the budget at least the peer's
# throughput; CPU/GB <= peer; added p50/p99 <= the peer's, idle and under
# load; under load p99 <= twice idle p99; new flows/s >= the peer's; UDP
# 64 B forward >= 0.8 of direct pps and no loss at 10,000 pps; <= 2
# descriptors per idle TCP connection and no byte held in user space
# (relayed bytes move by splice; the pipe pool's peak and pipe memory are
# reported, since RSS does not show them); descriptors back to baseline
# after 10,000 connect/close cycles and after UDP flows time out.
#
# Environment: LAB_BUILD (default build/release), BENCH_BYTES (unshaped
# bulk, default 1 GiB), BENCH_BULK_ROUNDS (unshaped transfers per path and
# direction, default 3), BENCH_SHAPED_BYTES (default 300 MB), BENCH_ONLY,
# BENCH_ROUNDS, BENCH_BUDGET, BENCH_UDP_THREADS, BENCH_SYSCALLS (1: system
# calls, event waits and context switches of the router process per GB, by
# perf stat), BENCH_PERF (a file: perf record of acc-proxy
# during the bulk group), BENCH_KEEP_LOGS (a directory: the run's logs are
# copied there), BENCH_CHART (the run's chart, default
# $LAB_BUILD/bench/datapath.svg). Quick run: --quick (or BENCH_QUICK=1) moves a tenth of
# the bytes and repeats less.
set -euo pipefail
[ "${1:-}" = --quick ] && { export BENCH_QUICK=1; shift; }

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
export LAB_BUILD=${LAB_BUILD:-$ROOT/build/release}
case $LAB_BUILD in /*) ;; *) LAB_BUILD=$ROOT/$LAB_BUILD ;; esac

if [ "${BENCH_INNER:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "datapath: must run as root" >&2; exit 1; }
    LAB_LIB=1 source "$ROOT/scripts/lab.sh"
    lab_build
    command -v redsocks >/dev/null && command -v danted >/dev/null || "$ROOT/scripts/install-deps.sh"
    exec unshare --mount --ipc --propagation private --fork -- \
        env BENCH_INNER=1 LAB_BUILD="$LAB_BUILD" bash "$ROOT/bench/datapath.sh" "$@"
fi

LAB_LIB=1 source "$ROOT/scripts/lab.sh"
lab_init
# The chart of the run (SVG) beside the table.
CHART=${BENCH_CHART:-$LAB_BUILD/bench/datapath.svg}
CG_DIRS=()
bench_cleanup() {
    local d
    # what was measured before an early stop is shown all the same
    [ -n "${REPORTED:-}" ] || [ ! -s "${RES:-}" ] ||
        python3 "$ROOT/bench/datapath_report.py" "$RES" "$LAB_DIR/budget.json" "$CHART" || true
    lab_cleanup
    for d in "${CG_DIRS[@]:-}"; do [ -n "$d" ] && rmdir "$d" 2>/dev/null || true; done
}
trap 'bench_cleanup' EXIT
trap 'exit 130' INT TERM
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /var/log
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
mkdir -p "$LAB_DIR"

DIRECT_IP=203.0.113.9
PEER_IP=203.0.113.10
DANTE_IP=203.0.113.11
DANTE_SOCKS_IP=198.18.1.3
NODE_C=198.18.1.4 # the peer's node simulator
PEER_PORT=12345
DANTE_PORT=12346
LOAD=$LAB_BUILD/bench/datapath_load
RES=$LAB_DIR/results.jsonl
if [ "${BENCH_QUICK:-}" = 1 ]; then
    BYTES=${BENCH_BYTES:-107374182}
    SHAPED_BYTES=${BENCH_SHAPED_BYTES:-60000000}
    ROUNDS=${BENCH_ROUNDS:-2}
    BULK_ROUNDS=${BENCH_BULK_ROUNDS:-1}
else
    BYTES=${BENCH_BYTES:-1073741824}
    SHAPED_BYTES=${BENCH_SHAPED_BYTES:-300000000}
    ROUNDS=${BENCH_ROUNDS:-5}
    BULK_ROUNDS=${BENCH_BULK_ROUNDS:-3}
fi
BUDGET=${BENCH_BUDGET:-25}
ONLY=" ${BENCH_ONLY:-rr bulk shaped budget load udp connect hold} "
want() { [[ $ONLY == *" $1 "* ]]; }
: >"$RES"

lab_topology
for a in $DIRECT_IP $PEER_IP $DANTE_IP $DANTE_SOCKS_IP $NODE_C; do in_net ip addr add $a/32 dev lo; done
lab_start_internet
lab_start_router
lab_session $NODE_A
in_rtr ipset add "${SETS[2]}" $GAME_IP
in_rtr ipset add "${SETS[5]}" $GAME_IP

# The peers. The peer's node simulator answers the login and the CONNECT
# the way a standard SOCKS5 client reads them (version 1 in the
# authentication reply, a bound address in the CONNECT reply); the rest of
# it is the forward path's node program. The dante server needs no login.
lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/sim/acc-node-sim" --addr $NODE_C --user $NODE_USER \
    --password $NODE_PASS --zone-file "$LAB_DIR/zone.txt" --auth-reply 0100 \
    --connect-reply 05000001000000000000 --record-file "$LAB_DIR/node-$NODE_C.jsonl" 2>>"$LAB_DIR/node.log"
lab_wait 50 grep -q '"ready"' "$LAB_DIR/node-$NODE_C.jsonl"
cat >"$LAB_DIR/danted.conf" <<CONF
logoutput: $LAB_DIR/danted.log
internal: $DANTE_SOCKS_IP port = 1080
external: $DANTE_SOCKS_IP
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
lab_bg ip netns exec "$NS_NET" danted -f "$LAB_DIR/danted.conf" -p "$LAB_DIR/danted.pid"
redsocks_conf() { # file port socks-ip socks-port [login password]
    local login=""
    [ $# -ge 6 ] && login="login = \"$5\"; password = \"$6\";"
    cat >"$1" <<CONF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }
redsocks { local_ip = $GW_IP; local_port = $2; ip = $3; port = $4; type = socks5; splice = true; $login }
CONF
}
redsocks_conf "$LAB_DIR/redsocks-peer.conf" $PEER_PORT $NODE_C 9999 "$NODE_USER" "$NODE_PASS"
redsocks_conf "$LAB_DIR/redsocks-dante.conf" $DANTE_PORT $DANTE_SOCKS_IP 1080
lab_bg ip netns exec "$NS_RTR" redsocks -c "$LAB_DIR/redsocks-peer.conf"
REDSOCKS_PEER_PID=${LAB_PIDS[-1]}
lab_bg ip netns exec "$NS_RTR" redsocks -c "$LAB_DIR/redsocks-dante.conf"
REDSOCKS_DANTE_PID=${LAB_PIDS[-1]}
# The device's TCP to a peer's address goes to that redsocks; its UDP
# there, and everything to DIRECT_IP, stays routed. These rules come
# before the session's chains.
in_rtr iptables -t nat -I PREROUTING 1 -d $PEER_IP -p tcp -j REDIRECT --to-ports $PEER_PORT
in_rtr iptables -t nat -I PREROUTING 1 -d $DANTE_IP -p tcp -j REDIRECT --to-ports $DANTE_PORT
in_rtr iptables -t nat -I PREROUTING 1 -d $DIRECT_IP -j ACCEPT
for a in $DIRECT_IP $PEER_IP $DANTE_IP; do in_rtr iptables -t mangle -I PREROUTING 1 -d $a -j ACCEPT; done
lab_wait 50 in_rtr bash -c "ss -ltn | grep -q :$PEER_PORT"
lab_wait 50 in_rtr bash -c "ss -ltn | grep -q :$DANTE_PORT"
lab_wait 50 in_net bash -c "ss -ltn | grep -q $DANTE_SOCKS_IP:1080"

pid_of() { # program name [index] -> pid among the processes this run started
    local p k=${2:-0}
    for p in "${LAB_PIDS[@]}"; do
        if [ "$(cat /proc/$p/comm 2>/dev/null)" = "$1" ]; then
            [ "$k" -eq 0 ] && { echo "$p"; return; }
            k=$((k - 1))
        fi
    done
}
PROXY_PID=$(pid_of acc-proxy)
NODE_A_PID=$(pid_of acc-node-sim 0) # started in the order node A, node B, node C
NODE_C_PID=$(pid_of acc-node-sim 2)
DANTE_PID=$(pid_of danted)
# CPU ticks of processes and all their descendants (dante forks workers).
cpu_ticks() {
    python3 - "$@" <<'PY'
import os, sys
want = set(int(p) for p in sys.argv[1:] if p)
stats = {}
for d in os.listdir("/proc"):
    if d.isdigit():
        try:
            f = open("/proc/%s/stat" % d).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # with the children it has reaped, so a worker that ends is not lost
        stats[int(d)] = (int(f[1]), sum(int(x) for x in f[11:15]))
grew = True
while grew:
    grew = False
    for pid, (ppid, _) in stats.items():
        if ppid in want and pid not in want:
            want.add(pid)
            grew = True
print(sum(stats[p][1] for p in want if p in stats))
PY
}
fd_count() { ls "/proc/$1/fd" | wc -l; }
# The relay keeps a few empty pipes per thread for splice (bounded by its
# pool, not by the connections): the baseline and the settling count
# everything else.
pipe_fds() { { ls -l "/proc/$1/fd" 2>/dev/null || true; } | awk '/ -> pipe:/ {n++} END {print n + 0}'; }
fd_nopipe() { echo $(($(fd_count "$1") - $(pipe_fds "$1"))); }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
FD_BASE=$(fd_nopipe "$PROXY_PID") # the session is set, no flow yet

path_ip() {
    case $1 in
    direct) echo $DIRECT_IP ;; pass) echo $OTHER_IP ;; forward) echo $GAME_IP ;;
    peer) echo $PEER_IP ;; dante) echo $DANTE_IP ;;
    esac
}
router_pid() {
    case $1 in
    pass | forward) echo "$PROXY_PID" ;; peer) echo "$REDSOCKS_PEER_PID" ;; dante) echo "$REDSOCKS_DANTE_PID" ;;
    esac
}
node_pid() {
    case $1 in forward | node) echo "$NODE_A_PID" ;; peer) echo "$NODE_C_PID" ;; dante) echo "$DANTE_PID" ;; esac
}
record() { # figure path json-line
    python3 -c 'import json,sys
d=json.loads(sys.argv[3]) if sys.argv[3].strip() else {}
d.update(figure=sys.argv[1], path=sys.argv[2]); print(json.dumps(d))' "$1" "$2" "$3" >>"$RES"
}
run_load() { in_dev "$LOAD" "$@" || echo '{}'; }

echo "datapath: measuring (the table follows)..." >&2
NODE_ARGS=(--socks $NODE_A:9999 --user $NODE_USER --pass $NODE_PASS)

# Round trips: the paths take turns in rounds of 1,000 so that drift in
# this machine's scheduling weighs on every path alike; each path's
# samples are pooled. The node path is the device speaking SOCKS5 to the
# node simulator itself: the forward path has all its hops plus
# acc-proxy's.
rr_round() { # figure path [count]
    local args=(--dst "$(path_ip "$2"):$ECHO_PORT")
    if [ "$2" = node ]; then
        args=(--dst $GAME_IP:$ECHO_PORT "${NODE_ARGS[@]}")
        [ "${1%-load}" = udp-rr ] && args=(--dst $GAME_IP:$ECHO_PORT --relay $NODE_A:8001 --pass $NODE_PASS)
    fi
    run_load "${1%-load}" "${args[@]}" --count "${3:-1000}" --raw "$LAB_DIR/$1-$2.raw" >>"$LAB_DIR/$1-$2.json"
}
pooled() { # figure path: one JSON line for all rounds
    python3 -c 'import json,os,sys
runs=[json.loads(l) for l in open(sys.argv[2]) if l.strip() != "{}"] if os.path.exists(sys.argv[2]) else []
us=sorted(float(l) for l in open(sys.argv[1]) if l.strip()) if os.path.exists(sys.argv[1]) else []
pct=lambda p: us[int(p*(len(us)-1))] if us else 0.0
print(json.dumps(dict(count=len(us), lost=sum(r.get("lost",0) for r in runs), p50_us=pct(0.5), p99_us=pct(0.99)) if runs else {}))' \
        "$LAB_DIR/$1-$2.raw" "$LAB_DIR/$1-$2.json"
}
if want rr; then
    for round in 1 2 3 4 5; do
        for path in direct pass forward peer dante node; do rr_round tcp-rr $path; done
        for path in direct pass forward node; do rr_round udp-rr $path; done
    done
    for path in direct pass forward peer dante node; do record tcp-rr $path "$(pooled tcp-rr $path)"; done
    for path in direct pass forward node; do record udp-rr $path "$(pooled udp-rr $path)"; done
fi

# One upload of $3 bytes; the CPU of the router process and of the node
# (the second hop) are taken apart.
# With BENCH_SYSCALLS=1 the router process's system calls, splices,
# event waits and changes and context switches are counted too (perf
# stat), per GB moved.
SYSCALL_EVENTS=raw_syscalls:sys_enter,syscalls:sys_enter_splice,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl,context-switches
bulk() { # figure path bytes [round]
    local rp np r0=0 r1=0 n0=0 n1=0 out sc_pid="" sc_file="$LAB_DIR/perf-stat-$1-$2-${4:-1}.txt"
    rp=$(router_pid "$2")
    np=$(node_pid "$2")
    if [ "${BENCH_SYSCALLS:-}" = 1 ] && [ -n "$rp" ]; then
        perf stat -x, -e "$SYSCALL_EVENTS" -p "$rp" -o "$sc_file" >/dev/null 2>&1 &
        sc_pid=$!
        sleep 0.2
    fi
    [ -n "$rp" ] && r0=$(cpu_ticks "$rp")
    [ -n "$np" ] && n0=$(cpu_ticks "$np")
    if [ "$2" = node ]; then
        out=$(run_load tcp-bulk --dst $GAME_IP:$((ECHO_PORT + 1)) --bytes "$3" "${NODE_ARGS[@]}")
    elif [[ $1 == tcp-down* ]]; then # server to device
        out=$(run_load tcp-down --dst "$(path_ip "$2"):$((ECHO_PORT + 2))" --bytes "$3" --seconds 600)
    else
        out=$(run_load tcp-bulk --dst "$(path_ip "$2"):$((ECHO_PORT + 1))" --bytes "$3")
    fi
    [ -n "$rp" ] && r1=$(cpu_ticks "$rp")
    [ -n "$np" ] && n1=$(cpu_ticks "$np")
    if [ -n "$sc_pid" ]; then
        kill -INT "$sc_pid" 2>/dev/null || true
        wait "$sc_pid" 2>/dev/null || true
        out=$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); gb=d.get("received",0)/1e9
for l in open(sys.argv[2]):
    f=l.strip().split(",")
    if len(f) > 2 and f[0].replace(".","").isdigit() and gb:
        d["per_gb_" + f[2].split(":")[-1]] = float(f[0]) / gb
print(json.dumps(d))' "$out" "$sc_file" 2>/dev/null || echo "$out")
    fi
    out=$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); hz=int(sys.argv[8]); gb=d.get("received",0)/1e9
for key, on, t1, t0 in (("router",) + tuple(sys.argv[2:5]), ("node",) + tuple(sys.argv[5:8])):
    if on:
        d[key + "_cpu_s"] = (int(t1) - int(t0)) / hz
        d[key + "_cpu_s_per_gb"] = d[key + "_cpu_s"] / gb if gb else None
d["round"] = int(sys.argv[9])
print(json.dumps(d))' "$out" "$rp" "$r1" "$r0" "$np" "$n1" "$n0" "$HZ" "${4:-1}")
    record "$1" "$2" "$out"
}
shape_on() {
    in_rtr tc qdisc add dev wan0 root tbf rate 1gbit burst 256kb latency 20ms
    in_net tc qdisc add dev wan1 root tbf rate 1gbit burst 256kb latency 20ms
}
shape_off() {
    in_rtr tc qdisc del dev wan0 root
    in_net tc qdisc del dev wan1 root
}
if want bulk; then
    PERF_PID=""
    if [ -n "${BENCH_PERF:-}" ]; then
        perf record -e cpu-clock -g -o "$BENCH_PERF" -p "$PROXY_PID" >/dev/null 2>&1 &
        PERF_PID=$!
    fi
    # rounds in turn, so that drift weighs on every path alike (medians)
    for round in $(seq "$BULK_ROUNDS"); do
        for path in direct pass forward peer dante; do bulk tcp-bulk $path "$BYTES" "$round"; done
        for path in direct pass forward peer dante; do bulk tcp-down-bulk $path "$BYTES" "$round"; done
    done
    [ -n "$PERF_PID" ] && { kill -INT "$PERF_PID"; wait "$PERF_PID" || true; }
    # The node simulator alone: it must not be what limits the forward path.
    bulk tcp-bulk node "$BYTES"
fi
if want shaped; then
    # 1 Gbit/s on the router's uplink, both ways; the paths take turns.
    shape_on
    for round in $(seq "$ROUNDS"); do
        for path in direct pass forward peer dante; do bulk tcp-bulk-1g $path "$SHAPED_BYTES" "$round"; done
        for path in direct pass forward peer dante; do bulk tcp-down-1g $path "$SHAPED_BYTES" "$round"; done
    done
    shape_off
fi

# A router-sized CPU: the router process (acc-proxy, or in turn each
# redsocks) confined to a share of one CPU. cgroup v2 cpu.max where the
# cpu controller is on the unified hierarchy, else v1's CFS quota; a
# cpuset pins it to one CPU where that controller is at hand.
BUDGET_CPU=$(($(nproc) - 1))
CG_KIND=""
cg_setup() {
    local quota=$((BUDGET * 1000))
    CG_SET=""
    if grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
        CG_CPU=/sys/fs/cgroup/datapath$$
        mkdir "$CG_CPU" && CG_DIRS+=("$CG_CPU")
        echo "$quota 100000" >"$CG_CPU/cpu.max"
        if grep -qw cpuset "$CG_CPU/cgroup.controllers" 2>/dev/null; then
            echo "$BUDGET_CPU" >"$CG_CPU/cpuset.cpus" 2>/dev/null || true
        fi
        CG_KIND="v2 cpu.max $quota/100000"
    elif [ -d /sys/fs/cgroup/cpu ]; then
        CG_CPU=/sys/fs/cgroup/cpu/datapath$$
        mkdir "$CG_CPU" && CG_DIRS+=("$CG_CPU")
        echo 100000 >"$CG_CPU/cpu.cfs_period_us"
        echo "$quota" >"$CG_CPU/cpu.cfs_quota_us"
        if [ -d /sys/fs/cgroup/cpuset ]; then
            CG_SET=/sys/fs/cgroup/cpuset/datapath$$
            mkdir "$CG_SET" && CG_DIRS+=("$CG_SET")
            echo "$BUDGET_CPU" >"$CG_SET/cpuset.cpus"
            cat /sys/fs/cgroup/cpuset/cpuset.mems >"$CG_SET/cpuset.mems"
        fi
        CG_KIND="v1 CFS quota $quota/100000 (no cpu controller on the unified hierarchy here)"
    fi
}
cg_home() { # pid controller (or "unified") -> the cgroup directory it is in now
    local rel
    if [ "$2" = unified ]; then
        rel=$(awk -F: '$1 == 0 {print $3}' "/proc/$1/cgroup")
        echo "/sys/fs/cgroup$rel"
    else
        rel=$(awk -F: -v c="$2" '{n = split($2, a, ","); for (i = 1; i <= n; i++) if (a[i] == c) print $3}' "/proc/$1/cgroup")
        echo "/sys/fs/cgroup/$2$rel"
    fi
}
confine() { # pid: into the budget; prints the cgroups to go back to
    case $CG_KIND in
    v2*)
        cg_home "$1" unified
        echo "$1" >"$CG_CPU/cgroup.procs"
        ;;
    v1*)
        cg_home "$1" cpu
        [ -n "$CG_SET" ] && cg_home "$1" cpuset
        echo "$1" >"$CG_CPU/cgroup.procs"
        [ -n "$CG_SET" ] && echo "$1" >"$CG_SET/cgroup.procs"
        ;;
    esac
}
unconfine() { # pid cgroup-directories...
    local pid=$1 d
    shift
    for d in "$@"; do echo "$pid" >"$d/cgroup.procs"; done
}
if want budget; then
    cg_setup
    if [ -n "$CG_KIND" ]; then
        echo "{\"budget_percent\":$BUDGET,\"cgroup\":\"$CG_KIND\",\"cpu\":$BUDGET_CPU}" >"$LAB_DIR/budget.json"
        shape_on
        for round in $(seq $(((ROUNDS + 1) / 2))); do
            for path in direct pass forward peer dante; do
                homes=()
                [ $path != direct ] && mapfile -t homes < <(confine "$(router_pid $path)")
                bulk tcp-bulk-budget $path "$SHAPED_BYTES" "$round"
                [ $path != direct ] && unconfine "$(router_pid $path)" "${homes[@]}"
            done
        done
        shape_off
    else
        echo "datapath: no cgroup cpu controller, the budget group is skipped" >&2
    fi
fi

# Latency under load: the game flow's round trips while the same device
# downloads through the same path at full speed (unshaped). The peers'
# UDP is routed, so theirs is the routed game flow beside their download.
if want load; then
    for path in direct pass forward peer dante; do
        ip netns exec "$NS_DEV" "$LOAD" tcp-down --dst "$(path_ip $path):$((ECHO_PORT + 2))" --seconds 120 \
            >"$LAB_DIR/down-$path.json" 2>>"$LAB_DIR/down.log" &
        down=$!
        sleep 1
        rr_round tcp-rr-load $path 2000
        case $path in peer | dante) udp_ip=$DIRECT_IP ;; *) udp_ip=$(path_ip $path) ;; esac
        run_load udp-rr --dst "$udp_ip:$ECHO_PORT" --count 2000 \
            --raw "$LAB_DIR/udp-rr-load-$path.raw" >>"$LAB_DIR/udp-rr-load-$path.json"
        kill -TERM $down 2>/dev/null || echo "datapath: the $path download ended early" >&2
        wait $down || true
        record tcp-rr-load $path "$(pooled tcp-rr-load $path | python3 -c 'import json,sys
d=json.loads(sys.stdin.read() or "{}"); dn=json.loads(open(sys.argv[1]).read() or "{}")
d["down_gbit_s"]=dn.get("gbit_s"); print(json.dumps(d))' "$LAB_DIR/down-$path.json")"
        record udp-rr-load $path "$(pooled udp-rr-load $path)"
    done
fi

# The node path is the device speaking to the node's UDP relay itself:
# what the node simulator alone can carry.
RELAY_ARGS=(--relay $NODE_A:8001 --pass $NODE_PASS)
# The generator runs BENCH_UDP_THREADS senders (default 8), each its own
# flow, so that the maximum rate is the path's, not the load tool's; the
# CPU of the load tool, the router process and the node are recorded
# beside it (percent of one CPU over the run).
UDP_THREADS=${BENCH_UDP_THREADS:-8}
thread_ticks() { # pid -> "tid:ticks ..." of its threads
    local t
    for t in /proc/"$1"/task/*; do
        awk -v t="${t##*/}" '{sub(/.*\) /, ""); print t ":" $12 + $13}' "$t/stat" 2>/dev/null
    done | tr '\n' ' '
}
udp_rate() { # figure path load-args...
    local fig=$1 path=$2 rp np r0=0 r1=0 n0=0 n1=0 w0 w1 out th0="" th1=""
    shift 2
    rp=$(router_pid "$path")
    np=$(node_pid "$path")
    [ -n "$rp" ] && { r0=$(cpu_ticks "$rp"); th0=$(thread_ticks "$rp"); }
    [ -n "$np" ] && n0=$(cpu_ticks "$np")
    w0=$(date +%s.%N)
    out=$(run_load udp-rate "$@")
    w1=$(date +%s.%N)
    [ -n "$rp" ] && { r1=$(cpu_ticks "$rp"); th1=$(thread_ticks "$rp"); }
    [ -n "$np" ] && n1=$(cpu_ticks "$np")
    record "$fig" "$path" "$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); hz=int(sys.argv[2]); wall=float(sys.argv[4])-float(sys.argv[3])
for key, on, t1, t0 in (("router",) + tuple(sys.argv[5:8]), ("node",) + tuple(sys.argv[8:11])):
    if on:
        d[key + "_cpu_percent"] = (int(t1) - int(t0)) / hz / wall * 100
th = [dict(x.split(":") for x in a.split()) for a in sys.argv[11:13]]
if th[1]:
    d["router_busiest_thread_percent"] = max(int(v) - int(th[0].get(k, 0)) for k, v in th[1].items()) / hz / wall * 100
print(json.dumps(d))' "$out" "$HZ" "$w0" "$w1" "$rp" "$r1" "$r0" "$np" "$n1" "$n0" "$th0" "$th1")"
}
if want udp; then
    for path in direct pass forward node; do
        args=(--dst "$(path_ip $path):$ECHO_PORT")
        [ $path = node ] && args=(--dst $GAME_IP:$ECHO_PORT "${RELAY_ARGS[@]}")
        udp_rate udp-max $path "${args[@]}" --pps 0 --seconds 3 --threads "$UDP_THREADS"
        udp_rate udp-10k $path "${args[@]}" --pps 10000 --seconds 3
    done
fi

if want connect; then
    record connect loopback "$(in_net "$LOAD" tcp-connect --dst 127.0.0.1:$ECHO_PORT --count 5000 || echo '{}')"
    for path in direct forward peer dante; do
        record connect $path "$(run_load tcp-connect --dst "$(path_ip $path):$ECHO_PORT" --count 5000)"
    done
fi

# Descriptors and memory per held flow: idle (one echo each) or each
# moving bulk data; on the forward path, and for the peer's redsocks.
hold_cost() { # figure path udp-flag count [active]
    local pid fd0 rss0 fd1 rss1 line p0 p1
    pid=$(router_pid "$2")
    fd0=$(fd_count "$pid")
    p0=$(pipe_fds "$pid")
    rss0=$(rss_kb "$pid")
    coproc HOLDER { in_dev "$LOAD" hold --dst "$(path_ip "$2"):$ECHO_PORT" --count "$4" --udp "$3" --active "${5:-0}"; }
    read -r line <&"${HOLDER[0]}" || line='{}'
    [ "${5:-0}" = 1 ] && sleep 1 # well into the transfers
    fd1=$(fd_count "$pid")
    p1=$(pipe_fds "$pid")
    rss1=$(rss_kb "$pid")
    [ -n "${HOLDER[1]:-}" ] && exec {HOLDER[1]}>&-
    wait "$HOLDER_PID" 2>/dev/null || true
    # fds_per_flow counts every descriptor, pipes too (the peer splices
    # as well); pipe_fds_per_flow is their share.
    record "$1" "$2" "$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); n=int(sys.argv[2])
d.update(fds_per_flow=(int(sys.argv[4])-int(sys.argv[3]))/n, kb_per_flow=(int(sys.argv[6])-int(sys.argv[5]))/n,
         pipe_fds_per_flow=(int(sys.argv[8])-int(sys.argv[7]))/n)
print(json.dumps(d))' "$line" "$4" "$fd0" "$fd1" "$rss0" "$rss1" "$p0" "$p1")"
}
settle() { # wait until the proxy's descriptors are back to FD_BASE (at most $1 s)
    local end=$((SECONDS + $1))
    while [ "$(fd_nopipe "$PROXY_PID")" -gt "$FD_BASE" ] && [ $SECONDS -lt "$end" ]; do sleep 0.5; done
    fd_nopipe "$PROXY_PID"
}
if want hold; then
    hold_cost hold-tcp forward 0 1000
    settle 10 >/dev/null
    hold_cost hold-tcp-active forward 0 1000 1
    hold_cost hold-tcp-active peer 0 1000 1
    run_load tcp-connect --dst $GAME_IP:$ECHO_PORT --count 10000 >/dev/null
    record fds-after-10k-tcp forward "{\"baseline\":$FD_BASE,\"after\":$(settle 10)}"
    hold_cost hold-udp forward 1 1000
    # UDP flows are released about 30 s after their last datagram; the sweep
    # runs every 30 s.
    record fds-after-udp-idle forward "{\"baseline\":$FD_BASE,\"after\":$(settle 75)}"
fi

# acc-proxy's pipe pool: its last logged peak (pipes in use at once, and
# the pipe memory then, which RSS does not show) and the pipes it holds
# now, with no connection left.
record pipe-pool forward "$(python3 -c 'import json,re,sys
peak=None
for l in open(sys.argv[1], errors="replace"):
    m=re.search(r"\[tcp\] pipes : peak (\d+) in use, now (\d+) in use and (\d+) pooled, (\d+) KiB", l)
    if m: peak=[int(x) for x in m.groups()]
d={"pipe_fds_now": int(sys.argv[2])}
if peak: d.update(peak_in_use=peak[0], kib_at_peak=peak[3])
print(json.dumps(d))' "$LAB_DIR/proxy.log" "$(pipe_fds "$PROXY_PID")")"

if [ -n "${BENCH_KEEP_LOGS:-}" ]; then # a directory outside the run's private /tmp
    mkdir -p "$BENCH_KEEP_LOGS"
    cp -r /var/log "$LAB_DIR" "$BENCH_KEEP_LOGS/" 2>/dev/null || true
fi
REPORTED=1
python3 "$ROOT/bench/datapath_report.py" "$RES" "$LAB_DIR/budget.json" "$CHART"
