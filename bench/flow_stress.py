"""Stress loops of the flow set-up paths, in the lab of
tests/system/test_datapath.py (its module fixture and helpers); run by
bench/flow_stress.sh under CPU load. Each loop repeats one shape many
times and, for every flow that got no answer, prints what the kernel's
conntrack and acc-proxy's log knew of it.

    clear_all   a clear-all, a new configuration, then 30 new UDP flows
                at once (half forwarded, half passed); every first
                datagram must come back
    tcp_pass    short TCP connections of the device on the pass path
                (connect, 4 bytes, the echo, close)

FLOW_STRESS_ROUNDS (default 300) rounds of clear_all; FLOW_STRESS_CONNS
(default 2000) tcp_pass connections; FLOW_STRESS_WAIT (default 5) seconds
an answer may take.
"""
import contextlib
import json
import os
import select
import socket
import subprocess
import sys
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from test_datapath import DEV, GAME, PASS, env, tcp_dev, udp_dev  # noqa: E402,F401

ROUNDS = int(os.environ.get("FLOW_STRESS_ROUNDS", "300"))
CONNS = int(os.environ.get("FLOW_STRESS_CONNS", "2000"))
WAIT = float(os.environ.get("FLOW_STRESS_WAIT", "5"))
FLOWS = 30


def conntrack(proto, port):
    p = subprocess.run(["conntrack", "-L", "-p", proto, "--orig-port-src", str(port)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.stdout.strip()


def log_lines(env, needle, last=30):
    text = (env["work"] / "proxy.log").read_text(errors="replace")
    return [line for line in text.splitlines() if needle in line][-last:]


def report(env, kind, rows):
    """Prints what is known of each lost flow; returns the count."""
    for row in rows:
        port = row["port"]
        print("LOST %s %s" % (kind, json.dumps(row)))
        print("  conntrack:\n    " + conntrack("tcp" if kind == "tcp" else "udp", port)
              .replace("\n", "\n    "))
        print("  acc-proxy's log:\n    " + "\n    ".join(
            log_lines(env, "%s:%d" % (DEV, port)) or ["(nothing on %s:%d)" % (DEV, port)]))
    return len(rows)


def burst(env):
    """One round: the flows that got no answer within WAIT."""
    socks = [udp_dev() for _ in range(FLOWS)]
    try:
        sent = {}
        for i, u in enumerate(socks):
            dst = (GAME if i % 2 else PASS, 7001)
            u.sendto(b"u%d" % i, dst)
            sent[u] = (i, dst, time.monotonic())
        waiting = set(socks)
        deadline = time.monotonic() + WAIT
        while waiting and time.monotonic() < deadline:
            r, _, _ = select.select(list(waiting), [], [], 0.05)
            for u in r:
                with contextlib.suppress(OSError):
                    u.recvfrom(4096)
                    waiting.discard(u)
        servers = env["servers"].udp_seen
        lost = []
        for u in waiting:
            i, dst, t = sent[u]
            port = u.getsockname()[1]
            lost.append({"flow": i, "port": port, "dst": "%s:%d" % dst,
                         "server_got_it": any(d == b"u%d" % i and p[1] != 0 and
                                              tuple(loc) == dst for loc, p, d in servers[-400:])})
        return lost
    finally:
        for u in socks:
            u.close()


def test_clear_all_then_burst(env):
    mgr = env["mgr"]
    lost = 0
    t0 = time.monotonic()
    for r in range(ROUNDS):
        assert mgr.send({"Cmd": 6, "Subcmd": 0}) == b"0"
        mgr.configure()
        rows = burst(env)
        for row in rows:
            row["round"] = r
        lost += report(env, "udp", rows)
    took = time.monotonic() - t0
    print(json.dumps({"shape": "clear_all", "rounds": ROUNDS, "flows": ROUNDS * FLOWS,
                      "lost": lost, "seconds": round(took, 1)}))
    assert lost == 0


def test_short_tcp_pass(env):
    lost, slow = [], []
    worst = 0.0
    t0 = time.monotonic()
    for i in range(CONNS):
        t = time.monotonic()
        port = 0
        try:
            with contextlib.closing(tcp_dev((PASS, 7000), timeout=WAIT)) as s:
                port = s.getsockname()[1]
                s.sendall(b"p%03d" % (i % 1000))
                got = b""
                while not got.endswith(b"p%03d" % (i % 1000)):
                    chunk = s.recv(4096)
                    if not chunk:
                        raise OSError("closed")
                    got += chunk
        except OSError as e:
            lost.append({"conn": i, "port": port, "error": repr(e)})
        took = time.monotonic() - t
        worst = max(worst, took)
        if took > 1.0:
            slow.append({"conn": i, "port": port, "s": round(took, 2)})
    report(env, "tcp", lost)
    for row in slow[:10]:
        print("SLOW tcp %s" % json.dumps(row))
        print("  conntrack:\n    " + conntrack("tcp", row["port"]).replace("\n", "\n    "))
    print(json.dumps({"shape": "tcp_pass", "connections": CONNS, "lost": len(lost),
                      "slow_over_1s": len(slow), "worst_s": round(worst, 2),
                      "seconds": round(time.monotonic() - t0, 1)}))
    assert not lost
