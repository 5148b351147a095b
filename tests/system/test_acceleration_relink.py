"""A node that goes away after the acceleration succeeded: the link is
retried until 61 seconds have passed without data from the node, then
the acceleration ends with ACC_LINK_FAILED."""

import json
import time

from test_acceleration_env import (CloudSim, ManagePeer, NodeSim, acc_ctrl, login, start_ctrl,
                                   wait_state)


def test_node_gone_for_61_seconds_ends_the_acceleration(tmp_path):
    with CloudSim(tmp_path / "sim") as sim:
        node = NodeSim(tmp_path / "node", addr="127.0.0.1", delay_ms=5).start()
        peer = ManagePeer()
        ctrl = start_ctrl(tmp_path, sim)
        try:
            login()
            since = sim.last_seq()
            assert acc_ctrl()["status"] == 0
            wait_state(8)
            node.wait_records("heartbeat", timeout=30)
            gone = time.monotonic()
            node.stop()
            # re-links fail (nothing listens); 11 and 12 are reported as 8
            wait_state(6, timeout=100, leave=(8,))
            assert time.monotonic() - gone >= 55
            reports = [json.loads(r.body)["data"] for r in sim.collector(since)]
            assert [r["errcode"] for r in reports if r.get("status") == 0] == [11, 6]
            assert peer.kinds()[-1] == (6, 0)
        finally:
            ctrl.stop()
            peer.close()
            node.stop()
