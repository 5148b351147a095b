"""acc-status on the lab's router: before login, during an acceleration
with flows held open through the node and past it, after the stop, and
when a part does not answer. Started by lab_run.sh in the device
namespace; acc-status runs in the router namespace."""

import http.client
import json
import os
import socket
import subprocess
import sys
import time

import pytest

SRC = os.environ["ACC_SRC"]
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
from nodesim import dns_query, parse_dns_answer  # noqa: E402

ENV = os.environ
TOOL = os.path.join(ENV["ACC_BIN"], "tools", "acc-status")
CONFIG = os.path.join(ENV["LAB_DIR"], "ctrl.json")
USER_ID = int(ENV["USER_ID"])
GAME, OTHER = ENV["GAME_IP"], ENV["OTHER_IP"]


def wait_for(pred, timeout, what, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        assert time.monotonic() < deadline, "timed out waiting for %s; last saw %r" % (what, v)
        time.sleep(step)


def status(*args):
    p = subprocess.run(["ip", "netns", "exec", ENV["NS_RTR"], TOOL, *args], text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr


def status_json(*args):
    rc, out, err = status("--config", CONFIG, "--json", *args)
    assert rc == 0, (rc, out, err)
    return json.loads(out)


def api(route, body):
    conn = http.client.HTTPConnection(ENV["GW_IP"], int(ENV["HTTPD_PORT"]), timeout=30)
    try:
        conn.request("POST", "/route/" + route, body=json.dumps(body).encode())
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def do_acc(ctrl_type):
    mac = open("/sys/class/net/lan0/address").read().strip().upper()
    return api("AccCtrl", {"userId": USER_ID, "doAcc": {
        "ctrlType": ctrl_type, "gameId": 7001, "gameType": 1, "gameArea": 3, "serverid": 4,
        "devType": 1, "devIpv4": ENV["DEV_IP"], "devMac": mac, "gameName": "lab game",
        "gameAreaName": "lab area"}})


class Held:
    """Flows kept open by datapath_load until closed."""

    def __init__(self, dst):
        self.proc = subprocess.Popen([os.path.join(ENV["ACC_BIN"], "bench", "datapath_load"),
                                      "hold", "--dst", dst, "--count", "1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert json.loads(line)["failed"] == 0, line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def test_before_login():
    r = status_json()
    assert r["api"]["reachable"] and not r["api"]["loggedIn"], r["api"]
    assert r["proxy"]["running"] and r["proxy"]["flows"] == []
    assert r["sets"]["holder"] == "kernel"
    assert [s["key"] for s in r["sets"]["sets"]][:3] == ["ipWNetT", "ipGNetT", "ipBNetT"]
    assert not any(s["exists"] for s in r["sets"]["sets"])
    rc, out, _ = status("--config", CONFIG)
    assert rc == 0 and "is not logged in" in out and "acc-proxy     running" in out, out


def test_during_an_acceleration():
    assert api("Login", {"userName": "simuser", "password": "5f4dcc3b5aa765d6",
                         "userId": USER_ID, "spId": "sp1"})["status"] == 0
    assert do_acc(1)["status"] == 0
    wait_for(lambda: status_json()["api"]["state"] == 8, 40, "ACC_SUCCESS")
    # the game's name through the router puts its address into the white set
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(dns_query("play.game.example"), (ENV["GW_IP"], 53))
    parse_dns_answer(s.recv(4096))
    s.close()
    held = [Held(GAME + ":7"), Held(OTHER + ":7")]
    try:
        r = wait_for(lambda: (lambda r: r if len(r["proxy"]["flows"]) >= 2 else None)(status_json()),
                     10, "two flows in acc-proxy's table")
        info = r["api"]["accInfo"]
        assert r["api"]["stateName"] == "ACC_SUCCESS"
        assert info["gameId"] == 7001 and info["devs"]["devIpv4"] == ENV["DEV_IP"], info
        verdicts = {f["dst"]: f["verdict"] for f in r["proxy"]["flows"] if f["proto"] == "tcp"}
        assert verdicts.get(GAME + ":7") == "node", r["proxy"]["flows"]
        assert verdicts.get(OTHER + ":7") == "pass", r["proxy"]["flows"]
        cfg = r["proxy"]["config"]
        assert cfg["node"] == ENV["NODE_A"] and cfg["flowRule"] == 5, cfg
        assert cfg["sets"]["ipWNetT"] == ENV["SET_WNET_T"], cfg
        domains = {d["domain"]: d for d in r["proxy"]["domains"]}
        assert domains and all(d.get("list") in ("black", "grey", "white") for d in domains.values()), \
            r["proxy"]["domains"]
        assert all(isinstance(p, int) for d in domains.values() for p in d["ports"]), domains
        assert all(isinstance(v["count"], int) and isinstance(v["ports"], list)
                   for v in r["proxy"]["ports"].values()), r["proxy"]["ports"]
        sets = {x["key"]: x for x in r["sets"]["sets"]}
        assert sets["ipWNetT"]["name"] == ENV["SET_WNET_T"]
        assert GAME in sets["ipWNetT"]["members"], sets["ipWNetT"]
        assert all(x["exists"] for x in sets.values())
        rc, out, _ = status("--config", CONFIG)
        print(out)
        assert rc == 0
        for text in ("acceleration  ACC_SUCCESS (8)", "device      %s" % ENV["DEV_IP"],
                     "through the node", "-> %s:7" % GAME, ENV["SET_WNET_T"],
                     "node        %s, delay" % ENV["NODE_A"],
                     "session     node %s, DNS port 5312" % ENV["NODE_A"]):
            assert text in out, (text, out)
    finally:
        for h in held:
            h.close()


def test_after_the_stop():
    assert do_acc(2)["status"] == 0
    r = wait_for(lambda: (lambda r: r if r["api"]["state"] == 0 and
                          not any(s["exists"] for s in r["sets"]["sets"]) else None)(status_json()),
                 20, "idle, with the sets gone")
    assert "accInfo" not in r["api"]
    rc, out, _ = status("--config", CONFIG)
    assert "ACC_IDLE (0)" in out and "(absent)" in out, out


@pytest.mark.parametrize("args,rc,text", [
    (["--proxy-socket", "/tmp/no-such-proxy"], 1, "acc-proxy is not running"),
    (["--api", "127.0.0.1:1"], 1, "cannot reach acc-ctrl at 127.0.0.1:1"),
    (["--frobnicate"], 2, "unknown option --frobnicate"),
])
def test_a_part_that_does_not_answer(args, rc, text):
    got, out, err = status("--config", CONFIG, *args)
    assert got == rc and text in out + err, (got, out, err)


def test_unreadable_configuration():
    rc, out, err = status("--config", "/tmp/no-such-config.json")
    assert rc == 2 and "cannot read acc-ctrl's configuration" in err, (rc, out, err)


# Without --config: the file written from UCI at each start (OpenWrt), the
# one installed in /etc, the one beside the program's prefix. /etc and
# /var get an overlay in a mount namespace of acc-status's own, so the
# host's stay as they are.
LAYOUT = """set -e
t=$1; tool=$2; cfg=$3; where=$4
mkdir -p "$t/up" "$t/work"
case $where in
etc) mount -t overlay overlay -o "lowerdir=/etc,upperdir=$t/up,workdir=$t/work" /etc
     mkdir -p /etc/tavuro && cp "$cfg" /etc/tavuro/acc-ctrl.json ;;
var) mount -t overlay overlay -o "lowerdir=/var,upperdir=$t/up,workdir=$t/work" /var
     mkdir -p /var/etc/tavuro && cp "$cfg" /var/etc/tavuro/acc-ctrl.json ;;
prefix) mkdir -p "$t/prefix/bin" "$t/prefix/etc/tavuro"
     cp "$tool" "$t/prefix/bin/" && cp "$cfg" "$t/prefix/etc/tavuro/acc-ctrl.json"
     tool=$t/prefix/bin/acc-status ;;
esac
exec "$tool" --json
"""


@pytest.mark.parametrize("where,path", [
    ("var", "/var/etc/tavuro/acc-ctrl.json"),
    ("etc", "/etc/tavuro/acc-ctrl.json"),
    ("prefix", "prefix/etc/tavuro/acc-ctrl.json"),
    ("none", None),
])
def test_finds_the_installed_configuration(where, path, tmp_path):
    p = subprocess.run(["ip", "netns", "exec", ENV["NS_RTR"], "unshare", "--mount", "--propagation",
                        "private", "sh", "-c", LAYOUT, "sh", str(tmp_path), TOOL, CONFIG, where],
                       text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if path is None:
        assert p.returncode == 2 and "cannot find acc-ctrl's configuration" in p.stderr, p
        assert "/var/etc/tavuro/acc-ctrl.json" in p.stderr and "/etc/tavuro/acc-ctrl.json" in p.stderr
        return
    assert p.returncode == 0, (p.stdout, p.stderr)
    r = json.loads(p.stdout)
    assert r["configFile"].endswith(path) and r["api"]["reachable"], r["configFile"]
