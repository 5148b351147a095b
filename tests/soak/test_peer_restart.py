"""acc-ipsetd and the cloud stopped and started again while an
acceleration runs: acc-proxy and acc-ctrl log and degrade (a set test that
cannot be answered is a miss, so game flows go directly; a start without
the cloud fails), and a new acceleration works once the peers are back."""

import time

import pytest

import soaknet as sn

ACC_CFG_FAILED = 2


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path, ipsetd=True).start()
    yield lab
    lab.close()


def game_flows_via_node(lab):
    """Runs a TCP and a UDP game flow; True when both took the node."""
    since = lab.node.mark()
    assert sn.echo_once((sn.GAME, 7000)), "a game TCP flow failed"
    assert sn.udp_works((sn.GAME, 7001)), "a game UDP flow failed"
    recs = lab.node.records()[since:]
    tcp = [r for r in recs if r["event"] == "connect" and not r["master"]]
    udp = [r for r in recs if r["event"] == "udp"]
    return bool(tcp), bool(udp)


def via_node_now(lab):
    """For waits: a failed probe flow means 'not yet', not a failure."""
    try:
        return game_flows_via_node(lab) == (True, True)
    except AssertionError:
        return False


def restart_acceleration(lab, want=sn.ACC_SUCCESS):
    if lab.state() != 0:
        rsp = sn.api("/route/AccCtrl", {"userId": sn.USER_ID,
                                        "doAcc": dict(sn.DO_ACC, ctrlType=2)})
        assert rsp["status"] == 0, rsp
    sn.wait_for(lambda: lab.state() == 0, 40, step=0.2, what=lambda: "idle (state %d)" % lab.state())
    rsp = sn.api("/route/AccCtrl", {"userId": sn.USER_ID, "doAcc": sn.DO_ACC})
    assert rsp["status"] == 0, rsp
    lab.wait_state(want, 40)


def test_set_service_gone_and_back(lab):
    # the starting point: the game's flows take the node
    sn.wait_for(lambda: via_node_now(lab), 30, step=0.2, what="game flows through the node")
    lab.ipsetd.stop()
    # every set test now fails: a miss, so the game's flows go directly,
    # promptly, and the proxy says why
    t = time.monotonic()
    assert game_flows_via_node(lab) == (False, False)
    assert time.monotonic() - t < 3
    assert sn.echo_once((sn.DIRECT, 7000)) and sn.udp_works((sn.DIRECT, 7001))
    assert "sendto failed!" in lab.proxy_log()
    assert lab.proxy.alive() and lab.state() == sn.ACC_SUCCESS
    # a new service holds no sets until acc-ctrl makes them again
    lab.start_ipsetd()
    assert game_flows_via_node(lab) == (False, False)
    restart_acceleration(lab)
    sn.wait_for(lambda: via_node_now(lab), 30, step=0.2, what="game flows through the node again")


def test_cloud_gone_and_back(lab):
    sim = lab.sim
    sim.proc.terminate()
    sim.proc.wait()
    # a running acceleration needs no cloud
    assert game_flows_via_node(lab) == (True, True)
    assert lab.state() == sn.ACC_SUCCESS
    # a new one cannot start: it fails, is reported, and the proxy is
    # cleared so the game goes directly
    restart_acceleration(lab, want=ACC_CFG_FAILED)
    assert "get acc cfg failed!" in lab.ctrl_log()
    assert sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))
    assert lab.ctrl.proc.poll() is None and lab.proxy.alive()
    # back: the next acceleration works
    sim._log.close()
    sim.proc = None
    sim.start()
    restart_acceleration(lab)
    sn.wait_for(lambda: via_node_now(lab), 30, step=0.2, what="game flows through the node again")
