"""The remote-control relay of acc-ctrl against the simulated cloud: the
poll while bound, the replay of a command on the local API, the answer
posted back, and the delay before the next poll.

One acc-ctrl serves the module (its first poll comes 5 s after start);
each test starts from a reset simulator that still holds the binding.
"""

import hashlib
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import CloudSim, Ctrl, ROUTE_MAC, api, base_config, request, write_config  # noqa: E402

SALT = "0123456789abcdefghijklmnop"
GUID = hashlib.md5((ROUTE_MAC + SALT).encode()).hexdigest()
USER = 10001
GOOD = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": USER, "spId": "sp1"}

RELAYED_MS = 500
IDLE_MS = 1000
FAILED_MS = 5000
# scheduling, TLS set-up and sanitizer builds stretch each gap a little
SLACK_MS = 400


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture(scope="module")
def ctrl(sim, tmp_path_factory):
    """A logged-in, bound acc-ctrl and the first poll it made."""
    tmp = tmp_path_factory.mktemp("ctrl")
    if os.path.exists("/tmp/ctrl-user-info.json"):
        os.unlink("/tmp/ctrl-user-info.json")
    sim.bind(USER, GUID)
    cfg = base_config(tmp, sim, guid_salt=SALT)
    c = Ctrl(write_config(tmp, cfg), cfg["log"])
    c.started_ms = time.time() * 1000
    c.start()
    try:
        assert api("/route/Login", GOOD)["status"] == 0
        c.first_polls = sim.wait_requests("routerrequest", count=3, timeout=30)
        yield c
    finally:
        assert c.stop() == 0


@pytest.fixture
def relay(sim, ctrl):
    sim.reset()
    sim.bind(USER, GUID)
    return ctrl


def gaps(reqs):
    return [b.time_ms - a.time_ms for a, b in zip(reqs, reqs[1:])]


def polls_after(sim, seq, count, timeout=30):
    return sim.wait_requests("routerrequest", count=count, since=seq, timeout=timeout)


def wait_quiet(sim, seconds, endpoint="routerrequest"):
    """The requests of endpoint that arrive within seconds (absence checks)."""
    seq = sim.last_seq()
    time.sleep(seconds)
    return sim.requests(endpoint, since=seq)


def test_first_poll_five_seconds_after_start_then_every_second(ctrl, sim):
    first = ctrl.first_polls
    assert first[0].time_ms - ctrl.started_ms >= FAILED_MS - 100
    assert first[0].time_ms - ctrl.started_ms < FAILED_MS + 3000
    assert list(first[0].json().items()) == [("userid", USER), ("guid", GUID)]
    assert first[0].header("Content-Type") == "application/json; charset=UTF-8"
    assert first[0].method == "POST"
    # the cloud's default is "no command" (warnCode 1)
    for g in gaps(first):
        assert IDLE_MS - 100 <= g < IDLE_MS + SLACK_MS * 3, gaps(first)


def test_accstatus_relayed_and_answer_posted_as_string(relay, sim):
    seq = sim.last_seq()
    sids = [sim.queue_command("/route/AccStatus", {"userId": USER}) for _ in range(2)]
    answered = [sim.wait_command(s, timeout=15) for s in sids]
    status, _, direct = request("POST", "/route/AccStatus", {"userId": USER})
    assert status == 200
    for c in answered:
        assert isinstance(c["response"], str)
        assert c["response"] == direct.decode()
        rsp = json.loads(c["response"])
        assert rsp["status"] == 0 and rsp["ifVers"] == 1 and "accInfo" in rsp

    posted = sim.wait_requests("routerresponse", count=2, since=seq)
    for r, sid in zip(posted, sids):
        assert list(r.json().items()) == [("userid", USER), ("sessionid", sid),
                                          ("response", direct.decode())]
        assert r.header("Content-Type") == "application/json; charset=UTF-8"
    # a relayed command is followed by the next poll after half a second
    for r in posted:
        nxt = polls_after(sim, r.seq, 1)[0]
        assert RELAYED_MS - 50 <= nxt.time_ms - r.time_ms < IDLE_MS - 50, nxt.time_ms - r.time_ms


@pytest.mark.parametrize("param_raw", [False, True], ids=["quoted", "plain"])
@pytest.mark.parametrize("user, status, bind_state", [(USER, 0, 1), (4242, 30, 1)])
def test_param_forwarded_as_object(relay, sim, param_raw, user, status, bind_state):
    seq = sim.last_seq()
    sid = sim.queue_command("/route/BindCtrl", {"userId": user, "type": 3}, param_raw=param_raw)
    rsp = json.loads(sim.wait_command(sid, timeout=15)["response"])
    # a body the route could not read as an object would give 26
    assert rsp["status"] == status and rsp["bindState"] == bind_state
    checks = sim.requests("userrouterrelation", since=seq)
    assert len(checks) == (1 if status == 0 else 0)


def test_nonzero_warncode_makes_no_local_call(relay, sim):
    seq = sim.last_seq()
    full = {"warnCode": 7, "sessionid": "x-1", "userid": USER, "command": "/route/BindCtrl",
            "param": {"userId": USER, "type": 3}}
    sim.script("routerrequest", {"json": full}, {"json": full})
    reqs = polls_after(sim, seq, 4)
    assert sim.requests("userrouterrelation", since=seq) == []
    assert sim.requests("routerresponse", since=seq) == []
    for g in gaps(reqs):
        assert g < IDLE_MS + SLACK_MS * 3, gaps(reqs)


def test_empty_command_delays_next_poll_five_seconds(relay, sim):
    seq = sim.last_seq()
    sid = sim.queue_command("", {"userId": USER})
    sim.wait_command(sid, state="delivered", timeout=15)
    reqs = polls_after(sim, seq, 3, timeout=20)
    assert max(gaps(reqs)) >= FAILED_MS - 100, gaps(reqs)
    assert sim.requests("routerresponse", since=seq) == []
    assert sim.requests("userrouterrelation", since=seq) == []


@pytest.mark.parametrize("command", [
    "@127.0.0.1:{fp}/api/fingerprint/query",  # userinfo trick: another host and port
    "/route/BindCtrl/../../test",
])
def test_command_that_is_not_a_local_route_is_refused(relay, sim, command):
    seq = sim.last_seq()
    command = command.format(fp=sim.ports["fp"])
    sid = sim.queue_command(command, {"mac": "00:11:22:33:44:66", "userId": USER, "type": 3})
    sim.wait_command(sid, state="delivered", timeout=15)
    reqs = polls_after(sim, seq, 3, timeout=20)
    assert max(gaps(reqs)) >= FAILED_MS - 100, gaps(reqs)
    assert sim.requests("fp-query", since=seq) == []
    assert sim.requests("userrouterrelation", since=seq) == []
    assert sim.requests("routerresponse", since=seq) == []
    assert [c["state"] for c in sim.commands() if c["sessionid"] == sid] == ["delivered"]


def test_idle_while_unbound_polls_again_once_bound(relay, sim):
    try:
        rsp = api("/route/BindCtrl", {"userId": USER, "type": 2})
        assert rsp["status"] == 0 and rsp["bindState"] == 0
        # a poll already under way when the binding went may still arrive
        wait_quiet(sim, 1.5)
        assert wait_quiet(sim, 3.0) == []

        seq = sim.last_seq()
        bound_ms = time.time() * 1000
        assert api("/route/BindCtrl", {"userId": USER, "type": 1})["bindState"] == 1
        first = polls_after(sim, seq, 1)[0]
        # the idle handler checks the binding once a second
        assert first.time_ms - bound_ms < IDLE_MS + SLACK_MS * 3
    finally:
        api("/route/BindCtrl", {"userId": USER, "type": 1})
