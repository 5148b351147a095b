"""Traffic of a LAN device for the soak lab: game-rate UDP flows, a chatty
TCP flow, short connections, bulk downloads and DNS queries, each in a
thread, each keeping its own figures."""

import contextlib
import socket
import struct
import threading
import time

import soaknet as sn


class UdpFlow(threading.Thread):
    """Datagrams at a fixed rate to an echo; counts answers and the longest
    time without one (a stall)."""

    def __init__(self, dst, pps, stop):
        super().__init__(daemon=True)
        self.dst, self.pps, self.stop_ev = dst, pps, stop
        self.sent = self.got = 0
        self.max_gap = 0.0
        self.errors = []

    def run(self):
        try:
            with contextlib.closing(sn.udp_dev(timeout=0.001)) as u:
                u.setblocking(False)
                period = 1.0 / self.pps
                nxt = time.monotonic()
                last = nxt
                while not self.stop_ev.is_set():
                    now = time.monotonic()
                    if now >= nxt:
                        u.sendto(struct.pack("!I", self.sent) + b"g" * 60, self.dst)
                        self.sent += 1
                        nxt += period
                    while True:
                        try:
                            u.recvfrom(2048)
                        except BlockingIOError:
                            break
                        self.got += 1
                        now = time.monotonic()
                        self.max_gap = max(self.max_gap, now - last)
                        last = now
                    time.sleep(max(0.0, min(nxt - time.monotonic(), 0.005)))
                # answers still under way
                end = time.monotonic() + 1.0
                while time.monotonic() < end:
                    try:
                        u.recvfrom(2048)
                        self.got += 1
                    except BlockingIOError:
                        time.sleep(0.01)
        except OSError as e:
            self.errors.append(repr(e))

    def loss(self):
        return 1.0 - self.got / self.sent if self.sent else 0.0


SLOW_S = 2.0  # a call taking longer is listed as slow


class Repeat(threading.Thread):
    """Calls fn every period seconds; counts successes and failures and
    lists the calls slower than SLOW_S."""

    def __init__(self, fn, period, stop):
        super().__init__(daemon=True)
        self.fn, self.period, self.stop_ev = fn, period, stop
        self.ok = self.failed = 0
        self.errors = []
        self.slow = []

    def run(self):
        while not self.stop_ev.is_set():
            t = time.monotonic()
            # when it began, to find it in the daemons' logs
            began = time.strftime("%H:%M:%S", time.localtime())
            try:
                if self.fn():
                    self.ok += 1
                else:
                    self.failed += 1
            except OSError as e:
                self.failed += 1
                if len(self.errors) < 5:
                    self.errors.append("%s (began %s)" % (repr(e), began))
            took = time.monotonic() - t
            if took > SLOW_S and len(self.slow) < 5:
                self.slow.append("%.1f s (began %s)" % (took, began))
            self.stop_ev.wait(max(0.0, self.period - took))


class ChattyTcp(threading.Thread):
    """One long TCP connection with small messages at a game's rate."""

    def __init__(self, dst, rate, stop):
        super().__init__(daemon=True)
        self.dst, self.rate, self.stop_ev = dst, rate, stop
        self.ok = 0
        self.errors = []

    def run(self):
        try:
            with contextlib.closing(sn.tcp_dev(self.dst, timeout=10)) as s:
                while not self.stop_ev.is_set():
                    msg = b"m%08d" % self.ok
                    s.sendall(msg)
                    got = b""
                    while len(got) < len(msg):
                        chunk = s.recv(64)
                        if not chunk:
                            raise OSError("closed by the proxy")
                        got += chunk
                    if got != msg:
                        raise OSError("wrong echo")
                    self.ok += 1
                    self.stop_ev.wait(1.0 / self.rate)
        except OSError as e:
            self.errors.append(repr(e))


def dns_ask(server, case, name=sn.GAME_DOMAIN, timeout=1.0):
    """One query of the device; returns the answer or None."""
    with contextlib.closing(sn.udp_dev(timeout)) as u:
        qid = (case << 8) | 0x2A
        u.sendto(sn.dns_query(name, qid=qid), server)
        try:
            data, _ = u.recvfrom(4096)
        except socket.timeout:
            return None
    return data


def mixed(stop, udp_pps=80, bulk_bytes=2_000_000):
    """The soak's mix; returns the threads (not started)."""
    return {
        "udp_game_1": UdpFlow((sn.GAME, 7001), udp_pps, stop),
        "udp_game_2": UdpFlow((sn.GAME, 7001), 60, stop),
        "udp_game_3": UdpFlow((sn.GAME, 7001), 100, stop),
        "udp_direct": UdpFlow((sn.DIRECT, 7001), 60, stop),
        "tcp_chatty": ChattyTcp((sn.GAME, 7000), 30, stop),
        # A connection gets 15 s: one that is late is listed as slow, one
        # that never completes is an error.
        "tcp_short_game": Repeat(lambda: sn.echo_once((sn.GAME, 7000), timeout=15), 0.25, stop),
        "tcp_short_direct": Repeat(lambda: sn.echo_once((sn.DIRECT, 7000), timeout=15), 0.5,
                                   stop),
        "tcp_bulk": Repeat(lambda: sn.bulk(sn.GAME, bulk_bytes) == bulk_bytes, 3.0, stop),
        "dns_valid": Repeat(lambda: dns_ask((sn.DNS, 53), 0x01) is not None, 1.0, stop),
        # dropped by the proxy: counted as "failed", expected
        "dns_malformed": Repeat(lambda: dns_ask((sn.DNS, 53), 0x02, timeout=0.3) is None, 5.0,
                                stop),
    }


def summary(threads):
    out = {}
    for name, t in threads.items():
        if isinstance(t, UdpFlow):
            out[name] = {"sent": t.sent, "got": t.got, "loss": round(t.loss(), 4),
                         "max_gap_s": round(t.max_gap, 3), "errors": t.errors}
        elif isinstance(t, ChattyTcp):
            out[name] = {"ok": t.ok, "errors": t.errors}
        else:
            out[name] = {"ok": t.ok, "failed": t.failed, "errors": t.errors, "slow": t.slow}
    return out
