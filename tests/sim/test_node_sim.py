"""acc-node-sim over real sockets: the handshake and its scripted faults,
the TCP relay, the master link, the UDP relay header and reply prefix,
echo, DNS from a zone with CNAME chains, and configuration errors."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "system"))
from nodesim import (NodeSim, NodeSimError, dns_query, parse_dns_answer,  # noqa: E402
                     password_number, recv_exact, sim_binary, socks_connect,
                     socks_handshake, udp_header)

PASSWORD = "4242"
ZONE = {
    "101-2.play.game.example": [("CNAME", "edge.example")],
    "edge.example": [("A", "1.2.3.4"), ("A", "1.2.3.5", 300), ("AAAA", "2001:db8::4")],
    "loop.example": [("CNAME", "loop.example")],
    "dangling.example": [("CNAME", "nowhere.example")],
    "region.game.example": [("A", "198.51.100.7")],
}


class EchoServers:
    """TCP and UDP echo on 127.0.0.1 (ephemeral ports), in threads."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.tcp_addr = self.tcp.getsockname()
        self.udp_addr = self.udp.getsockname()
        self.greeting = b""
        threading.Thread(target=self._tcp_loop, daemon=True).start()
        threading.Thread(target=self._udp_loop, daemon=True).start()

    def _tcp_loop(self):
        while True:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            if self.greeting:
                c.sendall(self.greeting)
            while True:
                d = c.recv(65536)
                if not d:
                    return  # the client's end: close ours too
                c.sendall(d)

    def _udp_loop(self):
        while True:
            try:
                d, a = self.udp.recvfrom(65536)
            except OSError:
                return
            self.udp.sendto(b"re:" + d, a)

    def close(self):
        self.tcp.close()
        self.udp.close()


@pytest.fixture(scope="module")
def echo():
    e = EchoServers()
    yield e
    e.close()


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    with NodeSim(tmp_path_factory.mktemp("nodesim"), "127.0.0.1", password=PASSWORD,
                 zone=ZONE) as n:
        yield n


@pytest.fixture
def fresh_node(tmp_path):
    """A node of the test's own, for faults that change the defaults."""
    nodes = []

    def make(**keys):
        n = NodeSim(tmp_path, "127.0.0.2", password=PASSWORD, name="n%d" % len(nodes), **keys)
        nodes.append(n)
        return n.start()
    yield make
    for n in nodes:
        n.stop()


def read_all(sock, timeout=5):
    sock.settimeout(timeout)
    out = b""
    while True:
        d = sock.recv(65536)
        if not d:
            return out
        out += d


def test_relay_round_trip_and_record(node, echo):
    since = node.mark()
    s = node.socks(echo.tcp_addr)
    with s:
        payload = os.urandom(300000)
        threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)),
                         daemon=True).start()
        assert read_all(s) == payload  # half-close passed through both ways
    dst = "%s:%d" % echo.tcp_addr
    conn = node.wait_records("connect", since=since)[0]
    assert conn["dst"] == dst and conn["master"] is False
    auth = node.wait_records("auth", since=since)[0]
    assert auth["user"] == "simacc" and auth["ok"] and not auth["redial"]
    assert node.wait_records("method", since=since)[0]["methods"] == [2]
    node.wait_records("close", since=since, pred=lambda r: r.get("dst") == dst)


def test_bytes_sent_with_connect_reach_destination(node, echo):
    """Bytes behind the CONNECT request in one segment are relayed first."""
    s = socket.create_connection((node.addr, node.tcp_port), timeout=5)
    with s:
        s.sendall(b"\x05\x01\x02")
        assert recv_exact(s, 2) == b"\x05\x02"
        s.sendall(b"\x01\x06simacc\x04" + PASSWORD.encode())
        assert recv_exact(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(echo.tcp_addr[0])
                  + struct.pack("!H", echo.tcp_addr[1]) + b"early")
        assert recv_exact(s, 2 + 5) == b"\x05\x00early"


@pytest.mark.parametrize("user,password", [
    ("simacc", "4243"), ("other", PASSWORD), ("", ""),
])
def test_wrong_credentials_refused_and_closed(node, echo, user, password):
    since = node.mark()
    s = socket.create_connection((node.addr, node.tcp_port), timeout=5)
    with s:
        s.sendall(b"\x05\x01\x02")
        assert recv_exact(s, 2) == b"\x05\x02"
        u, p = user.encode(), password.encode()
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        assert read_all(s) == b"\x05\x01"
    assert node.wait_records("auth", since=since)[0]["ok"] is False


@pytest.mark.parametrize("request_bytes,reply", [
    (b"\x04\x01\x02", b""),                                    # not SOCKS5: closed
    (b"\x05\x01\x02\x01\x06simacc\x044242\x05\x01\x00\x03", b"\x05\x02\x05\x00\x05\x08"),
    (b"\x05\x01\x02\x01\x06simacc\x044242\x05\x02\x00\x01", b"\x05\x02\x05\x00\x05\x07"),
    (b"\x05\x01\x02\x01\x06simacc\x044242\x04\x07", b"\x05\x02\x05\x01"),  # bad suffix
])
def test_malformed_handshakes_closed(node, request_bytes, reply):
    s = socket.create_connection((node.addr, node.tcp_port), timeout=5)
    with s:
        s.sendall(request_bytes)
        assert read_all(s) == reply
    assert node.alive()


def test_unreachable_destination_gets_05_05(node):
    with socket.socket() as probe:  # a port nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    since = node.mark()
    s = socket.create_connection((node.addr, node.tcp_port), timeout=5)
    with s:
        with pytest.raises(NodeSimError, match="connect reply 0505"):
            socks_handshake(s, "simacc", PASSWORD, ("127.0.0.1", port))
    node.wait_records("connect-failed", since=since)


@pytest.mark.parametrize("keys,step,expected", [
    ({"method_reply": "05ff"}, "method", b"\x05\xff"),
    ({"method_reply": "0500"}, "method", b"\x05\x00"),
    ({"auth_reply": "0100"}, "auth", b"\x01\x00"),
    ({"connect_reply": "05000001000000000000"}, "connect", b"\x05\x00\x00\x01" + bytes(6)),
])
def test_scripted_replies_sent_verbatim(fresh_node, echo, keys, step, expected):
    n = fresh_node(**keys)
    s = socket.create_connection((n.addr, n.tcp_port), timeout=5)
    with s:
        s.sendall(b"\x05\x01\x02")
        got = s.recv(64)
        if step != "method":
            assert got == b"\x05\x02"
            s.sendall(b"\x01\x06simacc\x04" + PASSWORD.encode())
            got = s.recv(64)
        if step == "connect":
            assert got == b"\x05\x00"
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(echo.tcp_addr[0])
                      + struct.pack("!H", echo.tcp_addr[1]))
            got = recv_exact(s, len(expected))
        assert got == expected


def test_master_link_heartbeat_and_redial(node):
    since = node.mark()
    with node.master() as m:
        m.sendall(b"\x2a\x00")
        assert recv_exact(m, 2) == b"\x2a\x00"
    with node.master(redial=True):
        pass
    conns = node.wait_records("connect", count=2, since=since)
    assert [c["dst"] for c in conns] == ["0.0.0.0:5555"] * 2
    assert all(c["master"] for c in conns)
    assert [a["redial"] for a in node.wait_records("auth", count=2, since=since)] == [False, True]
    node.wait_records("heartbeat", since=since)


def test_close_after_ends_master_link(fresh_node):
    n = fresh_node(close_after=1)
    with n.master() as m:
        assert read_all(m, timeout=5) == b""
    n.wait_records("close", pred=lambda r: r["reason"] == "close-after")


def test_silent_node_answers_nothing_until_reset(fresh_node):
    n = fresh_node(silent=True)
    with socket.create_connection((n.addr, n.tcp_port), timeout=5) as s:
        s.sendall(b"\x05\x01\x02")
        s.settimeout(0.3)
        with pytest.raises(socket.timeout):
            s.recv(16)
    e = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with e:
        e.settimeout(0.3)
        e.sendto(b"1", (n.addr, n.echo_port))
        with pytest.raises(socket.timeout):
            e.recv(16)
        n.set(silent=False)
        e.settimeout(5)
        e.sendto(b"1", (n.addr, n.echo_port))
        assert e.recv(16) == b"1"
    with n.master() as m:  # the handshake works again
        m.sendall(b"\x2a\x00")
        assert recv_exact(m, 2) == b"\x2a\x00"


def test_udp_relay_header_and_reply_prefix(node, echo):
    since = node.mark()
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        hdr = udp_header(PASSWORD, *echo.udp_addr)
        for i in range(3):
            c.sendto(hdr + b"ping%d" % i, (node.addr, node.udp_port))
            data, sender = c.recvfrom(2048)
            assert sender == (node.addr, node.udp_port)
            assert data[:6] == socket.inet_aton(echo.udp_addr[0]) + struct.pack("!H", echo.udp_addr[1])
            assert data[6:] == b"re:ping%d" % i
    recs = node.wait_records("udp", since=since)
    assert len(recs) == 1  # once per flow
    assert recs[0]["header"] == hdr.hex() and recs[0]["password_ok"]
    assert recs[0]["dst"] == "%s:%d" % echo.udp_addr and recs[0]["len"] == 5


@pytest.mark.parametrize("first,second", [
    (4243, 4243),        # wrong number
    (4242, 4243),        # halves differ
    (0x92100000, 4242),  # the number big-endian is not accepted
])
def test_udp_relay_refuses_bad_password(node, echo, first, second):
    since = node.mark()
    hdr = struct.pack("<II", first, second) + socket.inet_aton(echo.udp_addr[0]) \
        + struct.pack("!H", echo.udp_addr[1])
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(0.3)
        c.sendto(hdr + b"x", (node.addr, node.udp_port))
        with pytest.raises(socket.timeout):
            c.recv(64)
    rec = node.wait_records("udp", since=since)[0]
    assert rec["password_ok"] is False and rec["header"] == hdr.hex()


def test_password_number_rules():
    cases = [("4242", 4242), ("simvpnpass", 0), ("12ab", 12), ("", 0),
             ("4294967297", 1)]
    for text, number in cases:
        assert password_number(text) == number, text


def test_echo_and_short_relay_datagram(node):
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        c.sendto(b"1", (node.addr, node.echo_port))
        assert c.recvfrom(16) == (b"1", (node.addr, node.echo_port))
        since = node.mark()
        c.sendto(b"short", (node.addr, node.udp_port))
        assert node.wait_records("bad", since=since)[0]["service"] == "udp"


def test_delay_and_loss(fresh_node):
    n = fresh_node(delay_ms=200)
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        t0 = time.monotonic()
        c.sendto(b"1", (n.addr, n.echo_port))
        assert c.recv(16) == b"1"
        assert time.monotonic() - t0 >= 0.2
        n.set(delay_ms=0, loss_percent=100)
        c.settimeout(0.3)
        for _ in range(5):
            c.sendto(b"1", (n.addr, n.echo_port))
        with pytest.raises(socket.timeout):
            c.recv(16)


def test_echo_delay_and_jitter(fresh_node):
    """Echo replies wait the base delay give or take the jitter, and a
    reload takes both keys."""
    n = fresh_node(echo_delay_ms=150, echo_jitter_ms=50)
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        for _ in range(5):
            t0 = time.monotonic()
            c.sendto(b"1", (n.addr, n.echo_port))
            assert c.recv(16) == b"1"
            assert time.monotonic() - t0 >= 0.1
        n.set(echo_delay_ms=0, echo_jitter_ms=0)
        c.sendto(b"2", (n.addr, n.echo_port))
        assert c.recv(16) == b"2"


@pytest.mark.parametrize("name,qtype,rcode,answers", [
    # the rewritten game name: chain from the asked name to the addresses
    ("101-2.play.game.example", 1, 0, [("101-2.play.game.example", 5, "edge.example"),
                                       ("edge.example", 1, "1.2.3.4"),
                                       ("edge.example", 1, "1.2.3.5")]),
    ("101-2.play.game.example", 28, 0, [("101-2.play.game.example", 5, "edge.example"),
                                        ("edge.example", 28, "2001:db8::4")]),
    ("EDGE.Example.", 1, 0, [("EDGE.Example", 1, "1.2.3.4"), ("EDGE.Example", 1, "1.2.3.5")]),
    # a game prefix not in the zone falls back to the rest of the name
    ("7-3.region.game.example", 1, 0, [("7-3.region.game.example", 1, "198.51.100.7")]),
    ("region.game.example", 28, 0, []),              # name exists, type does not
    ("missing.example", 1, 3, []),
    ("x-3.region.game.example", 1, 3, []),           # not a numeric prefix
    ("dangling.example", 1, 0, [("dangling.example", 5, "nowhere.example")]),
    ("loop.example", 1, 0, [("loop.example", 5, "loop.example")] * 8),
])
def test_dns_answers(node, name, qtype, rcode, answers):
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        c.sendto(dns_query(name, qtype, qid=0x4321), (node.addr, node.dns_port))
        qid, got_rcode, qname, got = parse_dns_answer(c.recv(4096))
    assert (qid, got_rcode, qname) == (0x4321, rcode, name.rstrip("."))
    assert [(o, t, v) for o, t, v, _ in got] == answers
    if name == "edge.example" and got:
        assert [ttl for *_, ttl in got] == [60, 300]


def test_dns_malformed_and_reload(node):
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with c:
        c.settimeout(5)
        # a question name that runs past the end: FORMERR with the same id
        c.sendto(struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x09abc", (node.addr, node.dns_port))
        qid, rcode, _, answers = parse_dns_answer(c.recv(4096))
        assert (qid, rcode, answers) == (7, 1, [])
        c.sendto(b"\x00\x01", (node.addr, node.dns_port))  # no header: dropped
        node.write_zone(dict(ZONE, **{"new.example": [("A", "10.1.2.3")]}))
        c.sendto(dns_query("new.example"), (node.addr, node.dns_port))
        assert parse_dns_answer(c.recv(4096))[3] == [("new.example", 1, "10.1.2.3", 60)]
        # a zone that does not parse is refused and the served one stays
        with pytest.raises(NodeSimError, match="zone line 1"):
            node.write_zone("new.example A 300.1.2.3\n")
        c.sendto(dns_query("new.example"), (node.addr, node.dns_port))
        assert parse_dns_answer(c.recv(4096))[3] == [("new.example", 1, "10.1.2.3", 60)]
        node.write_zone(ZONE)


@pytest.mark.parametrize("args,message", [
    (["--addr", "not-an-ip"], "IPv4"),
    (["--addr", "127.0.0.1", "--bogus", "1"], "unknown option"),
    (["--addr", "127.0.0.1", "--tcp-port", "70000"], "tcp-port"),
    (["--addr", "127.0.0.1", "--method-reply", "05f"], "method-reply"),
    (["--addr", "127.0.0.1", "--loss-percent", "101"], "loss-percent"),
    (["--addr", "127.0.0.1", "--echo-jitter-ms", "-5"], "echo-jitter-ms"),
    (["--addr", "127.0.0.1", "--config", "/nonexistent.json"], "config file"),
])
def test_bad_configuration_exits_1(tmp_path, args, message):
    p = subprocess.run([sim_binary()] + args, capture_output=True, text=True, timeout=10)
    assert p.returncode == 1
    assert p.stdout.startswith("[ERROR] [line:") and message in p.stdout


def test_bad_zone_line_named(tmp_path):
    zone = tmp_path / "bad.zone"
    zone.write_text("ok.example A 1.2.3.4\nbad.example MX mail.example\n")
    p = subprocess.run([sim_binary(), "--addr", "127.0.0.1", "--zone-file", str(zone)],
                       capture_output=True, text=True, timeout=10)
    assert p.returncode == 1 and "zone line 2" in p.stdout


def test_many_connections_leave_no_descriptors(node, echo):
    pid = node.proc.pid
    base = len(os.listdir("/proc/%d/fd" % pid))
    socks = [node.socks(echo.tcp_addr) for _ in range(50)]
    for s in socks:
        s.sendall(b"x")
        assert recv_exact(s, 1) == b"x"
        s.close()
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/%d/fd" % pid)) > base and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(os.listdir("/proc/%d/fd" % pid)) == base
