#!/bin/sh
# Client script of acc-proxy for routers whose firewall is nftables (fw4).
# Same calls as client-script.sh, which it hands over to when the
# firewall is iptables, so "script-cfg" may name this file on any router:
#
#   sh client-script-nft.sh client-online  server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']
#   sh client-script-nft.sh client-offline server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']
#
# (M1/M2, the devices' MAC addresses when known: a device is then taken by
# source address and source MAC, so another LAN host that forges its
# address is not redirected; see client-script.sh.)
#
# and two calls for the service scripts, without arguments:
#
#   sh client-script-nft.sh firewall-start   creates the download chain
#   sh client-script-nft.sh firewall-stop    ends any session, removes all
#
# acc-proxy inserts its download DNAT rules into VEZERIZEV while a session
# is prepared, before client-online, so the chain must exist beforehand:
# firewall-start makes it, client-offline only empties it. The chain's
# table tells acc-proxy which tool to use: when
# "nft list chain ip tavuro_acc VEZERIZEV" succeeds at a new download
# entry, it inserts the rule with nft; otherwise with iptables into the
# nat table's VEZERIZEV (the iptables variant below). Keep the table and
# chain names in step with acc-proxy.
#
# Everything lives in one table of its own, replaced atomically:
#
#   table ip tavuro_acc
#     VEZERIZEV        regular chain: download redirections (DNAT)
#     TAVURO_ACC_DL    nat prerouting, dstnat-1: jump VEZERIZEV (first)
#     TAVURO_ACC_TCP   nat prerouting, dstnat: device TCP -> redirect to P
#     TAVURO_ACC_UDP   filter prerouting, mangle: device UDP -> tproxy to P, fwmark
#   ip rule fwmark MARK/MARK lookup TABLE; ip route local 0.0.0.0/0 dev lo table TABLE
#
# Left alone: traffic to the node, to G and to the router's own addresses
# (except UDP 53, the devices' DNS, which the proxy watches), broadcast
# and multicast.
#
# Which firewall: ACC_FIREWALL=nft or iptables decides; otherwise nftables
# is taken when fw4's table exists or there is no iptables command.
# Settings: ACC_FWMARK (default 0x10000, also the mask), ACC_ROUTE_TABLE
# (default 231), NFT (default nft), IPTABLES (default iptables).
# Arguments are checked strictly before anything reaches a command; bad
# input exits 2 and changes nothing. Exit 0 on success, 1 when a command
# failed.
# The checks are in client-script-args.sh, installed next to this file.

set -u

MARK=${ACC_FWMARK:-0x10000}
TABLE=${ACC_ROUTE_TABLE:-231}
NFT=${NFT:-nft}
IPT=${IPTABLES:-iptables}
NFT_TABLE=tavuro_acc
DL_CHAIN=VEZERIZEV
here=$(dirname "$0")

nft_in_use() {
    case ${ACC_FIREWALL:-} in
        nft) return 0 ;;
        iptables) return 1 ;;
    esac
    command -v "$NFT" >/dev/null 2>&1 || return 1
    "$NFT" list table inet fw4 >/dev/null 2>&1 && return 0
    command -v "$IPT" >/dev/null 2>&1 && return 1
    return 0
}

usage() {
    echo "usage: $0 client-online|client-offline server=A gateway=G port=P 'dev1=D1&dev2=D2' ['mac1=M1&mac2=M2']" >&2
    echo "       $0 firewall-start|firewall-stop" >&2
    exit 2
}

if [ ! -r "$here/client-script-args.sh" ]; then
    echo "client-script: cannot read $here/client-script-args.sh; nothing changed" >&2
    exit 2
fi
# shellcheck source-path=SCRIPTDIR source=client-script-args.sh
. "$here/client-script-args.sh"

check_settings "$TABLE" "$MARK"

failed=0
run() {
    "$@" || { echo "client-script: failed: $*" >&2; failed=1; }
}

drop_policy_route() {
    while ip rule del fwmark "$MARK/$MARK" lookup "$TABLE" 2>/dev/null; do :; done
    ip route flush table "$TABLE" 2>/dev/null
}

add_policy_route() {
    ip rule show | grep -q "fwmark $MARK/$MARK lookup $TABLE" ||
        run ip rule add fwmark "$MARK/$MARK" lookup "$TABLE"
    run ip route replace local 0.0.0.0/0 dev lo table "$TABLE"
}

# The download chain and its hook; adding what exists changes nothing.
nft_base() {
    cat <<EOF
add table ip $NFT_TABLE
add chain ip $NFT_TABLE $DL_CHAIN
add chain ip $NFT_TABLE TAVURO_ACC_DL { type nat hook prerouting priority dstnat - 1; policy accept; }
flush chain ip $NFT_TABLE TAVURO_ACC_DL
add rule ip $NFT_TABLE TAVURO_ACC_DL jump $DL_CHAIN
EOF
}

# Removes the session chains whether or not they exist: adding first
# makes the deletion valid inside one transaction.
nft_drop_session() {
    cat <<EOF
add table ip $NFT_TABLE
add chain ip $NFT_TABLE TAVURO_ACC_TCP
flush chain ip $NFT_TABLE TAVURO_ACC_TCP
delete chain ip $NFT_TABLE TAVURO_ACC_TCP
add chain ip $NFT_TABLE TAVURO_ACC_UDP
flush chain ip $NFT_TABLE TAVURO_ACC_UDP
delete chain ip $NFT_TABLE TAVURO_ACC_UDP
add chain ip $NFT_TABLE $DL_CHAIN
flush chain ip $NFT_TABLE $DL_CHAIN
EOF
}

nft_online() {
    {
        nft_base
        echo "add chain ip $NFT_TABLE TAVURO_ACC_TCP { type nat hook prerouting priority dstnat; policy accept; }"
        echo "flush chain ip $NFT_TABLE TAVURO_ACC_TCP"
        echo "add chain ip $NFT_TABLE TAVURO_ACC_UDP { type filter hook prerouting priority mangle; policy accept; }"
        echo "flush chain ip $NFT_TABLE TAVURO_ACC_UDP"
        tcp="add rule ip $NFT_TABLE TAVURO_ACC_TCP"
        udp="add rule ip $NFT_TABLE TAVURO_ACC_UDP"
        echo "$tcp ip daddr $server return"
        echo "$tcp fib daddr type local return"
        echo "$tcp ip daddr $gateway return"
        echo "$udp ip daddr $server return"
        # DNS to the router is the one local destination the proxy wants.
        echo "$udp udp dport != 53 fib daddr type local return"
        echo "$udp ip daddr $gateway udp dport != 53 return"
        echo "$udp fib daddr type { broadcast, multicast } return"
        slot=0
        for d in "$dev1" "$dev2"; do
            slot=$((slot + 1))
            case $d in '' | 0.0.0.0) continue ;; esac
            if [ $slot -eq 1 ]; then m=$mac1; else m=$mac2; fi
            who="ip saddr $d${m:+ ether saddr $m}"
            echo "$tcp $who meta l4proto tcp redirect to :$port"
            echo "$udp $who meta l4proto udp meta mark set meta mark or $MARK tproxy to :$port accept"
        done
    } | run "$NFT" -f -
    add_policy_route
}

nft_offline() {
    nft_drop_session | run "$NFT" -f -
    drop_policy_route
}

nft_start() {
    nft_base | run "$NFT" -f -
}

nft_stop() {
    nft_offline
    "$NFT" list table ip "$NFT_TABLE" >/dev/null 2>&1 && run "$NFT" delete table ip "$NFT_TABLE"
}

ipt() { $IPT -w "$@"; }

ipt_start() {
    ipt -t nat -N "$DL_CHAIN" 2>/dev/null
    ipt -t nat -C PREROUTING -j "$DL_CHAIN" 2>/dev/null || run ipt -t nat -I PREROUTING 1 -j "$DL_CHAIN"
}

ipt_stop() {
    sh "$here/client-script.sh" client-offline server=0.0.0.0 gateway=0.0.0.0 port=1 'dev1=&dev2=' ||
        failed=1
    while ipt -t nat -D PREROUTING -j "$DL_CHAIN" 2>/dev/null; do :; done
    ipt -t nat -F "$DL_CHAIN" 2>/dev/null
    ipt -t nat -X "$DL_CHAIN" 2>/dev/null
}

case ${1:-} in
    firewall-start | firewall-stop)
        [ $# -eq 1 ] || usage
        if nft_in_use; then
            if [ "$1" = firewall-start ]; then nft_start; else nft_stop; fi
        else
            if [ "$1" = firewall-start ]; then ipt_start; else ipt_stop; fi
        fi
        exit $failed
        ;;
    client-online | client-offline) ;;
    *) usage ;;
esac

nft_in_use || exec sh "$here/client-script.sh" "$@"

parse_client_args "$@"

case $event in
    client-online) nft_online ;;
    client-offline) nft_offline ;;
esac
exit $failed
