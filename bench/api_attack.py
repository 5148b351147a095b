"""Runner of bench/api_attack.sh: acc-ctrl's local API while one LAN host
(127.0.0.2) attacks it, against the same API at rest, in one run.

Attacks: 5,000 requests to the routes that write no reply, each kept
open by the attacker; 4,096 connections trickling one byte every 2 s;
5,000 idle connections; and the last two again with the attacker
reopening at once every connection the server closes (a connection
flood, as fast as one client can connect). Meanwhile the application
(127.0.0.3) asks AccStatus twice a second. Printed per attack: the
application's reply time (median, worst, failures), acc-ctrl's
descriptors and CPU (the process, and its HTTP server thread) during the
attack and over the 10 s after it. The capture thread watches "lo" here,
which carries the attacker's packets too.
acc-ctrl runs with the package's descriptor limit (4,096) and the
default connection cap.

Then the web console's GET /index.html from the application, one after
the other: median and 99th percentile idle, while a login of another
account waits for a cloud that answers after 40 s, and while the
attacker floods Login with bogus accounts against a cloud that refuses
them at once; each beside the idle figure. With "console" as the second
argument only this part runs."""
import os
import resource
import selectors
import socket
import statistics
import sys
import tempfile
import threading
import time
import pathlib
import re

sys.path.insert(0, os.path.join(os.environ["ACC_SRC"], "tests", "ctrl"))
from ctrlsim import HTTPD_PORT, CloudSim, Ctrl, api, base_config, request, write_config  # noqa: E402

ATTACKER, APP = "127.0.0.2", "127.0.0.3"
USER = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": 10001, "spId": "sp1"}
TICK = os.sysconf("SC_CLK_TCK")
NO_REPLY = [b"GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            b"POST /route/AccLog HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"]
TRICKLE = b"POST /route/AccStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 4096


class Probe:
    """acc-ctrl's descriptors and CPU (whole process, and its HTTP server
    thread), and the application's AccStatus."""

    def __init__(self, pid, httpd_tid):
        self.pid, self.tid = pid, httpd_tid

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def ticks(self, tid=None):
        path = "/proc/%d/stat" % self.pid if tid is None else "/proc/%d/task/%d/stat" % (self.pid, tid)
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def watch(self, seconds):
        """Samples for seconds: (reply times, failures, max fds, CPU share, last fds)."""
        times, failed, most = [], 0, 0
        t0, c0, h0 = time.monotonic(), self.ticks(), self.ticks(self.tid)
        end = t0 + seconds
        while time.monotonic() < end:
            most = max(most, self.fds())
            start = time.monotonic()
            try:
                rsp = api("/route/AccStatus", {"userId": 10001}, source=APP, timeout=5)
                if rsp["status"] != 0:
                    failed += 1
                else:
                    times.append(time.monotonic() - start)
            except (OSError, AssertionError, ValueError):
                failed += 1
            most = max(most, self.fds())
            time.sleep(max(0.0, 0.5 - (time.monotonic() - start)))
        spent = time.monotonic() - t0
        cpu = (self.ticks() - c0) / TICK / spent
        httpd = (self.ticks(self.tid) - h0) / TICK / spent
        return times, failed, most, (cpu, httpd), self.fds()


class Attacker(threading.Thread):
    """Opens n connections from ATTACKER; kind is "noreply", "trickle" or
    "idle". With reopen, every connection the server closes is opened
    again at once (a connection flood)."""

    def __init__(self, kind, n, reopen):
        super().__init__(daemon=True)
        self.kind, self.n, self.total = kind, n, None if reopen else n
        self.stop = threading.Event()
        self.opened = self.closed_by_server = 0
        self.socks = {}

    def open_one(self, sel):
        s = socket.socket()
        s.setblocking(False)
        s.bind((ATTACKER, 0))
        s.connect_ex(("127.0.0.1", HTTPD_PORT))
        self.socks[s] = 0
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        self.opened += 1

    def drop(self, sel, s):
        sel.unregister(s)
        s.close()
        del self.socks[s]

    def run(self):
        sel = selectors.DefaultSelector()
        next_byte = time.monotonic() + 2
        while not self.stop.is_set():
            while len(self.socks) < self.n and (self.total is None or self.opened < self.total):
                try:
                    self.open_one(sel)
                except OSError:
                    break
            for key, ev in sel.select(0.05):
                s = key.fileobj
                if ev & selectors.EVENT_READ:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:
                        self.closed_by_server += 1
                        self.drop(sel, s)
                        continue
                if ev & selectors.EVENT_WRITE and self.socks[s] == 0:
                    self.socks[s] = 1
                    try:
                        if self.kind == "noreply":
                            s.send(NO_REPLY[self.opened % 2])
                        elif self.kind == "trickle":
                            s.send(TRICKLE[:1])
                    except OSError:
                        pass
                    sel.modify(s, selectors.EVENT_READ)
            if self.kind == "trickle" and time.monotonic() >= next_byte:
                next_byte += 2
                for s, sent in list(self.socks.items()):
                    if sent:
                        try:
                            s.send(TRICKLE[sent:sent + 1])
                            self.socks[s] = sent + 1
                        except OSError:
                            pass
        for s in list(self.socks):
            self.drop(sel, s)


def row(title, during, after):
    def ms(v):
        return "%7.1f" % (v * 1000)
    t, failed, most, cpu, _ = during
    t2, failed2, _, cpu2, last = after
    med = ms(statistics.median(t)) if t else "      -"
    worst = ms(max(t)) if t else "      -"
    print(f"{title:34s} {med} {worst} {failed:4d}  {most:6d} {cpu[0] * 100:6.1f}% {cpu[1] * 100:6.1f}%"
          f"   {last:6d} {cpu2[0] * 100:6.1f}% {cpu2[1] * 100:6.1f}%  {failed2:4d}")
    return t, failed, most, cpu, last, cpu2


def console_gets(seconds, every=0.005):
    """GET /index.html from APP, one every 5 ms (fewer when one takes
    longer), for seconds: the reply times (s) and the failures. The pace
    keeps the client's closed connections (TIME_WAIT) far below the
    ephemeral ports, which would slow the later windows' connects."""
    times, failed = [], 0
    end = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < end:
        time.sleep(max(0.0, next_at - time.monotonic()))
        next_at += every
        start = time.monotonic()
        try:
            status, _, body = request("GET", "/index.html", source=APP, timeout=60)
            if status == 200 and body:
                times.append(time.monotonic() - start)
            else:
                failed += 1
        except OSError:
            failed += 1
    return times, failed


def pct(times, q):
    s = sorted(times)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def console_line(sim, window):
    """The console's GET idle, during a slow-cloud login and during a
    bogus-login flood, side by side."""
    print(f"\nconsole GET /index.html, {window:.0f} s each    {'p50 ms':>8s} {'p99 ms':>8s} "
          f"{'n':>6s} {'fail':>5s} {'p50/idle':>9s} {'p99/idle':>9s}")
    rows = []

    def show(title, times, failed):
        p50, p99 = pct(times, 0.5), pct(times, 0.99)
        base = rows[0] if rows else (p50, p99)
        rows.append((p50, p99))
        print(f"{title:38s} {p50 * 1000:8.2f} {p99 * 1000:8.2f} {len(times):6d} {failed:5d} "
              f"{p50 / base[0]:9.2f} {p99 / base[1]:9.2f}")

    show("idle (baseline)", *console_gets(window))

    other = dict(USER, userName="slowuser", userId=10002)
    sim.script("login", {"delay_ms": 40000})
    slow = threading.Thread(target=lambda: api("/route/Login", other, source=ATTACKER, timeout=120),
                            daemon=True)
    slow.start()
    sim.wait_requests("login", count=len(sim.requests("login")) + 1, timeout=30)
    show("during a 40 s cloud login", *console_gets(window))
    slow.join(120)

    sim.set_default("login", {"warnCode": 1001, "warnMsg": "bad password"})
    stop = threading.Event()
    sent = [0]

    def flood():
        k = 0
        while not stop.is_set():
            k += 1
            try:
                api("/route/Login", dict(USER, userName="bogus%d" % k, password="x"),
                    source=ATTACKER, timeout=30)
                sent[0] += 1
            except (OSError, AssertionError, ValueError):
                pass

    flooders = [threading.Thread(target=flood, daemon=True) for _ in range(8)]
    for t in flooders:
        t.start()
    show("during a bogus-login flood (8 clients)", *console_gets(window))
    stop.set()
    for t in flooders:
        t.join(60)
    print(f"{'':38s} flood: {sent[0]} logins answered")
    sim.set_default("login", None)


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    only_console = len(sys.argv) > 2 and sys.argv[2] == "console"
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))  # acc-ctrl's, as packaged
    with tempfile.TemporaryDirectory() as d, CloudSim(pathlib.Path(d) / "sim") as sim:
        tmp = pathlib.Path(d)
        cfg = base_config(tmp, sim, user_info=str(tmp / "user.json"),
                          web_root=os.path.join(os.environ["ACC_BIN"], "web-root"))
        ctrl = Ctrl(write_config(tmp, cfg), cfg["log"]).start()
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the attacker's
        try:
            assert api("/route/Login", USER)["status"] == 0
            tid = int(re.search(r"httpd pthread ID = (\d+)", ctrl.log()).group(1))
            probe = Probe(ctrl.proc.pid, tid)
            base_fds = probe.fds()
            if only_console:
                console_line(sim, window)
                return
            print(f"acc-ctrl: descriptor limit 4096, connection cap 64 (default), "
                  f"{base_fds} descriptors at rest; window {window:.0f} s, then 10 s after")
            print(f"{'':34s} {'AccStatus ms':>15s} {'fail':>5s}  {'during':>22s}   "
                  f"{'10 s after':>22s} {'fail':>5s}")
            print(f"{'':34s} {'median':>7s} {'worst':>7s} {'':5s}  {'fds':>6s} {'CPU':>7s} {'httpd':>7s}   "
                  f"{'fds':>6s} {'CPU':>7s} {'httpd':>7s}")
            rest = probe.watch(5)
            row("at rest (baseline)", rest, rest)
            verdict = []
            for title, kind, n, reopen in (("5,000 no-reply requests", "noreply", 5000, False),
                                           ("4,096 trickling connections", "trickle", 4096, False),
                                           ("5,000 idle connections", "idle", 5000, False),
                                           ("4,096 trickling, reopened", "trickle", 4096, True),
                                           ("5,000 idle, reopened", "idle", 5000, True)):
                a = Attacker(kind, n, reopen)
                a.start()
                during = probe.watch(window)
                a.stop.set()
                a.join()
                after = probe.watch(10)
                t, failed, most, cpu, last, cpu2 = row(title, during, after)
                print(f"{'':34s} attacker opened {a.opened}, server closed {a.closed_by_server}")
                verdict.append((title, bool(t) and max(t) < 1 and failed == 0,
                                last <= base_fds, cpu[0] < 0.10 and cpu2[0] < 0.10))
            print("goals: AccStatus within 1 s; descriptors back to the baseline within 10 s; "
                  "under 10% of a CPU")
            for title, fast, back, light in verdict:
                print(f"  {title:32s} reply {'met' if fast else 'NOT met'}, descriptors "
                      f"{'met' if back else 'NOT met'}, CPU {'met' if light else 'NOT met'}")
            console_line(sim, window)
        finally:
            ctrl.stop()


if __name__ == "__main__":
    main()
