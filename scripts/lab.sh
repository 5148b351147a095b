#!/usr/bin/env bash
# The lab: one command that drives a whole acceleration the way the user's
# application does, against the real acc-ctrl, acc-proxy, client script,
# kernel sets and firewall, with a simulated cloud and two simulated nodes.
#
#   ./scripts/lab.sh            build what is missing, run and check the demo, clean up
#   ./scripts/lab.sh --keep     same, then start the acceleration again and keep
#                               it up until Ctrl-C (exit 0 after a PASS)
#   ./scripts/lab.sh --ipsetd   the address sets live in acc-ipsetd instead
#                               of the kernel
#   ./scripts/lab.sh --manage   no acc-ctrl and no cloud: configure acc-proxy
#                               over its management socket directly
#   ./scripts/lab.sh --nft      the nftables client script (OpenWrt's)
#   ./scripts/lab.sh --help     the flags; answers before anything is built
#
# Every step is checked (lab_check): a failed check prints what was
# expected and what was seen, and the run exits non-zero; a summary of
# every check, its time and the verdict ends the run, after the cleanup
# has been checked too (no namespace, process, rule or set left).
#
#   [dev]                     [router]                        [internet]
#   lan0 192.168.77.20 ---- lan1 192.168.77.1
#   curl = the application    acc-ctrl :8090 (local API), acc-proxy :1080,
#                             dnsmasq 127.0.0.1:53, client script, 9 sets
#                             (acc-ipsetd with --ipsetd)
#                             wan0 198.18.0.1 --------- wan1 198.18.0.2
#                                                       cloud simulator 198.18.2.1
#                                                       node A 198.18.1.1, node B 198.18.1.2
#                                                       game 203.0.113.7 (accelerated),
#                                                       other 203.0.113.8 (direct): TCP/UDP echo :7
#                                                       upstream DNS 198.18.0.53 (dnsmasq)
#
# Everything runs in a private mount and IPC namespace (own /tmp, so the
# daemons' /tmp/tavuro_* paths meet nothing else, and own /etc/hosts, which
# names the cloud's hosts) and in network namespaces whose names carry the
# process id; all of it is removed on exit or Ctrl-C, so two runs side by
# side do not collide. The cloud's certificate comes from a CA made for
# the run.
#
# Environment: LAB_BUILD (build directory, default build/release).
# bench/datapath.sh reuses the functions below (LAB_LIB=1) in the direct
# management mode (lab_start_router + lab_session).
set -euo pipefail

LAB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
LAB_BUILD=${LAB_BUILD:-$LAB_ROOT/build/release}
case $LAB_BUILD in /*) ;; *) LAB_BUILD=$LAB_ROOT/$LAB_BUILD ;; esac

lab_build() {
    local missing=0 bin bins
    # the data-path programs; the demo (not bench/datapath.sh) adds the rest
    bins=(proxy/acc-proxy sim/acc-node-sim bench/datapath_load)
    [ "${LAB_LIB:-}" = 1 ] || bins+=(ctrl/acc-ctrl sim/acc-cloud-sim ipsetd/acc-ipsetd)
    local lab_targets=("${bins[@]##*/}")
    for bin in "${bins[@]}"; do
        [ -x "$LAB_BUILD/$bin" ] || missing=1
    done
    # the web console acc-ctrl serves, staged in the build tree
    if [ "${LAB_LIB:-}" != 1 ]; then
        lab_targets+=(acc_web)
        [ -f "$LAB_BUILD/web-root/index.html" ] || missing=1
    fi
    command -v dnsmasq >/dev/null && command -v ipset >/dev/null && command -v curl >/dev/null &&
        command -v openssl >/dev/null || missing=1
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
    CLOUD_IP=198.18.2.1
    HTTPD_PORT=8090
    USER_ID=10001
    GAME_ID=7001
    # manage: acc-proxy configured directly (bench/datapath.sh); ctrl: by acc-ctrl
    LAB_MODE=${LAB_MODE:-manage}
    LAB_IPSETD=${LAB_IPSETD:-0}
    # iptables: client-script.sh; nft: client-script-nft.sh (OpenWrt's)
    LAB_FIREWALL=${LAB_FIREWALL:-iptables}
    LAB_KEEP=${LAB_KEEP:-0}
    LAB_SESSION_NODE=$NODE_A
    LAB_PIDS=()
    LAB_CTRL_PID=
    SETS=(lab_bnet_t lab_gnet_t lab_wnet_t lab_bnet_u lab_gnet_u lab_wnet_u lab_bnet_p lab_gnet_p lab_wnet_p)
    mkdir -p "$LAB_DIR"
}

in_dev() { ip netns exec "$NS_DEV" "$@"; }
in_rtr() { ip netns exec "$NS_RTR" "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }

# Stops everything and removes the namespaces; returns 3 when a program
# of a sanitizer build reported (the report is shown).
lab_teardown() {
    local p
    # acc-ctrl ends cleanly on SIGUSR1 (stops a running acceleration first)
    if [ -n "${LAB_CTRL_PID:-}" ]; then
        kill -USR1 "$LAB_CTRL_PID" 2>/dev/null || true
        lab_wait 50 lab_exited "$LAB_CTRL_PID" 2>/dev/null || true
        LAB_CTRL_PID=
    fi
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
    # a sanitizer build reports into the programs' output files, which
    # vanish with the private /tmp: show them and fail the run
    local f bad=0
    for f in "$LAB_DIR"/*.out "$LAB_DIR"/*.log; do
        [ -f "$f" ] && grep -q -e 'Sanitizer' -e 'runtime error' "$f" || continue
        echo "lab: $(basename "$f") has a sanitizer report:" >&2
        grep -m 20 -e 'ERROR' -e 'runtime error' -e '^    #' "$f" >&2 || true
        bad=1
    done
    [ $bad = 0 ] || return 3
}

lab_cleanup() { lab_teardown || exit $?; }

# A child that ended stays a zombie until it is waited for.
lab_exited() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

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
    for a in $NODE_A $NODE_B $GAME_IP $OTHER_IP $UPSTREAM_DNS $CLOUD_IP; do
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
    local node delay echo_ms
    for node in $NODE_A $NODE_B; do
        # node B answers late, so acc-ctrl's speed test has a clear winner;
        # node A's echo replies take a moving 20 +- 8 ms, so the console's
        # live chart shows what an owner would see (still well below B's)
        delay=0 echo_ms=0
        [ "$LAB_MODE" = ctrl ] && [ $node = $NODE_B ] && delay=40
        [ $node = $NODE_A ] && echo_ms=20
        lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/sim/acc-node-sim" --addr $node --user $NODE_USER \
            --password $NODE_PASS --zone-file "$LAB_DIR/zone.txt" --delay-ms $delay \
            --echo-delay-ms $echo_ms --echo-jitter-ms $((echo_ms * 2 / 5)) \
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
    if [ "$LAB_IPSETD" = 1 ]; then
        echo "{\"log\":\"$LAB_DIR/ipsetd.log\",\"local-ip\":\"$GW_IP\"}" >"$LAB_DIR/ipsetd.json"
        lab_bg ip netns exec "$NS_RTR" "$LAB_BUILD/ipsetd/acc-ipsetd" --config "$LAB_DIR/ipsetd.json" \
            >"$LAB_DIR/ipsetd.out" 2>&1
        lab_wait 50 test -S /tmp/tavuro_ipset_fd
    elif [ "$LAB_MODE" = manage ]; then
        # acc-ctrl makes its own sets; without it the lab does
        for i in 0 1 2 3 4 5; do in_rtr ipset create "${SETS[$i]}" hash:net; done
        for i in 6 7 8; do in_rtr ipset create "${SETS[$i]}" hash:net,port; done
    fi
    local script=client-script.sh
    if [ "$LAB_FIREWALL" = nft ]; then
        # what the router's service script runs before acc-proxy starts
        script=client-script-nft.sh
        in_rtr env ACC_FIREWALL=nft sh "$LAB_ROOT/scripts/$script" firewall-start
    fi
    lab_bg ip netns exec "$NS_RTR" dnsmasq --keep-in-foreground --user=root --pid-file="$LAB_DIR/dns.pid" \
        --listen-address=127.0.0.1 --bind-interfaces --port=53 --no-resolv --no-hosts \
        --server=$UPSTREAM_DNS --log-facility="$LAB_DIR/dns.log"
    : >"$LAB_DIR/cert.pem"
    : >"$LAB_DIR/key.pem"
    cat >"$LAB_DIR/proxy.json" <<EOF
{"log":"$LAB_DIR/proxy.log","script-cfg":"$LAB_ROOT/scripts/$script",
 "local-ip":"$GW_IP","local-port":$PROXY_PORT,"local-domain":"router.lan",
 "http-port":8080,"https-port":8443,
 "certificate-file":"$LAB_DIR/cert.pem","private-key-file":"$LAB_DIR/key.pem",
 "ipset-enable":$LAB_IPSETD}
EOF
    lab_bg ip netns exec "$NS_RTR" env ACC_FIREWALL="$LAB_FIREWALL" "$LAB_BUILD/proxy/acc-proxy" \
        --config "$LAB_DIR/proxy.json" >"$LAB_DIR/proxy.out" 2>&1
    lab_wait 50 test -S /tmp/tavuro_proxy_fd
    cat >"$LAB_DIR/manage.py" <<'EOF'
"""Management client as acc-ctrl uses it: bound to /tmp/tavuro_ctrl_proxy_fd
(or LAB_MANAGE_FROM while acc-ctrl holds that path), one JSON datagram per
message, replies read until 300 ms of quiet."""
import json, os, select, socket, sys
CTRL = os.environ.get("LAB_MANAGE_FROM") or "/tmp/tavuro_ctrl_proxy_fd"
PROXY = "/tmp/tavuro_proxy_fd"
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

lab_manage() {
    local from=
    [ "$LAB_MODE" = ctrl ] && from=/tmp/lab_manage_fd
    in_rtr env LAB_MANAGE_FROM=$from python3 "$LAB_DIR/manage.py" "$@"
}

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
    lab_wait 100 lab_rules_up
}

# ---- checks ----
# Each step of the demo ends in checks; a check that fails prints what was
# expected and what was seen, the run goes on where it can and exits
# non-zero, and the summary at the end lists every check with the time its
# step took.

LAB_CHECKS=()
LAB_FAILED=0

lab_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# lab_check NAME EXPECTED SEEN COMMAND...: passes when COMMAND succeeds.
lab_check() {
    local name=$1 want=$2 seen=$3 now took
    shift 3
    now=$(lab_now_ms)
    took=$((now - ${LAB_STEP_T0:-$now}))
    LAB_STEP_T0=$now
    if "$@" >/dev/null 2>&1; then
        LAB_CHECKS+=("ok|$name|$took")
        printf '  [ok]   %s: %s\n' "$name" "$seen"
    else
        LAB_CHECKS+=("FAIL|$name|$took")
        LAB_FAILED=1
        printf '  [FAIL] %s\n         expected: %s\n         seen:     %s\n' "$name" "$want" "$seen"
    fi
}

lab_step() { LAB_STEP_T0=$(lab_now_ms); }

lab_summary() {
    local c st name took n=0 bad=0
    echo "== summary of lab ${LAB_ID:-?} (${LAB_DESC:-})"
    for c in "${LAB_CHECKS[@]}"; do
        IFS='|' read -r st name took <<<"$c"
        printf '  %-4s  %-58s %6.1f s\n' "$st" "$name" "$(awk -v t="$took" 'BEGIN{printf "%.1f", t/1000}')"
        n=$((n + 1))
        [ "$st" = ok ] || bad=$((bad + 1))
    done
    if [ "$bad" = 0 ] && [ "${1:-0}" = 0 ]; then
        echo "  verdict: PASS ($n checks)"
    elif [ "$bad" = 0 ] && [ "${LAB_KEPT:-0}" = 1 ] && [ "$1" = 130 ]; then
        echo "  verdict: PASS ($n checks; kept up until interrupted)"
    elif [ "$bad" = 0 ]; then
        echo "  verdict: FAIL (stopped with status $1 after $n checks)"
    else
        echo "  verdict: FAIL ($bad of $n checks failed)"
    fi
}

# ---- traffic of the device ----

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

# Record counts of both nodes ("A B"), to look only at what came after.
lab_node_mark() { echo "$(wc -l <"$LAB_DIR/node-$NODE_A.jsonl") $(wc -l <"$LAB_DIR/node-$NODE_B.jsonl")"; }

# What the nodes recorded for one destination since a mark:
# "node event dst" per record, or nothing.
lab_node_saw() { # mark event dst
    local a b
    read -r a b <<<"$1"
    python3 - "$2" "$3" "$LAB_DIR/node-$NODE_A.jsonl" "$a" "$LAB_DIR/node-$NODE_B.jsonl" "$b" <<'PY'
import json, sys
event, dst = sys.argv[1], sys.argv[2]
out = []
for path, since in zip(sys.argv[3::2], sys.argv[4::2]):
    node = path.rsplit("node-", 1)[1][:-6]
    for line in open(path).read().splitlines()[int(since):]:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("event") == event and r.get("dst") == dst:
            extra = " password_ok=%s" % r["password_ok"] if "password_ok" in r else ""
            out.append("%s %s %s%s" % (node, event, dst, extra))
print("; ".join(sorted(set(out))))
PY
}

lab_dns() { # name [server]
    in_dev env PYTHONPATH="$LAB_ROOT/tests/system" python3 - "$1" "${2:-$GW_IP}" <<'EOF2'
import socket, sys
from nodesim import dns_query, parse_dns_answer
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(dns_query(sys.argv[1]), (sys.argv[2], 53))
try:
    qid, rcode, qname, answers = parse_dns_answer(s.recv(4096))
except socket.timeout:
    print("%s -> no answer within 5 s" % sys.argv[1])
    sys.exit(0)
print("%s -> %s" % (qname, ", ".join("%s %s %s" % (o, {1: "A", 5: "CNAME", 28: "AAAA"}.get(t, t), v)
                                     for o, t, v, _ in answers) or "rcode %d" % rcode))
EOF2
}

lab_set_members() {
    if [ "$LAB_IPSETD" = 1 ]; then
        in_rtr python3 "$LAB_ROOT/scripts/lab/ipsetd_list.py" "$1"
    else
        in_rtr ipset list "$1" | sed -n '/Members:/,$p' | tail -n +2 | tr '\n' ' '
    fi
}

lab_set_has() { lab_set_members "$1" | tr ' ' '\n' | grep -qx "$2"; }
lab_has() { grep -qF -- "$2" <<<"$1"; }
lab_lacks() { ! grep -qF -- "$2" <<<"$1"; }
lab_is() { [ "$1" = "$2" ]; }

# Polls a set for an address for up to 5 s; prints the members seen.
lab_set_wait() { # set address
    lab_wait 50 lab_set_has "$1" "$2" 2>/dev/null || true
    local m
    m=$(lab_set_members "$1")
    echo "${m:-(empty)}"
}

# One echo exchange of the device, checked: answered, and seen (or not) at
# the nodes. lab_echo_check KIND DST VIA: KIND tcp|udp, VIA node|direct.
lab_echo_check() {
    local kind=$1 dst=$2 via=$3 mark r lost p50 saw event want
    mark=$(lab_node_mark)
    r=$(lab_rr "$kind-rr" "$dst" $ECHO_PORT 200 || true)
    lost=$(lab_json lost <<<"$r")
    p50=$(lab_json p50_us <<<"$r")
    [ "$kind" = tcp ] && event=connect || event=udp
    saw=$(lab_node_saw "$mark" $event "$dst:$ECHO_PORT")
    printf '%-4s echo %-11s %-12s p50 %s us, lost %s of 200\n' "${kind^^}" \
        "$([ "$via" = node ] && echo accelerated || echo direct)" "$dst" "$p50" "$lost"
    # a loaded machine may lose a datagram; 1% is the limit
    lab_check "$kind echo to $dst answered" "200 round trips, at most 2 lost" \
        "${lost:--} of 200 lost" lab_lost_ok "$kind" "$lost"
    if [ "$via" = node ]; then
        want="$event $dst:$ECHO_PORT at node $NODE_A"
        [ "$kind" = udp ] && want+=" password_ok=True"
        lab_check "game's ${kind^^} seen at the node" "$want" "${saw:-nothing at either node}" \
            lab_has "$saw" "$NODE_A $event $dst:$ECHO_PORT$([ "$kind" = udp ] && echo ' password_ok=True')"
    else
        lab_check "other server's ${kind^^} not seen at any node" "no $event to $dst:$ECHO_PORT" \
            "${saw:-nothing at either node}" lab_is "$saw" ""
    fi
}

lab_lost_ok() { # kind lost
    case $2 in '' | *[!0-9]*) return 1 ;; esac
    [ "$1" = tcp ] && [ "$2" = 0 ] && return 0
    [ "$1" = udp ] && [ "$2" -le 2 ]
}

lab_demo_traffic() {
    local m dns rows hold_in
    lab_step
    dns=$(lab_dns play.game.example)
    echo "DNS via router       $dns"
    echo "                     node DNS saw: $(lab_node_rec $NODE_A dns | lab_json 'name+" -> "+", ".join(answers)')"
    lab_check "DNS answer of the game's name" "an A record $GAME_IP" "$dns" lab_has "$dns" "A $GAME_IP"
    m=$(lab_set_wait "${SETS[2]}" $GAME_IP)
    lab_check "the answer lands in white TCP set ${SETS[2]}" "$GAME_IP" "$m" lab_set_has "${SETS[2]}" $GAME_IP
    m=$(lab_set_wait "${SETS[5]}" $GAME_IP)
    lab_check "the answer lands in white UDP set ${SETS[5]}" "$GAME_IP" "$m" lab_set_has "${SETS[5]}" $GAME_IP
    dns=$(lab_dns news.game.example)
    echo "DNS via router       $dns   (grey, not polluted: upstream dnsmasq)"
    m=$(lab_set_wait "${SETS[1]}" $OTHER_IP)
    lab_check "the grey answer lands in grey set ${SETS[1]}" "$OTHER_IP" "$m" lab_set_has "${SETS[1]}" $OTHER_IP
    lab_echo_check tcp $OTHER_IP direct
    lab_echo_check tcp $GAME_IP node
    lab_echo_check udp $OTHER_IP direct
    lab_echo_check udp $GAME_IP node
    # A few flows held open so the table has connections in it.
    coproc HOLD { in_dev "$LAB_BUILD/bench/datapath_load" hold --dst $GAME_IP:$ECHO_PORT --count 2; }
    read -r _ <&"${HOLD[0]}" || true
    echo "acc-proxy's flows:"
    rows=$(lab_flows)
    echo "$rows"
    lab_check "flow table: game's flows via the node, the other's direct" \
        "tcp and udp $DEV_IP:* -> $GAME_IP:$ECHO_PORT via node, udp -> $OTHER_IP:$ECHO_PORT direct" \
        "$(lab_flow_count "$rows") flows" lab_flows_as_expected "$rows"
    hold_in=${HOLD[1]}
    exec {hold_in}>&-
    wait "$HOLD_PID" 2>/dev/null || true
}

lab_flow_count() { grep -cE '^ +(tcp|udp) ' <<<"$1" || true; }

lab_flows_as_expected() {
    grep -qE "^ +tcp +$DEV_IP:[0-9]+ +$GAME_IP:$ECHO_PORT +node " <<<"$1" &&
        grep -qE "^ +udp +$DEV_IP:[0-9]+ +$GAME_IP:$ECHO_PORT +node " <<<"$1" &&
        grep -qE "^ +udp +$DEV_IP:[0-9]+ +$OTHER_IP:$ECHO_PORT +direct " <<<"$1"
}

# acc-proxy's TCP and UDP flow tables, one row per flow: device,
# destination, the path taken, bytes relayed.
lab_flows() {
    lab_manage '{"Cmd":4,"Subcmd":3}' '{"Cmd":4,"Subcmd":1}' |
        python3 -c 'import json,re,sys
node = sys.argv[1]
tcp_path = {9: "direct", 10: "node"}
udp_path = {0: "undecided", 9: "direct", 10: "node", 11: "router resolver", 12: "dropped"}
rows = []
for line in sys.stdin:
    for r in json.loads(line)["replies"]:
        m = re.search(r"\[(tcp request|udp four tuple)\] \[([\d.:]+)\] <--> \[([\d.:]+)\].*?"
                      r"(?:ucTcpMark|ucUdpMark) : \[(\d+)\].*?ulOctets : \[(\d+)\]", r)
        if not m:
            continue
        kind, src, dst, mark, octets = m.groups()
        tcp = kind.startswith("tcp")
        path = (tcp_path if tcp else udp_path).get(int(mark))
        if path is None:
            path = "node (handshake)" if tcp else "mark %s" % mark
        if path == "node":
            path += " " + node
        rows.append(("tcp" if tcp else "udp", src, dst, path, octets))
if not rows:
    print("  (no flows)")
else:
    print("  %-5s %-22s %-22s %-22s %s" % ("proto", "device", "destination", "path", "bytes"))
    for r in sorted(rows):
        print("  %-5s %-22s %-22s %-22s %s" % r)' "$LAB_SESSION_NODE"
}

# The session's rules of the client script are in place.
lab_rules_up() {
    if [ "$LAB_FIREWALL" = nft ]; then
        in_rtr nft list chain ip tavuro_acc TAVURO_ACC_TCP && in_rtr nft list chain ip tavuro_acc TAVURO_ACC_UDP
    else
        in_rtr iptables -t nat -C PREROUTING -j TAVURO_ACC_TCP && in_rtr iptables -t mangle -C PREROUTING -j TAVURO_ACC_UDP
    fi
}

# What is left of a session in the router: chains, hooks, policy route,
# download redirections (empty when nothing).
lab_rules_left() {
    {
        if [ "$LAB_FIREWALL" = nft ]; then
            in_rtr nft list table ip tavuro_acc 2>/dev/null | grep -oE 'chain TAVURO_ACC_(TCP|UDP)|dnat to [^ ]+' || true
        else
            in_rtr iptables-save 2>/dev/null | grep -E 'TAVURO_ACC|^-A VEZERIZEV' || true
        fi
        in_rtr ip rule show | grep -F 'fwmark 0x10000' || true
        in_rtr ip route show table 231 2>/dev/null || true
    } | tr '\n' ';' | sed 's/;$//'
}

lab_rules_gone() { [ -z "$(lab_rules_left)" ]; }

lab_sets_left() {
    if [ "$LAB_IPSETD" = 1 ]; then
        lab_set_members "" | grep -oE '^[0-9]+'
    else
        in_rtr ipset list -n | grep -c '^lab_' || true
    fi
}

lab_flows_empty() { [ "$(lab_flows)" = "  (no flows)" ]; }

# After a session ended: no rule, no set (when they are acc-ctrl's), no flow.
lab_check_session_gone() { # sets: check the sets too (1) or not (0)
    local left
    lab_wait 50 lab_rules_gone 2>/dev/null || true
    left=$(lab_rules_left)
    lab_check "no rule of the session left" "no TAVURO_ACC chain, download rule, fwmark rule or table-231 route" \
        "${left:-none}" lab_is "$left" ""
    if [ "$1" = 1 ]; then
        lab_wait 50 lab_is "$(lab_sets_left)" 0 2>/dev/null || true
        left=$(lab_sets_left)
        lab_check "no set left" "0 of 9 sets" "${left:-?} of 9 sets" lab_is "$left" 0
    fi
    left=$(lab_flows)
    echo "acc-proxy's flows:"
    echo "$left"
    lab_check "acc-proxy's flow tables empty" "0 flows" "$(lab_flow_count "$left") flows" lab_flows_empty
}

# The older demo: acc-proxy configured over its management socket directly.
lab_demo() {
    local r
    echo "== lab $LAB_ID: device $DEV_IP, router $GW_IP, nodes $NODE_A $NODE_B, game $GAME_IP"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "before the session   TCP echo $GAME_IP  p50 $(lab_json p50_us <<<"$r") us (routed, no proxy)"
    lab_step
    lab_session $NODE_A
    echo "session up           node $NODE_A, flow rule 5, client script ran"
    lab_check "session configured, client script's rules in place" "TAVURO_ACC_TCP and TAVURO_ACC_UDP hooked" \
        "$(lab_rules_up >/dev/null 2>&1 && echo hooked || echo missing)" lab_rules_up
    lab_demo_traffic
    lab_step
    lab_manage '{"Cmd":6,"Subcmd":0}' >/dev/null
    echo "session cleared      clear-all, client script ran client-offline"
    lab_check_session_gone 0
    # the sets are the lab's own in this mode
    for r in "${SETS[@]}"; do in_rtr ipset destroy "$r" 2>/dev/null || true; done
    r=$(lab_sets_left)
    lab_check "no set left" "0 of 9 sets" "$r of 9 sets" lab_is "$r" 0
}

# ---- the cloud simulator and acc-ctrl ----

LAB_CLOUD_HOSTS=(api.cloud.tavuro.example web.cloud.tavuro.example pkg.cloud.tavuro.example
    fp.cloud.tavuro.example log.cloud.tavuro.example)

# A CA made for this run and the simulator's certificate for its hosts.
lab_pki() {
    local d=$LAB_DIR/pki alt n
    local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
    mkdir -p "$d"
    openssl req -x509 -nodes "${ec[@]}" -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 \
        -subj "/CN=lab $LAB_ID CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -new -nodes "${ec[@]}" -keyout "$d/server.key" -out "$d/server.csr" \
        -subj "/CN=${LAB_CLOUD_HOSTS[0]}" 2>/dev/null
    alt=IP:$CLOUD_IP
    for n in "${LAB_CLOUD_HOSTS[@]}"; do alt+=",DNS:$n"; done
    printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature,keyEncipherment \
        extendedKeyUsage=serverAuth "subjectAltName=$alt" >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
        -out "$d/server.pem" -days 2 -extfile "$d/server.ext" 2>/dev/null
}

lab_sim() { # method path [body]: the simulator's control interface
    in_net curl -sf -m 5 -X "$1" -H 'Content-Type: application/json' ${3:+--data-binary "$3"} \
        "http://127.0.0.1:9180$2"
}

lab_start_cloud() {
    local n
    lab_pki
    # the router's private /etc/hosts (this mount namespace only)
    {
        printf '127.0.0.1\tlocalhost\n'
        for n in "${LAB_CLOUD_HOSTS[@]}"; do printf '%s\t%s\n' $CLOUD_IP "$n"; done
    } >"$LAB_DIR/hosts"
    mount --bind "$LAB_DIR/hosts" /etc/hosts
    cat >"$LAB_DIR/cloud-sim.json" <<EOF
{"listen-addr":"$CLOUD_IP","control-addr":"127.0.0.1","control-port":9180,
 "cert-file":"$LAB_DIR/pki/server.pem","key-file":"$LAB_DIR/pki/server.key","node-ip":"$NODE_A"}
EOF
    lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/sim/acc-cloud-sim" --config "$LAB_DIR/cloud-sim.json" \
        >"$LAB_DIR/cloud-sim.log" 2>&1
    lab_wait 100 lab_sim GET /_sim/health
    # The game as the cloud describes it: both nodes, the nodes' credentials,
    # no fixed addresses (the DNS answers fill the sets), the game's domains.
    lab_sim POST /_sim/script "{\"endpoint\":\"nodelist\",\"default\":{\"merge\":{\"nodelist\":[
        {\"fnodecata\":101,\"fLineCata\":1,\"speedip\":\"$NODE_A\",\"speed\":20},
        {\"fnodecata\":102,\"fLineCata\":2,\"speedip\":\"$NODE_B\",\"speed\":30}]}}}" >/dev/null
    lab_sim POST /_sim/script "{\"endpoint\":\"accelerate\",\"default\":{\"merge\":{
        \"userName\":\"$NODE_USER\",\"vpnPassword\":\"$NODE_PASS\"}}}" >/dev/null
    lab_sim POST /_sim/script '{"endpoint":"bwglist-ip","default":{"merge":{"whitelist":[]}}}' >/dev/null
    lab_sim POST /_sim/script '{"endpoint":"bwglist-domain","default":{"merge":{
        "whitelist":["101:2:play.game.example:1:0:[]"],"greylist":["0:0:news.game.example:0:0:[]"]}}}' >/dev/null
}

lab_start_ctrl() {
    local mac
    mac=$(in_rtr cat /sys/class/net/lan1/address)
    cat >"$LAB_DIR/ctrl.json" <<EOF
{"version":"1.0.0.1","built-in":true,"log":"$LAB_DIR/ctrl.log","route-mac":"${mac^^}",
 "httpd-port":$HTTPD_PORT,"httpd-svr":"$GW_IP","net-device":"lan1",
 "user-info":"$LAB_DIR/user-info.json","device-info":"$LAB_DIR/devices.json",
 "game-info":"$LAB_DIR/game.json","upgrade-shell":"$LAB_DIR/upgrade.sh","ipset-enable":$LAB_IPSETD,
 "product-vendor":"lab","product-model":"lab-router","product-version":"fw-lab",
 "cloud-api-host":"${LAB_CLOUD_HOSTS[0]}","cloud-web-host":"${LAB_CLOUD_HOSTS[1]}",
 "package-host":"${LAB_CLOUD_HOSTS[2]}","log-host":"${LAB_CLOUD_HOSTS[4]}",
 "ca-file":"$LAB_DIR/pki/ca.pem","web-root":"$LAB_BUILD/web-root",
 "httpd-host-names":["127.0.0.1","localhost"],
 "routeList":{"ipWNetT":"${SETS[2]}","ipGNetT":"${SETS[1]}","ipBNetT":"${SETS[0]}",
              "ipWNetU":"${SETS[5]}","ipGNetU":"${SETS[4]}","ipBNetU":"${SETS[3]}",
              "ipWNetP":"${SETS[8]}","ipGNetP":"${SETS[7]}","ipBNetP":"${SETS[6]}"}}
EOF
    lab_bg ip netns exec "$NS_RTR" "$LAB_BUILD/ctrl/acc-ctrl" --config "$LAB_DIR/ctrl.json" \
        >"$LAB_DIR/ctrl.out" 2>&1
    LAB_CTRL_PID=${LAB_PIDS[-1]}
    # the local API answers once the start-up login attempt is over
    lab_wait 200 lab_http OPTIONS Login
}

# The web console from the host's own browser: the API's port on the
# host's 127.0.0.1 forwarded into the router namespace. The same port,
# since acc-ctrl serves a Host or Origin of its own names on its own
# port only ("httpd-host-names" above).
lab_console_forward() {
    local port=$HTTPD_PORT
    lab_bg python3 "$LAB_ROOT/scripts/lab/console_forward.py" "$port" "$NS_RTR" "$GW_IP" "$HTTPD_PORT" \
        >"$LAB_DIR/console-forward.log" 2>&1
    if lab_wait 50 curl -sf -m 2 -o /dev/null "http://127.0.0.1:$port/"; then
        echo "  the console:  http://127.0.0.1:$port/ in the host's browser (account simuser, number $USER_ID, password 5f4dcc3b5aa765d6)"
    else
        echo "  the console:  not forwarded ($(tail -n 1 "$LAB_DIR/console-forward.log"))"
    fi
}

lab_http() { # method route [body]: the application's request, from the device
    in_dev curl -sf -m 15 -X "$1" -H 'Content-Type: application/json' ${3:+--data-binary "$3"} \
        "http://$GW_IP:$HTTPD_PORT/route/$2"
}
lab_api() { lab_http POST "$@" || echo '{}'; }

declare -A LAB_STATE_NAMES=([0]=ACC_IDLE [1]=ACC_START [2]=ACC_CFG_FAILED [3]=ACC_DIALING
    [4]=ACC_DIAL_TIMEOUT [6]=ACC_LINK_FAILED [8]=ACC_SUCCESS [9]=ACC_STOP [11]=ACC_RECONNET
    [12]=ACC_REDIALING)

# Polls /route/AccStatus, printing each state seen, until the state is $1
# (0: the acceleration information is gone too). Fails on time-out and on
# a state that is not active (a refused acceleration). LAB_LAST_STATE
# says what was seen last.
lab_poll_states() { # want timeout-seconds
    local want=$1 t0 now st last=- rsp n=$(($2 * 10)) note
    t0=$(date +%s%N)
    while [ $n -gt 0 ]; do
        rsp=$(lab_api AccStatus "{\"userId\":$USER_ID}")
        st=$(lab_json 'accInfo[0]["accStatus"] if accInfo else 0' <<<"$rsp")
        if [ "$st" != "$last" ]; then
            now=$(date +%s%N)
            note=
            [ "$st" = 0 ] && note=", accInfo []"
            printf '  AccStatus          %-2s %-16s +%d ms%s\n' "$st" "${LAB_STATE_NAMES[$st]:-?}" \
                $(((now - t0) / 1000000)) "$note"
            last=$st
            LAB_LAST_STATE="state $st ${LAB_STATE_NAMES[$st]:-?} after $(((now - t0) / 1000000)) ms$note"
        fi
        [ "$st" = "$want" ] && return 0
        case $st in
        1 | 3 | 8 | 9 | 11 | 12 | -) ;;
        *)
            echo "lab: the acceleration ended in state $st: $rsp" >&2
            return 1
            ;;
        esac
        n=$((n - 1))
        sleep 0.1
    done
    echo "lab: state $want not reached: $rsp" >&2
    return 1
}

# Body of the newest recorded request of one simulator endpoint (JSON line).
lab_sim_req() {
    lab_sim GET "/_sim/requests?endpoint=$1" | python3 -c 'import base64,json,sys
r=json.load(sys.stdin)["requests"]
print(base64.b64decode(r[-1]["body_b64"]).decode(errors="replace") if r else "{}")'
}

lab_sim_endpoints() { # [since-seq]
    lab_sim GET "/_sim/requests?since=${1:-0}" | python3 -c 'import json,sys
print(" ".join(r["endpoint"] for r in json.load(sys.stdin)["requests"] if r["endpoint"] != "collector"))'
}

lab_sim_seq() {
    lab_sim GET /_sim/requests | python3 -c 'import json,sys
r=json.load(sys.stdin)["requests"]
print(r[-1]["seq"] if r else 0)'
}

lab_collector_statuses() {
    lab_sim GET '/_sim/requests?endpoint=collector' | python3 -c 'import base64,json,sys
names={1:"success",2:"stop"}
out=[]
for r in json.load(sys.stdin)["requests"]:
    try:
        d=json.loads(base64.b64decode(r["body_b64"]))
    except ValueError:
        continue
    if d.get("id")==1003 and "status" in d.get("data",{}):
        out.append(names.get(d["data"]["status"], str(d["data"]["status"])))
print(", ".join(out) or "(none)")'
}

lab_do_acc() { # ctrlType
    local mac
    mac=$(in_dev cat /sys/class/net/lan0/address)
    lab_api AccCtrl "{\"userId\":$USER_ID,\"doAcc\":{\"ctrlType\":$1,\"gameId\":$GAME_ID,\"gameType\":1,
        \"gameArea\":3,\"serverid\":4,\"devType\":1,\"devIpv4\":\"$DEV_IP\",\"devMac\":\"${mac^^}\",
        \"gameName\":\"lab game\",\"gameAreaName\":\"lab area\"}}"
}

lab_demo_ctrl() {
    local r rsp seq st
    echo "== lab $LAB_ID: device $DEV_IP, router $GW_IP, nodes $NODE_A $NODE_B, game $GAME_IP, cloud $CLOUD_IP"
    echo "cloud simulator      ${LAB_CLOUD_HOSTS[0]}:9004 and the other cloud hosts on $CLOUD_IP (HTTPS, CA of this run)"
    echo "acc-ctrl             local API $GW_IP:$HTTPD_PORT, LAN lan1, sets in $([ "$LAB_IPSETD" = 1 ] && echo acc-ipsetd || echo the kernel), firewall $LAB_FIREWALL"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "before acceleration  TCP echo $GAME_IP  p50 $(lab_json p50_us <<<"$r") us (routed, no proxy)"

    lab_step
    seq=$(lab_sim_seq)
    rsp=$(lab_api Login "{\"userName\":\"simuser\",\"password\":\"5f4dcc3b5aa765d6\",\"userId\":$USER_ID,\"spId\":\"sp1\"}")
    echo "POST /route/Login    status $(lab_json status <<<"$rsp"), loginState $(lab_json loginState <<<"$rsp"); cloud saw: $(lab_sim_endpoints "$seq")"
    st=$(lab_json status <<<"$rsp")
    lab_check "login through the router" "status 0" "status $st" lab_is "$st" 0
    [ "$st" = 0 ] || return 1

    lab_step
    seq=$(lab_sim_seq)
    rsp=$(lab_do_acc 1)
    st=$(lab_json status <<<"$rsp")
    echo "POST /route/AccCtrl  start game $GAME_ID for $DEV_IP: status $st"
    lab_check "acceleration start accepted" "status 0" "status $st" lab_is "$st" 0
    [ "$st" = 0 ] || return 1
    st=0
    lab_poll_states 8 60 || st=$?
    lab_check "acceleration reaches ACC_SUCCESS" "state 8 within 60 s" "$LAB_LAST_STATE" lab_is "$st" 0
    [ "$st" = 0 ] || return 1
    echo "cloud exchanges      $(lab_sim_endpoints "$seq")"
    echo "speed test           best node $(lab_sim_req accelerate | lab_json '"%s (echo+cloud %s ms), runner-up %s (%s ms)" % (nodeid_1, pingtime_1, nodeid_2, pingtime_2)'); granted $NODE_A"
    r="$NODE_A: $(lab_node_rec $NODE_A auth | lab_json '"user "+user+(" accepted" if ok else " refused")'), $NODE_B: $([ -n "$(lab_node_rec $NODE_B auth)" ] && echo used || echo unused)"
    echo "master link          $r"
    lab_check "master link up at the faster node" "$NODE_A: user $NODE_USER accepted, $NODE_B: unused" "$r" \
        lab_is "$r" "$NODE_A: user $NODE_USER accepted, $NODE_B: unused"
    rsp=$(lab_api AccInfo '{}')
    echo "POST /route/AccInfo  $(lab_json '"accStatus {accStatus}, game {gameId}, node echo delay {delay} ms, loss {pkgLoss}, accTime {accTime} s".format(**accInfo[0])' <<<"$rsp")"
    lab_wait 50 lab_rules_up 2>/dev/null || true
    r=$(lab_manage '{"Cmd":3,"Subcmd":1}' | lab_json '" ".join(replies)')
    r=$(grep -o 'dns server : \[[^]]*\], dns port : \[[^]]*\]' <<<"$r" || echo '?')
    echo "proxy configured     by acc-ctrl: $r"
    lab_check "acc-proxy configured with the node's DNS" "dns server : [$NODE_A], dns port : [5312]" "$r" \
        lab_is "$r" "dns server : [$NODE_A], dns port : [5312]"
    lab_check "client script's rules in place" "TAVURO_ACC_TCP and TAVURO_ACC_UDP hooked ($LAB_FIREWALL)" \
        "$(lab_rules_up >/dev/null 2>&1 && echo hooked || echo missing)" lab_rules_up

    lab_demo_traffic

    lab_step
    rsp=$(lab_do_acc 2)
    st=$(lab_json status <<<"$rsp")
    echo "POST /route/AccCtrl  stop game $GAME_ID: status $st"
    lab_check "acceleration stop accepted" "status 0" "status $st" lab_is "$st" 0
    st=0
    lab_poll_states 0 30 || st=$?
    lab_check "acceleration back to ACC_IDLE" "state 0, accInfo []" "$LAB_LAST_STATE" lab_is "$st" 0
    lab_wait 100 lab_master_closed 2>/dev/null || true
    r=$(lab_master_closed || echo open)
    echo "cleanup              master link closed ($r)"
    lab_check "master link closed" "closed" "$r" lab_master_closed
    lab_check_session_gone 1
    lab_wait 100 lab_collector_has_stop 2>/dev/null || true
    r=$(lab_collector_statuses)
    echo "log collector        acceleration reports: $r"
    lab_check "success and stop reports at the log collector" "success, stop" "$r" lab_is "$r" "success, stop"
}

lab_collector_has_stop() { lab_collector_statuses | grep -q stop; }

# The close reason of the master link at node A (fails while it is open).
lab_master_closed() {
    python3 - "$LAB_DIR/node-$NODE_A.jsonl" <<'PY'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
master = {r["peer"] for r in recs if r.get("event") == "connect" and r.get("master")}
closed = [r["reason"] for r in recs if r.get("event") == "close" and r.get("peer") in master]
if not closed:
    sys.exit(1)
print(closed[-1])
PY
}

# Network-namespace identities of the run's processes, for the last check.
lab_ns_inodes() {
    local ns
    for ns in "$NS_DEV" "$NS_RTR" "$NS_NET"; do
        stat -L -c %i "/run/netns/$ns" 2>/dev/null || true
    done
}

# Processes still inside one of the given network namespaces.
lab_procs_in() { # inode...
    local p link i out=()
    for p in /proc/[0-9]*; do
        link=$(readlink "$p/ns/net" 2>/dev/null) || continue
        for i in "$@"; do
            [ "$link" = "net:[$i]" ] && out+=("${p#/proc/}:$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null | cut -c1-60)")
        done
    done
    echo "${out[*]:-}"
}

# The EXIT trap of the demo: tears everything down, checks that nothing is
# left, prints the summary and sets the exit status.
lab_finish() {
    local rc=$1 inodes left pids p alive=() bad=0
    trap - EXIT INT TERM
    read -r -a inodes <<<"$(lab_ns_inodes | tr '\n' ' ')"
    pids=("${LAB_PIDS[@]:-}")
    lab_step
    if [ "$LAB_FIREWALL" = nft ] && [ -e "/run/netns/$NS_RTR" ]; then
        # what the router's service script does when the plug-in stops
        in_rtr env ACC_FIREWALL=nft sh "$LAB_ROOT/scripts/client-script-nft.sh" firewall-stop || true
        left=$(in_rtr nft list table ip tavuro_acc 2>/dev/null | grep -c . || true)
        lab_check "firewall-stop removes the nftables table" "no table ip tavuro_acc" \
            "$([ "${left:-0}" = 0 ] && echo none || echo "table with $left lines")" lab_is "${left:-0}" 0
    fi
    lab_teardown || bad=1
    left=$(ip netns list 2>/dev/null | grep -E "^lab(dev|rtr|net)$LAB_ID\b" | tr '\n' ' ' || true)
    lab_check "no namespace left" "none of $NS_DEV $NS_RTR $NS_NET" "${left:-none}" lab_is "$left" ""
    for p in "${pids[@]}"; do
        [ -n "$p" ] && ! lab_exited "$p" && alive+=("$p")
    done
    left="${alive[*]:-}"
    [ ${#inodes[@]} -gt 0 ] && left+=" $(lab_procs_in "${inodes[@]}")"
    left=$(echo $left)
    lab_check "no process left" "no daemon, simulator or server of the run alive" "${left:-none}" \
        lab_is "$left" ""
    lab_check "no sanitizer report" "none" "$([ $bad = 0 ] && echo none || echo 'see above')" lab_is $bad 0
    lab_summary "$rc"
    # Ctrl-C is how a kept lab ends: after the checks passed, a success
    [ "$rc" = 130 ] && [ "${LAB_KEPT:-0}" = 1 ] && rc=0
    [ "$rc" != 0 ] && exit "$rc"
    [ "$LAB_FAILED" = 0 ] || exit 1
    exit 0
}

lab_inner_main() {
    lab_init
    trap 'lab_finish $?' EXIT
    trap 'exit 130' INT TERM
    lab_private_tmp
    mount -t tmpfs tmpfs /var/log
    mkdir -p /run/netns
    mount -t tmpfs tmpfs /run/netns
    mkdir -p "$LAB_DIR"
    cd "$LAB_DIR"
    LAB_DESC="$([ "$LAB_MODE" = ctrl ] && echo acc-ctrl || echo management socket), sets in $([ "$LAB_IPSETD" = 1 ] && echo acc-ipsetd || echo the kernel), firewall $LAB_FIREWALL"
    lab_topology
    lab_start_internet
    if [ "$LAB_MODE" = ctrl ]; then
        lab_start_cloud
        lab_start_router
        lab_start_ctrl
        lab_demo_ctrl
    else
        lab_start_router
        lab_demo
    fi
    if [ "$LAB_KEEP" = 1 ]; then
        # the checks end with the acceleration stopped; --keep restarts it
        echo "--keep: the checks stopped the acceleration; starting it again (node $NODE_A)"
        if [ "$LAB_MODE" = ctrl ]; then
            lab_do_acc 1 >/dev/null
            if lab_poll_states 8 60 >/dev/null; then
                echo "--keep: accelerating again ($LAB_LAST_STATE)"
            else
                echo "--keep: the acceleration did not start again ($LAB_LAST_STATE); the lab stays up as it is"
            fi
        else
            lab_session $NODE_A
            echo "--keep: the session is configured again"
        fi
        echo "lab is up (namespaces $NS_DEV $NS_RTR $NS_NET); Ctrl-C ends it"
        echo "  the device:   nsenter -t $LAB_ID -m ip netns exec $NS_DEV bash"
        echo "  the router:   nsenter -t $LAB_ID -m ip netns exec $NS_RTR bash"
        echo "  the internet: nsenter -t $LAB_ID -m ip netns exec $NS_NET bash"
        [ "$LAB_MODE" = ctrl ] && lab_console_forward
        LAB_KEPT=1
        # wait, unlike a foreground sleep, lets the traps run at once
        while true; do
            sleep 3600 &
            LAB_PIDS+=($!)
            wait $! || true
        done
    fi
}

# A private tmpfs on /tmp; a checkout or build tree that itself lives
# under /tmp (a CI clone, say) is bound back in so its programs stay
# reachable.
lab_private_tmp() {
    local p rest hold="" k
    local keep=()
    for p in "$LAB_ROOT" "$LAB_BUILD"; do
        case $p in /tmp/?*) rest=${p#/tmp/}; keep+=("/tmp/${rest%%/*}") ;; esac
    done
    if [ ${#keep[@]} -gt 0 ]; then
        hold=$(mktemp -d /run/lab-hold.XXXXXX)
        mount --rbind /tmp "$hold"
    fi
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    for k in "${keep[@]}"; do
        mkdir -p "$k"
        mount --rbind "$hold/${k#/tmp/}" "$k"
    done
    if [ -n "$hold" ]; then
        umount -l "$hold"
        rmdir "$hold"
    fi
}

lab_usage() {
    cat <<'USAGE'
usage: ./scripts/lab.sh [--keep] [--ipsetd] [--manage] [--nft] [--help]

Runs one whole acceleration in network namespaces (a LAN device, the
router with the real daemons, the internet with the simulated cloud and
nodes), checks every step and cleans up; builds what is missing first.
Each check prints expected and seen values when it fails; a summary of
all checks ends the run. Exit status 0 when every check passed.

  --keep     after the checks, start the acceleration again and keep it
             up until Ctrl-C (prints how to enter the three namespaces and
             the web console's address on the host, 127.0.0.1 at the
             API's port, forwarded into the router); Ctrl-C then ends
             the run with the summary, exit status 0 after a PASS
  --ipsetd   the address sets live in acc-ipsetd instead of the kernel
  --manage   no acc-ctrl and no cloud: acc-proxy is configured over its
             management socket directly
  --nft      the nftables client script (client-script-nft.sh, what the
             OpenWrt package installs) instead of the iptables one
  --help     this text

Environment: LAB_BUILD (build directory, default build/release). Run as
root.
USAGE
}

lab_parse_flags() {
    local arg
    LAB_KEEP=0
    LAB_MODE=ctrl
    LAB_IPSETD=0
    LAB_FIREWALL=iptables
    for arg in "$@"; do
        case $arg in
        --help | -h) lab_usage; exit 0 ;;
        --keep) LAB_KEEP=1 ;;
        --manage) LAB_MODE=manage ;;
        --ipsetd) LAB_IPSETD=1 ;;
        --nft) LAB_FIREWALL=nft ;;
        *)
            echo "lab: unknown flag $arg (--keep, --ipsetd, --manage, --nft, --help)" >&2
            exit 2
            ;;
        esac
    done
    if [ "$LAB_MODE" = manage ] && [ "$LAB_IPSETD" = 1 ]; then
        echo "lab: --ipsetd needs acc-ctrl (not with --manage)" >&2
        exit 2
    fi
}

[ "${LAB_LIB:-}" = 1 ] && return 0

if [ "${LAB_INNER:-}" = 1 ]; then
    lab_inner_main
    exit 0
fi
lab_parse_flags "$@"
if [ "$(id -u)" -ne 0 ]; then
    echo "lab: must run as root (network namespaces, netfilter, sets)" >&2
    exit 1
fi
lab_build
[ "$LAB_FIREWALL" != nft ] || command -v nft >/dev/null || "$LAB_ROOT/scripts/install-deps.sh"
exec unshare --mount --ipc --propagation private --fork --kill-child=SIGTERM -- \
    env LAB_INNER=1 LAB_BUILD="$LAB_BUILD" LAB_KEEP=$LAB_KEEP LAB_MODE=$LAB_MODE \
    LAB_IPSETD=$LAB_IPSETD LAB_FIREWALL=$LAB_FIREWALL bash "$LAB_ROOT/scripts/lab.sh"
