"""Bad logins from another LAN host while the owner's acceleration runs.
None of them may touch the owner's session: the routes that check it keep
answering, the acceleration stays up and can still be stopped, and the
saved login is the owner's. Only a login the cloud accepts for another
account ends the session (test_acceleration_relogin.py)."""

import subprocess

import pytest

from test_acceleration_env import (DO_ACC, LOGIN, USER_ID, CloudSim, ManagePeer, NodeSim, acc_ctrl,
                                   acc_state, acc_status, api, login, start_ctrl, wait_for,
                                   wait_state)
from ctrlsim import USER_INFO  # noqa: E402  (on the path test_acceleration_env set)

ATTACKER = "127.0.0.2"
LAN = "acclan0"
REFUSED = {"warnCode": 1001, "warnMsg": "bad password"}

# (what, body, the cloud's reply if it is asked, status of the answer)
CASES = [
    ("not JSON", "xx", None, 26),
    ("empty object", {}, None, 27),
    ("another account, refused", dict(LOGIN, userName="attacker", userId=20002), REFUSED, 29),
    ("the owner's account, mistyped password", dict(LOGIN, password="5f4dcc3b5aa765d7"),
     REFUSED, 29),
    ("another account, the cloud fails", dict(LOGIN, userName="attacker", userId=20002),
     {"status": 500, "body": "oops"}, 26),
    ("another account, the cloud closes", dict(LOGIN, userName="attacker", userId=20002),
     {"close": True}, 1),
    ("another account, wrong reply", dict(LOGIN, userName="attacker", userId=20002),
     {"json": {"warnCode": 0}}, 27),
]


def owner_routes_answer(what):
    rsp = acc_status()
    assert rsp["status"] == 0 and acc_state(rsp) == 8, (what, rsp)
    rsp = api("/route/DevList", {"userId": USER_ID})
    assert rsp["status"] == 0, (what, rsp)


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.fixture
def lan():
    """The accelerated device as a neighbour on a LAN interface, so that
    DevList lists it (an unlisted device stops the acceleration)."""
    sh("ip", "link", "add", LAN, "type", "veth", "peer", "name", LAN + "p")
    try:
        sh("ip", "link", "set", LAN + "p", "up")
        sh("ip", "link", "set", LAN, "up")
        sh("ip", "addr", "add", "192.168.50.1/24", "dev", LAN)
        sh("ip", "neigh", "replace", DO_ACC["devIpv4"], "lladdr", DO_ACC["devMac"].lower(), "dev", LAN,
           "nud", "permanent")
        yield LAN
    finally:
        subprocess.run(["ip", "link", "del", LAN], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_bad_logins_leave_the_running_acceleration(tmp_path, lan):
    with CloudSim(tmp_path / "sim") as sim:
        node = NodeSim(tmp_path / "node", addr="127.0.0.1", delay_ms=5).start()
        peer = ManagePeer()
        ctrl = start_ctrl(tmp_path, sim, **{"net-device": lan})
        try:
            login()
            saved = open(USER_INFO, "rb").read()
            assert acc_ctrl()["status"] == 0
            wait_state(8, timeout=60)
            node.wait_records("heartbeat", timeout=20)
            accelerations = len(sim.requests("accelerate"))
            clears = peer.kinds().count((6, 0))
            for what, body, cloud, status in CASES:
                since = sim.last_seq()
                if cloud is not None:
                    sim.script("login", cloud)
                rsp = api("/route/Login", body, source=ATTACKER)
                assert rsp["status"] == status, (what, rsp)
                assert rsp["loginState"] == 2, (what, rsp)
                asked = len(sim.requests("login", since=since))
                assert asked == (0 if cloud is None else 1), (what, asked)
                owner_routes_answer(what)
                assert open(USER_INFO, "rb").read() == saved, what
            # still the first acceleration, never stopped
            assert len(sim.requests("accelerate")) == accelerations
            assert peer.kinds().count((6, 0)) == clears, peer.kinds()
            assert "another user logs in" not in ctrl.log()
            # the owner can still stop it
            rsp = api("/route/AccCtrl", {"userId": USER_ID, "doAcc": dict(DO_ACC, ctrlType=2)})
            assert rsp["status"] == 0, rsp
            wait_for(lambda: acc_state(acc_status()) == 0, 20, "the owner's stop")
            node.wait_records("close", timeout=10)
        finally:
            ctrl.stop()
            peer.close()
            node.stop()

