"""acc-proxy's UDP flows against floods that used to take every
descriptor: the accelerated device itself opening flow after flow (a
query from a new source port each, to a resolver that never answers),
and an internet host spraying a passed flow's WAN port from thousands of
source ports. The device's own game flow and a new TCP connection keep
working meanwhile, the descriptors stay within the caps
("udp-max-flows-per-device", "udp-max-senders-per-flow", defaults) and
come back once the flood stops.

Uses the lab of test_datapath.py (its module fixture and helpers).
"""
import contextlib
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from test_datapath import (  # noqa: E402,F401
    DEV, GAME, INET_NS, LAN_NS, PASS, THIRD, WAN, dns_query, env, proxy_fds, recv_some,
    settled_fds, sock_in, tcp_dev, wait_for)

FLOWS_PER_DEVICE = 512    # default "udp-max-flows-per-device"
SENDERS_PER_FLOW = 64     # default "udp-max-senders-per-flow"
UNANSWERED_TIMEOUT = 5    # default "udp-unanswered-timeout"
# A flow holds its response socket and at most one request socket.
UDP_FDS_PER_DEVICE = 2 * FLOWS_PER_DEVICE
# The legitimate flows of the check and the sockets of the moment.
SLACK = 16
EVICTED = "[udp] flow caps reached"


@contextlib.contextmanager
def silent_resolver():
    """A UDP socket on PASS:53 that reads and never answers."""
    s = sock_in(INET_NS, socket.SOCK_DGRAM)
    s.bind((PASS, 53))
    stop = threading.Event()

    def drain():
        s.settimeout(0.2)
        while not stop.is_set():
            try:
                s.recvfrom(4096)
            except socket.timeout:
                pass
            except OSError:
                return
    t = threading.Thread(target=drain, daemon=True)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join(5)
        s.close()


class Legit:
    """The device's game flow (UDP echo through the node) and new TCP
    connections, tried in a loop while an attack runs."""

    def __init__(self):
        self.udp = sock_in(LAN_NS, socket.SOCK_DGRAM)
        self.udp.bind((DEV, 0))
        self.udp.settimeout(5)
        self.tries = self.udp_ok = self.tcp_ok = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def echo(self, n):
        tag = b"game-%d" % n
        self.udp.sendto(tag, (GAME, 7001))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                data, src = self.udp.recvfrom(4096)
            except socket.timeout:
                return False
            if src == (GAME, 7001) and data.endswith(b"|" + tag):
                return True
        return False

    def tcp(self, n):
        tag = b"tcp-%d" % n
        try:
            with contextlib.closing(tcp_dev((PASS, 7000), timeout=5)) as s:
                s.sendall(tag)
                return recv_some(s, tag, timeout=5).endswith(b"|" + tag)
        except OSError:
            return False

    def _run(self):
        while not self.stop.is_set():
            self.tries += 1
            self.udp_ok += self.echo(self.tries)
            self.tcp_ok += self.tcp(self.tries)
            time.sleep(0.05)

    def __enter__(self):
        assert self.echo(0), "the game flow answers before the attack"
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(30)
        self.udp.close()


def log_text(env):
    return (env["work"] / "proxy.log").read_text(errors="replace")


def run_attack(env, send_one, count):
    """Runs send_one(i) count times with the legitimate flows going on;
    returns the most descriptors seen above the baseline and the
    legitimate flows' record."""
    pid = env["proxy"].pid
    baseline = settled_fds(pid)
    most = 0
    with Legit() as legit:
        for i in range(count):
            send_one(i)
            if i % 50 == 0:
                most = max(most, proxy_fds(pid) - baseline)
        # The last flows are still being set up; their peak counts too.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            most = max(most, proxy_fds(pid) - baseline)
            time.sleep(0.05)
    return baseline, most, legit


def assert_recovered(pid, baseline):
    # Unanswered flows go after the unanswered time-out; the check's own
    # answered flows may stay until the 30 s idle sweep.
    wait_for(lambda: proxy_fds(pid) <= baseline + SLACK, timeout=UNANSWERED_TIMEOUT + 40,
             step=0.2, what=lambda: "descriptors near %d, now %d" % (baseline, proxy_fds(pid)))


def test_port_hopping_device(env):
    """The device sends 3,000 DNS queries, each from a new source port,
    to a resolver that never answers."""
    pid = env["proxy"].pid
    before = log_text(env).count(EVICTED)

    def query(i):
        with contextlib.closing(sock_in(LAN_NS, socket.SOCK_DGRAM)) as s:
            s.bind((DEV, 0))
            s.sendto(dns_query("hop%d.test" % i, qid=i & 0xFFFF), (PASS, 53))

    with silent_resolver():
        baseline, most, legit = run_attack(env, query, 3000)
        print("port hopping: descriptors +%d (cap %d), game flow %d/%d, tcp %d/%d"
              % (most, UDP_FDS_PER_DEVICE, legit.udp_ok, legit.tries, legit.tcp_ok, legit.tries))
        assert most <= UDP_FDS_PER_DEVICE + SLACK
        assert legit.tries > 0
        assert legit.udp_ok == legit.tries and legit.tcp_ok == legit.tries
        assert_recovered(pid, baseline)
    # One line per period, not one per eviction.
    evicted = log_text(env).count(EVICTED) - before
    assert 1 <= evicted <= 20, evicted


def test_sender_spray_on_passed_flow(env):
    """An internet host learns the WAN port of one passed flow and sends
    to it from 3,000 source ports: delivered to the device under the
    per-flow sender cap, without a socket for each."""
    pid = env["proxy"].pid
    victim = sock_in(LAN_NS, socket.SOCK_DGRAM)
    victim.bind((DEV, 0))
    victim.settimeout(5)
    with contextlib.closing(victim):
        victim.sendto(b"open", (PASS, 7001))
        data, _ = victim.recvfrom(4096)
        # The echo names the party it saw: the proxy's socket on the WAN.
        peer = data.split(b"|")[1].decode()
        host, port = peer.rsplit(":", 1)
        assert host == WAN
        wan_port = int(port)
        victim.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

        def send_one(i):
            with contextlib.closing(sock_in(INET_NS, socket.SOCK_DGRAM)) as s:
                s.bind((THIRD, 20000 + i))
                s.sendto(b"spray", (WAN, wan_port))

        baseline, most, legit = run_attack(env, send_one, 3000)
        got = 0
        victim.settimeout(0.2)
        with contextlib.suppress(socket.timeout):
            while True:
                data, src = victim.recvfrom(4096)
                got += data == b"spray"
        print("sender spray: descriptors +%d (cap %d), delivered %d, game flow %d/%d, tcp %d/%d"
              % (most, SENDERS_PER_FLOW, got, legit.udp_ok, legit.tries, legit.tcp_ok,
                 legit.tries))
        assert most <= SENDERS_PER_FLOW + SLACK
        assert got > 0   # open to senders the device never sent to
        assert legit.tries > 0
        assert legit.udp_ok == legit.tries and legit.tcp_ok == legit.tries
        # The passed flow itself still works.
        victim.settimeout(5)
        victim.sendto(b"again", (PASS, 7001))
        wait_for(lambda: victim.recvfrom(4096)[0].endswith(b"|again"), timeout=10)
    assert_recovered(pid, baseline)
