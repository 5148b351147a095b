"""acc-proxy's TCP and UDP data path between a LAN device and the internet.

    ns lan                      sandbox netns (router)                 ns inet
    192.168.77.20 --veth-- 192.168.77.1 | 10.77.0.1 --veth-- 10.77.0.2  node simulator
     (the device)          acc-proxy, client script,                    10.77.0.3  game server
                           dnsmasq on 127.0.0.1:53                      10.77.0.4  third party
                                                                        10.77.0.6  pass server
                                                                        10.77.0.7  black-listed
                                                                        10.77.0.8  CN2 download host

The proxy is configured over the management channel with the messages
acc-ctrl sends; the client script installs the redirection. Sockets of the
device and of the internet hosts are created inside their namespaces from
this process (setns on the creating thread), so the servers are threads.
"""
import contextlib
import ctypes
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from cloudsim import restore_hosts, write_hosts  # noqa: E402
from nodesim import NodeSim, dns_query, parse_dns_answer, udp_header  # noqa: E402

PID = os.getpid()
LAN_NS = "dp_lan_%d" % PID
INET_NS = "dp_inet_%d" % PID
DEV = "192.168.77.20"
GW = "192.168.77.1"
WAN = "10.77.0.1"
NODE = "10.77.0.2"
GAME = "10.77.0.3"
THIRD = "10.77.0.4"
PASS = "10.77.0.6"
BLACK = "10.77.0.7"
CN2_DL = "10.77.0.8"
INET_ADDRS = [NODE, GAME, THIRD, PASS, BLACK, CN2_DL]
PORT = 17500
PASSWORD = "4242"
USER = "simacc"
# acc-proxy's "tcp-handshake-timeout" here, seconds.
HANDSHAKE_TIMEOUT = 6
MGMT_PATH = "/tmp/tavuro_ctrl_proxy_fd"
PROXY_PATH = "/tmp/tavuro_proxy_fd"
SETS = {  # message key -> (set name, type)
    "ipWNetT": ("dp_wt", "hash:net"), "ipGNetT": ("dp_gt", "hash:net"),
    "ipBNetT": ("dp_bt", "hash:net"), "ipWNetU": ("dp_wu", "hash:net"),
    "ipGNetU": ("dp_gu", "hash:net"), "ipBNetU": ("dp_bu", "hash:net"),
    "ipWNetP": ("dp_wp", "hash:net,port"), "ipGNetP": ("dp_gp", "hash:net,port"),
    "ipBNetP": ("dp_bp", "hash:net,port"),
}

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)


@contextlib.contextmanager
def netns(name):
    """Runs the block's socket creation inside netns name (this thread)."""
    # The calling thread's own namespace: /proc/self is the main thread's,
    # which may be inside such a block itself at that moment.
    with open("/proc/thread-self/ns/net") as home, open("/run/netns/%s" % name) as target:
        if _libc.setns(target.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            _libc.setns(home.fileno(), CLONE_NEWNET)


def sock_in(ns, kind):
    with netns(ns):
        return socket.socket(socket.AF_INET, kind)


def wait_for(pred, timeout=20.0, step=0.02, what=None):
    """Polls pred until it is true; gives up after timeout seconds with
    what it last saw (what: a text or a callable giving one)."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            seen = what() if callable(what) else what
            raise AssertionError("gave up after %gs waiting for %s; last saw %r"
                                 % (timeout, seen or "the condition", v))
        time.sleep(step)


# ---- internet side --------------------------------------------------------

class Servers:
    """TCP and UDP servers on the internet hosts.

    TCP (port 7000 on every host, 7100 on PASS): answers each chunk with
    b"<local>|<peer>|" + chunk. UDP 7001: echoes with the same prefix. UDP
    7002 on GAME: answers from THIRD:7003 instead. Every UDP datagram is
    recorded as (local, peer, data).
    """

    def __init__(self):
        self.socks = []
        self.udp_seen = []
        self.accepted = []
        self.stop = False
        for ip in INET_ADDRS[1:]:
            self._tcp(ip, 7000)
            self._udp(ip, 7001)
        self._tcp(PASS, 7100)
        self.third = sock_in(INET_NS, socket.SOCK_DGRAM)
        self.third.bind((THIRD, 7003))
        self._udp(GAME, 7002, trigger=True)
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _tcp(self, ip, port):
        s = sock_in(INET_NS, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, port))
        s.listen(64)
        self.socks.append(("listen", s))

    def _udp(self, ip, port, trigger=False):
        s = sock_in(INET_NS, socket.SOCK_DGRAM)
        s.bind((ip, port))
        self.socks.append(("trigger" if trigger else "udp", s))

    def _loop(self):
        conns = {}
        while not self.stop:
            fds = [s for _, s in self.socks] + list(conns)
            r, _, _ = select.select(fds, [], [], 0.1)
            for s in r:
                kind = next((k for k, x in self.socks if x is s), None)
                if kind == "listen":
                    c, peer = s.accept()
                    self.accepted.append((s.getsockname(), peer))
                    conns[c] = True
                elif kind in ("udp", "trigger"):
                    data, peer = s.recvfrom(65535)
                    local = s.getsockname()
                    self.udp_seen.append((local, peer, data))
                    if kind == "trigger":
                        self.third.sendto(b"third:" + data, peer)
                    else:
                        s.sendto(tag(local, peer) + data, peer)
                else:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        del conns[s]
                        s.close()
                        continue
                    s.sendall(tag(s.getsockname(), s.getpeername()) + data)
        for c in conns:
            c.close()

    def close(self):
        self.stop = True
        self.thread.join()
        for _, s in self.socks:
            s.close()
        self.third.close()


def tag(local, peer):
    return ("%s:%d|%s:%d|" % (local[0], local[1], peer[0], peer[1])).encode()


# ---- router side ------------------------------------------------------------

class Manager:
    """The management channel as acc-ctrl uses it."""

    def __init__(self):
        if os.path.exists(MGMT_PATH):
            os.unlink(MGMT_PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(MGMT_PATH)
        # The authentication and clear-all messages run the client script
        # (many iptables calls) before they are answered.
        self.sock.settimeout(20.0)

    def send(self, msg, reply=True):
        self.sock.sendto(json.dumps(msg, separators=(",", ":")).encode(), PROXY_PATH)
        if reply:
            return self.sock.recv(65536)
        return None

    def dump(self, sub):
        """Lines of a table dump ("Cmd" 4); ends at the marker's reply."""
        self.sock.sendto(json.dumps({"Cmd": 4, "Subcmd": sub}).encode(), PROXY_PATH)
        self.sock.sendto(b'{"Cmd":3,"Subcmd":1}', PROXY_PATH)
        lines = []
        while True:
            d = self.sock.recv(65536)
            if d.startswith(b"[acc cfg]"):
                return lines
            lines.append(d.decode())

    def configure(self):
        self.send({"Cmd": 5, "Subcmd": 0, "black": [], "grey": [],
                   "white": ["1:1:dl.game.test:0:0:[]"], "cdn": [],
                   "cn2": ["1:1:dl.game.test:7000:acc.game.test:7100"]})
        self.send({"Cmd": 3, "Subcmd": 4, "udp-ports": [], "tcp-ports": []})
        self.send({"Cmd": 3, "Subcmd": 2, "flowRule": 5})
        cfg = {"Cmd": 3, "Subcmd": 0, "dns-addr": NODE, "dns-port": 5312}
        cfg.update({k: v[0] for k, v in SETS.items()})
        self.send(cfg)
        self.send({"Cmd": 1, "Subcmd": 0, "username": USER, "password": PASSWORD,
                   "proxy-server": NODE, "proxy-tcp-port": 9999, "proxy-udp-port": 8001,
                   "dev": [DEV]})

    def close(self):
        self.sock.close()
        os.unlink(MGMT_PATH)


def set_topology():
    run("ip", "netns", "add", LAN_NS)
    run("ip", "netns", "add", INET_NS)
    run("ip", "link", "add", "dplan0", "type", "veth", "peer", "name", "eth0", "netns", LAN_NS)
    run("ip", "link", "add", "dpwan0", "type", "veth", "peer", "name", "eth0", "netns", INET_NS)
    run("ip", "addr", "add", GW + "/24", "dev", "dplan0")
    run("ip", "addr", "add", WAN + "/24", "dev", "dpwan0")
    run("ip", "link", "set", "dplan0", "up")
    run("ip", "link", "set", "dpwan0", "up")
    for ns, addrs, gw in ((LAN_NS, [DEV], GW), (INET_NS, INET_ADDRS, WAN)):
        for a in addrs:
            run("ip", "-n", ns, "addr", "add", a + "/24", "dev", "eth0")
        run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", ns, "link", "set", "eth0", "up")
        run("ip", "-n", ns, "route", "add", "default", "via", gw)
    for k in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
              "net.ipv4.conf.default.rp_filter=0", "net.ipv4.conf.dplan0.rp_filter=0",
              "net.ipv4.conf.dpwan0.rp_filter=0"):
        run("sysctl", "-qw", k)


def proxy_fds(pid):
    """Descriptors of pid other than pipes: the TCP relay keeps a few empty
    pipes per thread for splice, their number bounded by the pool
    (proxy_pipe_fds), not by the connections."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if not os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("pipe:"):
                n += 1
        except OSError:
            pass
    return n


def all_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# Pipes the relay may keep when idle: 8 per relay thread (request and
# response), two descriptors each.
POOLED_PIPE_FDS_MAX = 2 * 8 * 2


def proxy_pipe_fds(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("pipe:"):
                n += 1
        except OSError:
            pass
    return n


@pytest.fixture(scope="module")
def env(tmp_path_factory, request):
    work = tmp_path_factory.mktemp("datapath")
    set_topology()
    for name, kind in SETS.values():
        run("ipset", "create", name, kind)
    run("ipset", "add", "dp_wt", GAME)
    run("ipset", "add", "dp_wu", GAME)
    run("ipset", "add", "dp_bt", BLACK)
    run("ipset", "add", "dp_bu", BLACK)
    write_hosts({"acc.game.test": PASS}, work)

    dnsmasq = subprocess.Popen(
        ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
         "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts",
         "--address=/router.test/192.0.2.55", "--address=/dl.game.test/" + CN2_DL,
         "--pid-file=%s" % (work / "dnsmasq.pid"), "--user=root"],
        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    node = NodeSim(work, addr=NODE, netns=INET_NS, user=USER, password=PASSWORD).start()
    servers = Servers()

    cfg = work / "proxy.json"
    cfg.write_text(json.dumps({
        "log": str(work / "proxy.log"), "script-cfg": os.path.join(
            os.environ["ACC_SRC"], "scripts", "client-script.sh"),
        "local-ip": GW, "local-port": PORT, "local-domain": "router.lan",
        "http-port": 17581, "https-port": 17582, "tcp-handshake-timeout": HANDSHAKE_TIMEOUT,
        "certificate-file": str(work / "c"), "private-key-file": str(work / "k"),
        # a module that uses this lab may add keys of its own
        **getattr(request.module, "PROXY_CFG_EXTRA", {})}))
    binary = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
    out_path = work / "proxy.out"
    out = open(out_path, "wb")
    proxy = subprocess.Popen([binary, "--config", str(cfg)], stdout=out, stderr=subprocess.STDOUT)
    mgr = None
    try:
        assert wait_for(lambda: os.path.exists(PROXY_PATH) or proxy.poll() is not None,
                        what="acc-proxy's socket")
        assert proxy.poll() is None, out_path.read_text(errors="replace")
        mgr = Manager()
        mgr.configure()
        assert wait_for(lambda: "TAVURO_ACC_UDP" in run("iptables", "-t", "mangle", "-S").stdout,
                        what=lambda: "the client script's rules in:\n" +
                        run("iptables", "-t", "mangle", "-S").stdout)
        yield {"node": node, "servers": servers, "proxy": proxy, "mgr": mgr, "work": work}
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
        restore_hosts()
        run("ip", "netns", "del", LAN_NS, check=False)
        run("ip", "netns", "del", INET_NS, check=False)
        run("ip", "link", "del", "dplan0", check=False)
        run("ip", "link", "del", "dpwan0", check=False)
    # Sanitizer builds report on the proxy's output.
    assert "Sanitizer" not in out_path.read_text(errors="replace")


# Socket waits hold on a loaded 2-CPU machine under the sanitizers; an
# answer normally takes milliseconds.
def tcp_dev(dst, timeout=15):
    s = sock_in(LAN_NS, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(dst)
    return s


def recv_some(s, want, timeout=15):
    s.settimeout(timeout)
    data = b""
    while want not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(s, timeout=15):
    s.settimeout(timeout)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True


def udp_dev():
    s = sock_in(LAN_NS, socket.SOCK_DGRAM)
    s.bind((DEV, 0))
    s.settimeout(10)
    return s


# ---- TCP --------------------------------------------------------------------

@pytest.mark.parametrize("dst,via_node,peer", [
    ((GAME, 7000), True, NODE),     # white set: through the node
    ((PASS, 7000), False, WAN),     # in no set: directly
])
def test_tcp_forward_and_pass(env, dst, via_node, peer):
    node = env["node"]
    since = node.mark()
    with contextlib.closing(tcp_dev(dst)) as s:
        s.sendall(b"hello")
        got = recv_some(s, b"hello")
    local, seen_peer, rest = got.split(b"|", 2)
    assert local.decode() == "%s:%d" % dst
    assert seen_peer.decode().split(":")[0] == peer
    assert rest == b"hello"
    connects = [r for r in node.records()[since:]
                if r.get("event") == "connect" and r["dst"] == "%s:%d" % dst]
    assert bool(connects) == via_node


def test_tcp_black_set_refused(env):
    with contextlib.closing(tcp_dev((BLACK, 7000))) as s:
        assert closed_by_peer(s)
    assert not [a for a in env["servers"].accepted if a[0][0] == BLACK]


def test_tcp_cn2_substitute(env):
    # The device resolves the download host through the router; the answer
    # registers the substitute (once acc-proxy has resolved the accelerating
    # server, after the answer went on), and the connections from then on go
    # there directly.
    with contextlib.closing(udp_dev()) as u:
        u.sendto(dns_query("dl.game.test"), (GW, 53))
        ans, src = u.recvfrom(4096)
    assert src == (GW, 53)
    assert parse_dns_answer(ans)[3][0][2] == CN2_DL
    substitute = ("%s:7100|%s:" % (PASS, WAN)).encode()
    seen = []

    def reaches_substitute():
        with contextlib.closing(tcp_dev((CN2_DL, 7000))) as s:
            s.sendall(b"dl")
            seen.append(recv_some(s, b"dl"))
        return seen[-1].startswith(substitute)
    wait_for(reaches_substitute, timeout=10.0, step=0.05, what=lambda: seen[-1:])


def test_tcp_bytes_before_connect_reply_follow_it(env):
    node = env["node"]
    node.set(delay_ms=300)
    try:
        since = node.mark()
        with contextlib.closing(tcp_dev((GAME, 7000))) as s:
            s.sendall(b"early")   # long before the node's CONNECT reply
            got = recv_some(s, b"early")
        assert got.endswith(b"|early")
        assert node.wait_records("connected", since=since)
    finally:
        node.set(delay_ms=0)


@pytest.mark.parametrize("key,value", [("method_reply", "0500"), ("auth_reply", "0100"),
                                        ("connect_reply", "05000001000000000000")])
def test_tcp_refused_handshake_closes_client(env, key, value):
    node = env["node"]
    node.set(**{key: value})
    try:
        with contextlib.closing(tcp_dev((GAME, 7000))) as s:
            s.sendall(b"x")
            assert closed_by_peer(s)
    finally:
        node.set(method_reply="0502", auth_reply="0500", connect_reply="0500")
    assert wait_for(lambda: env["mgr"].dump(3) == [],
                    what=lambda: "an empty TCP table: %s" % env["mgr"].dump(3))


def test_tcp_node_gone_mid_handshake_contained(env):
    node, pid = env["node"], env["proxy"].pid
    before = proxy_fds(pid)
    node.set(method_reply="", close_after=1)   # silent, then the node hangs up
    try:
        with contextlib.closing(tcp_dev((GAME, 7000))) as s:
            s.sendall(b"x")
            assert closed_by_peer(s)
    finally:
        node.set(method_reply="0502", close_after=0)
    # at most the baseline: a connection of an earlier test may still have
    # been closing when it was taken
    assert wait_for(lambda: env["mgr"].dump(3) == [] and proxy_fds(pid) <= before,
                    what=lambda: "an empty TCP table (%s) and %d descriptors (now %d)"
                    % (env["mgr"].dump(3), before, proxy_fds(pid)))


@pytest.mark.parametrize("dst", [
    ("10.77.0.9", 7000),   # nobody there: the connect itself is pending
    (GAME, 7000),          # through the node, closed during the handshake
])
def test_tcp_client_gone_before_link_is_up(env, dst):
    node, pid = env["node"], env["proxy"].pid
    before = proxy_fds(pid)
    node.set(delay_ms=500)
    try:
        s = tcp_dev(dst)
        try:
            # The link is entered, and waits for its connect or handshake.
            assert wait_for(lambda: env["mgr"].dump(3) != [], timeout=10,
                            what="the connection in the TCP table")
        finally:
            s.close()
        assert wait_for(lambda: env["mgr"].dump(3) == [] and proxy_fds(pid) <= before,
                        timeout=30, step=0.1,
                        what=lambda: "an empty TCP table (%s) and %d descriptors (now %d)"
                        % (env["mgr"].dump(3), before, proxy_fds(pid)))
    finally:
        node.set(delay_ms=0)


# ---- UDP --------------------------------------------------------------------

def test_udp_forward_header_and_reply_source(env):
    node = env["node"]
    since = node.mark()
    with contextlib.closing(udp_dev()) as u:
        u.sendto(b"ping", (GAME, 7001))
        data, src = u.recvfrom(4096)
    assert src == (GAME, 7001)
    local, peer, payload = data.split(b"|", 2)
    assert payload == b"ping"
    assert peer.decode().split(":")[0] == NODE
    rec = node.wait_records("udp", since=since, pred=lambda r: r["dst"] == "%s:7001" % GAME)[0]
    assert rec["header"] == udp_header(PASSWORD, GAME, 7001).hex()
    assert rec["password_ok"] is True


def test_udp_reply_from_third_party(env):
    with contextlib.closing(udp_dev()) as u:
        u.sendto(b"knock", (GAME, 7002))
        data, src = u.recvfrom(4096)
    assert src == (THIRD, 7003)
    assert data == b"third:knock"


def test_udp_pass_and_drop(env):
    servers, node = env["servers"], env["node"]
    since = node.mark()
    with contextlib.closing(udp_dev()) as u:
        u.sendto(b"direct", (PASS, 7001))
        data, src = u.recvfrom(4096)
        assert src == (PASS, 7001)
        assert data.split(b"|")[1].decode().split(":")[0] == WAN
        u.sendto(b"dropped", (BLACK, 7001))
        u.settimeout(0.5)
        with pytest.raises(socket.timeout):
            u.recvfrom(4096)
    assert not [x for x in servers.udp_seen if x[2] == b"dropped"]
    assert not [r for r in node.records()[since:]
                if r.get("event") == "udp" and r["dst"].startswith(PASS)]


def test_dns_to_router_answered_by_local_resolver(env):
    with contextlib.closing(udp_dev()) as u:
        u.sendto(dns_query("router.test", qid=0x4321), (GW, 53))
        ans, src = u.recvfrom(4096)
        port = u.getsockname()[1]
    assert src == (GW, 53)
    qid, rcode, name, answers = parse_dns_answer(ans)
    assert (qid, rcode, name) == (0x4321, 0, "router.test")
    assert answers[0][2] == "192.0.2.55"
    # The exchange was a flow of its own, released with its answer (the
    # release follows the send, so give it a moment).
    flow = lambda: [line for line in env["mgr"].dump(1) if "%s:%d]" % (DEV, port) in line]  # noqa: E731
    wait_for(lambda: not flow(), timeout=10, what=lambda: "the DNS flow released: %s" % flow())


def test_udp_empty_and_largest_datagrams(env):
    with contextlib.closing(udp_dev()) as u:
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        u.sendto(b"", (GAME, 7001))
        # With the forward header this one would exceed a datagram: dropped.
        u.sendto(b"y" * 65507, (GAME, 7001))
        u.sendto(b"x" * 65000, (PASS, 7001))     # relayed whole, not cut
        data, src = u.recvfrom(65535)
        assert src == (PASS, 7001) and data.endswith(b"|" + b"x" * 65000)
        u.sendto(b"after", (GAME, 7001))
        data, src = u.recvfrom(65535)
    assert src == (GAME, 7001) and data.endswith(b"|after")
    assert env["proxy"].poll() is None


def test_udp_idle_flow_released_by_sweep(env):
    mgr = env["mgr"]
    with contextlib.closing(udp_dev()) as u:
        u.sendto(b"idle", (PASS, 7001))
        u.recvfrom(4096)
        port = u.getsockname()[1]
    key = "[%s:%d]" % (DEV, port)
    start = time.monotonic()
    assert [line for line in mgr.dump(1) if key in line]
    # two sweep periods, and room for a loaded machine
    wait_for(lambda: not [line for line in mgr.dump(1) if key in line], timeout=90, step=0.5,
             what=lambda: "the idle flow released: %s" % [l for l in mgr.dump(1) if key in l])
    assert time.monotonic() - start >= 28


# ---- load -------------------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def nofile_limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3:5]
    raise AssertionError("no open-file limit")


def test_out_of_descriptors_no_spin_and_recovery(env):
    pid = env["proxy"].pid
    keep = tcp_dev((PASS, 7000))
    try:
        keep.sendall(b"a")
        recv_some(keep, b"a")
        # The limit counts every descriptor, the pooled pipes too.
        limit = all_fds(pid) + 6
        soft, hard = nofile_limits(pid)
        # Only the soft limit: raising a hard limit again needs privileges
        # the sandbox may not have.
        run("prlimit", "--pid", str(pid), "--nofile=%d:%s" % (limit, hard))
        flood = []
        try:
            for _ in range(20):
                try:
                    flood.append(tcp_dev((PASS, 7000), timeout=1))
                except OSError:
                    pass
            wait_for(lambda: all_fds(pid) >= limit - 1, timeout=15,
                     what=lambda: "%d descriptors (now %d)" % (limit - 1, all_fds(pid)))
            before = cpu_seconds(pid)
            time.sleep(1.0)
            assert cpu_seconds(pid) - before < 0.3   # no busy accept loop
            keep.sendall(b"still")                   # existing flows keep working
            assert recv_some(keep, b"still").endswith(b"still")
        finally:
            for s in flood:
                s.close()
            run("prlimit", "--pid", str(pid), "--nofile=%s:%s" % (soft, hard))
        # Recovers by itself once descriptors are free.
        def works():
            try:
                with contextlib.closing(tcp_dev((PASS, 7000), timeout=1)) as s:
                    s.sendall(b"back")
                    return recv_some(s, b"back", timeout=1).endswith(b"back")
            except OSError:
                return False
        assert wait_for(works, timeout=30, step=0.2, what="a connection after the flood")
    finally:
        keep.close()
    log = (env["work"] / "proxy.log").read_text(errors="replace")
    assert log.count("out of descriptors") <= 3


def settled_fds(pid):
    """The descriptor count once it has not changed for a few polls."""
    seen = []
    def settled():
        seen.append(proxy_fds(pid))
        return len(seen) >= 5 and len(set(seen[-5:])) == 1
    assert wait_for(settled, timeout=30, step=0.05,
                    what=lambda: "a steady descriptor count: %s" % seen[-10:])
    return seen[-1]


def test_descriptors_back_to_baseline_after_clear_all(env):
    pid, mgr = env["proxy"].pid, env["mgr"]
    # The baseline is taken between sessions: the domain configuration
    # also starts the download proxies, which a clear-all stops.
    assert mgr.send({"Cmd": 6, "Subcmd": 0}) == b"0"
    baseline = settled_fds(pid)
    mgr.configure()
    udps = [udp_dev() for _ in range(30)]
    tcps = []
    try:
        for i, u in enumerate(udps):
            u.sendto(b"u%d" % i, (GAME if i % 2 else PASS, 7001))
        # every first datagram answered (bench/flow_stress.sh repeats this)
        waiting = dict(enumerate(udps))
        deadline = time.monotonic() + 15
        while waiting and time.monotonic() < deadline:
            ready, _, _ = select.select(list(waiting.values()), [], [], 0.1)
            for i in [i for i, u in waiting.items() if u in ready]:
                waiting.pop(i).recvfrom(4096)
        assert not waiting, "no answer to the first datagram of flows %s: %s" % (
            sorted(waiting), [(u.getsockname(), "to", GAME if i % 2 else PASS)
                              for i, u in waiting.items()])
        for i in range(10):
            s = tcp_dev((GAME if i % 2 else PASS, 7000))
            s.sendall(b"t")
            recv_some(s, b"t")
            tcps.append(s)
        assert proxy_fds(pid) > baseline + 40
        assert mgr.send({"Cmd": 6, "Subcmd": 0}) == b"0"
        assert wait_for(lambda: proxy_fds(pid) == baseline, timeout=30,
                        what=lambda: "%d descriptors (now %d)" % (baseline, proxy_fds(pid)))
    finally:
        for s in udps + tcps:
            s.close()
        mgr.configure()
