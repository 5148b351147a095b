"""acc-ctrl's local API while the cloud is slow: a login waits for a cloud
that answers after 20 s, and meanwhile the routes that need no cloud and
the console's files are answered; logins queued behind it are answered
one after the other in the order they came; a client that goes away
while its login waits; a bound on the requests that may wait; an app
login racing the automatic login.

    application 127.0.0.1 --> acc-ctrl 127.0.0.1:8090 --> CloudSim
                                (login replies delayed)

Order is asserted, never a time bound: "answered while the login was
pending" means the answer arrived before the login's. The times are
printed (pytest -s) for the reader.
"""

import json
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import (GOOD, HTTPD_PORT, USER_INFO, CloudSim, api, ctrl_starter,  # noqa: E402
                     request, wait_for)

SLOW_MS = 20000
QUEUED = 50


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def start_ctrl(sim, tmp_path):
    root = tmp_path / "web"
    root.mkdir()
    (root / "index.html").write_text("<!doctype html><title>console</title>")
    with ctrl_starter(sim, tmp_path, clean_stop=True, web_root=str(root)) as start:
        yield start


def account(k):
    """The k-th test account, and the cloud's reply that accepts it."""
    body = {"userName": "user%02d" % k, "password": "pw%02d" % k, "userId": 20000 + k, "spId": "sp1"}
    reply = {"merge": {"dbLoginID": body["userName"], "dbVerifyCode": body["password"].upper(),
                       "userId": body["userId"]}}
    return body, reply


def raw_post(path, body):
    """Sends a POST on a connection of its own and leaves the answer to
    Answer.read; returns the connected socket."""
    data = json.dumps(body).encode()
    s = socket.create_connection(("127.0.0.1", HTTPD_PORT), timeout=5)
    s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\n\r\n%s" % (path.encode(), len(data), data))
    return s


class Answers(threading.Thread):
    """Reads the answers of raw_post sockets until each connection closes;
    order holds the socket indexes as their answers completed."""

    def __init__(self, socks):
        super().__init__(daemon=True)
        self.socks = socks
        self.data = [b""] * len(socks)
        self.done_at = [None] * len(socks)
        self.order = []
        self.lock = threading.Lock()
        self.added = []
        self.finished = threading.Event()  # no more sockets will be added

    def add(self, s):
        with self.lock:
            self.socks.append(s)
            self.data.append(b"")
            self.done_at.append(None)
            self.added.append(len(self.socks) - 1)

    def run(self):
        sel = selectors.DefaultSelector()
        for i, s in enumerate(self.socks):
            sel.register(s, selectors.EVENT_READ, i)
        open_ = len(self.socks)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            with self.lock:
                for i in self.added:
                    sel.register(self.socks[i], selectors.EVENT_READ, i)
                    open_ += 1
                self.added = []
            if open_ == 0 and self.finished.is_set():
                break
            for key, _ in sel.select(0.05):
                i = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    self.data[i] += chunk
                    continue
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_ -= 1
                self.done_at[i] = time.monotonic()
                self.order.append(i)

    def json(self, i):
        head, _, body = self.data[i].partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK"), self.data[i][:200]
        return json.loads(body)


def read_by_server(count):
    """True when count connections to the API are established and the
    server has read everything sent on them (its receive queues empty)."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % HTTPD_PORT],
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
    queues = [int(line.split()[0]) for line in out if line.strip()]
    return len(queues) >= count and not any(queues)


def quick_requests(t0, userid):
    """AccStatus, DevList and the console's index; returns (name, time, answer)."""
    out = []
    for name, call in (("AccStatus", lambda: api("/route/AccStatus", {"userId": userid})),
                       ("DevList", lambda: api("/route/DevList", {"userId": userid})),
                       ("index", lambda: request("GET", "/index.html"))):
        got = call()
        out.append((name, time.monotonic() - t0, got))
    return out


def test_routes_without_cloud_are_answered_while_a_slow_login_waits(start_ctrl, sim):
    ctrl = start_ctrl()
    assert api("/route/Login", GOOD)["status"] == 0
    body, reply = account(1)
    sim.script("login", dict(reply, delay_ms=SLOW_MS))
    since = sim.last_seq()
    t0 = time.monotonic()
    answers = Answers([raw_post("/route/Login", body)])
    answers.start()
    # the login is with the cloud now
    sim.wait_requests("login", since=since, timeout=30)
    quick = quick_requests(t0, 10001)
    answers.finished.set()
    answers.join(SLOW_MS / 1000 + 60)
    assert answers.order == [0], answers.data
    login_at = answers.done_at[0] - t0
    for name, at, got in quick:
        print("%-9s answered at %6.3f s" % (name, at))
    print("the slow login answered at %6.3f s" % login_at)
    # answered before the login's answer came, that is while it waited
    assert all(at < login_at for _, at, _ in quick), (quick, login_at)
    names = [n for n, _, _ in quick]
    assert names == ["AccStatus", "DevList", "index"]
    acc, dev, index = (g for _, _, g in quick)
    # the running session stays until the cloud has accepted the other account
    assert acc["status"] == 0 and dev["status"] == 0, (acc, dev)
    assert index[0] == 200 and b"console" in index[2]
    got = answers.json(0)
    assert (got["status"], got["loginState"]) == (0, 2), got
    assert api("/route/AccStatus", {"userId": 20001})["status"] == 0
    assert api("/route/AccStatus", {"userId": 10001})["status"] == 30
    assert ctrl.proc.poll() is None


def test_queued_logins_are_answered_in_order_behind_a_slow_one(start_ctrl, sim):
    start_ctrl()
    bodies, replies = zip(*(account(k) for k in range(QUEUED + 1)))
    sim.script("login", dict(replies[0], delay_ms=SLOW_MS), *replies[1:])
    since = sim.last_seq()
    t0 = time.monotonic()
    answers = Answers([raw_post("/route/Login", bodies[0])])
    answers.start()
    sim.wait_requests("login", since=since, timeout=30)
    quick = []
    for k in range(1, QUEUED + 1):
        answers.add(raw_post("/route/Login", bodies[k]))
        # a round trip of a route without cloud: the login sent before it
        # has been read by then, so the queue's order is the sending order
        quick.append(("AccStatus %d" % k, time.monotonic() - t0,
                      api("/route/AccStatus", {"userId": 20000})))
    quick += quick_requests(t0, 20000)
    answers.finished.set()
    answers.join(SLOW_MS / 1000 + 120)
    assert len(answers.order) == QUEUED + 1, answers.order
    first_at = answers.done_at[0] - t0
    last_at = max(answers.done_at) - t0
    print("%d quick answers by %6.3f s; logins answered from %6.3f s to %6.3f s"
          % (len(quick), max(at for _, at, _ in quick), first_at, last_at))
    assert all(at < first_at for _, at, _ in quick)
    assert all(g[0] == 200 if isinstance(g, tuple) else "status" in g for _, _, g in quick)
    # one at a time, in the order they came: the cloud saw them so, each
    # answer says its own login succeeded, and the last one holds the session
    seen = [r.json()["userName"] for r in sim.requests("login", since=since)]
    assert seen == [b["userName"] for b in bodies]
    assert answers.order == list(range(QUEUED + 1))
    for k in range(QUEUED + 1):
        got = answers.json(k)
        assert (got["status"], got["loginState"]) == (0, 2), (k, got)
    last = bodies[-1]["userId"]
    assert api("/route/BindCtrl", {"userId": last, "type": 3})["status"] == 0
    assert api("/route/BindCtrl", {"userId": last - 1, "type": 3})["status"] == 30


def test_a_client_gone_while_its_login_waits(start_ctrl, sim):
    ctrl = start_ctrl()
    body, reply = account(7)
    sim.script("login", dict(reply, delay_ms=3000))
    s = raw_post("/route/Login", body)
    sim.wait_requests("login", timeout=30)
    s.close()
    # the login still becomes the session; the answer has no one to go to
    wait_for(lambda: api("/route/BindCtrl", {"userId": 20007, "type": 3})["status"] == 0,
             30, lambda: ctrl.log()[-2000:])
    assert ctrl.proc.poll() is None


def test_a_bound_on_the_requests_that_wait(start_ctrl, sim):
    cap = 4
    ctrl = start_ctrl(httpd_max_connections=cap)
    body, reply = account(3)
    sim.script("login", dict(reply, delay_ms=SLOW_MS))
    since = sim.last_seq()
    socks = [raw_post("/route/Login", body)]
    sim.wait_requests("login", since=since, timeout=30)
    # no other connection meanwhile: one more than the cap would displace
    # a login not read yet
    socks += [raw_post("/route/Login", body) for _ in range(cap - 1)]
    wait_for(lambda: read_by_server(cap), 30, lambda: "the server to read %d logins" % cap)
    answers = Answers(socks)
    answers.start()
    # one more than the bound: refused at once with "resources exhausted"
    refused = api("/route/Login", body)
    assert refused["status"] == 21 and refused["msg"] == "资源耗尽", refused
    assert refused["loginState"] == 1
    refused = api("/route/BindCtrl", {"userId": 20003, "type": 3})
    assert refused["status"] == 21
    assert answers.order == []
    answers.finished.set()
    answers.join(SLOW_MS / 1000 + 60)
    # the slow one first; the server may have read the other three, sent
    # back to back, in any order (the queue's order is the next test's)
    assert answers.order[:1] == [0] and sorted(answers.order) == list(range(cap)), answers.order
    assert [answers.json(i)["status"] for i in range(cap)] == [0] * cap
    assert "requests wait for the cloud" in ctrl.log()


def test_an_app_login_during_the_automatic_login_says_what_happened(start_ctrl, sim):
    saved = dict(GOOD, userName="saved")
    with open(USER_INFO, "w") as f:
        json.dump(saved, f)
    body, reply = account(5)
    # the automatic login's attempt is slow; the app's login comes meanwhile
    sim.script("login", {"delay_ms": 3000, "merge": {"dbLoginID": "saved"}}, reply)
    ctrl = start_ctrl()
    sim.wait_requests("login", timeout=30)
    got = api("/route/Login", body, timeout=60)
    assert (got["status"], got["loginState"]) == (0, 2), got
    # its credentials reached the cloud after the automatic attempt, were
    # saved, and are the session's
    sent = [r.json()["userName"] for r in sim.requests("login")]
    assert sent == ["saved", "user05"], sent
    assert json.load(open(USER_INFO))["userName"] == "user05"
    assert api("/route/BindCtrl", {"userId": 20005, "type": 3})["status"] == 0
    assert ctrl.proc.poll() is None
