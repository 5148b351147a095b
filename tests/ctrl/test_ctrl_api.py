"""acc-ctrl's local API against the simulated cloud: CORS, the reply
envelope, login, automatic login and binding, and bad input."""

import hashlib
import json
import os
import signal
import stat
import subprocess
import time

import pytest

from ctrlsim import (GOOD, USER_INFO, CloudSim, Ctrl, ROUTE_MAC, api, base_config, ctrl_starter,
                     request, run_ctrl, write_config)

GENERIC_22 = "失败，请重试或联系客服（0x02010016）"


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def start_ctrl(sim, tmp_path):
    """Starts acc-ctrl with configuration overrides; all are stopped after."""
    with ctrl_starter(sim, tmp_path) as start:
        yield start


def login(body=GOOD, query=""):
    return api("/route/Login" + query, body)


def logins(sim):
    return sim.requests("login")


# -- server layer, CORS and envelope ------------------------------------

def test_options_preflight_and_method_handling(start_ctrl, sim):
    start_ctrl()
    web = {"Origin": "https://" + sim.hosts["web"]}
    for path in ("/route/Login", "/route/BindCtrl", "/route/AccStatus", "/route/AccInfo",
                 "/route/AccCtrl", "/route/AccRecord", "/route/DevList", "/route/SetDevice",
                 "/route/PlugInfo", "/route/Update", "/route/Uninstall"):
        status, headers, body = request("OPTIONS", path, headers=web)
        assert status == 200 and body == b""
        # the allowed origin is named, never any origin
        assert headers["access-control-allow-origin"] == web["Origin"]
        assert headers["access-control-allow-headers"] == \
            "Origin, X-Requested-With, Content-Type, Accept"
        status, headers, _ = request("OPTIONS", path)
        assert status == 200 and "access-control-allow-origin" not in headers
    assert logins(sim) == []  # no processing ran

    status, headers, raw = request("GET", "/route/Login", headers=web)
    assert status == 200
    assert headers["connection"] == "close"
    assert headers["access-control-allow-origin"] == web["Origin"]
    rsp = json.loads(raw)
    assert list(rsp)[:5] == ["status", "msg", "warnCode", "warnMsg", "ifVers"]
    assert rsp["status"] == 22 and rsp["msg"] == "HTTP请求类型错误"
    assert rsp["warnCode"] == 33619990 and rsp["warnMsg"] == GENERIC_22
    # a refused method changes nothing, the login state included
    assert rsp["ifVers"] == 1 and rsp["loginState"] == 0
    assert raw == json.dumps(rsp, ensure_ascii=False, separators=(",", ":")).encode()

    assert request("PUT", "/route/Login", b"{}")[0] != 200
    assert request("GET", "/route/NoSuchRoute")[0] == 404


# -- login ----------------------------------------------------------------

def test_first_login_forwards_rewritten_body_and_saves_it(start_ctrl, sim):
    start_ctrl()
    body = dict(GOOD, client_version="9.9", extra="keep")
    raw = json.dumps(body)
    rsp = login(raw, "?app_type=2&app_version=3.1&source=4&device_id=dev-1")
    assert (rsp["status"], rsp["warnCode"], rsp["warnMsg"]) == (0, 0, "成功")
    assert rsp["loginState"] == 2 and rsp["update"] == 0
    assert list(rsp) == ["status", "msg", "warnCode", "warnMsg", "ifVers", "loginState", "update"]

    sent = logins(sim)
    assert len(sent) == 1
    assert sent[0].header("Content-Type") == "application/json; charset=UTF-8"
    assert list(sent[0].json().items()) == [
        ("userName", "simuser"), ("password", "5f4dcc3b5aa765d6"), ("spId", "sp1"),
        ("extra", "keep"), ("routeMac", hashlib.md5(ROUTE_MAC.encode()).hexdigest().upper()),
        ("tgId", 860769138), ("client_version", "1.0.0.1.Android")]

    st = os.stat(USER_INFO)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert open(USER_INFO).read() == raw
    # a successful login checks the binding
    assert sim.wait_requests("userrouterrelation")[0].json() == {"userid": 10001}


@pytest.mark.parametrize("app_type,version", [("0", "1.0.0.1"), ("1", "1.0.0.1.IOS"),
                                              ("3", "1.0.0.1.web"), ("7", "")])
def test_client_version_by_app_type(start_ctrl, sim, app_type, version):
    start_ctrl()
    assert login(query="?app_type=" + app_type)["status"] == 0
    assert logins(sim)[0].json()["client_version"] == version


@pytest.mark.parametrize("query", ["?app_type", "?=2&source=1"])
def test_unparseable_query(start_ctrl, sim, query):
    start_ctrl()
    rsp = login(query=query)
    assert rsp["status"] == 37 and rsp["msg"] == "HTTP解析URI错误"
    assert logins(sim) == []


def test_oversized_request_is_refused_by_the_server_layer(start_ctrl, sim):
    ctrl = start_ctrl()
    status, _, _ = request("POST", "/route/Login", b"{" + b" " * (70 * 1024) + b"}")
    assert status == 413
    assert ctrl.proc.poll() is None and login()["status"] == 0


def test_same_credentials_keep_the_session_others_log_in_again(start_ctrl, sim):
    start_ctrl()
    assert login()["status"] == 0
    # letter case aside, the stored name and verification code match
    same = dict(GOOD, userName="SIMUSER", password="5F4DCC3B5AA765D6")
    rsp = login(same)
    assert rsp["status"] == 0 and rsp["loginState"] == 2
    assert len(logins(sim)) == 1

    sim.script("login", {"merge": {"userId": 20002}})
    rsp = login(dict(GOOD, userId=20002))
    assert rsp["status"] == 0 and rsp["loginState"] == 2
    assert len(logins(sim)) == 2
    # the new session's user id is what BindCtrl checks now
    assert api("/route/BindCtrl", {"userId": 10001, "type": 3})["status"] == 30


def test_cloud_refusal_is_carried_into_the_reply(start_ctrl, sim):
    start_ctrl()
    sim.script("login", {"warnCode": 1001, "warnMsg": "bad password"})
    rsp = login()
    assert rsp["status"] == 29 and rsp["msg"] == "用户登录异常"
    assert rsp["warnCode"] == 1001 and rsp["warnMsg"] == "bad password"
    assert rsp["loginState"] == 4
    # until the next cloud reply, a local failure still carries the cloud's code
    rsp = login("{broken")
    assert rsp["status"] == 26 and rsp["warnCode"] == 1001
    rsp = login()
    assert rsp["status"] == 0 and rsp["warnCode"] == 0 and rsp["loginState"] == 2


LONG = "n" * 64


@pytest.mark.parametrize("body,status", [
    (dict(GOOD, userName=LONG), 0),
    (dict(GOOD, userName=LONG + "n"), 6),
    (dict(GOOD, password="p" * 65), 6),
    (dict(GOOD, spId="s" * 32), 0),
    (dict(GOOD, spId="s" * 33), 6),
    ({k: v for k, v in GOOD.items() if k != "userName"}, 27),
    ({k: v for k, v in GOOD.items() if k != "password"}, 27),
    ({k: v for k, v in GOOD.items() if k != "userId"}, 27),
    ({k: v for k, v in GOOD.items() if k != "spId"}, 27),
    # the first fault in key order decides
    ({"spId": "s" * 40}, 27),
    (dict(GOOD, userName=5), 12),
    (dict(GOOD, userId="10001"), 12),
    ("not json", 26),
    ('{"userName":"simuser"', 26),
    ("[1,2,3]", 26),
    ("", 26),
    (b"\xff\xfe{", 26),
])
def test_login_body_checks(start_ctrl, sim, body, status):
    saved = json.dumps(dict(GOOD, userName="saved")).encode()
    with open(USER_INFO, "wb") as f:
        f.write(saved)
    sim.set_default("login", {"warnCode": 5, "warnMsg": "expired"})  # no automatic login
    ctrl = start_ctrl()
    # the automatic login runs beside the server: wait for its refusal
    sim.wait_requests("login", timeout=15)
    deadline = time.monotonic() + 15
    while "[login] parse user auto login response failed!" not in ctrl.log():
        assert time.monotonic() < deadline, ctrl.log()
        time.sleep(0.05)
    sim.reset()
    rsp = login(body)
    assert rsp["status"] == status
    assert rsp["loginState"] == (2 if status == 0 else 4)
    assert len(logins(sim)) == (1 if status == 0 else 0)
    # only a login the cloud accepted replaces the saved one
    raw = body if isinstance(body, bytes) else (
        body.encode() if isinstance(body, str) else json.dumps(body).encode())
    assert open(USER_INFO, "rb").read() == (raw if status == 0 else saved)


def padded(total):
    """The good body padded with an extra key to exactly total bytes."""
    base = json.dumps(dict(GOOD, pad=""), separators=(",", ":"))
    return base.replace('"pad":""', '"pad":"' + "x" * (total - len(base)) + '"')


@pytest.mark.parametrize("size,status", [(1000, 1), (1023, 1), (1024, 0), (1900, 0), (2000, 1)])
def test_rewritten_body_must_fit_the_body_buffer(start_ctrl, sim, size, status):
    # the buffer is the length rounded down to 1024, plus 1024; the
    # rewritten body is about 75 bytes longer than the original
    body = padded(size)
    assert len(body) == size
    start_ctrl()
    assert login(body)["status"] == status
    assert len(logins(sim)) == (1 if status == 0 else 0)


@pytest.mark.parametrize("reply,status", [
    ({"body": "<html>oops</html>"}, 26),
    ({"body": '{"warnCode":0,"warnMsg":"","dbLoginID":"x"'}, 26),
    ({"body": ""}, 2),
    ({"merge": {"dbLoginID": None}}, 27),
    ({"merge": {"userId": "10001"}}, 27),
    ({"json": {"warnMsg": "no code"}}, 27),
    ({"json": [0]}, 26),
    ({"close": True}, 1),
    ({"status": 500, "json": {"warnCode": 7, "warnMsg": "down"}}, 29),
])
def test_bad_cloud_login_replies(start_ctrl, sim, reply, status):
    ctrl = start_ctrl()
    sim.script("login", reply)
    rsp = login()
    assert rsp["status"] == status and rsp["loginState"] == 4
    assert ctrl.proc.poll() is None
    assert login()["status"] == 0  # the daemon goes on


# -- automatic login ---------------------------------------------------------

def test_automatic_login_after_restart(start_ctrl, sim):
    ctrl = start_ctrl()
    assert login()["status"] == 0
    assert ctrl.stop() == 0
    sim.reset()
    start_ctrl()
    # the login runs beside the server, which answers meanwhile
    sent = sim.wait_requests("login", timeout=15)
    assert len(sent) == 1
    assert sent[0].json()["client_version"] == "1.0.0.1"
    assert "userId" not in sent[0].json()
    deadline = time.monotonic() + 15
    while (rsp := api("/route/BindCtrl", {"userId": 10001, "type": 3}))["status"] != 0:
        assert time.monotonic() < deadline, rsp
        time.sleep(0.05)


@pytest.mark.parametrize("content", [b"", b'{"a":"12"}'[:9], b"\x00" * 9])
def test_short_user_info_file_means_no_login(start_ctrl, sim, content):
    with open(USER_INFO, "wb") as f:
        f.write(content)
    start_ctrl()
    assert logins(sim) == []
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 1})
    assert rsp["status"] == 35 and rsp["bindState"] == 0


def test_failed_automatic_login_stays_logged_out(start_ctrl, sim):
    with open(USER_INFO, "w") as f:
        json.dump(GOOD, f)
    sim.set_default("login", {"warnCode": 5, "warnMsg": "expired"})
    ctrl = start_ctrl()
    sim.wait_requests("login", timeout=15)
    deadline = time.monotonic() + 15
    while "[login] parse user auto login response failed!" not in ctrl.log():
        assert time.monotonic() < deadline, ctrl.log()
        time.sleep(0.05)
    assert api("/route/BindCtrl", {"userId": 10001, "type": 3})["status"] == 35
    # a refusal is not asked again (the first retry would come after 2 s)
    time.sleep(3)
    assert len(logins(sim)) == 1


def test_unreachable_cloud_automatic_login_is_retried(start_ctrl, sim):
    with open(USER_INFO, "w") as f:
        json.dump(GOOD, f)
    # the first two attempts fail: no answer at all, then a cloud in trouble
    sim.script("login", {"close": True}, {"status": 503, "body": "busy"})
    ctrl = start_ctrl()
    sent = sim.wait_requests("login", count=3, timeout=30)
    gaps = [b.time_ms - a.time_ms for a, b in zip(sent, sent[1:])]
    # 2 s, then 4 s: doubled each time
    assert 1800 <= gaps[0] < 3500 and 3800 <= gaps[1] < 6000, gaps
    deadline = time.monotonic() + 15
    while api("/route/BindCtrl", {"userId": 10001, "type": 3})["status"] != 0:
        assert time.monotonic() < deadline, ctrl.log()
        time.sleep(0.05)
    log = ctrl.log()
    assert log.count("[login] post user login request failed!") == 1, log
    assert "[login] auto login succeeded after 3 attempts." in log


# -- binding -----------------------------------------------------------------

def guid_of(mac, salt):
    return hashlib.md5((mac + salt).encode()).hexdigest()


SALT = "0123456789abcdefghijklmnop"


def test_bind_types(start_ctrl, sim):
    start_ctrl(guid_salt=SALT)
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 1})
    assert rsp["status"] == 35 and rsp["bindState"] == 0
    assert api("/route/BindCtrl", method="GET")["status"] == 35  # login is checked first
    assert login()["status"] == 0
    assert api("/route/BindCtrl", method="GET")["status"] == 22
    guid = guid_of(ROUTE_MAC, SALT)

    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 1})
    assert rsp["status"] == 0 and rsp["bindState"] == 1
    assert list(sim.requests("bindrouterbyuserid")[0].json().items()) == [
        ("userid", 10001), ("mac", ROUTE_MAC), ("mode1", "model-x"), ("guid", guid)]

    sim.bind(10001, guid.upper())
    assert api("/route/BindCtrl", {"userId": 10001, "type": 3})["bindState"] == 1
    sim.bind(10001, "")
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 3})
    assert rsp["status"] == 0 and rsp["bindState"] == 0
    sim.bind(10001, "f" * 32)
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 3})
    assert rsp["status"] == 1 and rsp["bindState"] == 0

    sim.script("bindrouterbyuserid", {"warnCode": 3})
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 1})
    assert rsp["status"] == 1 and rsp["bindState"] == 0


@pytest.mark.parametrize("body,status", [
    ({"userId": 10002, "type": 1}, 30),
    ({"type": 1}, 27),
    ({"userId": 10001}, 27),
    ({"userId": 10001, "type": 0}, 1),
    ({"userId": 10001, "type": 4}, 2),
    ({"userId": 10001, "type": "1"}, 12),
    ("{oops", 26),
    ('{"userId":10001,"type":1,"pad":"' + "x" * 1100 + '"}', 26),  # cut at 1023 bytes
])
def test_bind_request_checks(start_ctrl, sim, body, status):
    start_ctrl()
    assert login()["status"] == 0
    rsp = api("/route/BindCtrl", body)
    assert rsp["status"] == status
    assert sim.requests("bindrouterbyuserid") == []


@pytest.mark.parametrize("reply,status", [
    ({"body": "nope"}, 26),
    ({"json": {"warnMsg": ""}}, 27),
    ({"merge": {"guid": None}}, 27),
    ({"close": True}, 1),
])
def test_bad_cloud_bind_check_replies(start_ctrl, sim, reply, status):
    ctrl = start_ctrl()
    assert login()["status"] == 0
    sim.script("userrouterrelation", reply)
    assert api("/route/BindCtrl", {"userId": 10001, "type": 3})["status"] == status
    if reply.get("merge"):
        assert "guid config is not exist!" in ctrl.output()


def wait_for(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        assert time.monotonic() < deadline, path + " never appeared"
        time.sleep(0.02)


@pytest.mark.parametrize("built_in", [True, False])
def test_local_unbind_starts_uninstall_only_for_a_plug_in(start_ctrl, sim, built_in):
    marker = "/tmp/uninstall-ran"
    if os.path.exists(marker):
        os.unlink(marker)
    with open("/tmp/tavuro_uninstall.sh", "w") as f:
        f.write('echo "$1" > %s.tmp && mv %s.tmp %s\n' % (marker, marker, marker))
    start_ctrl(built_in=built_in)
    assert login()["status"] == 0
    assert api("/route/BindCtrl", {"userId": 10001, "type": 1})["bindState"] == 1
    # the type is taken modulo 256: 258 is a local unbind
    rsp = api("/route/BindCtrl", {"userId": 10001, "type": 258})
    assert rsp["status"] == 0 and rsp["bindState"] == 0
    if built_in:
        time.sleep(0.3)  # nothing to poll for: the script must not run
        assert not os.path.exists(marker)
    else:
        wait_for(marker)
        assert open(marker).read() == "remote\n"


def test_version_check_offers_a_newer_plug_in(start_ctrl, sim):
    start_ctrl()
    sim.set_package(version="1.0.0.10")
    assert login()["update"] == 1
    req = sim.requests("get-info")[0].json()
    assert list(req.items()) == [("alias", "vendor"), ("model", "model-x"), ("version", "fw-1")]
    # the install configuration address is fetched once per process
    login(dict(GOOD, userId=1))
    assert len(sim.requests("get-info")) == 1


def test_failed_version_check_does_not_fail_the_login(start_ctrl, sim):
    start_ctrl()
    sim.script("get-info", {"json": {"id": 3}})
    rsp = login()
    assert rsp["status"] == 0 and rsp["update"] == 0


# -- process frame -----------------------------------------------------------

def test_start_up_failures(tmp_path, sim):
    rc, out = run_ctrl(["--config"])
    assert rc == 1
    assert "] [parse_argv] the argument is error!" in out and "parse argv failed!" in out
    rc, out = run_ctrl(["--conf", "x.json"])
    assert rc == 1 and "the argv[1] error! argv[1] = --conf." in out
    rc, out = run_ctrl(["--config", str(tmp_path / "missing.json")])
    assert rc == 1
    assert "[get_base_cfg_info] config file is not exist!" in out
    assert "get log configure failed!" in out
    cfg = base_config(tmp_path, sim, route_mac="A" * 32)
    rc, out = run_ctrl(["--config", write_config(tmp_path, cfg)])
    assert rc == 1 and "the route-mac is too long!" in out


def test_sigusr1_stale_sockets_and_busy_port(tmp_path, sim):
    sim.reset()
    for p in ("/tmp/tavuro_ctrl_fd", "/tmp/tavuro_ctrl_proxy_fd"):
        if os.path.exists(p):
            os.unlink(p)
        with open(p, "w") as f:
            f.write("stale")
    cfg = base_config(tmp_path, sim, ipset_enable=None)
    ctrl = Ctrl(write_config(tmp_path, cfg), cfg["log"]).start()
    assert stat.S_ISSOCK(os.stat("/tmp/tavuro_ctrl_fd").st_mode)
    # the port is taken: a second instance cannot serve and exits 1
    cfg2 = base_config(tmp_path, sim, log=str(tmp_path / "second.log"))
    p = subprocess.run([ctrl.proc.args[0], "--config", write_config(tmp_path, cfg2, "b.json")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    assert p.returncode == 1
    assert "[httpd] httpd start failed! httpd port 8090." in open(cfg2["log"]).read()
    # the first instance still serves its API
    assert api("/route/Login", method="GET")["status"] == 22
    assert ctrl.stop() == 0
