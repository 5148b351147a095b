"""acc-proxy against a hostile LAN and a stalled node: device connections
that a node accepts and never answers, devices that give up during the
handshake, and a management reader too slow for the dumps it asks for.

Uses the lab of test_datapath.py (its module fixture and helpers).
"""
import contextlib
import json
import os
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_datapath import (  # noqa: E402,F401
    GAME, HANDSHAKE_TIMEOUT, PASS, PROXY_PATH, closed_by_peer, env, proxy_fds, recv_some,
    settled_fds, tcp_dev, wait_for)

READER_PATH = "/tmp/dp_slow_reader"
MARKER = b'{"Cmd":3,"Subcmd":1}'
MARKER_REPLY = b"[acc cfg] ucFlowRule : ["


@contextlib.contextmanager
def silent_node(node):
    node.set(silent=True)
    try:
        yield
    finally:
        node.set(silent=False)


def legit_echo(tag):
    """A flow through a working path (the direct one) still answers."""
    with contextlib.closing(tcp_dev((PASS, 7000))) as s:
        s.sendall(tag)
        return recv_some(s, tag).endswith(b"|" + tag)


def log_count(env, text):
    return (env["work"] / "proxy.log").read_text(errors="replace").count(text)


TIMED_OUT = "[tcp] socks5 handshake not finished within"


@pytest.mark.parametrize("devices_close", [True, False], ids=["devices-close", "devices-wait"])
def test_silent_node_holds_nothing(env, devices_close):
    """Many device connections against a node that accepts and never
    answers: each is released (at once when its device gives up, else
    after the handshake time-out), and a working path still works."""
    pid, mgr = env["proxy"].pid, env["mgr"]
    baseline = settled_fds(pid)
    timeouts = log_count(env, TIMED_OUT)
    with silent_node(env["node"]):
        socks = []
        try:
            opened = time.monotonic()
            for _ in range(60):
                socks.append(tcp_dev((GAME, 7000)))
            # All held at once (well within the time-out on any machine).
            assert wait_for(lambda: len(mgr.dump(3)) == 60, timeout=HANDSHAKE_TIMEOUT / 2), \
                (len(mgr.dump(3)), time.monotonic() - opened)
            assert legit_echo(b"meanwhile")
            if devices_close:
                for s in socks:
                    s.close()
            else:
                # The proxy gives up on the node and closes each device.
                for s in socks:
                    assert closed_by_peer(s, timeout=HANDSHAKE_TIMEOUT + 20)
            start = time.monotonic()
            back = wait_for(lambda: mgr.dump(3) == [] and proxy_fds(pid) == baseline,
                            timeout=HANDSHAKE_TIMEOUT + 20, step=0.1)
            print("released in %.2f s (time-out %d s), descriptors %d, baseline %d"
                  % (time.monotonic() - start, HANDSHAKE_TIMEOUT, proxy_fds(pid), baseline))
            assert back, (len(mgr.dump(3)), proxy_fds(pid), baseline)
        finally:
            for s in socks:
                s.close()
    new_timeouts = log_count(env, TIMED_OUT) - timeouts
    # Devices that gave up were released by their close, not by the time-out.
    assert new_timeouts == (0 if devices_close else 60), new_timeouts
    assert legit_echo(b"after")


@pytest.mark.parametrize("early", [b"", b"early"], ids=["nothing-sent", "bytes-sent"])
def test_device_closing_during_handshake(env, early):
    """A device that ends its side during the handshake having sent
    nothing has given up: released at once. One that sent bytes may only
    have half-closed (the two look the same), so its bytes are kept for
    the server: here the node stalls, and the handshake time-out ends it."""
    pid, mgr, node = env["proxy"].pid, env["mgr"], env["node"]
    baseline = settled_fds(pid)
    timeouts = log_count(env, TIMED_OUT)
    # The node answers the method selection, then stalls on the credentials.
    node.set(auth_reply="")
    try:
        s = tcp_dev((GAME, 7000))
        try:
            if early:
                s.sendall(early)   # waits in the kernel, not read before the link is up
            assert wait_for(lambda: [r for r in mgr.dump(3) if "ucTcpMark : [2]" in r],
                            timeout=5), mgr.dump(3)
        finally:
            s.close()
        timeout = HANDSHAKE_TIMEOUT + 10
        assert wait_for(lambda: mgr.dump(3) == [] and proxy_fds(pid) == baseline,
                        timeout=timeout, step=0.05), (mgr.dump(3), proxy_fds(pid))
    finally:
        node.set(auth_reply="0500")
    assert log_count(env, TIMED_OUT) == timeouts + (1 if early else 0)


# ---- management dumps to a slow reader -------------------------------------

class SlowReader:
    """A management client that leaves its queue full before reading."""

    def __init__(self):
        if os.path.exists(READER_PATH):
            os.unlink(READER_PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(READER_PATH)
        self.sock.settimeout(10.0)

    def close(self):
        self.sock.close()
        os.unlink(READER_PATH)

    def ask(self, msg, stall, pause=0.005):
        """Every datagram for msg up to the reply of a marker request sent
        after it; nothing is read for stall seconds, then one datagram
        per pause."""
        self.sock.sendto(json.dumps(msg, separators=(",", ":")).encode(), PROXY_PATH)
        self.sock.sendto(MARKER, PROXY_PATH)
        time.sleep(stall)
        out = []
        while True:
            d = self.sock.recv(65536)
            if d.startswith(MARKER_REPLY):
                return out
            out.append(d.decode())
            time.sleep(pause)


@pytest.fixture
def reader():
    r = SlowReader()
    yield r
    r.close()


@pytest.fixture
def fifty_links(env):
    socks = []
    try:
        for i in range(50):
            s = tcp_dev((PASS, 7000))
            s.sendall(b"hold")
            recv_some(s, b"hold")
            socks.append(s)
        assert wait_for(lambda: len(env["mgr"].dump(3)) == 50), len(env["mgr"].dump(3))
        yield socks
    finally:
        for s in socks:
            s.close()
        wait_for(lambda: env["mgr"].dump(3) == [])


def test_slow_reader_gets_whole_tcp_dump(env, fifty_links, reader):
    rows = reader.ask({"Cmd": 4, "Subcmd": 3}, stall=0.5)
    assert len(rows) == 50, rows
    assert all(r.startswith("[tcp request] [192.168.77.20:") and r.endswith(".\n")
               for r in rows), rows
    assert len({r.split(" zTcpReqFd")[0] for r in rows}) == 50


def test_slow_reader_gets_whole_domain_dump(env, reader):
    mgr = env["mgr"]
    domains = ["d%d.game.test" % i for i in range(50)]
    assert mgr.send({"Cmd": 5, "Subcmd": 0,
                     "grey": ["0:0:%s:0:0:[]" % d for d in domains]}) == b"0"
    try:
        got = reader.ask({"Cmd": 5, "Subcmd": 1}, stall=0.5)
    finally:
        assert mgr.send({"Cmd": 5, "Subcmd": 2, "domain": domains}) == b"0"
    assert got[-1] == "0", got[-3:]
    listed = [r.split("[", 1)[1].split("]", 1)[0] for r in got[:-1]]
    assert set(domains) <= set(listed), sorted(set(domains) - set(listed))


def test_stuck_reader_told_the_dump_was_cut(env, fifty_links, reader):
    """A reader that reads nothing for longer than the proxy waits gets
    the rows that fitted, then a line saying the dump was cut, before any
    later reply; the proxy goes on serving others meanwhile."""
    rows = reader.ask({"Cmd": 4, "Subcmd": 3}, stall=6.0, pause=0)
    assert 0 < len(rows) < 50 + 1, rows
    assert rows[-1] == "[manage] dump cut, %d of 50 lines sent.\n" % (len(rows) - 1), rows[-2:]
    assert all(r.startswith("[tcp request] ") for r in rows[:-1])
    assert len(env["mgr"].dump(3)) == 50
