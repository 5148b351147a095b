"""acc-proxy under a burst of new UDP flows: every flow's first datagram
arrives before the proxy has set up any of them, and none may be lost on
its way out while the flows are set up one by one.

Uses the lab of test_datapath.py (its module fixture and helpers).
"""
import contextlib
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_datapath import GAME, PASS, env, udp_dev, wait_for  # noqa: E402,F401

# Enough first datagrams to overflow a listener queue of the system's
# default size while the flows are set up one by one.
FLOWS = 400
# The two bursts come from one device: 800 flows, past the default
# per-device cap (512), whose evictions are test_udp_caps.py's subject.
PROXY_CFG_EXTRA = {"udp-max-flows-per-device": 2048}


def delivered(servers, dst, tag):
    """Flow numbers of the burst datagrams the server behind dst got."""
    prefix = tag + b"-"
    return {int(d[len(prefix):]) for local, _, d in list(servers.udp_seen)
            if tuple(local) == dst and d.startswith(prefix)}


@pytest.mark.parametrize("dst,tag", [((PASS, 7001), b"burst-pass"),
                                     ((GAME, 7001), b"burst-forward")])
def test_udp_burst_of_new_flows_all_delivered(env, dst, tag):
    with contextlib.ExitStack() as stack:
        socks = [stack.enter_context(contextlib.closing(udp_dev())) for _ in range(FLOWS)]
        for i, s in enumerate(socks):
            s.sendto(b"%s-%d" % (tag, i), dst)
        wait_for(lambda: len(delivered(env["servers"], dst, tag)) == FLOWS, timeout=30,
                 what=lambda: "all %d first datagrams, %d lost"
                 % (FLOWS, FLOWS - len(delivered(env["servers"], dst, tag))))
    got = delivered(env["servers"], dst, tag)
    assert len(got) == FLOWS, "%d of %d first datagrams lost" % (FLOWS - len(got), FLOWS)
