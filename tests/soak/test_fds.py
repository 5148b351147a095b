"""acc-proxy under a low open-file limit: thousands of TCP connections and
UDP flows through a running acceleration leave no descriptor behind; at
the limit it neither spins nor crashes, and it recovers by itself."""

import collections
import errno
import json
import re
import resource
import select
import socket
import time

import pytest

import soaknet as sn

LIMIT = 256
CONNECTIONS = 4000
FLOWS = 4000
BATCH = 100


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    lab = sn.Lab(tmp_path_factory.mktemp("fds"), proxy_nofile=LIMIT).start()
    yield lab
    lab.close()


def early_close(dst):
    """Connects and closes at once, long before the proxy's own connect to
    dst can have completed."""
    s = sn.sock_in(sn.LAN_NS, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(dst)
    except BlockingIOError:
        pass
    s.close()


def cpu_per_second(pid, seconds=2.0):
    before = sn.cpu_seconds(pid)
    time.sleep(seconds)
    return (sn.cpu_seconds(pid) - before) / seconds


def test_tcp_connections_leave_no_descriptor(lab):
    pid = lab.proxy.pid
    baseline = sn.settled_fds(pid)
    failed = []
    # through the node and directly; one in ten closed by the device
    # before anything completed, one in a hundred to nobody (the proxy's
    # connect hangs until its time-out)
    def kind(i):
        if i % 100 == 99:
            return early_close(("10.78.0.99", 7000)) or True
        if i % 10 == 9:
            return early_close((sn.GAME if i % 20 == 9 else sn.DIRECT, 7000)) or True
        return sn.echo_once((sn.GAME if i % 2 else sn.DIRECT, 7000), b"%d" % i)
    t0 = time.monotonic()
    for i in range(CONNECTIONS):
        try:
            if not kind(i):
                failed.append(i)
        except OSError as e:
            failed.append((i, repr(e)))
    took = time.monotonic() - t0
    after = sn.fds(pid)
    complaints = [l for l in lab.proxy_log().splitlines() if l[:3] in ("[E]", "[W]")]
    assert not failed, (failed[:10], complaints[-20:])
    # a released link's left-over events are a line or two each; a
    # registration that outlived its release would repeat its line
    per_link = collections.Counter(re.findall(r"\[link=(\d+)\]", "\n".join(complaints)))
    repeated = [(n, next(l for l in complaints if "[link=%s]" % k in l))
                for k, n in per_link.most_common(3) if n > 5]
    assert not repeated, repeated
    # the connects to nobody end with the proxy's connect time-out; a
    # connection its client closed while it waited to be accepted shows
    # as CLOSE-WAIT (no descriptor yet) until the proxy accepts and ends it
    def settled():
        return sn.fds(pid) == baseline and \
            not [r for r in sn.tcp_states() if r[0] == "CLOSE-WAIT"]
    sn.wait_for(settled, 90, step=0.2,
                what=lambda: "descriptors back to %d (now %d), no CLOSE-WAIT (%s)"
                % (baseline, sn.fds(pid), [r for r in sn.tcp_states() if r[0] == "CLOSE-WAIT"]))
    print(json.dumps({"connections": CONNECTIONS, "failed": len(failed), "seconds": round(took, 1),
                      "baseline": baseline, "right_after": after,
                      "back_to_baseline_s": round(time.monotonic() - t0 - took, 1)}))
    assert not [r for r in sn.tcp_states() if r[0] == "CLOSE-WAIT"], sn.tcp_states()
    assert lab.proxy.alive()


def udp_batch(n):
    """n new flows of the device at once; returns how many were answered."""
    socks = []
    try:
        for i in range(n):
            u = sn.udp_dev()
            u.setblocking(False)
            socks.append(u)
            u.sendto(b"f%d" % i, (sn.GAME if i % 2 else sn.DIRECT, 7001))
        answered, waiting = 0, set(socks)
        deadline = time.monotonic() + 0.5
        while waiting and time.monotonic() < deadline:
            r, _, _ = select.select(list(waiting), [], [], 0.05)
            for u in r:
                try:
                    u.recvfrom(4096)
                    answered += 1
                except OSError:
                    pass
                waiting.discard(u)
        return answered
    finally:
        for u in socks:
            u.close()


def test_udp_flows_at_the_limit_no_spin_and_recovery(lab):
    pid = lab.proxy.pid
    lines_before = lab.proxy_log().count("\n")
    baseline = sn.settled_fds(pid)
    answered = sum(udp_batch(BATCH) for _ in range(FLOWS // BATCH))
    at_limit = sn.fds(pid)
    # the flows live until the idle sweep: the proxy sits at its limit now
    assert at_limit >= LIMIT - 8, at_limit
    # new TCP connections wait in the listener's queue meanwhile
    pending = []
    for _ in range(5):
        s = sn.sock_in(sn.LAN_NS, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((sn.DIRECT, 7000))
        assert err in (0, errno.EINPROGRESS)
        pending.append(s)
    cpu = cpu_per_second(pid)
    print(json.dumps({"flows": FLOWS, "answered": answered, "baseline": baseline,
                      "at_limit": at_limit, "cpu_s_per_s_at_limit": round(cpu, 3)}))
    assert cpu < 0.2, cpu
    assert lab.proxy.alive()
    assert answered >= 100   # the first flows, before the limit
    for s in pending:
        s.close()
    # every flow released by the sweep, exactly to the baseline
    t0 = time.monotonic()
    sn.wait_for(lambda: sn.fds(pid) == baseline, 100, step=0.5,
                what=lambda: "descriptors back to %d (now %d)" % (baseline, sn.fds(pid)))
    assert sn.udp_works((sn.GAME, 7001)) and sn.udp_works((sn.DIRECT, 7001))
    assert sn.echo_once((sn.GAME, 7000)) and sn.echo_once((sn.DIRECT, 7000))
    lines = lab.proxy_log().count("\n") - lines_before
    print(json.dumps({"back_to_baseline_s": round(time.monotonic() - t0, 1),
                      "log_lines": lines}))
    # at the limit the log says so, without a line per refused datagram
    assert lines < FLOWS // 4
