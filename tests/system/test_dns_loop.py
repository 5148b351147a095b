"""Sequential DNS queries from a device through acc-proxy, every answer
accounted for: answered, late (after the first wait) or lost, and for a lost
one whether the server ever saw its query (lost on the way out) or answered
it (lost on the way back).

The topology, acc-proxy and its configuration (flow rule 5: DNS watched)
are test_datapath.py's. The upstream server is a thread on the third-party
host that counts the queries it answers; the router's own resolver is
dnsmasq behind acc-proxy's alternate destination (it answers every name
under router.test).

ACC_DNS_LOOP_QUERIES sets the number of queries per case (the benchmark
bench/dns_loop.sh runs 100,000).
"""
import os
import select
import socket
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from nodesim import dns_query, parse_dns_answer  # noqa: E402
from test_datapath import (DEV, GW, INET_NS, LAN_NS, THIRD, env, netns,  # noqa: E402,F401
                           sock_in)

QUERIES = int(os.environ.get("ACC_DNS_LOOP_QUERIES", "20000"))
# An answer normally takes well under a millisecond; one not back after
# the first wait is waited for again, as late, until the second runs out.
FIRST_WAIT_S = 1.0
LOST_AFTER_S = float(os.environ.get("ACC_DNS_LOOP_LOST_S", "10"))
UPSTREAM_ANSWER = "198.51.100.77"


class Upstream:
    """A DNS server on THIRD:53 answering every A query with one address;
    remembers the names it answered."""

    def __init__(self):
        self.sock = sock_in(INET_NS, socket.SOCK_DGRAM)
        self.sock.bind((THIRD, 53))
        self.seen = set()
        self.stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            q, peer = self.sock.recvfrom(2048)
            qid, _, qd = struct.unpack("!HHH", q[:6])
            end = q.index(b"\x00", 12) + 5
            name = q[12:end - 4]
            self.seen.add(name)
            a = struct.pack("!HHHHHH", qid, 0x8180, 1, 1, 0, 0) + q[12:end]
            a += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(UPSTREAM_ANSWER)
            self.sock.sendto(a, peer)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def wire_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"


def udp_counters(ns=None):
    """The UDP line of /proc/net/snmp in ns (this thread's when None)."""
    def read():
        with open("/proc/thread-self/net/snmp") as f:
            lines = [line.split() for line in f if line.startswith("Udp:")]
        return dict(zip(lines[0][1:], map(int, lines[1][1:])))
    if ns is None:
        return read()
    with netns(ns):
        return read()


def run_loop(server, n, tag, fresh_socket):
    """n sequential queries to server; returns (late names, lost names,
    longest wait in seconds)."""
    s = None
    late, lost, longest = [], [], 0.0
    for i in range(n):
        if s is None or fresh_socket:
            if s is not None:
                s.close()
            s = sock_in(LAN_NS, socket.SOCK_DGRAM)
            s.bind((DEV, 0))
        name = "q%d.%s.router.test" % (i, tag)
        qid = i & 0xFFFF
        t0 = time.monotonic()
        s.sendto(dns_query(name, qid=qid), server)
        got = False
        while not got:
            left = t0 + LOST_AFTER_S - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([s], [], [], left)
            if not r:
                break
            data, src = s.recvfrom(4096)
            # a late answer of an earlier query on the same socket is not this one's
            rid, rcode, qname, _ = parse_dns_answer(data)
            got = src == server and rid == qid and qname == name and rcode == 0
        waited = time.monotonic() - t0
        longest = max(longest, waited)
        if not got:
            lost.append(name)
        elif waited > FIRST_WAIT_S:
            late.append((name, round(waited, 3)))
    s.close()
    return late, lost, longest


@pytest.fixture(scope="module")
def upstream(env):  # noqa: F811
    u = Upstream()
    yield u
    u.close()


@pytest.mark.parametrize("server,fresh_socket", [
    ((THIRD, 53), False),  # one client port for every query: its flow is set up again and again
    ((THIRD, 53), True),   # a new client port for each query
    ((GW, 53), False),     # the router's resolver, through the alternate destination
])
def test_sequential_queries_lose_no_answer(env, upstream, server, fresh_socket):  # noqa: F811
    tag = "%s-%s" % (server[0].replace(".", "-"), "fresh" if fresh_socket else "one")
    router0, dev0 = udp_counters(), udp_counters(LAN_NS)
    t0 = time.monotonic()
    late, lost, longest = run_loop(server, QUERIES, tag, fresh_socket)
    took = time.monotonic() - t0
    router1, dev1 = udp_counters(), udp_counters(LAN_NS)
    drops = {k: (router1[k] - router0[k], dev1[k] - dev0[k])
             for k in ("InErrors", "RcvbufErrors", "NoPorts") if k in router1}
    where = {name: ("answered by the server, lost on the way back"
                    if server[0] == THIRD and wire_name(name) in upstream.seen else
                    "never reached the server" if server[0] == THIRD else "lost")
             for name in lost}
    print("%d queries to %s in %.1fs: %d late, %d lost, longest wait %.3fs; UDP (router, device): %s"
          % (QUERIES, server[0], took, len(late), len(lost), longest, drops))
    assert not lost, (where, late, drops)
    if server[0] == THIRD:
        assert sum(1 for q in upstream.seen if q.endswith(wire_name(tag + ".router.test"))) == QUERIES


@pytest.mark.parametrize("server", [(THIRD, 53), (GW, 53)])
def test_queries_at_once_from_one_port_all_answered(env, upstream, server):  # noqa: F811
    # a stub resolver asks for several names at once from one socket
    tag = "%s-burst" % server[0].replace(".", "-")
    s = sock_in(LAN_NS, socket.SOCK_DGRAM)
    s.bind((DEV, 0))
    missing = []
    try:
        for r in range(max(QUERIES // 100, 20)):
            want = {}
            for k in range(3):
                name = "q%d-%d.%s.router.test" % (r, k, tag)
                want[(r * 3 + k) & 0xFFFF] = name
                s.sendto(dns_query(name, qid=(r * 3 + k) & 0xFFFF), server)
            deadline = time.monotonic() + LOST_AFTER_S
            while want:
                rd, _, _ = select.select([s], [], [], max(0, deadline - time.monotonic()))
                if not rd:
                    break
                data, src = s.recvfrom(4096)
                rid, rcode, qname, _ = parse_dns_answer(data)
                if src == server and rcode == 0 and want.get(rid) == qname:
                    del want[rid]
            missing += [(n, "answered by the server" if wire_name(n) in upstream.seen else "not seen")
                        for n in want.values()]
    finally:
        s.close()
    assert not missing, missing
