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
import re
import select
import subprocess
import sys
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from test_datapath import DEV, GAME, INET_NS, PASS, env, tcp_dev, udp_dev  # noqa: E402,F401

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
        if kind == "udp":
            udp_trace(env, port)
    if rows:
        text = (env["work"] / "proxy.log").read_text(errors="replace")
        print("  acc-proxy's last errors and warnings (but the download proxy's):\n    " +
              "\n    ".join([ln for ln in text.splitlines() if ln[:3] in ("[E]", "[W]") and
                             "[https]" not in ln and "[http]" not in ln][-15:] or ["(none)"]))
    return len(rows)


def udp_trace(env, port):
    """The lost flow's request socket (from acc-proxy's debug lines that
    follow the flow's first datagram), its address (ss), what the node
    recorded from that address, and the proxy's later lines of it."""
    text = (env["work"] / "proxy.log").read_text(errors="replace").splitlines()
    at = [i for i, ln in enumerate(text) if "request src : %s:%d," % (DEV, port) in ln]
    if not at:
        return
    after = text[at[-1]:at[-1] + 8]
    print("  acc-proxy's lines after the first datagram:\n    " + "\n    ".join(after))
    fds = [m.group(1) for ln in after for m in [re.search(r"zUdpReqFd : (\d+), zUdpRsqFd", ln)] if m]
    if not fds:
        return
    fd = fds[0]
    ss = subprocess.run(["ss", "-uanpH"], stdout=subprocess.PIPE, text=True).stdout
    mine = [ln for ln in ss.splitlines() if "pid=%d,fd=%s)" % (env["proxy"].pid, fd) in ln]
    print("  request socket fd %s now: %s" % (fd, mine or "(not found by ss)"))
    for ln in mine:
        rport = ln.split()[3].rsplit(":", 1)[1]
        recs = [r for r in env["node"].records() if r.get("peer", "").endswith(":" + rport)]
        print("  node records from port %s: %s" % (rport, recs[-3:] or "(none)"))
        print("  conntrack of port %s:\n    %s" % (rport, conntrack("udp", rport).replace(
            "\n", "\n    ")))
        print("  sockets on port %s: %s" % (rport, [x for x in ss.splitlines()
                                                 if ":%s " % rport in x]))
    hits = [ln for ln in text[at[-1]:] if re.search(r"(fd|zUdpReqFd) ?[:=] ?%s\b" % fd, ln)]
    print("  acc-proxy's lines of fd %s since:\n    %s" % (fd, "\n    ".join(hits[-12:])))


def node_sockets(port):
    """The internet side's UDP sockets on a port (the node's relay
    sockets: two on one port means one of them gets the other's replies)."""
    out = subprocess.run(["ip", "netns", "exec", INET_NS, "ss", "-uanpH"],
                         stdout=subprocess.PIPE, text=True).stdout
    return [ln for ln in out.splitlines() if ln.split()[3].endswith(":%s" % port)]


def node_udp(env, dst, since):
    """The node's records of new UDP flows to dst after since."""
    return [r for r in env["node"].records()[since:]
            if r.get("event") == "udp" and r.get("dst") == "%s:%d" % dst]


def burst(env, rnd):
    """One round: the flows that got no answer within WAIT."""
    socks = [udp_dev() for _ in range(FLOWS)]
    since = env["node"].mark()
    seen_before = len(env["servers"].udp_seen)
    try:
        sent = {}
        for i, u in enumerate(socks):
            dst = (GAME if i % 2 else PASS, 7001)
            u.sendto(b"r%d-u%d" % (rnd, i), dst)
            sent[u] = (i, dst, time.monotonic())
        waiting = set(socks)
        deadline = time.monotonic() + WAIT
        while waiting and time.monotonic() < deadline:
            ready, _, _ = select.select(list(waiting), [], [], 0.05)
            for u in ready:
                with contextlib.suppress(OSError):
                    u.recvfrom(4096)
                    waiting.discard(u)
        servers = env["servers"].udp_seen[seen_before:]
        lost = []
        for u in waiting:
            i, dst, t = sent[u]
            port = u.getsockname()[1]
            got = [(loc, peer) for loc, peer, d in servers if d == b"r%d-u%d" % (rnd, i)]
            for _, p in got:
                print("  the server's peer %s:%d is held by: %s" % (p[0], p[1], node_sockets(p[1])))
            lost.append({"flow": i, "port": port, "dst": "%s:%d" % dst,
                         "server_got_it_from": ["%s:%d" % tuple(p) for _, p in got],
                         "node_new_flows_to_dst": len(node_udp(env, dst, since)) if dst[0] == GAME
                         else None})
        return lost
    finally:
        for u in socks:
            u.close()


def test_clear_all_then_burst(env):
    mgr = env["mgr"]
    subprocess.run(["sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"])
    if os.environ.get("FLOW_STRESS_DEBUG", "1") == "1":
        mgr.send({"Cmd": 7, "Subcmd": 0, "loglevel": 4}, reply=False)
    lost = 0
    t0 = time.monotonic()
    for r in range(ROUNDS):
        assert mgr.send({"Cmd": 6, "Subcmd": 0}) == b"0"
        mgr.configure()
        rows = burst(env, r)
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
