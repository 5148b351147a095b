"""Stress loop of the soak's short pass-path TCP connections, in the soak
lab (tests/soak/soaknet.py: acc-ctrl, acc-proxy with the client script,
acc-ipsetd, node and peers), with the soak's mixed traffic running as the
load; run by bench/flow_stress.sh (shape soak_tcp). Each connection is
the soak's: connect to the direct server, a few bytes, the echo, close.
For every connection that fails or takes longer than a second it prints
the device's port, the kernel's conntrack entries of that port and
acc-proxy's log lines of it; at the end, how often acc-proxy waited out
acc-ipsetd's reply time-out and how many answers acc-ipsetd failed to send.

SOAK_STRESS_CONNS (default 3000) connections; FLOW_STRESS_WAIT (default
5) seconds one may take.
"""
import contextlib
import json
import os
import subprocess
import sys
import threading
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "soak"))
import soaknet as sn  # noqa: E402
import traffic  # noqa: E402

import pytest  # noqa: E402

CONNS = int(os.environ.get("SOAK_STRESS_CONNS", "3000"))
WAIT = float(os.environ.get("FLOW_STRESS_WAIT", "5"))


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path, ipsetd=True).start()
    yield lab
    lab.close()


def conntrack(port):
    return subprocess.run(["conntrack", "-L", "-p", "tcp", "--orig-port-src", str(port)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout


def one(i):
    """(seconds, device port, error or None)"""
    t = time.monotonic()
    port = 0
    try:
        with contextlib.closing(sn.tcp_dev((sn.DIRECT, 7000), WAIT)) as s:
            port = s.getsockname()[1]
            msg = b"c%06d" % i
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed after %r" % got)
                got += chunk
            if got != msg:
                raise OSError("wrong echo %r" % got)
        return time.monotonic() - t, port, None
    except OSError as e:
        return time.monotonic() - t, port, repr(e)


def test_short_tcp_pass_under_soak_load(lab):
    subprocess.run(["sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"])
    stop = threading.Event()
    threads = traffic.mixed(stop)
    for t in threads.values():
        t.start()
    bad = []
    worst = 0.0
    t0 = time.monotonic()
    try:
        for i in range(CONNS):
            took, port, err = one(i)
            worst = max(worst, took)
            if err or took > 1.0:
                row = {"conn": i, "port": port, "s": round(took, 2), "error": err,
                       "at": time.strftime("%H:%M:%S")}
                print("SLOW" if not err else "LOST", json.dumps(row))
                print("  conntrack:\n    " + conntrack(port).replace("\n", "\n    "))
                key = "%s:%d" % (sn.DEV, port)
                lines = [ln for ln in lab.proxy_log().splitlines() if key in ln][-10:]
                print("  acc-proxy's log:\n    " + "\n    ".join(lines or ["(nothing)"]))
                bad.append(row)
    finally:
        stop.set()
        for t in threads.values():
            t.join(30)
    # A set test acc-ipsetd never answers holds every lookup of acc-proxy
    # for the reply time-out: count those waits and the answers it could
    # not send.
    proxy_log = lab.proxy_log()
    with open(str(lab.work / "ipsetd.log"), errors="replace") as f:
        ipsetd_log = f.read()
    print(json.dumps({"shape": "soak_tcp", "connections": CONNS, "failed":
                      len([b for b in bad if b["error"]]), "over_1s": len(bad),
                      "worst_s": round(worst, 2), "seconds": round(time.monotonic() - t0, 1),
                      "set_reply_timeouts": proxy_log.count("read data failed!"),
                      "set_answers_not_sent": ipsetd_log.count("send the type info msg error"),
                      "background": traffic.summary(threads)["tcp_short_direct"]}))
    assert not [b for b in bad if b["error"]]
