"""Every byte arrives whatever way a TCP connection ends: acc-proxy relays
a half-close (one side ends its sending, the other goes on) in both
directions, passed and forwarded through the node, and bytes sent before
the proxy's connect is up follow it, also when the device has half-closed
meanwhile.

Uses the lab of test_datapath.py (its module fixture and helpers); the
servers here listen on their own ports of the pass host and the game host.

  port 7201 (download): sends BODY bytes and closes at once.
  port 7202 (request): greets with b"G", reads the request until its end,
                       answers "<length>:<sha256>\\n" + REPLY bytes, closes.
"""
import contextlib
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_datapath import (  # noqa: E402,F401
    GAME, INET_NS, NODE, PASS, env, netns, proxy_fds, proxy_pipe_fds, sock_in, tcp_dev,
    wait_for, POOLED_PIPE_FDS_MAX)

DOWNLOAD_PORT, REQUEST_PORT = 7201, 7202
BODY = bytes((i * 7 + (i >> 13)) & 0xff for i in range(8 << 20))
REPLY = bytes((i * 31 + (i >> 11)) & 0xff for i in range(300000))


class CloseServers:
    def __init__(self):
        self.stop = False
        self.listeners = []
        self.threads = []
        for ip in (PASS, GAME):
            for port, fn in ((DOWNLOAD_PORT, self._download), (REQUEST_PORT, self._request)):
                s = sock_in(INET_NS, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((ip, port))
                s.listen(16)
                s.settimeout(0.2)
                self.listeners.append(s)
                t = threading.Thread(target=self._accept, args=(s, fn), daemon=True)
                t.start()
                self.threads.append(t)

    def _accept(self, lst, fn):
        while not self.stop:
            try:
                c, _ = lst.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(30)
            threading.Thread(target=self._serve, args=(c, fn), daemon=True).start()

    @staticmethod
    def _serve(c, fn):
        try:
            fn(c)
        except OSError:
            pass
        finally:
            c.close()

    @staticmethod
    def _download(c):
        c.sendall(BODY)
        c.shutdown(socket.SHUT_WR)

    @staticmethod
    def _request(c):
        c.sendall(b"G")
        got = bytearray()
        while True:
            d = c.recv(65536)
            if not d:
                break
            got += d
        c.sendall(b"%d:%s\n" % (len(got), hashlib.sha256(got).hexdigest().encode()) + REPLY)
        c.shutdown(socket.SHUT_WR)
        # The device's end came first; wait for nothing more, just close.

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join()
        for s in self.listeners:
            s.close()


@pytest.fixture(scope="module")
def servers(env):
    s = CloseServers()
    yield s
    s.close()


def read_all(s, timeout=30):
    s.settimeout(timeout)
    data = bytearray()
    while True:
        d = s.recv(1 << 20)
        if not d:
            return bytes(data)
        data += d


@contextlib.contextmanager
def syn_held(port):
    """Drops SYNs to port on the internet side while the block runs: the
    proxy's connect stays pending until the block ends (its SYN is sent
    again a second later)."""
    rule = ["-p", "tcp", "--syn", "--dport", str(port), "-j", "DROP"]
    subprocess.run(["ip", "netns", "exec", INET_NS, "iptables", "-I", "INPUT"] + rule, check=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "netns", "exec", INET_NS, "iptables", "-D", "INPUT"] + rule,
                       check=True)


PATHS = [pytest.param(PASS, id="pass"), pytest.param(GAME, id="forward")]


@pytest.mark.parametrize("host", PATHS)
def test_download_closed_by_server_read_late(env, servers, host):
    """The server sends more than every buffer on the way holds and closes;
    the device reads only once the server is long gone."""
    with contextlib.closing(tcp_dev((host, DOWNLOAD_PORT))) as s:
        time.sleep(1.0)  # the server has sent and closed by now
        got = read_all(s)
    assert len(got) == len(BODY)
    assert got == BODY


# (request size, when the device half-closes)
CASES = [
    (9, "at-once"),
    (9, "after-connect"),
    (200000, "at-once"),
    (200000, "after-connect"),
    (9, "before-connect"),
    (200000, "before-connect"),
]


@pytest.mark.parametrize("size,when", CASES, ids=["%d-%s" % c for c in CASES])
@pytest.mark.parametrize("host", PATHS)
def test_request_then_half_close(env, servers, host, size, when):
    """The device sends its request and ends its side; the server answers
    once it has seen that end, and the device reads the whole answer."""
    request = bytes((i * 13 + 5) & 0xff for i in range(size))
    mgr = env["mgr"]
    # Before the connect: the proxy's connect to the server (pass) or the
    # node (forward) is held back while the device sends and half-closes.
    held = syn_held(REQUEST_PORT if host == PASS else 9999) if when == "before-connect" \
        else contextlib.nullcontext()
    with contextlib.closing(tcp_dev((host, REQUEST_PORT))) as s:
        with held:
            if when == "after-connect":
                s.settimeout(15)
                assert s.recv(1) == b"G"
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            if when == "before-connect":
                assert wait_for(lambda: mgr.dump(3) != [], timeout=10,
                                what="the connection in the TCP table")
                time.sleep(0.3)
        got = read_all(s)
    if when != "after-connect":
        assert got[:1] == b"G", got[:40]
        got = got[1:]
    head, _, body = got.partition(b"\n")
    assert head == b"%d:%s" % (size, hashlib.sha256(request).hexdigest().encode()), \
        "the server got another request: %r" % head
    assert len(body) == len(REPLY)
    assert body == REPLY


def test_no_connection_or_pipe_left(env, servers):
    """Both sides ended, every link is released; the pipes left are the
    pools' empty ones."""
    pid, mgr = env["proxy"].pid, env["mgr"]
    assert wait_for(lambda: mgr.dump(3) == [], timeout=20,
                    what=lambda: "an empty TCP table: %s" % mgr.dump(3))
    assert proxy_pipe_fds(pid) <= POOLED_PIPE_FDS_MAX, proxy_pipe_fds(pid)
