#!/usr/bin/env bash
# The lab: one command that drives a whole acceleration the way the user's
# application does, against the real acc-ctrl, acc-proxy, client script,
# kernel sets and firewall, with a simulated cloud and two simulated nodes.
#
#   ./scripts/lab.sh            build what is missing, run the demo, clean up
#   ./scripts/lab.sh --keep     same, but leave the acceleration up until Ctrl-C
#   ./scripts/lab.sh --ipsetd   the address sets live in acc-ipsetd instead
#                               of the kernel
#   ./scripts/lab.sh --manage   no acc-ctrl and no cloud: configure acc-proxy
#                               over its management socket directly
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
    LAB_PIDS=()
    LAB_CTRL_PID=
    SETS=(lab_bnet_t lab_gnet_t lab_wnet_t lab_bnet_u lab_gnet_u lab_wnet_u lab_bnet_p lab_gnet_p lab_wnet_p)
    mkdir -p "$LAB_DIR"
}

in_dev() { ip netns exec "$NS_DEV" "$@"; }
in_rtr() { ip netns exec "$NS_RTR" "$@"; }
in_net() { ip netns exec "$NS_NET" "$@"; }

lab_cleanup() {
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
    [ $bad = 0 ] || exit 3
}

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
    local node delay
    for node in $NODE_A $NODE_B; do
        # node B answers late, so acc-ctrl's speed test has a clear winner
        delay=0
        [ "$LAB_MODE" = ctrl ] && [ $node = $NODE_B ] && delay=40
        lab_bg ip netns exec "$NS_NET" "$LAB_BUILD/sim/acc-node-sim" --addr $node --user $NODE_USER \
            --password $NODE_PASS --zone-file "$LAB_DIR/zone.txt" --delay-ms $delay \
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
    lab_bg ip netns exec "$NS_RTR" dnsmasq --keep-in-foreground --user=root --pid-file="$LAB_DIR/dns.pid" \
        --listen-address=127.0.0.1 --bind-interfaces --port=53 --no-resolv --no-hosts \
        --server=$UPSTREAM_DNS --log-facility="$LAB_DIR/dns.log"
    : >"$LAB_DIR/cert.pem"
    : >"$LAB_DIR/key.pem"
    cat >"$LAB_DIR/proxy.json" <<EOF
{"log":"$LAB_DIR/proxy.log","script-cfg":"$LAB_ROOT/scripts/client-script.sh",
 "local-ip":"$GW_IP","local-port":$PROXY_PORT,"local-domain":"router.lan",
 "http-port":8080,"https-port":8443,
 "certificate-file":"$LAB_DIR/cert.pem","private-key-file":"$LAB_DIR/key.pem",
 "ipset-enable":$LAB_IPSETD}
EOF
    lab_bg ip netns exec "$NS_RTR" "$LAB_BUILD/proxy/acc-proxy" --config "$LAB_DIR/proxy.json" >"$LAB_DIR/proxy.out" 2>&1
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

lab_set_members() {
    if [ "$LAB_IPSETD" = 1 ]; then
        in_rtr python3 "$LAB_ROOT/scripts/lab/ipsetd_list.py" "$1"
    else
        in_rtr ipset list "$1" | sed -n '/Members:/,$p' | tail -n +2 | tr '\n' ' '
    fi
}

lab_demo_traffic() {
    local r m
    echo "DNS via router       $(lab_dns play.game.example)"
    echo "                     node DNS saw: $(lab_node_rec $NODE_A dns | lab_json 'name+" -> "+", ".join(answers)')"
    m=$(lab_set_members "${SETS[2]}")
    echo "                     set ${SETS[2]}: ${m:-(empty)}"
    if [ -z "$m" ] && [ "$LAB_IPSETD" != 1 ]; then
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
    lab_flow_dumps
    local hold_in=${HOLD[1]}
    exec {hold_in}>&-
    wait "$HOLD_PID" 2>/dev/null || true
}

lab_flow_dumps() {
    lab_manage '{"Cmd":4,"Subcmd":3}' '{"Cmd":4,"Subcmd":0}' '{"Cmd":4,"Subcmd":1}' |
        python3 -c 'import json,sys
names={3:"tcp req",0:"udp two-tuple",1:"udp four-tuple"}
for line in sys.stdin:
    d=json.loads(line)
    print("  %-15s %s" % (names[d["sent"]["Subcmd"]], " | ".join(r.strip() for r in d["replies"]) or "(empty)"))'
}

# The older demo: acc-proxy configured over its management socket directly.
lab_demo() {
    local r
    echo "== lab $LAB_ID: device $DEV_IP, router $GW_IP, nodes $NODE_A $NODE_B, game $GAME_IP"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "before the session   TCP echo $GAME_IP  p50 $(lab_json p50_us <<<"$r") us (routed, no proxy)"
    lab_session $NODE_A
    echo "session up           node $NODE_A, flow rule 5, client script ran (TAVURO_ACC_TCP/UDP present)"
    lab_demo_traffic
    lab_manage '{"Cmd":6,"Subcmd":0}' >/dev/null
    lab_wait 50 bash -c "! ip netns exec $NS_RTR iptables -t nat -S TAVURO_ACC_TCP"
    echo "session cleared      client script ran client-offline (chains removed)"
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
 "ca-file":"$LAB_DIR/pki/ca.pem",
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
# a state that is not active (a refused acceleration).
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
    local r rsp seq left
    echo "== lab $LAB_ID: device $DEV_IP, router $GW_IP, nodes $NODE_A $NODE_B, game $GAME_IP, cloud $CLOUD_IP"
    echo "cloud simulator      ${LAB_CLOUD_HOSTS[0]}:9004 and the other cloud hosts on $CLOUD_IP (HTTPS, CA of this run)"
    echo "acc-ctrl             local API $GW_IP:$HTTPD_PORT, LAN lan1, sets in $([ "$LAB_IPSETD" = 1 ] && echo acc-ipsetd || echo the kernel)"
    r=$(lab_rr tcp-rr $GAME_IP $ECHO_PORT 200 || true)
    echo "before acceleration  TCP echo $GAME_IP  p50 $(lab_json p50_us <<<"$r") us (routed, no proxy)"

    seq=$(lab_sim_seq)
    rsp=$(lab_api Login "{\"userName\":\"simuser\",\"password\":\"5f4dcc3b5aa765d6\",\"userId\":$USER_ID,\"spId\":\"sp1\"}")
    echo "POST /route/Login    status $(lab_json status <<<"$rsp"), loginState $(lab_json loginState <<<"$rsp"); cloud saw: $(lab_sim_endpoints "$seq")"
    [ "$(lab_json status <<<"$rsp")" = 0 ] || { echo "lab: login failed: $rsp" >&2; return 1; }

    seq=$(lab_sim_seq)
    rsp=$(lab_do_acc 1)
    echo "POST /route/AccCtrl  start game $GAME_ID for $DEV_IP: status $(lab_json status <<<"$rsp")"
    [ "$(lab_json status <<<"$rsp")" = 0 ] || { echo "lab: start refused: $rsp" >&2; return 1; }
    lab_poll_states 8 40
    echo "cloud exchanges      $(lab_sim_endpoints "$seq")"
    echo "speed test           best node $(lab_sim_req accelerate | lab_json '"%s (echo+cloud %s ms), runner-up %s (%s ms)" % (nodeid_1, pingtime_1, nodeid_2, pingtime_2)'); granted $NODE_A"
    echo "master link          $NODE_A: $(lab_node_rec $NODE_A auth | lab_json '"user "+user+(" accepted" if ok else " refused")'), $NODE_B: $([ -n "$(lab_node_rec $NODE_B auth)" ] && echo used || echo unused)"
    rsp=$(lab_api AccInfo '{}')
    echo "POST /route/AccInfo  $(lab_json '"accStatus {accStatus}, game {gameId}, node echo delay {delay} ms, loss {pkgLoss}, accTime {accTime} s".format(**accInfo[0])' <<<"$rsp")"
    lab_wait 50 in_rtr iptables -t nat -C PREROUTING -j TAVURO_ACC_TCP
    r=$(lab_manage '{"Cmd":3,"Subcmd":1}' | lab_json '" ".join(replies)')
    echo "proxy configured     by acc-ctrl: $(grep -o 'dns server : \[[^]]*\], dns port : \[[^]]*\]' <<<"$r" || echo '?'); client script ran (TAVURO_ACC_TCP/UDP present)"

    lab_demo_traffic

    rsp=$(lab_do_acc 2)
    echo "POST /route/AccCtrl  stop game $GAME_ID: status $(lab_json status <<<"$rsp")"
    lab_poll_states 0 20
    lab_wait 50 bash -c "! ip netns exec $NS_RTR iptables -t nat -S TAVURO_ACC_TCP"
    lab_wait 50 grep -q '"master":true' "$LAB_DIR/node-$NODE_A.jsonl"
    lab_wait 50 lab_master_closed
    echo "cleanup              master link closed ($(lab_master_closed)), client script ran client-offline (chains removed)"
    if [ "$LAB_IPSETD" = 1 ]; then
        echo "                     sets destroyed: acc-ipsetd holds $(lab_set_members "")"
    else
        left=$(in_rtr ipset list -n | grep -c '^lab_' || true)
        echo "                     sets destroyed: $left of 9 left"
    fi
    echo "                     proxy tables:"
    lab_flow_dumps
    lab_wait 50 lab_collector_has_stop || true
    echo "log collector        acceleration reports: $(lab_collector_statuses)"
}

lab_collector_has_stop() { lab_collector_statuses | grep -q stop; }

# The close reason of the master link at node A (fails while it is open).
lab_master_closed() {
    python3 - "$LAB_DIR/node-$NODE_A.jsonl" <<'EOF'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
master = {r["peer"] for r in recs if r.get("event") == "connect" and r.get("master")}
closed = [r["reason"] for r in recs if r.get("event") == "close" and r.get("peer") in master]
if not closed:
    sys.exit(1)
print(closed[-1])
EOF
}

lab_inner_main() {
    local keep=0 arg
    for arg in "$@"; do
        case $arg in
        --keep) keep=1 ;;
        --manage) LAB_MODE=manage ;;
        --ipsetd) LAB_IPSETD=1 ;;
        *)
            echo "lab: unknown flag $arg (--keep, --manage, --ipsetd)" >&2
            exit 2
            ;;
        esac
    done
    lab_init
    if [ "$LAB_MODE" = manage ] && [ "$LAB_IPSETD" = 1 ]; then
        echo "lab: --ipsetd needs acc-ctrl (not with --manage)" >&2
        exit 2
    fi
    trap 'lab_cleanup' EXIT
    trap 'exit 130' INT TERM
    lab_private_tmp
    mount -t tmpfs tmpfs /var/log
    mkdir -p /run/netns
    mount -t tmpfs tmpfs /run/netns
    mkdir -p "$LAB_DIR"
    cd "$LAB_DIR"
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
    if [ $keep = 1 ]; then
        if [ "$LAB_MODE" = ctrl ]; then
            lab_do_acc 1 >/dev/null
            lab_poll_states 8 40 >/dev/null
        else
            lab_session $NODE_A
        fi
        echo "lab is up (namespaces $NS_DEV $NS_RTR $NS_NET); Ctrl-C ends it"
        echo "  enter: nsenter -t $LAB_ID -m ip netns exec $NS_DEV bash"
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

[ "${LAB_LIB:-}" = 1 ] && return 0

if [ "$(id -u)" -ne 0 ]; then
    echo "lab: must run as root (network namespaces, netfilter, sets)" >&2
    exit 1
fi
if [ "${LAB_INNER:-}" = 1 ]; then
    LAB_MODE=ctrl
    lab_inner_main "$@"
    exit 0
fi
lab_build
exec unshare --mount --ipc --propagation private --fork --kill-child=SIGTERM -- \
    env LAB_INNER=1 LAB_BUILD="$LAB_BUILD" bash "$LAB_ROOT/scripts/lab.sh" "$@"
