"""Runner of bench/silent_node.sh: 1,000 device connections against a node
that accepts and never answers, in the namespaces of the data-path system
test. Two attacks: the devices close their connections at once (they give
up), and the devices keep them open (the proxy's handshake time-out must
end them). For each: a legitimate flow through a working path (new
connection and one echo) answered in how long, acc-proxy's descriptors and
CPU during the attack and 10 s after; the same figures measured before any
attack are the baseline."""
import contextlib
import os
import pathlib
import select
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "tests", "system"))
import test_datapath as t  # noqa: E402


class Dirs:
    """What the fixture wants of pytest's tmp_path_factory."""

    def __init__(self, root):
        self.root = pathlib.Path(root)

    def mktemp(self, name):
        p = self.root / name
        p.mkdir()
        return p


@contextlib.contextmanager
def datapath_env(root):
    gen = t.env.__pytest_wrapped__.obj(Dirs(root))
    env = next(gen)
    try:
        yield env
    finally:
        next(gen, None)


def legit_ms():
    """Milliseconds to a new flow's first answer; None: none within 5 s."""
    start = time.monotonic()
    try:
        with contextlib.closing(t.tcp_dev((t.PASS, 7000), timeout=5)) as s:
            s.sendall(b"legit")
            if not t.recv_some(s, b"legit", timeout=5).endswith(b"|legit"):
                return None
    except OSError as e:
        print("    (legit flow failed after %.1f s: %s)" % (time.monotonic() - start, e))
        return None
    return (time.monotonic() - start) * 1000


def open_many(n, timeout=20):
    """n device connections to the forwarded game server, opened at once."""
    socks = []
    for _ in range(n):
        s = t.sock_in(t.LAN_NS, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((t.GAME, 7000))
        socks.append(s)
    pending = {s.fileno(): s for s in socks}
    p = select.poll()
    for fd in pending:
        p.register(fd, select.POLLOUT)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in p.poll(200):
            p.unregister(fd)
            del pending[fd]
    ok = sum(1 for s in socks if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0)
    return socks, ok


class Sampler:
    """acc-proxy's descriptors (peak) and CPU share over a window."""

    def __init__(self, pid):
        self.pid = pid
        self.cpu0 = t.cpu_seconds(pid)
        self.t0 = time.monotonic()
        self.peak = t.proxy_fds(pid)

    def poll(self):
        self.peak = max(self.peak, t.proxy_fds(self.pid))

    def cpu_pct(self):
        return 100 * (t.cpu_seconds(self.pid) - self.cpu0) / (time.monotonic() - self.t0)


def window(pid, seconds, legit_every=0.25):
    """Samples for seconds, with a legitimate flow every legit_every."""
    s, lat = Sampler(pid), []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        lat.append(legit_ms())
        s.poll()
        time.sleep(legit_every)
    return s, lat


def fmt(lat, base):
    ok = [x for x in lat if x is not None]
    lost = "" if len(ok) == len(lat) else ", %d of %d unanswered" % (len(lat) - len(ok), len(lat))
    if not ok:
        return "legit never answered (%d tries)" % len(lat)
    p50, top = statistics.median(ok), max(ok)
    return "legit p50 %.1f ms (x%.1f), max %.1f ms (x%.1f)%s" % (
        p50, p50 / base, top, top / base, lost)


def attack(env, n, devices_close, base):
    pid, node = env["proxy"].pid, env["node"]
    node.set(silent=True)
    try:
        during = Sampler(pid)
        socks, ok = open_many(n)
        lat = [legit_ms()]
        during.poll()
        if devices_close:
            for s in socks:
                s.close()
        # Until just before the proxy's time-out would end the links.
        w, more = window(pid, max(0.5, t.HANDSHAKE_TIMEOUT - 1.0))
        during.peak = max(during.peak, w.peak)
        lat += more
        cpu_during = during.cpu_pct()
        after, lat_after = window(pid, 10.0, legit_every=1.0)
        fds_after = t.proxy_fds(pid)
        for s in socks:
            s.close()
    finally:
        node.set(silent=False)
    how = "devices close at once" if devices_close else "devices keep them open"
    print("%d connections (%d connected), %s:" % (n, ok, how))
    print("  during     : %s; descriptors peak %d; CPU %.1f%%"
          % (fmt(lat, base), during.peak, cpu_during))
    print("  10 s after : %s; descriptors %d at the end; CPU %.1f%%"
          % (fmt(lat_after, base), fds_after, after.cpu_pct()))
    return fds_after


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as d, datapath_env(d) as env:
        pid = env["proxy"].pid
        # Only errors in the log while measuring.
        env["mgr"].send({"Cmd": 7, "Subcmd": 0, "loglevel": 1}, reply=False)
        baseline_fds = t.settled_fds(pid)
        s, lat = window(pid, 3.0)
        base = statistics.median([x for x in lat if x is not None])
        print("acc-proxy, handshake time-out %d s; baseline (no attack): %s; descriptors %d; "
              "CPU %.1f%%" % (t.HANDSHAKE_TIMEOUT, fmt(lat, base), baseline_fds, s.cpu_pct()))
        for devices_close in (True, False):
            fds = attack(env, n, devices_close, base)
            print("  descriptors 10 s after vs baseline: %d / %d" % (fds, baseline_fds))
            t.wait_for(lambda: t.proxy_fds(pid) == baseline_fds, timeout=30)


if __name__ == "__main__":
    main()
