"""Failing accelerations: the cloud refusing at each exchange, a node
that refuses the master-link handshake, and a node that never finishes
it. Each ends in its failure state, is reported once through the local
API and then cleared."""

import json

import pytest

from test_acceleration_env import (CloudSim, ManagePeer, NodeSim, acc_ctrl, acc_status, login,
                                   start_ctrl, wait_for, wait_state)


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("sim")) as s:
        yield s


@pytest.fixture
def run(sim, tmp_path):
    sim.reset()
    stack = []

    def start(**node_keys):
        node = NodeSim(tmp_path / "node", addr="127.0.0.1", delay_ms=5, **node_keys).start()
        stack.append(node.stop)
        peer = ManagePeer()
        stack.append(peer.close)
        ctrl = start_ctrl(tmp_path, sim)
        stack.append(ctrl.stop)
        login()
        return node, peer, ctrl

    yield start
    for stop in reversed(stack):
        stop()


def failure_reports(sim, since):
    reports = [json.loads(r.body) for r in sim.collector(since)]
    return [r["data"]["errcode"] for r in reports
            if r.get("id") == 1003 and r["data"].get("status") == 0]


def assert_reported_once(rsp, state, warn_code, warn_msg):
    assert rsp["accInfo"][0]["accStatus"] == state, rsp
    assert rsp["warnCode"] == warn_code and rsp["warnMsg"] == warn_msg, rsp
    # the next status call finds the acceleration cleared
    again = acc_status()
    assert again["accInfo"] == [] and again["warnCode"] == 0, again


@pytest.mark.parametrize("endpoint,done_before", [
    ("nodelist", []),
    ("accelerate", ["nodelist"]),
    ("bwglist-ip", ["nodelist", "accelerate"]),
    ("bwglist-domain", ["nodelist", "accelerate", "bwglist-ip"]),
    ("bwglist-port", ["nodelist", "accelerate", "bwglist-ip", "bwglist-domain"]),
])
def test_cloud_refusal(run, sim, endpoint, done_before):
    node, peer, ctrl = run()
    sim.script(endpoint, {"warnCode": 0x2f01, "warnMsg": "refused by " + endpoint})
    since = sim.last_seq()
    assert acc_ctrl()["status"] == 0
    rsp = wait_state(2)
    assert_reported_once(rsp, 2, 0x2f01, "refused by " + endpoint)
    ends = [r.endpoint for r in sim.requests(since=since) if r.endpoint != "collector"]
    assert ends == done_before + [endpoint]
    assert failure_reports(sim, since) == [2]
    # no master link was attempted and the proxy was cleared last
    assert node.records("method") == []
    assert peer.kinds()[-1] == (6, 0)


def test_refused_handshake_ends_after_seven_set_ups(run, sim):
    node, peer, ctrl = run(method_reply="05ff")
    since = sim.last_seq()
    assert acc_ctrl()["status"] == 0
    rsp = wait_state(6, timeout=60)
    assert_reported_once(rsp, 6, 0, rsp["warnMsg"])
    assert len(node.records("method")) == 7
    assert node.records("auth") == []
    assert "master reconnect error to max 6 times" in ctrl.log()
    assert failure_reports(sim, since) == [6]
    assert (1, 0) not in peer.kinds()


@pytest.mark.parametrize("fault", [
    {"method_reply": "0500"},                   # no authentication offered
    {"connect_reply": "05000001000000000000"},  # a 10-byte CONNECT reply
])
def test_wrong_replies_are_refused(run, fault):
    node, peer, ctrl = run(**fault)
    assert acc_ctrl()["status"] == 0
    wait_state(6, timeout=60)
    assert len(node.records("method")) == 7


def test_silent_handshake_times_out(run, sim):
    node, peer, ctrl = run(auth_reply="")
    since = sim.last_seq()
    assert acc_ctrl()["status"] == 0
    rsp = wait_state(4, timeout=30)
    assert_reported_once(rsp, 4, 0, rsp["warnMsg"])
    assert len(node.records("auth")) == 1
    assert "dial timeout!" in ctrl.log()
    assert failure_reports(sim, since) == [4]
    # the link was closed with the failure
    wait_for(lambda: node.records("close"), 5, "the node to see the link closed")
