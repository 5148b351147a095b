"""Another LAN host that forges the accelerated device's address.

    ns lan    192.168.77.20 02:77:00:00:00:20 --veth--+
                                                      bridge dplan0 192.168.77.1   (router,
    ns spoof  192.168.77.20 02:77:00:00:00:66 --veth--+                            acc-proxy)

The rest is the lab of test_datapath.py (its module fixture and helpers);
only its LAN side is replaced by a bridge with a second host. The router
knows the device's MAC (a permanent neighbour entry, as the LAN's ARP
would give it) and the forger answers no ARP, so replies go to the device.
Counting rules in the router's INPUT and FORWARD chains, keyed on the
forger's MAC, show where its packets went: anything redirected into
acc-proxy is delivered locally (INPUT), anything else is routed (FORWARD).
"""
import contextlib
import os
import re
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_datapath as dp  # noqa: E402
from test_datapath import (  # noqa: E402,F401
    DEV, GAME, GW, LAN_NS, NODE, PID, env, netns, recv_some, run, tcp_dev, udp_dev, wait_for)

SPOOF_NS = "dp_spoof_%d" % PID
DEV_MAC = "02:77:00:00:00:20"
SPOOF_MAC = "02:77:00:00:00:66"
BRIDGE_MAC = "02:77:00:00:00:01"
COUNT_CHAINS = ("INPUT", "FORWARD")


def bridged_topology(base=dp.set_topology):
    base()
    # The lab's point-to-point LAN becomes a bridge with two hosts.
    run("ip", "link", "del", "dplan0")
    run("ip", "link", "add", "dplan0", "type", "bridge")
    run("ip", "link", "set", "dplan0", "address", BRIDGE_MAC)
    run("ip", "netns", "add", SPOOF_NS)
    for port, ns, mac in (("dplandev", LAN_NS, DEV_MAC), ("dplanspf", SPOOF_NS, SPOOF_MAC)):
        run("ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        run("ip", "link", "set", port, "master", "dplan0")
        run("ip", "link", "set", port, "up")
        run("ip", "-n", ns, "link", "set", "eth0", "address", mac)
        run("ip", "-n", ns, "addr", "add", DEV + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "-n", ns, "route", "add", "default", "via", GW)
    run("ip", "netns", "exec", SPOOF_NS, "sysctl", "-qw", "net.ipv4.conf.eth0.arp_ignore=8")
    run("ip", "-n", SPOOF_NS, "neigh", "replace", GW, "lladdr", BRIDGE_MAC, "dev", "eth0",
        "nud", "permanent")
    run("ip", "addr", "add", GW + "/24", "dev", "dplan0")
    run("ip", "link", "set", "dplan0", "up")
    run("ip", "neigh", "replace", DEV, "lladdr", DEV_MAC, "dev", "dplan0", "nud", "permanent")
    run("sysctl", "-qw", "net.ipv4.conf.dplan0.rp_filter=0")
    # Packets to the router itself only: bridge netfilter (when the host
    # has it loaded) would run the redirection at the bridge layer too.
    run("sysctl", "-qw", "net.bridge.bridge-nf-call-iptables=0", check=False)
    for chain in COUNT_CHAINS:
        run("iptables", "-w", "-I", chain, "-m", "mac", "--mac-source", SPOOF_MAC)


# The lab's fixture builds this topology instead of its own.
dp.set_topology = bridged_topology


@pytest.fixture(scope="module", autouse=True)
def spoof_ns_cleanup():
    yield
    run("ip", "netns", "del", SPOOF_NS, check=False)
    for chain in COUNT_CHAINS:
        run("iptables", "-w", "-D", chain, "-m", "mac", "--mac-source", SPOOF_MAC, check=False)


def spoof_packets(chain):
    """Packets from the forger's MAC counted in the router's chain."""
    out = run("iptables", "-w", "-nvxL", chain).stdout
    for line in out.splitlines():
        if SPOOF_MAC.upper() in line.upper():
            return int(line.split()[0])
    raise AssertionError("no counting rule in %s:\n%s" % (chain, out))


def proxy_knows(mgr, ports):
    """Flow-table lines (UDP and TCP dumps) naming DEV with one of ports."""
    pat = re.compile(r"%s:(%s)(?!\d)" % (re.escape(DEV), "|".join(str(p) for p in ports)))
    return [line for sub in range(5) for line in mgr.dump(sub) if pat.search(line)]


def forge(udp_count, tcp_count, tag):
    """UDP datagrams and TCP connection attempts to the game server from
    the forger, each from a port of its own; returns the ports and the
    open sockets (the caller closes them)."""
    socks, ports = [], []
    with netns(SPOOF_NS):
        for i in range(udp_count):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((DEV, 0))
            u.sendto(b"%s-%d" % (tag, i), (GAME, 7001))
            socks.append(u)
            ports.append(u.getsockname()[1])
        for _ in range(tcp_count):
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            t.bind((DEV, 0))
            t.setblocking(False)
            t.connect_ex((GAME, 7000))
            socks.append(t)
            ports.append(t.getsockname()[1])
    return ports, socks


def authenticate(mgr, macs):
    msg = {"Cmd": 1, "Subcmd": 0, "username": dp.USER, "password": dp.PASSWORD,
           "proxy-server": NODE, "proxy-tcp-port": 9999, "proxy-udp-port": 8001, "dev": [DEV]}
    if macs is not None:
        msg["dev-mac"] = macs
    assert mgr.send(msg) == b"0"


def device_flows_work(tag):
    """The device's own UDP and TCP through the node."""
    with contextlib.closing(udp_dev()) as u:
        u.sendto(tag, (GAME, 7001))
        data, src = u.recvfrom(4096)
        assert src == (GAME, 7001) and data.endswith(b"|" + tag)
        assert data.split(b"|")[1].decode().split(":")[0] == NODE
    with contextlib.closing(tcp_dev((GAME, 7000))) as s:
        s.sendall(tag)
        got = recv_some(s, tag)
        assert got.endswith(b"|" + tag) and got.split(b"|")[1].decode().split(":")[0] == NODE


def mangle_rules():
    return run("iptables", "-w", "-t", "mangle", "-S").stdout


@pytest.mark.parametrize("macs,enters", [
    # The control: matched by address alone, the forger's flows are taken.
    (None, True),
    ([DEV_MAC.upper()], False),
], ids=["address-only", "address-and-mac"])
def test_forged_device_address_never_enters_the_proxy(env, macs, enters):
    mgr, servers = env["mgr"], env["servers"]
    authenticate(mgr, macs)
    wait_for(lambda: ("--mac-source" in mangle_rules()) == (macs is not None)
             and "TAVURO_ACC_UDP" in mangle_rules(), what=mangle_rules)
    device_flows_work(b"before")

    tag = b"forged-%d" % len(macs or [])
    into_proxy, routed = spoof_packets("INPUT"), spoof_packets("FORWARD")
    ports, socks = forge(udp_count=20, tcp_count=10, tag=tag)
    try:
        device_flows_work(b"meanwhile")
        if enters:
            wait_for(lambda: spoof_packets("INPUT") > into_proxy, what="the forger's packets "
                     "delivered to the router")
            assert wait_for(lambda: proxy_knows(mgr, ports), what="the forger's flows in "
                            "acc-proxy's tables")
            return
        # Routed around the proxy: the datagrams reach the game server
        # straight from the forger, and nothing of them is local.
        wait_for(lambda: spoof_packets("FORWARD") >= routed + 30, what=lambda: "forwarded %d"
                 % (spoof_packets("FORWARD") - routed))
        seen = lambda: [x for x in servers.udp_seen if x[2].startswith(tag + b"-")]  # noqa: E731
        wait_for(lambda: len(seen()) == 20, what=lambda: "%d of 20 at the server" % len(seen()))
        direct = seen()
        assert all(peer[0] != NODE for _, peer, _ in direct)
        # The TCP attempts retry their SYN meanwhile; still nothing local.
        device_flows_work(b"after")
        assert spoof_packets("INPUT") == into_proxy
        assert proxy_knows(mgr, ports) == []
        log = (env["work"] / "proxy.log").read_text(errors="replace")
        assert not re.search(r"%s:(%s)(?!\d)" % (re.escape(DEV), "|".join(map(str, ports))),
                             log)
    finally:
        for s in socks:
            s.close()
