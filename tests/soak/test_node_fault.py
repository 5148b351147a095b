"""The acceleration node killed in the middle of transfers: the device's
connections end, acc-proxy keeps no half-closed socket or descriptor,
acc-ctrl re-makes the master link when the node is back (or gives up
with ACC_LINK_FAILED once the link cannot be re-made), and new flows go
through the node again."""

import json
import signal
import struct
import threading
import time

import pytest

import soaknet as sn
import traffic


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path).start()
    yield lab
    lab.close()


def kill_node(node):
    node.proc.send_signal(signal.SIGKILL)
    node.proc.wait()
    node.proc = None
    node._log.close()


class Download(threading.Thread):
    """A long bulk transfer; records how it ended."""

    def __init__(self):
        super().__init__(daemon=True)
        self.got = 0
        self.ended = None
        self.s = sn.tcp_dev((sn.GAME, 7010), timeout=20)

    def run(self):
        try:
            self.s.sendall(struct.pack("!Q", 1 << 40))
            while True:
                chunk = self.s.recv(1 << 16)
                if not chunk:
                    self.ended = "closed"
                    return
                self.got += len(chunk)
        except OSError as e:
            self.ended = repr(e)
        finally:
            self.s.close()


def listening(port):
    return any(r[0] == "LISTEN" and r[1].endswith(":%d" % port) for r in sn.tcp_states())


def proxy_sockets(state):
    return [r for r in sn.tcp_states() if r[0] == state]


@pytest.mark.parametrize("down_s", [3, 70], ids=["back-in-time", "gone-too-long"])
def test_node_killed_mid_transfer(lab, down_s):
    pid = lab.proxy.pid
    baseline = sn.settled_fds(pid)
    dl_before = listening(17681)
    node = lab.node
    downloads = [Download() for _ in range(3)]
    stop = threading.Event()
    chatty = traffic.ChattyTcp((sn.GAME, 7000), 30, stop)
    udp = traffic.UdpFlow((sn.GAME, 7001), 60, stop)
    for t in downloads + [chatty, udp]:
        t.start()
    sn.wait_for(lambda: all(d.got > 1 << 20 for d in downloads), 40, what="transfers under way")
    kill_node(node)
    t_kill = time.monotonic()
    for d in downloads:
        d.join(15)
        assert d.ended is not None, "a transfer outlived the node"
    chatty.join(15)
    assert chatty.errors, "the game connection outlived the node"
    ended_in = time.monotonic() - t_kill
    # acc-proxy holds nothing of the dead connections
    sn.wait_for(lambda: not proxy_sockets("CLOSE-WAIT"), 30, what="no CLOSE-WAIT")
    stop.set()
    udp.join(5)

    if down_s < 60:
        time.sleep(down_s)
        node.start()
        # the same node, the same credentials: a re-made link (04 06)
        node.wait_records("auth", pred=lambda r: r["redial"] and r["ok"], timeout=30)
        lab.wait_state(sn.ACC_SUCCESS, 30)
        final = sn.ACC_SUCCESS
    else:
        lab.wait_state(sn.ACC_LINK_FAILED, down_s + 10)
        final = sn.ACC_LINK_FAILED
        node.start()
    took = time.monotonic() - t_kill
    # the UDP flow's sockets go with the idle sweep; TCP ones at once
    assert not proxy_sockets("CLOSE-WAIT")
    print(json.dumps({"down_s": down_s, "transfers_ended_s": round(ended_in, 2),
                      "bytes_before_kill": [d.got for d in downloads],
                      "final_state": final, "state_after_s": round(took, 1),
                      "baseline_fds": baseline, "fds": sn.fds(pid),
                      "download_proxy_listening": [dl_before, listening(17681)]}))
    if final == sn.ACC_SUCCESS:
        # the proxy gets its configuration again just after the state
        # change; from then on game flows take the node
        def via_node():
            since = node.mark()
            if not (sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))):
                return False
            recs = node.records()[since:]
            return ([r for r in recs if r["event"] == "connect" and not r["master"]]
                    and [r for r in recs if r["event"] == "udp"])
        sn.wait_for(via_node, 30, step=0.2, what="game flows through the node again")
        assert sn.bulk(sn.GAME, 1 << 20) == 1 << 20
        # the domain configuration comes back with the link, and with it
        # the download proxy
        assert dl_before
        sn.wait_for(lambda: listening(17681), 30, step=0.2, what="the download proxy listening again")
    else:
        # a failed acceleration is cleared: the device's flows go directly
        assert sn.echo_once((sn.GAME, 7000))
    assert lab.proxy.alive() and lab.ctrl.proc.poll() is None
    # everything of the old flows released (the UDP flow by the sweep):
    # exactly the baseline after a re-link, whose configuration is the
    # same as before; below it once the acceleration was cleared
    if final == sn.ACC_SUCCESS:
        sn.wait_for(lambda: sn.fds(pid) == baseline, 100, step=0.5,
                    what=lambda: "descriptors back to %d (now %d)" % (baseline, sn.fds(pid)))
    else:
        sn.wait_for(lambda: sn.fds(pid) <= baseline, 100, step=0.5,
                    what=lambda: "descriptors down to %d (now %d)" % (baseline, sn.fds(pid)))
