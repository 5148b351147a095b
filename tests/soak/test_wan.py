"""A bad WAN link (50 ms each way with jitter, 5 percent of the frames
lost each way) under a running acceleration: game UDP keeps flowing at
the link's loss with no stall, TCP transfers complete, and nothing of the
finished connections stays in acc-proxy."""

import json
import threading

import pytest

import soaknet as sn
import traffic

SECONDS = 20
BULK = 4_000_000


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    lab = sn.Lab(tmp_path_factory.mktemp("wan"), delay="50+5").start()
    lab.set_loss(5)
    yield lab
    lab.close()


def test_game_traffic_over_lossy_slow_link(lab):
    pid = lab.proxy.pid
    baseline = sn.settled_fds(pid)
    stop = threading.Event()
    flows = {"udp_game": traffic.UdpFlow((sn.GAME, 7001), 80, stop),
             "udp_direct": traffic.UdpFlow((sn.DIRECT, 7001), 60, stop),
             "tcp_chatty": traffic.ChattyTcp((sn.GAME, 7000), 10, stop)}
    for t in flows.values():
        t.start()
    results = []
    for dst in (sn.GAME, sn.DIRECT, sn.GAME):
        results.append(sn.bulk(dst, BULK, timeout=60))
    stop.wait(SECONDS)
    stop.set()
    for t in flows.values():
        t.join(10)
    figures = traffic.summary(flows)
    figures["bulk_bytes"] = results
    figures["baseline_fds"], figures["fds"] = baseline, sn.fds(pid)
    print(json.dumps(figures))
    assert results == [BULK] * 3
    assert not figures["tcp_chatty"]["errors"] and figures["tcp_chatty"]["ok"] > 0
    for name in ("udp_game", "udp_direct"):
        f = figures[name]
        assert not f["errors"], f
        # each datagram crosses the link twice: about 10 percent lost
        assert 0.05 < f["loss"] < 0.15, f
        assert f["max_gap_s"] < 1.0, f
    # no connection of the device is left half-open in the proxy
    sn.wait_for(lambda: not [r for r in sn.tcp_states()
                             if r[0] in ("CLOSE-WAIT", "FIN-WAIT-1", "LAST-ACK")
                             and r[1].endswith(":%d" % sn.PROXY_PORT)], 40,
                what="the device's connections closed")
    assert lab.proxy.alive() and lab.state() == sn.ACC_SUCCESS
    # one new connection at this loss can take longer than one try allows
    # (a lost SYN and two lost segments: 1 + 1 + 2 s), so it is polled
    for dst in (sn.GAME, sn.DIRECT):
        sn.wait_for(lambda dst=dst: sn.echo_ok((dst, 7000)), 60,
                    what="a new connection to %s answered" % dst)
    # the two UDP flows stay until the idle sweep: a request and a
    # response socket each
    sn.wait_for(lambda: sn.fds(pid) <= baseline + 4, 40,
                what=lambda: "descriptors back to %d + 4 (now %d)" % (baseline, sn.fds(pid)))
