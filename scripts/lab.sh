#!/usr/bin/env bash
# The lab: one command that shows a LAN device's game traffic going
# through the acceleration node, with the real acc-proxy, the client
# script, the kernel's sets and firewall, and two simulated nodes.
#
#   ./scripts/lab.sh            build what is missing, run the demo, clean up
#   ./scripts/lab.sh --keep     same, then keep everything up until Ctrl-C
#
#   [dev]                     [router]                        [internet]
#   lan0 192.168.77.20 ---- lan1 192.168.77.1
#                             acc-proxy :1080, dnsmasq 127.0.0.1:53
#                             client script, 9 sets
#                             wan0 198.18.0.1 --------- wan1 198.18.0.2
#                                                       node A 198.18.1.1, node B 198.18.1.2
#                                                       game 203.0.113.7 (accelerated),
#                                                       other 203.0.113.8 (direct): TCP/UDP echo :7
#                                                       upstream DNS 198.18.0.53 (dnsmasq)
#
# Everything runs in a private mount and IPC namespace (own /tmp, so the
# daemons' /tmp/tavuro_* paths meet nothing else) and in network
# namespaces whose names carry the process id; all of it is removed on
# exit or Ctrl-C, so two runs side by side do not collide.
#
# acc-proxy is configured over its management socket exactly as acc-ctrl
# does: JSON datagrams sent from /tmp/tavuro_ctrl_proxy_fd.
#
# Environment: LAB_BUILD (build directory, default build/release).
# bench/datapath.sh reuses the functions below (LAB_LIB=1).
set -euo pipefail

LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
LAB_BUILD=${LAB_BUILD:-$LAB_ROOT/build/release}
case $LAB_BUILD in /*) ;; *) LAB_BUILD=$LAB_ROOT/$LAB_BUILD ;; esac

lab_targets=(acc-proxy acc-node-sim datapath_load)

lab_build() {
    local missing=0 bin
    for bin in proxy/acc-proxy sim/acc-node-sim bench/datapath_load; do
        [ -x "$LAB_BUILD/$bin" ] || missing=1
    done
    command -v dnsmasq >/dev/null && command -v ipset >/dev/null || missing=1
    [ $missing = 1 ] || return 0
    echo "lab: installing dependencies and building ${lab_targets[*]} in $LAB_BUILD"
    "$LAB_ROOT/scripts/install-deps.sh"
    cmake -S "$LAB_ROOT" -B "$LAB_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$LAB_BUILD" --target "${lab_targets[@]}"
}

# ---- inside the private mount namespace ----

lab_init() {
    LAB_ID=$$
    NS_DEV=labdev$LAB_ID
    NS_RTR=labrtr$LAB_ID
    NS_NET=labnet$LAB_ID
    LAB_DIR=/tmp/lab
    DEV_IP=192.168.77.20
    GW_IP=192.168.77.1
    WAN_RTR=198.18.0.1
    WAN_NET=198.18.0.2
    NODE_A=198.18.1.1
    NODE_B=198.18.1.2
    GAME_IP=203.0.113.7
    OTHER_IP=203.0.113.8
    UPSTREAM_DNS=198.18.0.53
    PROXY_PORT=1080
    ECHO_PORT=7
    NODE_USER=simacc
    NODE_PASS=4242
    LAB_PIDS=()
    SETS=(lab_bnet_t lab_gnet_t lab_wnet_t lab_bnet_u lab_gnet_u lab_wnet_u lab_bnet_p lab_gnet_p lab_wnet_p)
    mkdir -p "$LAB_DIR"
}

in_dev() { ip netns exec "$NS_DEV" "$@"; }
in_rtr() { ip netns exec "$NS_RTR" "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }

lab_cleanup() {
    local p
    for p in "${LAB_PIDS[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null || true
    done
    for p in "${LAB_PIDS[@]:-}"; do
        [ -n "$p" ] && wait "$p" 2>/dev/null || true
    done
    LAB_PIDS=()
    for ns in "$NS_DEV" "$NS_RTR" "$NS_NET"; do
        ip netns del "$ns" 2>/dev/null || true
    done
}

# Starts a command (not a shell function: its pid must be the program's)
# in the background and remembers the pid.
lab_bg() {
    "$@" &
    LAB_PIDS+=($!)
}

# Polls a command until it succeeds (at most $1 tenths of a second).
lab_wait() {
    local n=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        n=$((n - 1))
        [ $n -gt 0 ] || { echo "lab: timed out waiting for: $*" >&2; return 1; }
        sleep 0.1
    done
}

lab_topology() {
    ip netns add "$NS_DEV"
    ip netns add "$NS_RTR"
    ip netns add "$NS_NET"
    ip link add lan0 netns "$NS_DEV" type veth peer name lan1 netns "$NS_RTR"
    ip link add wan0 netns "$NS_RTR" type veth peer name wan1 netns "$NS_NET"
    in_dev ip link set lo up
    in_dev ip addr add $DEV_IP/24 dev lan0
    in_dev ip link set lan0 up
    in_dev ip route add default via $GW_IP
    in_rtr ip link set lo up
    in_rtr ip addr add $GW_IP/24 dev lan1
    in_rtr ip addr add $WAN_RTR/24 dev wan0
    in_rtr ip link set lan1 up
    in_rtr ip link set wan0 up
    in_rtr ip route add default via $WAN_NET
    in_rtr sysctl -qw net.ipv4.ip_forward=1
    in_net ip link set lo up
    in_net ip addr add $WAN_NET/24 dev wan1
    in_net ip link set wan1 up
    for a in $NODE_A $NODE_B $GAME_IP $OTHER_IP $UPSTREAM_DNS; do
        in_net ip addr add $a/32 dev lo
    done
    in_net ip route add 192.168.77.0/24 via $WAN_RTR
}

lab_start_internet() {
    cat >"$LAB_DIR/zone.txt" <<EOF
# the node's view of the game's polluted names
101-2.play.game.example CNAME edge.game.example
edge.game.example       A     $GAME_IP
EOF
    local node
    for node in $NODE_A $NODE_B; do
        lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/sim/acc-node-sim" --addr $node --user $NODE_USER \
            --password $NODE_PASS --zone-file "$LAB_DIR/zone.txt" \
            --record-file "$LAB_DIR/node-$node.jsonl" 2>>"$LAB_DIR/node.log"
    done
    lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/bench/datapath_load" serve --addr 0.0.0.0 --port $ECHO_PORT \
        >"$LAB_DIR/echo.log"
    lab_bg ip netns exec "$NS_NET" dnsmasq --keep-in-foreground --user=root --pid-file="$LAB_DIR/up-dns.pid" \
        --listen-address=$UPSTREAM_DNS --bind-interfaces --port=53 --no-resolv --no-hosts \
        --host-record=news.game.example,$OTHER_IP --host-record=play.game.example,198.51.100.99 \
        --log-facility="$LAB_DIR/up-dns.log"
    lab_wait 50 grep -q '"ready"' "$LAB_DIR/node-$NODE_A.jsonl"
    lab_wait 50 grep -q '"ready"' "$LAB_DIR/node-$NODE_B.jsonl"
    lab_wait 50 grep -q serving "$LAB_DIR/echo.log"
}

lab_start_router() {
    local i
    for i in 0 1 2 3 4 5; do in_rtr ipset create "${SETS[$i]}" hash:net; done
    for i in 6 7 8; do in_rtr ipset create "${SETS[$i]}" hash:net,port; done
    lab_bg ip netns exec "$NS_RTR" dnsmasq --keep-in-foreground --user=root --pid-file="$LAB_DIR/dns.pid" \
        --listen-address=127.0.0.1 --bind-interfaces --port=53 --no-resolv --no-hosts \
        --server=$UPSTREAM_DNS --log-facility="$LAB_DIR/dns.log"
    : >"$LAB_DIR/cert.pem"
    : >"$LAB_DIR/key.pem"
    cat >"$LAB_DIR/proxy.json" <<EOF
{"log":"$LAB_DIR/proxy.log","script-cfg":"$LAB_ROOT/scripts/client-script.sh",
 "local-ip":"$GW_IP","local-port":$PROXY_PORT,"local-domain":"router.lan",
 "http-port":8080,"https-port":8443,
 "certificate-file":"$LAB_DIR/cert.pem","private-key-file":"$LAB_DIR/key.pem"}
EOF
    lab_bg ip netns exec "$NS_RTR" "$LAB_BUILD/proxy/acc-proxy" --config "$LAB_DIR/proxy.json" >"$LAB_DIR/proxy.out" 2>&1
    lab_wait 50 test -S /tmp/tavuro_proxy_fd
    cat >"$LAB_DIR/manage.py" <<'EOF'
"""Management client as acc-ctrl uses it: bound to /tmp/tavuro_ctrl_proxy_fd,
one JSON datagram per message, replies read until 300 ms of quiet."""
import json, os, select, socket, sys
CTRL, PROXY = "/tmp/tavuro_ctrl_proxy_fd", "/tmp/tavuro_proxy_fd"
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    os.unlink(CTRL)
except FileNotFoundError:
    pass
s.bind(CTRL)
for arg in sys.argv[1:]:
    msg = json.loads(arg)
    s.sendto(json.dumps(msg, separators=(",", ":")).encode(), PROXY)
    replies = []
    while select.select([s], [], [], 0.3)[0]:
        replies.append(s.recv(65536).decode(errors="replace"))
    print(json.dumps({"sent": msg, "replies": replies}))
os.unlink(CTRL)
EOF
}

lab_manage() { in_rtr python3 "$LAB_DIR/manage.py" "$@"; }

# The session as acc-ctrl hands it over once the master link is up.
lab_session() {
    local node=${1:-$NODE_A} out
    local sets
    sets=$(printf '"ipWNetT":"%s","ipGNetT":"%s","ipBNetT":"%s","ipWNetU":"%s","ipGNetU":"%s","ipBNetU":"%s","ipWNetP":"%s","ipGNetP":"%s","ipBNetP":"%s"' \
        "${SETS[2]}" "${SETS[1]}" "${SETS[0]}" "${SETS[5]}" "${SETS[4]}" "${SETS[3]}" "${SETS[8]}" "${SETS[7]}" "${SETS[6]}")
    out=$(lab_manage '{"Cmd":6,"Subcmd":0}' \
        "{\"Cmd\":3,\"Subcmd\":0,\"dns-addr\":\"$node\",\"dns-port\":5312,$sets}" \
        '{"Cmd":5,"Subcmd":0,"grey":["0:0:news.game.example:0:0:[]"],"white":["101:2:play.game.example:1:0:[]"]}' \
        '{"Cmd":3,"Subcmd":2,"flowRule":5}' \
        "{\"Cmd\":1,\"Subcmd\":0,\"username\":\"$NODE_USER\",\"password\":\"$NODE_PASS\",\"proxy-server\":\"$node\",\"proxy-tcp-port\":9999,\"proxy-udp-port\":8001,\"dev\":[\"$DEV_IP\"]}")
    echo "$out" >"$LAB_DIR/session.jsonl"
    lab_wait 50 in_rtr iptables -t nat -C PREROUTING -j TAVURO_ACC_TCP
}

lab_rr() { # kind dst port count
    in_dev "$LAB_BUILD/bench/datapath_load" "$1" --dst "$2:$3" --count "$4"
}

# Prints one field of a JSON line read from stdin ("-" when there is none).
lab_json() {
    python3 -c 'import json,sys
try:
    d=json.loads(sys.stdin.read().strip().splitlines()[-1]); print(eval(sys.argv[1], {}, d))
except Exception:
    print("-")' "$1"
}

# Last record of one event in a node's record file, as a JSON line.
lab_node_rec() { # node event [grep -v pattern]
    grep "\"event\":\"$2\"" "$LAB_DIR/node-$1.jsonl" | grep -v "${3:-^$}" | tail -1 || true
}

lab_dns() { # name [server]
    in_dev env PYTHONPATH="$LAB_ROOT/tests/system" python3 - "$1" "${2:-$GW_IP}" <<'EOF'
import socket, sys
from nodesim import dns_query, parse_dns_answer
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(dns_query(sys.argv[1]), (sys.argv[2], 53))
try:
    qid, rcode, qname, answers = parse_dns_answer(s.recv(4096))
except socket.timeout:
    print("%s -> no answer within 3 s" % sys.argv[1])
    sys.exit(0)
print("%s -> %s" % (qname, ", ".join("%s %s %s" % (o, {1: "A", 5: "CNAME", 28: "AAAA"}.get(t, t), v)
                                     for o, t, v, _ in answers) or "rcode %d" % rcode))
EOF
}

lab_set_members() { in_rtr ipset list "$1" | sed -n '/Members:/,$p' | tail -n +2 | tr '\n' ' '; }

lab_demo() {
    local r m
    echo "== lab $LAB_ID: device $DEV_IP, router $GW_IP, nodes $NODE_A $NODE_B, game $GAME_IP"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "before the session   TCP echo $GAME_IP  p50 $(lab_json p50_us <<<"$r") us (routed, no proxy)"
    lab_session $NODE_A
    echo "session up           node $NODE_A, flow rule 5, client script ran (TAVURO_ACC_TCP/UDP present)"
    echo "DNS via router       $(lab_dns play.game.example)"
    echo "                     node DNS saw: $(lab_node_rec $NODE_A dns | lab_json 'name+" -> "+", ".join(answers)')"
    m=$(lab_set_members "${SETS[2]}")
    echo "                     set ${SETS[2]}: ${m:-(empty)}"
    if [ -z "$m" ]; then
        echo "                     (no answer reached the sets: adding $GAME_IP by hand so the forward path shows)"
        in_rtr ipset add "${SETS[2]}" $GAME_IP
        in_rtr ipset add "${SETS[5]}" $GAME_IP
    fi
    echo "DNS via router       $(lab_dns news.game.example)   (grey, not polluted: upstream dnsmasq)"
    m=$(lab_set_members "${SETS[1]}")
    echo "                     set ${SETS[1]}: ${m:-(empty)}"
    r=$(lab_rr tcp-rr $OTHER_IP $ECHO_PORT 200 || true)
    echo "TCP echo direct      $OTHER_IP  p50 $(lab_json p50_us <<<"$r") us (passed by acc-proxy)"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "TCP echo accelerated $GAME_IP  p50 $(lab_json p50_us <<<"$r") us; node saw CONNECT $(lab_node_rec $NODE_A connect 5555 | lab_json dst)"
    r=$(lab_rr udp-rr $OTHER_IP $ECHO_PORT 200 || true)
    echo "UDP echo direct      $OTHER_IP  p50 $(lab_json p50_us <<<"$r") us, lost $(lab_json lost <<<"$r") of 200"
    r=$(lab_rr udp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "UDP echo accelerated $GAME_IP  p50 $(lab_json p50_us <<<"$r") us, lost $(lab_json lost <<<"$r") of 200; node saw header $(lab_node_rec $NODE_A udp | lab_json 'header+" password_ok="+str(password_ok)')"
    # A few flows held open so the dumps have something to show.
    coproc HOLD { in_dev "$LAB_BUILD/bench/datapath_load" hold --dst $GAME_IP:$ECHO_PORT --count 2; }
    read -r _ <&"${HOLD[0]}" || true
    echo "flow dumps (acc-proxy management Cmd 4):"
    lab_manage '{"Cmd":4,"Subcmd":3}' '{"Cmd":4,"Subcmd":0}' '{"Cmd":4,"Subcmd":1}' |
        python3 -c 'import json,sys
names={3:"tcp req",0:"udp two-tuple",1:"udp four-tuple"}
for line in sys.stdin:
    d=json.loads(line)
    print("  %-15s %s" % (names[d["sent"]["Subcmd"]], " | ".join(r.strip() for r in d["replies"]) or "(empty)"))'
    exec {HOLD[1]}>&-
    wait "$HOLD_PID" 2>/dev/null || true
    lab_manage '{"Cmd":6,"Subcmd":0}' >/dev/null
    lab_wait 50 bash -c "! ip netns exec $NS_RTR iptables -t nat -S TAVURO_ACC_TCP"
    echo "session cleared      client script ran client-offline (chains removed)"
}

lab_inner_main() {
    lab_init
    trap 'lab_cleanup' EXIT
    trap 'exit 130' INT TERM
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t tmpfs tmpfs /var/log
    mkdir -p /run/netns
    mount -t tmpfs tmpfs /run/netns
    mkdir -p "$LAB_DIR"
    lab_topology
    lab_start_internet
    lab_start_router
    lab_demo
    if [ "${1:-}" = --keep ]; then
        lab_session $NODE_A
        echo "lab is up (namespaces $NS_DEV $NS_RTR $NS_NET); Ctrl-C ends it"
        while true; do sleep 3600; done
    fi
}

[ "${LAB_LIB:-}" = 1 ] && return 0

if [ "$(id -u)" -ne 0 ]; then
    echo "lab: must run as root (network namespaces, netfilter, sets)" >&2
    exit 1
fi
if [ "${LAB_INNER:-}" = 1 ]; then
    lab_inner_main "$@"
    exit 0
fi
lab_build
exec unshare --mount --ipc --propagation private --fork -- \
    env LAB_INNER=1 LAB_BUILD="$LAB_BUILD" bash "$LAB_ROOT/scripts/lab.sh" "$@"
