"""A dual-stack device during an acceleration: the game over IPv4 through
the node, everything else over IPv6 as before.

    ns lan                        sandbox netns (router)               ns inet
    192.168.78.20     --veth--    192.168.78.1 | 10.78.0.1  --veth--   10.78.0.2  node simulator
    2001:db8:78:1::20             2001:db8:78:1::1 |                   10.78.0.3  game server
     (the device)                 2001:db8:78:2::1                     2001:db8:78:2::3 (the same)
                                  acc-proxy, client script             10.78.0.4  other service
                                  (IPv4 only), IPv6 forwarding         2001:db8:78:2::4 (the same)
                                                                       10.78.0.5  upstream DNS:
                                                                       game.test, other.test A+AAAA

The device resolves with the C library's resolver (A and AAAA on one
socket, IPv6 preferred), as a console would. game.test is a domain rule
of the session; other.test is not.
"""
import contextlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nodesim import NodeSim, dns_query, parse_dns_answer  # noqa: E402
from test_datapath import Manager, netns, run, wait_for  # noqa: E402

PID = os.getpid()
LAN_NS = "ds_lan_%d" % PID
INET_NS = "ds_inet_%d" % PID
DEV, DEV6 = "192.168.78.20", "2001:db8:78:1::20"
GW, GW6 = "192.168.78.1", "2001:db8:78:1::1"
WAN, WAN6 = "10.78.0.1", "2001:db8:78:2::1"
NODE = "10.78.0.2"
GAME, GAME6 = "10.78.0.3", "2001:db8:78:2::3"
OTHER, OTHER6 = "10.78.0.4", "2001:db8:78:2::4"
DNS = "10.78.0.5"
PORT = 17600
PASSWORD = "4242"
USER = "simacc"
SETS = {  # message key -> (set name, type)
    "ipWNetT": ("ds_wt", "hash:net"), "ipGNetT": ("ds_gt", "hash:net"),
    "ipBNetT": ("ds_bt", "hash:net"), "ipWNetU": ("ds_wu", "hash:net"),
    "ipGNetU": ("ds_gu", "hash:net"), "ipBNetU": ("ds_bu", "hash:net"),
    "ipWNetP": ("ds_wp", "hash:net,port"), "ipGNetP": ("ds_gp", "hash:net,port"),
    "ipBNetP": ("ds_bp", "hash:net,port"),
}
T_AAAA = 28


class Session(Manager):
    """The management messages of an acceleration of DEV with game.test."""

    def configure(self):
        self.send({"Cmd": 5, "Subcmd": 0, "black": [], "grey": [],
                   "white": ["1:1:game.test:0:0:[]"], "cdn": [], "cn2": []})
        self.send({"Cmd": 3, "Subcmd": 4, "udp-ports": [], "tcp-ports": []})
        self.send({"Cmd": 3, "Subcmd": 2, "flowRule": 5})
        cfg = {"Cmd": 3, "Subcmd": 0, "dns-addr": NODE, "dns-port": 5312}
        cfg.update({k: v[0] for k, v in SETS.items()})
        self.send(cfg)
        self.send({"Cmd": 1, "Subcmd": 0, "username": USER, "password": PASSWORD,
                   "proxy-server": NODE, "proxy-tcp-port": 9999, "proxy-udp-port": 8001,
                   "dev": [DEV]})


class Servers:
    """The game server and the other service on both families: TCP port
    7000 and UDP port 7001 answer b"<peer address>|" + what they got."""

    def __init__(self):
        self.socks = []
        self.stop = False
        for ip in (GAME, GAME6, OTHER, OTHER6):
            fam = socket.AF_INET6 if ":" in ip else socket.AF_INET
            with netns(INET_NS):
                t = socket.socket(fam, socket.SOCK_STREAM)
                u = socket.socket(fam, socket.SOCK_DGRAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind((ip, 7000))
            t.listen(16)
            u.bind((ip, 7001))
            self.socks += [t, u]
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        conns = []
        while not self.stop:
            r, _, _ = select.select(self.socks + conns, [], [], 0.1)
            for s in r:
                if s in conns:
                    data = s.recv(65536)
                    if data:
                        s.sendall(s.getpeername()[0].encode() + b"|" + data)
                    else:
                        conns.remove(s)
                        s.close()
                elif s.type == socket.SOCK_STREAM:
                    conns.append(s.accept()[0])
                else:
                    data, peer = s.recvfrom(65535)
                    s.sendto(peer[0].encode() + b"|" + data, peer)
        for c in conns:
            c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        for s in self.socks:
            s.close()


def set_topology():
    run("ip", "netns", "add", LAN_NS)
    run("ip", "netns", "add", INET_NS)
    run("ip", "link", "add", "dslan0", "type", "veth", "peer", "name", "eth0", "netns", LAN_NS)
    run("ip", "link", "add", "dswan0", "type", "veth", "peer", "name", "eth0", "netns", INET_NS)
    for dev, addrs in (("dslan0", [GW + "/24", GW6 + "/64"]),
                       ("dswan0", [WAN + "/24", WAN6 + "/64"])):
        for a in addrs:
            run("ip", "addr", "add", a, "dev", dev, *(["nodad"] if ":" in a else []))
        run("ip", "link", "set", dev, "up")
    for ns, addrs, gw, gw6 in ((LAN_NS, [DEV, DEV6], GW, GW6),
                               (INET_NS, [NODE, GAME, OTHER, DNS, GAME6, OTHER6], WAN, WAN6)):
        for a in addrs:
            if ":" in a:
                run("ip", "-n", ns, "addr", "add", a + "/64", "dev", "eth0", "nodad")
            else:
                run("ip", "-n", ns, "addr", "add", a + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "-n", ns, "route", "add", "default", "via", gw)
        run("ip", "-n", ns, "-6", "route", "add", "default", "via", gw6)
    for k in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
              "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
              "net.ipv4.conf.dslan0.rp_filter=0", "net.ipv4.conf.dswan0.rp_filter=0"):
        run("sysctl", "-qw", k)


def ask(ns, name, qtype, qid, server=DNS, timeout=10):
    """One DNS exchange from a fresh socket in ns: (answer bytes, sender)."""
    with netns(ns):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with contextlib.closing(u):
        u.settimeout(timeout)
        u.sendto(dns_query(name, qtype, qid), (server, 53))
        return u.recvfrom(4096)


def resolve(name):
    """The device's resolver: addresses of name, preferred first."""
    with netns(LAN_NS):
        infos = socket.getaddrinfo(name, 7000, type=socket.SOCK_STREAM)
    return [i[4][0] for i in infos]


def talk(addr, data):
    """A TCP exchange and a UDP one from the device with addr: the peer
    addresses the server saw."""
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with netns(LAN_NS):
        t = socket.socket(fam, socket.SOCK_STREAM)
        u = socket.socket(fam, socket.SOCK_DGRAM)
    with contextlib.closing(t), contextlib.closing(u):
        t.settimeout(15)
        t.connect((addr, 7000))
        t.sendall(data)
        got = b""
        while not got.endswith(data):
            chunk = t.recv(4096)
            assert chunk, "TCP to %s closed after %r" % (addr, got)
            got += chunk
        u.settimeout(15)
        u.sendto(data, (addr, 7001))
        ugot, src = u.recvfrom(4096)
    assert src[0] == addr and ugot.endswith(b"|" + data)
    return got.split(b"|")[0].decode(), ugot.split(b"|")[0].decode()


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    work = tmp_path_factory.mktemp("dualstack")
    set_topology()
    for name, kind in SETS.values():
        run("ipset", "create", name, kind)
    resolv = work / "resolv.conf"
    resolv.write_text("nameserver %s\noptions timeout:5 attempts:1\n" % DNS)
    run("mount", "--bind", str(resolv), "/etc/resolv.conf")
    dnsmasq = subprocess.Popen(
        ["ip", "netns", "exec", INET_NS, "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
         "--listen-address=" + DNS, "--bind-interfaces", "--port=53", "--no-resolv",
         "--no-hosts", "--address=/game.test/" + GAME, "--address=/game.test/" + GAME6,
         "--address=/other.test/" + OTHER, "--address=/other.test/" + OTHER6,
         "--pid-file=%s" % (work / "dnsmasq.pid"), "--user=root"],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    node = NodeSim(work, addr=NODE, netns=INET_NS, user=USER, password=PASSWORD).start()
    servers = Servers()
    cfg = work / "proxy.json"
    cfg.write_text(json.dumps({
        "log": str(work / "proxy.log"), "script-cfg": os.path.join(
            os.environ["ACC_SRC"], "scripts", "client-script.sh"),
        "local-ip": GW, "local-port": PORT, "local-domain": "router.lan",
        "http-port": 17681, "https-port": 17682,
        "certificate-file": str(work / "c"), "private-key-file": str(work / "k")}))
    out_path = work / "proxy.out"
    out = open(out_path, "wb")
    proxy = subprocess.Popen([os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy"),
                              "--config", str(cfg)], stdout=out, stderr=subprocess.STDOUT)
    mgr = None
    try:
        def dns_up():
            try:
                return _router_ask()
            except OSError:
                return None
        wait_for(dns_up, what="the upstream DNS answering the router")
        assert wait_for(lambda: os.path.exists("/tmp/tavuro_proxy_fd") or proxy.poll() is not None,
                        what="acc-proxy's socket")
        assert proxy.poll() is None, out_path.read_text(errors="replace")
        mgr = Session()
        mgr.configure()
        assert wait_for(lambda: "TAVURO_ACC_UDP" in run("iptables", "-t", "mangle", "-S").stdout,
                        what=lambda: run("iptables", "-t", "mangle", "-S").stdout)
        yield {"node": node, "proxy": proxy, "mgr": mgr, "work": work}
    finally:
        if mgr:
            mgr.close()
        proxy.kill()
        proxy.wait()
        out.close()
        servers.close()
        node.stop()
        dnsmasq.kill()
        dnsmasq.wait()
        run("umount", "/etc/resolv.conf", check=False)
        run("ip", "netns", "del", LAN_NS, check=False)
        run("ip", "netns", "del", INET_NS, check=False)
        run("ip", "link", "del", "dslan0", check=False)
        run("ip", "link", "del", "dswan0", check=False)
    assert "Sanitizer" not in out_path.read_text(errors="replace")


def _router_ask(name="other.test", qtype=T_AAAA, qid=0x5151):
    """The same exchange from the router itself, which is never steered."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with contextlib.closing(u):
        u.settimeout(0.5)
        u.sendto(dns_query(name, qtype, qid), (DNS, 53))
        return u.recvfrom(4096)[0]


def test_game_aaaa_answered_empty_at_once(env):
    mgr = env["mgr"]
    with netns(LAN_NS):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with contextlib.closing(u):
        u.bind((DEV, 0))
        u.settimeout(10)
        u.sendto(dns_query("game.test", T_AAAA, 0x2828), (DNS, 53))
        ans, src = u.recvfrom(4096)
        assert src == (DNS, 53)   # from the server the device asked
        qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", ans[:12])
        assert (qid, flags, qd, an, ns, ar) == (0x2828, 0x8180, 1, 0, 0, 0)
        assert ans[12:] == dns_query("game.test", T_AAAA)[12:]   # the question echoed
        # A flow made for the answered query alone ends with it.
        key = "[%s:%d] <--> [%s:53]" % (DEV, u.getsockname()[1], DNS)
        flow = lambda: [line for line in mgr.dump(1) if key in line]  # noqa: E731
        wait_for(lambda: not flow(), timeout=10, what=lambda: "the flow released: %s" % flow())
        # The A query of the same socket goes to the upstream and works.
        u.sendto(dns_query("game.test", 1, 0x0101), (DNS, 53))
        ans, src = u.recvfrom(4096)
    assert src == (DNS, 53)
    assert parse_dns_answer(ans)[:2] == (0x0101, 0)
    assert [a[2] for a in parse_dns_answer(ans)[3]] == [GAME]


def test_other_aaaa_passes_untouched(env):
    ans, src = ask(LAN_NS, "other.test", T_AAAA, 0x5151)
    assert src == (DNS, 53)
    assert ans == _router_ask("other.test", T_AAAA, 0x5151)
    assert parse_dns_answer(ans)[3][0][2] == OTHER6


def test_game_over_ipv4_through_the_node(env):
    node = env["node"]
    since = node.mark()
    addrs = resolve("game.test")
    assert addrs and all(":" not in a for a in addrs), addrs
    assert addrs[0] == GAME
    tcp_peer, udp_peer = talk(addrs[0], b"play")
    assert (tcp_peer, udp_peer) == (NODE, NODE)   # seen at the server as the node
    node.wait_records("connect", since=since, pred=lambda r: r["dst"] == "%s:7000" % GAME)
    node.wait_records("udp", since=since, pred=lambda r: r["dst"] == "%s:7001" % GAME)


def test_other_service_over_ipv6_directly(env):
    addrs = resolve("other.test")
    assert addrs[0] == OTHER6, addrs   # IPv6 preferred, as before the session
    assert OTHER in addrs
    assert talk(addrs[0], b"browse") == (DEV6, DEV6)   # seen as the device itself


def test_without_acceleration_the_game_prefers_ipv6(env):
    # What the answer changes: with the session ended the device gets the
    # game's IPv6 address and goes around the proxy.
    mgr = env["mgr"]
    assert mgr.send({"Cmd": 6, "Subcmd": 0}) == b"0"
    try:
        assert wait_for(lambda: "TAVURO_ACC_UDP" not in
                        run("iptables", "-t", "mangle", "-S").stdout,
                        what="the client script's rules removed")
        ans, _ = ask(LAN_NS, "game.test", T_AAAA, 0x2929)
        assert [a[2] for a in parse_dns_answer(ans)[3]] == [GAME6]
        assert resolve("game.test")[0] == GAME6
    finally:
        mgr.configure()
        wait_for(lambda: "TAVURO_ACC_UDP" in run("iptables", "-t", "mangle", "-S").stdout,
                 what="the client script's rules back")
