"""acc-ctrl's local API under attack from a LAN host or a web page: floods
of routes that write no reply, trickling and idle connections, foreign
origins, rebound host names, an image-style GET to Login, refused logins
and ambiguous framing. Each attack asserts the sound outcome and that a
legitimate request from another host is still answered.

    attacker 127.0.0.2  --+
                          +-->  acc-ctrl 127.0.0.1:8090  --> CloudSim
    application 127.0.0.3 +      (cap: "httpd-max-connections")
"""

import json
import os
import socket
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import (GOOD, HTTPD_PORT, USER_INFO, CloudSim, api, base_config,  # noqa: E402
                     ctrl_starter, request, run_ctrl, write_config)

ATTACKER = "127.0.0.2"
APP = "127.0.0.3"
CAP = 16


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def ctrl(sim, tmp_path):
    """Starts acc-ctrl with a small connection cap; each must stop cleanly."""
    with ctrl_starter(sim, tmp_path, clean_stop=True, httpd_max_connections=CAP) as start:
        yield start


def wait_until(fn, what, timeout=20):
    """Polls fn until it returns a true value; fails with the last one."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        assert time.monotonic() < deadline, "%s: last seen %r" % (what, got)
        time.sleep(0.05)


def fds(ctrl):
    return len(os.listdir("/proc/%d/fd" % ctrl.proc.pid))


def back_to(ctrl, base):
    wait_until(lambda: fds(ctrl) <= base, "descriptors back to %d" % base)


def app_status():
    """The application's AccStatus, from another host than the attacker."""
    rsp = api("/route/AccStatus", {"userId": 10001}, source=APP, timeout=5)
    assert rsp["status"] == 0, rsp
    return rsp


def login():
    rsp = api("/route/Login", GOOD)
    assert rsp["status"] == 0, rsp
    return rsp


def raw(text):
    return text.replace(b"\n", b"\r\n")


def connect(source=ATTACKER):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", HTTPD_PORT))
    return s


def exchange(data, source=ATTACKER, timeout=10):
    """Sends data on a new connection; everything the server answers
    until it closes."""
    s = connect(source)
    try:
        s.settimeout(timeout)
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got
            got += chunk
    finally:
        s.close()


def closed_by_server(s):
    """True once the server has closed s (no reply bytes expected)."""
    try:
        data = s.recv(4096, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    assert data == b"", data
    return True


NO_REPLY = [raw(b"GET /test HTTP/1.1\nHost: 127.0.0.1:8090\n\n"),
            raw(b'POST /route/AccLog HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 2\n\n{}')]


def test_no_reply_flood_leaves_nothing_behind(ctrl):
    c = ctrl()
    login()
    base = fds(c)
    # held open by the attacker: the server closes each, without a reply
    held = []
    for i in range(300):
        s = connect()
        s.sendall(NO_REPLY[i % 2])
        held.append(s)
    wait_until(lambda: all(closed_by_server(s) for s in held), "every no-reply connection closed")
    for s in held:
        s.close()
    # and thrown away by the attacker at once
    for i in range(1000):
        s = connect()
        s.sendall(NO_REPLY[i % 2])
        s.close()
        if i % 250 == 0:
            app_status()
    app_status()
    back_to(c, base)
    assert exchange(NO_REPLY[0]) == b""


def trickle(socks, stop, period=0.5):
    """One byte of an endless request on each socket every period."""
    line = b"POST /route/AccStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 100000
    pos = 0
    while not stop.is_set():
        for s in socks:
            try:
                s.send(line[pos:pos + 1])
            except OSError:
                pass
        pos += 1
        stop.wait(period)


def test_trickling_request_ends_at_its_deadline(ctrl):
    c = ctrl()
    login()
    base = fds(c)
    socks = [connect() for _ in range(CAP // 2)]
    started = time.monotonic()
    stop = threading.Event()
    t = threading.Thread(target=trickle, args=(socks, stop))
    t.start()
    try:
        # the trickle would go on for minutes; each request has 8 s from
        # its first byte, whatever its pace
        while not all(closed_by_server(s) for s in socks):
            app_status()
            assert time.monotonic() - started < 20, "a trickling request outlived its deadline"
            time.sleep(0.2)
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()
    assert "is not done within 8 s" in c.log()
    back_to(c, base)


def test_trickling_and_idle_connections_past_the_cap(ctrl):
    c = ctrl()
    login()
    base = fds(c)
    socks = [connect() for _ in range(CAP * 6)]
    stop = threading.Event()
    t = threading.Thread(target=trickle, args=(socks[: CAP * 3], stop))
    t.start()
    try:
        # a new connection displaces the attacker's oldest: the app gets in
        for _ in range(5):
            app_status()
            assert fds(c) <= base + CAP + 2, fds(c)
        wait_until(lambda: sum(closed_by_server(s) for s in socks) >= len(socks) - CAP,
                   "connections past the cap displaced")
        assert fds(c) <= base + CAP + 2
    finally:
        stop.set()
        t.join()
        for s in socks:
            s.close()
    back_to(c, base)
    app_status()


def test_foreign_origin_is_refused_before_any_route(ctrl, sim):
    c = ctrl()
    login()
    saved = open(USER_INFO, "rb").read()
    seen = len(sim.requests("login"))
    evil = {"Origin": "https://evil.example"}
    # a text/plain POST needs no pre-flight: the server itself refuses it
    status, headers, _ = request("POST", "/route/Login", b"{}",
                                 headers=dict(evil, **{"Content-Type": "text/plain"}))
    assert status == 403 and "access-control-allow-origin" not in headers
    status, headers, _ = request("OPTIONS", "/route/AccCtrl", headers=evil)
    assert status == 403 and "access-control-allow-origin" not in headers
    assert len(sim.requests("login")) == seen
    assert open(USER_INFO, "rb").read() == saved
    app_status()  # still logged in

    # the cloud's pages and the router's own are served, and only named
    for origin in ("https://" + sim.hosts["web"], "http://127.0.0.1:%d" % HTTPD_PORT):
        status, headers, _ = request("OPTIONS", "/route/AccStatus", headers={"Origin": origin})
        assert status == 200 and headers["access-control-allow-origin"] == origin
        assert headers["vary"] == "Origin"
        status, headers, body = request("POST", "/route/AccStatus", {"userId": 10001},
                                        headers={"Origin": origin})
        assert status == 200 and json.loads(body)["status"] == 0
        assert headers["access-control-allow-origin"] == origin
    # no Origin, no browser: served as ever, nothing granted
    status, headers, _ = request("POST", "/route/AccStatus", {"userId": 10001})
    assert status == 200 and "access-control-allow-origin" not in headers


def test_rebound_host_name_is_refused(ctrl, sim):
    ctrl(httpd_host_names=["router.lan"])
    login()
    seen = len(sim.requests())
    for host in ("attacker.example", "attacker.example:8090", "127.0.0.1:9"):
        status, _, _ = request("POST", "/route/AccStatus", {"userId": 10001}, headers={"Host": host})
        assert status == 403, host
    assert len(sim.requests()) == seen
    for host in ("127.0.0.1", "127.0.0.1:8090", "Router.LAN:8090"):
        status, _, body = request("POST", "/route/AccStatus", {"userId": 10001}, headers={"Host": host})
        assert status == 200 and json.loads(body)["status"] == 0, host
    # the router's own pages under that name
    status, headers, _ = request("POST", "/route/AccStatus", {"userId": 10001},
                                 headers={"Host": "router.lan:8090", "Origin": "http://router.lan:8090"})
    assert status == 200 and headers["access-control-allow-origin"] == "http://router.lan:8090"


@pytest.mark.parametrize("key,value", [("httpd_max_connections", 0),
                                       ("httpd_max_connections", "64"),
                                       ("httpd_origins", ["web.example"]),
                                       ("httpd_origins", "https://web.example"),
                                       ("httpd_host_names", ["n"] * 9)])
def test_bad_local_api_settings_stop_the_start(tmp_path, sim, key, value):
    cfg = base_config(tmp_path, sim, **{key: value})
    rc, out = run_ctrl(["--config", write_config(tmp_path, cfg)])
    assert rc == 1 and "[ERROR] [line:" in out and key.replace("_", "-") in out, out


IMAGE = {"Accept": "image/avif,image/webp,*/*", "Sec-Fetch-Dest": "image",
         "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Site": "cross-site"}


def test_image_get_to_login_changes_nothing(ctrl, sim):
    ctrl()
    login()
    saved = open(USER_INFO, "rb").read()
    seen = len(sim.requests())
    rsp = api("/route/Login", method="GET", headers=IMAGE)
    assert rsp["status"] == 22 and rsp["loginState"] == 2
    # nor any other route that changes state
    for path in ("/route/BindCtrl", "/route/AccCtrl", "/route/SetDevice", "/route/Update",
                 "/route/Uninstall"):
        assert api(path, method="GET", headers=IMAGE)["status"] == 22, path
    assert len(sim.requests()) == seen
    assert open(USER_INFO, "rb").read() == saved
    rsp = app_status()
    assert rsp["accInfo"] == []


def test_refused_logins_keep_the_saved_login(ctrl, sim):
    c = ctrl()
    login()
    saved = open(USER_INFO, "rb").read()
    assert json.loads(saved) == GOOD
    assert api("/route/Login", {})["status"] == 27
    sim.script("login", {"warnCode": 1001, "warnMsg": "bad password"})
    assert api("/route/Login", dict(GOOD, userName="attacker"))["status"] == 29
    assert open(USER_INFO, "rb").read() == saved
    # the next start logs the saved user in again
    assert c.stop() == 0
    sim.reset()
    ctrl()
    # the automatic login runs beside the server
    sent = sim.wait_requests("login", timeout=15)
    assert len(sent) == 1 and sent[0].json()["userName"] == "simuser"
    wait_until(lambda: api("/route/AccStatus", {"userId": 10001}, source=APP,
                           timeout=5)["status"] == 0, "the saved user logged in again")


def test_ambiguous_framing_and_wrong_types(ctrl, sim):
    ctrl()
    login()
    seen = len(sim.requests("login"))
    body = json.dumps(GOOD).encode()
    n = b"%d" % len(body)
    for head in (b"Content-Length: " + n + b"\nContent-Length: 2\n",
                 b"Content-Length: " + n + b"\nTransfer-Encoding: chunked\n"):
        payload = body if b"chunked" not in head else b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        got = exchange(raw(b"POST /route/Login HTTP/1.1\nHost: 127.0.0.1\n" + head + b"\n") + payload)
        assert got.startswith(b"HTTP/1.1 400 "), got
    assert len(sim.requests("login")) == seen
    app_status()
    for mac, status in ((17, 12), (["AA"], 12), ("AA:BB:CC:DD:EE:01", 0)):
        rsp = api("/route/SetDevice", {"userId": 10001, "setDevice": [{"devMac": mac, "devType": 3}]})
        assert rsp["status"] == status, (mac, rsp)
