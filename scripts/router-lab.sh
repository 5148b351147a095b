#!/usr/bin/env bash
# Runs the router's static binaries against the real kernel: acc-ipsetd's
# protocol tests, then the lab's data path (pass and forward through the
# node, DNS answers filling the sets) with the router's acc-ipsetd under
# qemu user emulation in the lab's namespaces, and acc-ctrl and acc-proxy
# from the x86_64 build of the same static configuration.
#
#   scripts/router-lab.sh
#   scripts/router-lab.sh --rss N   peak RSS of acc-ctrl and acc-proxy while the
#                                   accelerated device holds N TCP connections
#                                   through the node (no tests)
#
# Needs the aarch64 build and the x86_64 build of scripts/cross-musl.sh
# and a native build (build/release) for the rest of the lab: acc-ctrl,
# the simulators and the load tool.
#
# qemu-user translates neither netlink other than NETLINK_ROUTE (the
# kernel's ipset) nor the IP_TRANSPARENT socket option (it answers
# ENOPROTOOPT), so the lab keeps its sets in acc-ipsetd (--ipsetd), and
# acc-proxy, whose TPROXY listeners need that option, is the x86_64 build
# of the same static configuration, run natively; so is acc-ctrl, whose
# live capture stops under qemu (libpcap's SIOCETHTOOL is not emulated).
#
# Settings (environment):
#   ACC_ROUTER_BUILD  aarch64 build      (default build/aarch64-musl)
#   ACC_ROUTER_HOST   x86_64 build       (default build/x86_64-musl)
#   ACC_NATIVE_BUILD  native build       (default build/release)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
router=${ACC_ROUTER_BUILD:-$root/build/aarch64-musl}
host=${ACC_ROUTER_HOST:-$root/build/x86_64-musl}
native=${ACC_NATIVE_BUILD:-$root/build/release}
die() { echo "router-lab: $*" >&2; exit 1; }
rss=
if [ "${1:-}" = --rss ]; then
    rss=${2:?--rss needs a connection count}
fi

qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
[ -n "$qemu" ] || die "qemu-aarch64-static is missing (scripts/install-deps.sh)"
for f in "$router/ipsetd/acc-ipsetd" "$host/proxy/acc-proxy" "$host/ctrl/acc-ctrl" \
    "$native/sim/acc-node-sim" "$native/sim/acc-cloud-sim" "$native/bench/datapath_load"; do
    [ -x "$f" ] || die "$f is missing (scripts/cross-musl.sh, and the native build)"
done

# A build tree for the lab: the simulators and the load tool native,
# acc-ipsetd through qemu, acc-ctrl and acc-proxy from the x86_64 build.
bin=$root/build/router-lab-bin
rm -rf "$bin"
mkdir -p "$bin/ipsetd" "$bin/proxy" "$bin/ctrl"
for d in sim bench tools web-root; do
    ln -s "$native/$d" "$bin/$d"
done
printf '#!/bin/sh\nexec %s %s "$@"\n' "$qemu" "$router/ipsetd/acc-ipsetd" >"$bin/ipsetd/acc-ipsetd"
chmod +x "$bin/ipsetd/acc-ipsetd"
ln -s "$host/proxy/acc-proxy" "$bin/proxy/acc-proxy"
ln -s "$host/ctrl/acc-ctrl" "$bin/ctrl/acc-ctrl"

if [ -n "$rss" ]; then
    # The lab kept up (--keep) with one acceleration; the device then
    # holds the connections to the game's echo server through the node.
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    LAB_BUILD=$bin setsid "$root/scripts/lab.sh" --keep --ipsetd >"$out" 2>&1 &
    lab=$!
    for _ in $(seq 600); do
        grep -q "lab is up" "$out" && break
        kill -0 "$lab" 2>/dev/null || { cat "$out"; die "the lab ended before it was up"; }
        sleep 0.2
    done
    # SIGTERM ends it as Ctrl-C would (a background job ignores SIGINT).
    grep -q "lab is up" "$out" || { cat "$out"; kill -TERM -- "-$lab"; die "the lab did not come up"; }
    enter=$(sed -n 's/^  the device: *\(nsenter .* exec [^ ]*\) bash$/\1/p' "$out")
    peak() { # program: "VmHWM VmRSS" in KiB
        local pid
        pid=$(pgrep -f "$bin/$1" | head -n1)
        awk '/^VmHWM|^VmRSS/ { printf "%s ", $2 }' "/proc/$pid/status"
    }
    echo "router-lab: before: acc-ctrl $(peak ctrl/acc-ctrl)KiB, acc-proxy $(peak proxy/acc-proxy)KiB (peak, now)"
    coproc HOLD { $enter "$native/bench/datapath_load" hold --dst 203.0.113.7:7 --count "$rss"; }
    read -r line <&"${HOLD[0]}"
    echo "router-lab: $line"
    echo "router-lab: holding: acc-ctrl $(peak ctrl/acc-ctrl)KiB, acc-proxy $(peak proxy/acc-proxy)KiB (peak, now)"
    eval "exec ${HOLD[1]}>&-"
    wait "$HOLD_PID" || true
    kill -TERM -- "-$lab"
    wait "$lab" || true
    tail -n 3 "$out"
    exit 0
fi

echo "router-lab: acc-ipsetd's protocol tests, aarch64 acc-ipsetd under $(basename "$qemu")"
"$root/tests/sandbox.sh" env ACC_BIN="$bin" ACC_SRC="$root" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/ipsetd/test_ipsetd.py"

echo "router-lab: the lab's data path, sets in the aarch64 acc-ipsetd, static x86_64 acc-ctrl and acc-proxy"
LAB_BUILD=$bin "$root/scripts/lab.sh" --ipsetd
