"""Stress loop of the first moments of an acceleration, in the soak lab
(tests/soak/soaknet.py); run by bench/flow_stress.sh (shape acc_start).
Each round stops the acceleration, starts it again, waits the way the
lab waits for a running acceleration, and at once sends the device's
probes: a DNS answer cut inside its only record (it must never reach the
device) and a game TCP and UDP flow (both must take the node). For every
round where a probe went around the proxy it prints what of the client
script's redirection was missing just before the probes, the kernel's
conntrack entry of the DNS query and acc-proxy's script lines.

ACC_START_ROUNDS (default 60) rounds. ACC_START_READY=chain waits the
way the lab used to (the script's UDP chain exists and a game echo came
back) instead of the lab's own wait, to show the window it closes.
"""
import json
import os
import subprocess
import sys
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SRC, "tests", "soak"))
import soaknet as sn  # noqa: E402

import pytest  # noqa: E402

ROUNDS = int(os.environ.get("ACC_START_ROUNDS", "60"))
READY = os.environ.get("ACC_START_READY", "lab")


@pytest.fixture
def lab(tmp_path):
    lab = sn.Lab(tmp_path, ipsetd=True).start()
    yield lab
    lab.close()


def start(lab):
    if READY != "chain":
        lab.accelerate()
        return
    rsp = sn.api("/route/AccCtrl", {"userId": sn.USER_ID, "doAcc": sn.DO_ACC})
    assert rsp["status"] == 0, rsp
    lab.wait_state(sn.ACC_SUCCESS, 60)
    sn.wait_for(lambda: "TAVURO_ACC_UDP" in sn.run("iptables", "-t", "mangle", "-S").stdout, 40,
                what="the client script's UDP chain")
    sn.wait_for(lambda: sn.echo_ok((sn.GAME, 7000)), 40, step=0.2, what="a first game flow")


def stop(lab):
    rsp = sn.api("/route/AccCtrl", {"userId": sn.USER_ID, "doAcc": dict(sn.DO_ACC, ctrlType=2)})
    assert rsp["status"] == 0, rsp
    sn.wait_for(lambda: lab.state() == 0, 40, step=0.2, what=lambda: "idle (state %d)" % lab.state())


def probes(lab):
    """(broken answer reached the device, its query port, tcp via node, udp via node)"""
    u = sn.udp_dev(0.5)
    port = u.getsockname()[1]
    u.sendto(sn.dns_query(sn.GAME_DOMAIN, qid=0x022A), (sn.DNS, 53))
    try:
        passed = u.recvfrom(4096)[0] is not None
    except OSError:
        passed = False
    u.close()
    since = lab.node.mark()
    tcp_ok = sn.echo_once((sn.GAME, 7000))
    udp_ok = sn.udp_works((sn.GAME, 7001))
    recs = lab.node.records()[since:]
    tcp = any(r["event"] == "connect" and not r["master"] for r in recs)
    udp = any(r["event"] == "udp" for r in recs)
    return passed, port, tcp and tcp_ok, udp and udp_ok


def test_first_moments_of_an_acceleration(lab):
    bad = []
    t0 = time.monotonic()
    for rnd in range(ROUNDS):
        stop(lab)
        start(lab)
        missing = sn.redirection_missing()
        passed, port, tcp, udp = probes(lab)
        if passed or not (tcp and udp):
            row = {"round": rnd, "broken_answer_passed": passed, "query_port": port,
                   "tcp_via_node": tcp, "udp_via_node": udp, "missing_before": missing,
                   "missing_after": sn.redirection_missing()}
            bad.append(row)
            print("AROUND %s" % json.dumps(row))
            ct = subprocess.run(["conntrack", "-L", "-p", "udp", "--orig-port-src", str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            print("  conntrack of the query:\n    " + ct.stdout.strip().replace("\n", "\n    "))
            print("  acc-proxy's script lines:\n    " + "\n    ".join(
                [ln for ln in lab.proxy_log().splitlines() if "script :" in ln][-2:]))
    print(json.dumps({"shape": "acc_start", "ready": READY, "rounds": ROUNDS,
                      "around_the_proxy": len(bad),
                      "broken_answers_passed": sum(r["broken_answer_passed"] for r in bad),
                      "seconds": round(time.monotonic() - t0, 1)}))
    assert not bad
