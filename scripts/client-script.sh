#!/bin/sh
# Client script of acc-proxy: steers the accelerated devices' traffic into
# the proxy while a session runs. acc-proxy runs it as
#
#   sh client-script.sh client-online  server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']
#   sh client-script.sh client-offline server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']
#
# A is the acceleration node, G the router's LAN address ("local-ip"), P
# the proxy's "local-port", D1/D2 the devices (0.0.0.0 = empty slot),
# M1/M2 their MAC addresses when known. A device is taken by its source
# address and, with a MAC, by its source MAC too: another LAN host that
# forges the device's address is then not redirected (it is routed like
# any other host, and reverse-path filtering on the LAN interfaces keeps
# it off other interfaces). Without a MAC the match is by address only.
#
# client-online (idempotent: a second call leaves the same rules):
#   nat    PREROUTING -> VEZERIZEV        download redirections (acc-proxy
#                                          inserts DNAT rules; kept first)
#   nat    PREROUTING -> TAVURO_ACC_TCP   device TCP -> REDIRECT to P
#   mangle PREROUTING -> TAVURO_ACC_UDP   device UDP -> TPROXY to P, fwmark
#   ip rule  fwmark MARK lookup TABLE;  ip route local 0.0.0.0/0 dev lo table TABLE
# Traffic to the node, to G and to any other address of the router itself
# is left alone, except UDP port 53 to the router: the proxy watches the
# devices' DNS and hands those queries to the local resolver itself.
# Broadcast and multicast are left alone too.
#
# client-offline removes exactly what client-online added (both TAVURO
# chains, their hooks, the rule and the route) and empties VEZERIZEV,
# whose DNAT rules belong to the session that ended; the empty VEZERIZEV
# chain and its hook stay for the next session.
#
# Settings (environment): ACC_FWMARK (default 0x10000, also the mask),
# ACC_ROUTE_TABLE (default 231), IPTABLES (default iptables).
#
# Arguments are checked strictly (dotted IPv4 addresses, a numeric port)
# before anything reaches a command; bad input exits 2 and changes
# nothing. Exit status 0 on success, 1 when a command failed.
# The checks are in client-script-args.sh, installed next to this file.

set -u

MARK=${ACC_FWMARK:-0x10000}
TABLE=${ACC_ROUTE_TABLE:-231}
IPT=${IPTABLES:-iptables}
NAT_CHAIN=TAVURO_ACC_TCP
UDP_CHAIN=TAVURO_ACC_UDP
DL_CHAIN=VEZERIZEV

usage() {
    echo "usage: $0 client-online|client-offline server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']" >&2
    exit 2
}

here=$(dirname "$0")
if [ ! -r "$here/client-script-args.sh" ]; then
    echo "client-script: cannot read $here/client-script-args.sh; nothing changed" >&2
    exit 2
fi
# shellcheck source-path=SCRIPTDIR source=client-script-args.sh
. "$here/client-script-args.sh"

check_settings "$TABLE" "$MARK"
parse_client_args "$@"

failed=0
run() {
    "$@" || { echo "client-script: failed: $*" >&2; failed=1; }
}
ipt() { $IPT -w "$@"; }

# Removes every PREROUTING jump of table $1 to chain $2.
unhook() {
    while ipt -t "$1" -D PREROUTING -j "$2" 2>/dev/null; do :; done
}

drop_chain() {
    unhook "$1" "$2"
    ipt -t "$1" -F "$2" 2>/dev/null
    ipt -t "$1" -X "$2" 2>/dev/null
}

drop_policy_route() {
    while ip rule del fwmark "$MARK/$MARK" lookup "$TABLE" 2>/dev/null; do :; done
    ip route flush table "$TABLE" 2>/dev/null
}

# Rules common to both chains: what is never steered into the proxy.
# $1 table, $2 chain, $3 protocol.
add_exclusions() {
    run ipt -t "$1" -A "$2" -d "$server" -j RETURN
    if [ "$3" = udp ]; then
        # DNS to the router is the one local destination the proxy wants.
        run ipt -t "$1" -A "$2" -p udp -m addrtype --dst-type LOCAL ! --dport 53 -j RETURN
        run ipt -t "$1" -A "$2" -d "$gateway" -p udp ! --dport 53 -j RETURN
        run ipt -t "$1" -A "$2" -m addrtype --dst-type BROADCAST -j RETURN
        run ipt -t "$1" -A "$2" -m addrtype --dst-type MULTICAST -j RETURN
    else
        run ipt -t "$1" -A "$2" -m addrtype --dst-type LOCAL -j RETURN
        run ipt -t "$1" -A "$2" -d "$gateway" -j RETURN
    fi
}

online() {
    # Download redirections: created once, hooked first.
    ipt -t nat -N "$DL_CHAIN" 2>/dev/null
    ipt -t nat -C PREROUTING -j "$DL_CHAIN" 2>/dev/null || run ipt -t nat -I PREROUTING 1 -j "$DL_CHAIN"

    ipt -t nat -N "$NAT_CHAIN" 2>/dev/null
    run ipt -t nat -F "$NAT_CHAIN"
    add_exclusions nat "$NAT_CHAIN" tcp
    ipt -t mangle -N "$UDP_CHAIN" 2>/dev/null
    run ipt -t mangle -F "$UDP_CHAIN"
    add_exclusions mangle "$UDP_CHAIN" udp
    slot=0
    for d in "$dev1" "$dev2"; do
        slot=$((slot + 1))
        case $d in '' | 0.0.0.0) continue ;; esac
        if [ $slot -eq 1 ]; then m=$mac1; else m=$mac2; fi
        # shellcheck disable=SC2086 # empty or two words
        set -- ${m:+-m mac --mac-source "$m"}
        run ipt -t nat -A "$NAT_CHAIN" -s "$d" "$@" -p tcp -j REDIRECT --to-ports "$port"
        run ipt -t mangle -A "$UDP_CHAIN" -s "$d" "$@" -p udp -j TPROXY --on-port "$port" \
            --tproxy-mark "$MARK/$MARK"
    done
    # Hook after the download chain; once only.
    ipt -t nat -C PREROUTING -j "$NAT_CHAIN" 2>/dev/null || run ipt -t nat -A PREROUTING -j "$NAT_CHAIN"
    ipt -t mangle -C PREROUTING -j "$UDP_CHAIN" 2>/dev/null || run ipt -t mangle -A PREROUTING -j "$UDP_CHAIN"

    ip rule show | grep -q "fwmark $MARK/$MARK lookup $TABLE" ||
        run ip rule add fwmark "$MARK/$MARK" lookup "$TABLE"
    run ip route replace local 0.0.0.0/0 dev lo table "$TABLE"
}

offline() {
    drop_chain nat "$NAT_CHAIN"
    drop_chain mangle "$UDP_CHAIN"
    ipt -t nat -F "$DL_CHAIN" 2>/dev/null
    drop_policy_route
}

case $event in
    client-online) online ;;
    client-offline) offline ;;
esac
exit $failed
