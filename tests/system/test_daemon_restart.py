"""A daemon killed during an acceleration leaves no redirection without a
controller, and the application is told what is true.

- acc-proxy killed and started again (a respawn): acc-ctrl notices the
  proxy's empty configuration and hands the session over again; the game
  goes through the node once more and the state stays "accelerating".
- acc-proxy killed for good: acc-ctrl ends the session as a failed link,
  reports it, and once a proxy answers again it is cleared, which removes
  the firewall rules the dead one left.
- acc-ctrl killed and started again: its first act clears acc-proxy, so
  the device's traffic goes directly, the sets are gone and the
  application is told the router is idle.

The topology is the fault tests' (tests/soak/soaknet.py): device, router
with every daemon and the cloud simulator, internet with the node.
"""

import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "soak"))
import soaknet as sn  # noqa: E402

ACC_LINK_FAILED = 6
NOT_LOGGED_IN = 29
# a check every 5 s; a dead proxy is given three of them
NOTICE_S = 30


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path).start()
    yield lab
    lab.close()


def rules():
    return (sn.run("iptables", "-t", "mangle", "-S").stdout
            + sn.run("iptables", "-t", "nat", "-S").stdout)


def redirected():
    r = rules()
    return "TAVURO_ACC_UDP" in r or "TAVURO_ACC_TCP" in r


def sets():
    return [n for n in sn.run("ipset", "list", "-n").stdout.split() if n.startswith("sk_")]


def game_via_node(lab):
    since = lab.node.mark()
    try:
        ok = sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))
    except (AssertionError, OSError):
        # a new acc-proxy resets connections until its session is back
        return False
    recs = lab.node.records()[since:]
    return ok and any(r["event"] == "connect" and not r["master"] for r in recs) and any(
        r["event"] == "udp" for r in recs)


def kill_proxy(lab):
    lab.proxy.stop(sig=signal.SIGKILL)
    assert redirected(), "the dead proxy's rules should still be there"


def wait_game_via_node(lab, what):
    sn.wait_for(lambda: game_via_node(lab), 30, step=0.5, what=what)


def test_proxy_respawned_gets_the_session_again(lab):
    wait_game_via_node(lab, "game flows through the node")
    kill_proxy(lab)
    lab.start_proxy()
    sn.wait_for(lambda: "sending the session again" in lab.ctrl_log(), NOTICE_S, step=0.2,
                what=lambda: "acc-ctrl noticing the new proxy; its log ends:\n"
                + "\n".join(lab.ctrl_log().splitlines()[-30:]))
    wait_game_via_node(lab, "game flows through the node again")
    assert redirected() and len(sets()) == 9
    assert lab.state() == sn.ACC_SUCCESS


def test_proxy_gone_ends_the_session_and_is_cleared_when_back(lab):
    wait_game_via_node(lab, "game flows through the node")
    since = lab.sim.last_seq()
    kill_proxy(lab)
    seen = []

    def failed():
        seen.append(lab.state())
        return seen[-1] == ACC_LINK_FAILED
    sn.wait_for(failed, NOTICE_S, step=0.5,
                what=lambda: "state %d (saw %s); acc-ctrl's log ends:\n%s" % (
                    ACC_LINK_FAILED, seen[-8:], "\n".join(lab.ctrl_log().splitlines()[-30:])))
    reports = [r.json()["data"] for r in lab.sim.collector(since)]
    assert any(d.get("status") == 0 and d.get("errcode") == ACC_LINK_FAILED for d in reports), reports
    # the application has read the outcome: idle, sets gone
    sn.wait_for(lambda: lab.state() == 0, 10, step=0.2, what="idle after the failure was read")
    # the acceleration thread destroys them once it is past the clear of
    # the dead proxy, which waits for an answer that never comes
    sn.wait_for(lambda: not sets(), 15, step=0.2, what=lambda: "the sets gone: %s" % sets())
    # a proxy again: acc-ctrl clears it, and with it the dead one's rules
    lab.start_proxy()
    sn.wait_for(lambda: not redirected(), NOTICE_S, step=0.2,
                what=lambda: "the orphaned rules removed:\n" + rules())
    assert sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))
    assert lab.ctrl.proc.poll() is None


def test_ctrl_restarted_clears_the_proxy_first(lab):
    wait_game_via_node(lab, "game flows through the node")
    assert redirected() and len(sets()) == 9
    log_path = lab.ctrl.log_path
    lab.ctrl.proc.kill()
    lab.ctrl.proc.wait()
    lab.ctrl.out.close()
    lab.ctrl = sn.Ctrl(str(lab.work / "ctrl.json"), log_path).start()
    # the proxy was cleared before the API answered
    assert not redirected(), rules()
    sn.wait_for(lambda: not sets(), 10, step=0.2, what=lambda: "the sets gone: %s" % sets())
    assert sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))
    # the device's game goes directly now: nothing reaches the node
    since = lab.node.mark()
    assert sn.echo_once((sn.GAME, 7000))
    assert not [r for r in lab.node.records()[since:] if r["event"] == "connect" and not r["master"]]
    # and, once the automatic login is back, a new acceleration works as before
    sn.wait_for(lambda: sn.api("/route/AccStatus", {"userId": sn.USER_ID})["status"] != NOT_LOGGED_IN,
                20, step=0.2, what="the automatic login after the restart")
    rsp = sn.api("/route/AccStatus", {"userId": sn.USER_ID})
    assert rsp["status"] == 0 and rsp["accInfo"] == [], rsp  # idle
    lab.accelerate()
    assert lab.state() == sn.ACC_SUCCESS
