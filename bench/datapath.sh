#!/usr/bin/env bash
# Data-path benchmark: one command, one run. In the lab's namespaces
# (scripts/lab.sh) the same load tool measures the same device-to-server
# traffic four ways and prints every figure with its ratio to a baseline
# measured in this run:
#
#   direct   routed by the router, no proxy (the baseline)
#   pass     through acc-proxy, classified pass (flow rule 5, no set hit)
#   forward  through acc-proxy and the node simulator (white-set hit)
#   peer     through Debian's redsocks (splice on) to microsocks, TCP only
#   node     the device speaking SOCKS5 to the node simulator itself (TCP
#            round trip and bulk), so acc-proxy's share of forward shows
#
# Each path has its own server address, so all four are set up at once:
# direct 203.0.113.9 (the device is not accelerated for it: its rules sit
# in front of the session's), pass 203.0.113.8, forward 203.0.113.7,
# peer 203.0.113.10.
#
# Goals (reported, not asserted): 1 Gbit/s pass and forward >= 95% of
# direct and >= peer; CPU/GB <= peer; added p50 <= 50 us; new flows/s >=
# half of direct loopback connects; UDP 64 B >= half of direct pps and no
# loss at 10,000 pps; <= 2 descriptors per TCP connection; descriptors
# back to baseline after 10,000 connect/close cycles and after UDP flows
# time out.
#
# Environment: LAB_BUILD (default build/release), BENCH_BYTES (unshaped
# bulk, default 1 GiB), BENCH_SHAPED_BYTES (default 300 MB), BENCH_ONLY
# (groups to run, any of: rr bulk shaped udp connect hold; default all),
# BENCH_PERF (a file: perf record of acc-proxy during the bulk group),
# BENCH_KEEP_LOGS (a directory: the run's logs are copied there).
# Quick run: --quick (or BENCH_QUICK=1) moves a tenth of the bytes.
set -euo pipefail
[ "${1:-}" = --quick ] && { export BENCH_QUICK=1; shift; }

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
export LAB_BUILD=${LAB_BUILD:-$ROOT/build/release}
case $LAB_BUILD in /*) ;; *) LAB_BUILD=$ROOT/$LAB_BUILD ;; esac

if [ "${BENCH_INNER:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "datapath: must run as root" >&2; exit 1; }
    LAB_LIB=1 source "$ROOT/scripts/lab.sh"
    lab_build
    command -v redsocks >/dev/null && command -v microsocks >/dev/null || "$ROOT/scripts/install-deps.sh"
    exec unshare --mount --ipc --propagation private --fork -- \
        env BENCH_INNER=1 LAB_BUILD="$LAB_BUILD" bash "$ROOT/bench/datapath.sh" "$@"
fi

LAB_LIB=1 source "$ROOT/scripts/lab.sh"
lab_init
trap 'lab_cleanup' EXIT
trap 'exit 130' INT TERM
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /var/log
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
mkdir -p "$LAB_DIR"

DIRECT_IP=203.0.113.9
PEER_IP=203.0.113.10
SOCKS_IP=198.18.1.3
PEER_PORT=12345
LOAD=$LAB_BUILD/bench/datapath_load
RES=$LAB_DIR/results.jsonl
if [ "${BENCH_QUICK:-}" = 1 ]; then
    BYTES=${BENCH_BYTES:-107374182}
    SHAPED_BYTES=${BENCH_SHAPED_BYTES:-60000000}
else
    BYTES=${BENCH_BYTES:-1073741824}
    SHAPED_BYTES=${BENCH_SHAPED_BYTES:-300000000}
fi
ONLY=" ${BENCH_ONLY:-rr bulk shaped udp connect hold} "
want() { [[ $ONLY == *" $1 "* ]]; }
: >"$RES"

lab_topology
for a in $DIRECT_IP $PEER_IP $SOCKS_IP; do in_net ip addr add $a/32 dev lo; done
lab_start_internet
lab_start_router
lab_session $NODE_A
in_rtr ipset add "${SETS[2]}" $GAME_IP
in_rtr ipset add "${SETS[5]}" $GAME_IP

# Peer: microsocks on the internet side, redsocks on the router; the
# device's TCP to PEER_IP goes to redsocks, and its traffic to DIRECT_IP
# stays routed. Both rules come before the session's chains.
lab_bg ip netns exec "$NS_NET" microsocks -i $SOCKS_IP -p 1080
cat >"$LAB_DIR/redsocks.conf" <<EOF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }
redsocks { local_ip = $GW_IP; local_port = $PEER_PORT; ip = $SOCKS_IP; port = 1080; type = socks5; splice = true; }
EOF
lab_bg ip netns exec "$NS_RTR" redsocks -c "$LAB_DIR/redsocks.conf"
in_rtr iptables -t nat -I PREROUTING 1 -d $PEER_IP -p tcp -j REDIRECT --to-ports $PEER_PORT
in_rtr iptables -t nat -I PREROUTING 1 -d $DIRECT_IP -j ACCEPT
in_rtr iptables -t mangle -I PREROUTING 1 -d $DIRECT_IP -j ACCEPT
lab_wait 50 in_rtr bash -c "ss -ltn | grep -q :$PEER_PORT"

pid_of() { # program name -> pid among the processes this run started
    local p
    for p in "${LAB_PIDS[@]}"; do
        [ "$(cat /proc/$p/comm 2>/dev/null)" = "$1" ] && { echo "$p"; return; }
    done
}
PROXY_PID=$(pid_of acc-proxy)
REDSOCKS_PID=$(pid_of redsocks)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
HZ=$(getconf CLK_TCK)
FD_BASE=$(fd_count "$PROXY_PID") # the session is set, no flow yet

path_ip() {
    case $1 in direct) echo $DIRECT_IP ;; pass) echo $OTHER_IP ;; forward) echo $GAME_IP ;; peer) echo $PEER_IP ;; esac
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
rr_round() { # figure path
    local args=(--dst "$(path_ip "$2"):$ECHO_PORT")
    [ "$2" = node ] && args=(--dst $GAME_IP:$ECHO_PORT "${NODE_ARGS[@]}")
    run_load "$1" "${args[@]}" --count 1000 --raw "$LAB_DIR/$1-$2.raw" >>"$LAB_DIR/$1-$2.json"
}
pooled() { # figure path: one JSON line for all rounds
    python3 -c 'import json,os,sys
runs=[json.loads(l) for l in open(sys.argv[2]) if l.strip() != "{}"]
us=sorted(float(l) for l in open(sys.argv[1]) if l.strip()) if os.path.exists(sys.argv[1]) else []
pct=lambda p: us[int(p*(len(us)-1))] if us else 0.0
print(json.dumps(dict(count=len(us), lost=sum(r.get("lost",0) for r in runs), p50_us=pct(0.5), p99_us=pct(0.99)) if runs else {}))' \
        "$LAB_DIR/$1-$2.raw" "$LAB_DIR/$1-$2.json"
}
if want rr; then
    for round in 1 2 3 4 5; do
        for path in direct pass forward peer node; do rr_round tcp-rr $path; done
        for path in direct pass forward; do rr_round udp-rr $path; done
    done
    for path in direct pass forward peer node; do record tcp-rr $path "$(pooled tcp-rr $path)"; done
    for path in direct pass forward; do record udp-rr $path "$(pooled udp-rr $path)"; done
fi

bulk() { # figure path bytes
    local pid="" t0 t1 out
    case $2 in pass | forward) pid=$PROXY_PID ;; peer) pid=$REDSOCKS_PID ;; esac
    [ -n "$pid" ] && t0=$(cpu_ticks "$pid")
    out=$(run_load tcp-bulk --dst "$(path_ip "$2"):$((ECHO_PORT + 1))" --bytes "$3")
    if [ -n "$pid" ]; then
        t1=$(cpu_ticks "$pid")
        out=$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); d["cpu_s"]=(int(sys.argv[2])-int(sys.argv[3]))/int(sys.argv[4])
d["cpu_s_per_gb"]=d["cpu_s"]/(d.get("received",0)/1e9) if d.get("received") else None
print(json.dumps(d))' "$out" "$t1" "$t0" "$HZ")
    fi
    record "$1" "$2" "$out"
}
if want bulk; then
    PERF_PID=""
    if [ -n "${BENCH_PERF:-}" ]; then
        perf record -e cpu-clock -g -o "$BENCH_PERF" -p "$PROXY_PID" >/dev/null 2>&1 &
        PERF_PID=$!
    fi
    for path in direct pass forward peer; do bulk tcp-bulk $path "$BYTES"; done
    [ -n "$PERF_PID" ] && { kill -INT "$PERF_PID"; wait "$PERF_PID" || true; }
    # The node simulator alone: it must not be what limits the forward path.
    record tcp-bulk node "$(run_load tcp-bulk --dst $GAME_IP:$((ECHO_PORT + 1)) --bytes "$BYTES" "${NODE_ARGS[@]}")"
fi
if want shaped; then
    # 1 Gbit/s on the router's uplink, both ways.
    in_rtr tc qdisc add dev wan0 root tbf rate 1gbit burst 256kb latency 20ms
    in_net tc qdisc add dev wan1 root tbf rate 1gbit burst 256kb latency 20ms
    for path in direct pass forward peer; do bulk tcp-bulk-1g $path "$SHAPED_BYTES"; done
    in_rtr tc qdisc del dev wan0 root
    in_net tc qdisc del dev wan1 root
fi

if want udp; then
    for path in direct pass forward; do
        record udp-max $path "$(run_load udp-rate --dst "$(path_ip $path):$ECHO_PORT" --pps 0 --seconds 3)"
        record udp-10k $path "$(run_load udp-rate --dst "$(path_ip $path):$ECHO_PORT" --pps 10000 --seconds 3)"
    done
fi

if want connect; then
    record connect loopback "$(in_net "$LOAD" tcp-connect --dst 127.0.0.1:$ECHO_PORT --count 5000 || echo '{}')"
    for path in direct forward; do
        record connect $path "$(run_load tcp-connect --dst "$(path_ip $path):$ECHO_PORT" --count 5000)"
    done
fi

# Descriptors and memory per held flow, on the forward path.
hold_cost() { # figure udp-flag count
    local fd0 rss0 fd1 rss1
    fd0=$(fd_count "$PROXY_PID")
    rss0=$(rss_kb "$PROXY_PID")
    coproc HOLDER { in_dev "$LOAD" hold --dst $GAME_IP:$ECHO_PORT --count "$3" --udp "$2"; }
    local line
    read -r line <&"${HOLDER[0]}" || line='{}'
    fd1=$(fd_count "$PROXY_PID")
    rss1=$(rss_kb "$PROXY_PID")
    exec {HOLDER[1]}>&-
    wait "$HOLDER_PID" 2>/dev/null || true
    record "$1" forward "$(python3 -c 'import json,sys
d=json.loads(sys.argv[1] or "{}"); n=int(sys.argv[2])
d.update(fds_per_flow=(int(sys.argv[4])-int(sys.argv[3]))/n, kb_per_flow=(int(sys.argv[6])-int(sys.argv[5]))/n)
print(json.dumps(d))' "$line" "$3" "$fd0" "$fd1" "$rss0" "$rss1")"
}
settle() { # wait until the proxy's descriptors are back to FD_BASE (at most $1 s)
    local end=$((SECONDS + $1))
    while [ "$(fd_count "$PROXY_PID")" -gt "$FD_BASE" ] && [ $SECONDS -lt "$end" ]; do sleep 0.5; done
    fd_count "$PROXY_PID"
}
if want hold; then
    hold_cost hold-tcp 0 1000
    run_load tcp-connect --dst $GAME_IP:$ECHO_PORT --count 10000 >/dev/null
    record fds-after-10k-tcp forward "{\"baseline\":$FD_BASE,\"after\":$(settle 10)}"
    hold_cost hold-udp 1 1000
    # UDP flows are released about 30 s after their last datagram; the sweep
    # runs every 30 s.
    record fds-after-udp-idle forward "{\"baseline\":$FD_BASE,\"after\":$(settle 75)}"
fi

if [ -n "${BENCH_KEEP_LOGS:-}" ]; then # a directory outside the run's private /tmp
    mkdir -p "$BENCH_KEEP_LOGS"
    cp -r /var/log "$LAB_DIR" "$BENCH_KEEP_LOGS/" 2>/dev/null || true
fi
python3 - "$RES" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
by = {}
for r in rows:
    by.setdefault(r["figure"], {})[r["path"]] = r

def get(fig, path, key):
    v = by.get(fig, {}).get(path, {}).get(key)
    return v if isinstance(v, (int, float)) else None

def ratio(a, b):
    return "%.2fx" % (a / b) if a is not None and b else "-"

def fmt(v, unit=""):
    return "-" if v is None else ("%.1f%s" % (v, unit) if isinstance(v, float) else "%d%s" % (v, unit))

print("data path benchmark (one run; ratios against this run's baseline)")
print("  paths: direct = routed, no proxy; pass/forward = acc-proxy; peer = redsocks+microsocks;")
print("         node = the device speaking SOCKS5 to the node simulator itself")
for fig, key, unit, label in [("tcp-rr", "p50_us", " us", "TCP 64 B round trip p50"),
                              ("tcp-rr", "p99_us", " us", "TCP 64 B round trip p99"),
                              ("udp-rr", "p50_us", " us", "UDP 64 B round trip p50"),
                              ("udp-rr", "p99_us", " us", "UDP 64 B round trip p99")]:
    d = get(fig, "direct", key)
    parts = ["direct %s" % fmt(d, unit)]
    for p in ("pass", "forward", "peer", "node"):
        if p in by.get(fig, {}):
            v = get(fig, p, key) if get(fig, p, "count") else None
            lost = get(fig, p, "lost")
            added = "" if v is None or d is None else " (+%.1f us)" % (v - d)
            parts.append("%s %s%s %s%s" % (p, fmt(v, unit), added, ratio(v, d),
                                           ", lost %d" % lost if lost else ""))
    print("  %-28s %s" % (label, "; ".join(parts)))
    f, n = get(fig, "forward", key), get(fig, "node", key)
    if f is not None and n is not None:
        # The node path has every hop of the forward path but acc-proxy.
        print("  %-28s forward - node = %+.1f us (acc-proxy's own share of the forward path)" % ("", f - n))
for fig, label in [("tcp-bulk", "TCP bulk, unshaped veth"), ("tcp-bulk-1g", "TCP bulk, 1 Gbit/s veth")]:
    d = get(fig, "direct", "gbit_s")
    peer = get(fig, "peer", "gbit_s")
    parts = ["direct %s Gbit/s" % fmt(d)]
    for p in ("pass", "forward", "peer", "node"):
        if p not in by.get(fig, {}):
            continue
        v = get(fig, p, "gbit_s")
        extra = " vs peer %s" % ratio(v, peer) if p in ("pass", "forward") else ""
        parts.append("%s %s (%s of direct%s)" % (p, fmt(v), ratio(v, d), extra))
    print("  %-28s %s" % (label, "; ".join(parts)))
peer = get("tcp-bulk", "peer", "cpu_s_per_gb")
print("  %-28s %s" % ("CPU seconds per GB relayed", "; ".join(
    "%s %s (%s of peer)" % (p, fmt(get("tcp-bulk", p, "cpu_s_per_gb")), ratio(get("tcp-bulk", p, "cpu_s_per_gb"), peer))
    for p in ("pass", "forward", "peer"))))
for fig, label in [("udp-max", "UDP 64 B packets/s (max)"), ("udp-10k", "UDP 64 B at 10,000 pps")]:
    d = get(fig, "direct", "pps")
    print("  %-28s %s" % (label, "; ".join(
        "%s %s pps (%s, lost %s)" % (p, fmt(get(fig, p, "pps")), ratio(get(fig, p, "pps"), d), fmt(get(fig, p, "loss")))
        for p in ("direct", "pass", "forward"))))
lo = get("connect", "loopback", "per_s")
print("  %-28s loopback %s/s; direct %s/s (%s); forward rule 5 %s/s (%s of loopback)" % (
    "new TCP connections", fmt(lo), fmt(get("connect", "direct", "per_s")), ratio(get("connect", "direct", "per_s"), lo),
    fmt(get("connect", "forward", "per_s")), ratio(get("connect", "forward", "per_s"), lo)))
for fig, label in [("hold-tcp", "per active TCP connection"), ("hold-udp", "per active UDP flow")]:
    print("  %-28s %s descriptors, %s kB in acc-proxy (1000 held, %s without echo)" % (
        label, fmt(get(fig, "forward", "fds_per_flow")), fmt(get(fig, "forward", "kb_per_flow")),
        fmt(get(fig, "forward", "failed"))))
for fig, label in [("fds-after-10k-tcp", "fds after 10,000 connects"), ("fds-after-udp-idle", "fds after UDP flows idle")]:
    print("  %-28s %s (baseline %s)" % (label, fmt(get(fig, "forward", "after")), fmt(get(fig, "forward", "baseline"))))
EOF
