"""Broken answers from the upstream DNS server for a game domain, and
servers that never answer, during a running acceleration: acc-proxy
stays up, each answer reaches the device or is dropped as the answer
check decides, and the white sets gain only addresses of valid records."""

import json

import pytest

import soaknet as sn
import traffic

WHITE_SETS = (sn.SET_NAMES["ipWNetT"], sn.SET_NAMES["ipWNetU"])


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    lab = sn.Lab(tmp_path_factory.mktemp("dns")).start()
    yield lab
    lab.close()


def white_members():
    return {m for name in WHITE_SETS for m in sn.ipset_members(name) or []}


# case (high byte of the query id, see peers.py), passes to the device
CASES = [
    (0x01, True),    # valid: one A record
    (0x02, False),   # cut inside its only record
    (0x03, True),    # a 5-byte A record (skipped), then a valid one
    (0x04, False),   # more answers announced than present
    (0x05, False),   # the query flag instead of the answer flag
    (0x06, False),   # no question
    (0x07, True),    # an owner name pointing at itself (record skipped)
    (0x08, False),   # header only
    (0x09, False),   # a label running past the end
    (0x0A, False),   # an empty datagram
]
VALID = {"203.0.113.50", "203.0.113.51"}


@pytest.mark.parametrize("case,passes", CASES, ids=["%02x" % c for c, _ in CASES])
def test_broken_answer(lab, case, passes):
    before = white_members()
    ans = traffic.dns_ask((sn.DNS, 53), case, timeout=1.0)
    assert (ans is not None) == passes, ans
    assert lab.proxy.alive()
    added = white_members() - before
    assert added <= VALID, added
    # the next valid exchange still works
    assert traffic.dns_ask((sn.DNS, 53), 0x01) is not None


def test_servers_that_do_not_answer(lab):
    pid = lab.proxy.pid
    baseline = sn.settled_fds(pid)
    # a server that stays silent, and a port nobody listens on
    for server in [(sn.DNS, 53), (sn.DNS, 5354)] * 10:
        assert traffic.dns_ask(server, 0xFF, timeout=0.2) is None
    assert lab.proxy.alive()
    assert traffic.dns_ask((sn.DNS, 53), 0x01) is not None
    assert sn.echo_once((sn.GAME, 7000)) and sn.udp_works((sn.GAME, 7001))
    # the unanswered exchanges end with the idle sweep (the game's UDP
    # flow above is still there)
    sn.wait_for(lambda: sn.fds(pid) <= baseline + 2, 100, step=0.5,
                what=lambda: "descriptors back to %d (now %d)" % (baseline, sn.fds(pid)))


def test_sets_hold_only_valid_records(lab):
    for case, _ in CASES:
        traffic.dns_ask((sn.DNS, 53), case, timeout=0.3)
    members = white_members()
    print(json.dumps(sorted(members)))
    dns_learned = {m for m in members if m.startswith("203.0.113.")}
    assert dns_learned == VALID, members
    log = lab.proxy_log()
    assert "[dns]" in log
