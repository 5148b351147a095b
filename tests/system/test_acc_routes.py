"""The acceleration routes of acc-ctrl (AccStatus, AccInfo, AccCtrl,
AccRecord) against the simulated cloud: their checks and codes, the state
they leave, the sets and proxy messages of a start and a stop, the
reports at the collector and the record file.

    test process                    acc-ctrl (127.0.0.1:8090)
      fake acc-proxy  <-- mgmt --   /tmp/tavuro_ctrl_proxy_fd
      (/tmp/tavuro_proxy_fd)        kernel sets (ipset-enable 0)
      CloudSim (api, web, log 9240) <-- login, getClientIp, reports
"""

import json
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import CloudSim, Ctrl, api, base_config, request, write_config  # noqa: E402
from test_acceleration_env import ManagePeer  # noqa: E402

GOOD = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": 10001, "spId": "sp1"}
USER_INFO = "/tmp/ctrl-user-info.json"
SETS = sorted(k.lower() for k in ("ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU",
                                  "ipBNetU", "ipWNetP", "ipGNetP", "ipBNetP"))
DO_ACC = {"ctrlType": 1, "gameId": 7001, "gameType": 2, "gameArea": 31, "devType": 3,
          "devIpv4": "192.168.1.20", "devMac": "AA:BB:CC:DD:EE:FF", "gameName": "Game"}


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim"), config={"public-ip": "198.51.100.250"}) as s:
        yield s


@pytest.fixture
def proxy():
    p = ManagePeer()
    yield p
    p.close()


@pytest.fixture
def ctrl(sim, tmp_path):
    """Starts acc-ctrl (kernel sets); stopped and the sets removed after."""
    sim.reset()
    if os.path.exists(USER_INFO):
        os.unlink(USER_INFO)
    started = []

    def start(**overrides):
        cfg = base_config(tmp_path, sim, ipset_enable=0, **overrides)
        c = Ctrl(write_config(tmp_path, cfg, "ctrl%d.json" % len(started)), cfg["log"])
        c.game_info = cfg["game-info"]
        started.append(c)
        return c.start()

    yield start
    for c in started:
        c.stop()
    for name in present_sets():
        subprocess.run(["ipset", "destroy", name], check=False)


def present_sets():
    out = subprocess.run(["ipset", "list", "-n"], capture_output=True, text=True).stdout.split()
    return sorted(n for n in out if n in SETS)


def login(user=GOOD):
    rsp = api("/route/Login", user)
    assert rsp["status"] == 0, rsp
    return rsp


def wait_until(fn, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        assert time.monotonic() < deadline, "condition not reached in %gs; last saw %r" % (
            timeout, got)
        time.sleep(0.02)


def acc_status(user_id=10001):
    return api("/route/AccStatus", {"userId": user_id})


def test_status_routes_checks(ctrl, sim):
    ctrl()
    assert acc_status()["status"] == 29
    assert "accInfo" not in acc_status()
    assert api("/route/AccInfo", {})["status"] == 29
    assert api("/route/AccStatus", method="GET")["status"] == 22
    login()
    cases = [
        ("/route/AccStatus", b"{", 26),
        ("/route/AccStatus", {}, 27),
        ("/route/AccStatus", {"userId": "10001"}, 27),
        ("/route/AccStatus", {"userId": 10002}, 30),
        ("/route/AccInfo", b"{", 26),
        ("/route/AccInfo", [1], 0),  # any JSON text
    ]
    for path, body, status in cases:
        rsp = api(path, body)
        assert rsp["status"] == status, (path, body, rsp)
        assert ("accInfo" in rsp) == (status == 0), rsp
    rsp = acc_status()
    assert list(rsp) == ["accInfo", "status", "msg", "warnCode", "warnMsg", "ifVers"]
    assert rsp["accInfo"] == [] and rsp["status"] == 0 and rsp["warnCode"] == 0


def do_acc(do, user_id=10001):
    return api("/route/AccCtrl", {"userId": user_id, "doAcc": do})


def without(key):
    return {k: v for k, v in DO_ACC.items() if k != key}


def test_acc_ctrl_checks(ctrl, sim, proxy):
    c = ctrl()
    # before serving, acc-ctrl ends any session an earlier run left
    assert proxy.taken() == [{"Cmd": 6, "Subcmd": 0}]
    assert do_acc(DO_ACC)["status"] == 29
    login()
    assert api("/route/AccCtrl", method="GET")["status"] == 22
    assert request("POST", "/route/AccCtrl", b"")[0] == 200
    assert api("/route/AccCtrl", b"")["status"] == 1
    cases = [
        (b"{", 26, "[doAcc] parse json failed."),
        ({"doAcc": DO_ACC}, 27, "[doAcc] cannot find userId object."),
        ({"userId": 5, "doAcc": DO_ACC}, 30, "[doAcc] userId match error!."),
        ({"userId": 10001}, 27, "[doAcc] cannot find doAcc object."),
        ({"userId": 10001, "doAcc": without("ctrlType")}, 27, "cannot find ctrlType object."),
        ({"userId": 10001, "doAcc": without("gameId")}, 27, "cannot find gameId object."),
        ({"userId": 10001, "doAcc": dict(DO_ACC, gameId=0)}, 2, "[doAcc] gameId is error! gameId : 0."),
        ({"userId": 10001, "doAcc": dict(DO_ACC, ctrlType=2)}, 1, "[doAcc] not game had been acced!"),
        ({"userId": 10001, "doAcc": without("gameType")}, 27, "cannot find gameType object."),
        ({"userId": 10001, "doAcc": without("gameArea")}, 27, "cannot find gameArea object."),
        ({"userId": 10001, "doAcc": without("devType")}, 27, "cannot find devType object."),
        ({"userId": 10001, "doAcc": without("devIpv4")}, 27, "cannot find devIpv4 object."),
        ({"userId": 10001, "doAcc": without("devMac")}, 27, "cannot find devMac object."),
        ({"userId": 10001, "doAcc": dict(DO_ACC, ctrlType=3)}, 1, "do acc command failed! ucDoCmd : 3."),
    ]
    for body, status, message in cases:
        before = len(c.log())
        rsp = api("/route/AccCtrl", body)
        assert rsp["status"] == status, (body, rsp)
        assert list(rsp) == ["status", "msg", "warnCode", "warnMsg", "ifVers"]
        # one bad body, one error line: the one of the check that found it
        errors = [line for line in c.log()[before:].splitlines() if "[E]" in line]
        assert len(errors) == 1 and message in errors[0], (body, errors)
    # none of them started anything
    assert acc_status()["accInfo"] == []
    assert present_sets() == []
    assert proxy.taken() == []


def set_log_level(level):
    """A log-level message on the acceleration thread's control socket."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(json.dumps({"Cmd": 7, "loglevel": level}).encode(), "/tmp/tavuro_ctrl_fd")
    finally:
        s.close()


def test_start_stop_and_session_drop(ctrl, sim, proxy):
    c = ctrl()
    login()
    set_log_level(5)  # the debug lines too
    # the acceleration thread (if any) stays in the cloud exchange
    sim.set_default("nodelist", {"delay_ms": 20000})
    rsp = do_acc(DO_ACC)
    assert rsp["status"] == 0, rsp
    # the acceleration thread takes the start from its datagram: the sets,
    # the cleared proxy and the record follow the reply
    wait_until(lambda: present_sets() == SETS)
    seen = []
    wait_until(lambda: seen.extend(proxy.taken()) or {"Cmd": 6, "Subcmd": 0} in seen)
    wait_until(lambda: acc_status()["accInfo"][0]["gameId"] == 7001)
    info = acc_status()["accInfo"]
    assert info == [{"accStatus": 1, "gameId": 7001, "gameName": "Game", "gameType": 2,
                     "gameArea": 31, "gameAreaName": "", "serverid": 31, "pkgLoss": 0,
                     "stability": 0, "delay": 0, "accTime": 0,
                     "devs": {"devType": 3, "devIpv4": "192.168.1.20", "devName": "",
                              "devMac": "AA:BB:CC:DD:EE:FF"}}]
    assert api("/route/AccInfo", {})["accInfo"] == [{k: v for k, v in info[0].items()
                                                     if k != "devs"}]
    # active: a second start and a stop of another game are refused
    assert do_acc(DO_ACC)["status"] == 1
    assert "[doAcc] do acc control resource be used!" in c.log()
    assert do_acc(dict(DO_ACC, ctrlType=2, gameId=7002))["status"] == 1
    assert "[doAcc] gameId is not match!" in c.log()
    # the matching stop is accepted and handed to the acceleration thread
    assert do_acc(dict(DO_ACC, ctrlType=2))["status"] == 0
    # another user logs in: the acceleration stops and is reported
    since = sim.last_seq()
    sim.script("login", {"merge": {"userId": 20002, "dbLoginID": "other"}})
    login(dict(GOOD, userName="other", userId=20002))
    report = wait_until(lambda: sim.collector(since))[0].json()
    assert list(report) == ["id", "user", "mac", "data"]
    assert report["id"] == 1003 and report["mac"] == "00:11:22:33:44:55"
    data = report["data"]
    assert list(data) == ["type", "account", "model", "guid", "publicIp", "mac", "gameid",
                          "gamearea", "gameserver", "nodeid", "source", "starttime",
                          "onlinetime", "status", "errcode"]
    assert (data["status"], data["onlinetime"], data["errcode"]) == (2, 0, 0)
    assert (data["gameid"], data["gamearea"], data["gameserver"]) == (7001, 31, 31)
    assert data["publicIp"] == "198.51.100.250" and data["model"] == "model-x"
    # the report comes first in the stop sequence
    wait_until(lambda: present_sets() == [])
    wait_until(lambda: acc_status(20002)["accInfo"] == [])
    # the route's stop, still queued behind the cloud exchange, finds
    # nothing left to stop: one stop, one report
    wait_until(lambda: "[acc] nothing to stop, state : " in c.log())
    assert len(sim.collector(since)) == 1


def test_a_start_that_cannot_be_sent_is_undone(ctrl, sim, proxy):
    c = ctrl()
    login()
    # the acceleration thread's socket is gone
    os.unlink("/tmp/tavuro_ctrl_fd")
    proxy.taken()
    rsp = do_acc(DO_ACC)
    assert rsp["status"] == 1
    assert "[doAcc] sendto do acc cmd failed!" in c.log()
    # undone on the acceleration thread
    wait_until(lambda: acc_status()["accInfo"] == [])
    assert present_sets() == []


def test_refused_acceleration_is_reported_once_with_the_cloud_warning(ctrl, sim, proxy):
    ctrl()
    login()
    sim.set_default("nodelist", {"warnCode": 1001, "warnMsg": "no node for you"})
    assert do_acc(dict(DO_ACC, serverid=77))["status"] == 0
    # an acceleration thread that does not act on the start fails this
    deadline = time.monotonic() + 30
    while True:
        rsp = api("/route/AccInfo", {})
        if rsp["accInfo"] and rsp["accInfo"][0]["accStatus"] != 1:
            break
        assert time.monotonic() < deadline, "no acceleration thread acted on the start: %r" % rsp
        time.sleep(0.1)
    # AccInfo already reported the failure and cleared it
    assert rsp["accInfo"][0]["accStatus"] == 2, rsp
    assert (rsp["warnCode"], rsp["warnMsg"]) == (1001, "no node for you")
    assert rsp["accInfo"][0]["serverid"] == 77
    rsp = acc_status()
    assert (rsp["accInfo"], rsp["warnCode"], rsp["status"]) == ([], 0, 0)
    # the return to idle destroys the sets on the acceleration thread
    wait_until(lambda: present_sets() == [])


RECORD = [{"gameId": 7001, "gameName": "Game", "gameType": 2, "gameArea": 31,
           "gameAreaName": "Area", "serverid": 32, "pkgLoss": 1, "stability": 0, "delay": 20,
           "accTime": 600, "devs": {"devType": 3, "devIpv4": "192.168.1.20", "devName": "",
                                    "devMac": "AA:BB:CC:DD:EE:FF"}}]


def test_acc_record(ctrl, sim, tmp_path):
    c = ctrl()
    path = c.game_info
    # no file, and no login needed
    rsp = api("/route/AccRecord", {"userId": 10001})
    assert list(rsp) == ["record", "status", "msg", "warnCode", "warnMsg", "ifVers"]
    assert rsp["record"] == [] and rsp["status"] == 0
    with open(path, "w") as f:
        json.dump({"gameId": 7001, "userId": 10001, "record": json.dumps(RECORD)}, f)
    cases = [
        ({"userId": 10001}, 0, RECORD),
        ({"userId": 20002}, 0, []),
        ({}, 27, None),
        (b"{", 26, None),
    ]
    for body, status, record in cases:
        rsp = api("/route/AccRecord", body)
        assert rsp["status"] == status, (body, rsp)
        assert rsp.get("record") == record, (body, rsp)
    assert "[accRecord] userid do not match, record userId : 10001, userId : 20002." in c.log()
    for content in ('{"userId":10001}', '{"userId":10001,"record":"[1,"}', ""):
        with open(path, "w") as f:
            f.write(content)
        rsp = api("/route/AccRecord", {"userId": 10001})
        assert (rsp["status"], rsp["record"]) == (0, []), content
