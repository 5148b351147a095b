"""A router boots before its WAN: acc-ctrl starts with the internet
unreachable and no name resolving, answers its local API at once, and
once the internet comes up logs in again by itself, relays the cloud's
remote-control commands and delivers the reports that waited, without a
restart.

Topology (namespace names carry the test's process id):

    sandbox namespace (router)              boot-inet-PID (internet)
    acc-ctrl, 127.0.0.1:8090
    bwan0 10.79.0.1/24  <---- veth ---->    eth0 10.79.0.2/24
                                            acc-cloud-sim (every cloud host)

"The internet is down" is the WAN link down and a hosts file and resolver
that know none of the cloud's names; bringing it up restores both.
"""

import hashlib
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import CloudSim, Ctrl, ROUTE_MAC, api, base_config, sh, wait_for, write_config  # noqa: E402

INET_NS = "boot-inet-%d" % os.getpid()
ROUTER_IP, INET_IP = "10.79.0.1", "10.79.0.2"
SALT = "0123456789abcdefghijklmnop"
GUID = hashlib.md5((ROUTE_MAC + SALT).encode()).hexdigest()
USER = 10001
GOOD = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": USER, "spId": "sp1"}
NOT_LOGGED_IN = 29


@pytest.fixture
def inet(tmp_path):
    sh("ip", "netns", "add", INET_NS)
    resolv = tmp_path / "resolv.conf"
    # a resolver that answers nothing at once, instead of the host's
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    sh("mount", "--bind", str(resolv), "/etc/resolv.conf")
    try:
        sh("ip", "link", "add", "bwan0", "type", "veth", "peer", "name", "eth0", "netns", INET_NS)
        sh("ip", "addr", "add", ROUTER_IP + "/24", "dev", "bwan0")
        sh("ip", "link", "set", "bwan0", "up")
        sh("ip", "-n", INET_NS, "addr", "add", INET_IP + "/24", "dev", "eth0")
        sh("ip", "-n", INET_NS, "link", "set", "eth0", "up")
        sh("ip", "-n", INET_NS, "link", "set", "lo", "up")
        yield
    finally:
        sh("umount", "/etc/resolv.conf", check=False)
        sh("ip", "link", "del", "bwan0", check=False)
        sh("ip", "netns", "del", INET_NS, check=False)


def plugin_info():
    return api("/route/PlugInfo", {"userId": USER})


def test_boot_offline_then_recover_without_restart(tmp_path, inet):
    with CloudSim(tmp_path / "sim", listen_addr=INET_IP, control_addr=INET_IP,
                  netns=INET_NS) as sim:
        sim.bind(USER, GUID)
        hosts = tmp_path / "sim" / "hosts"  # bind-mounted over /etc/hosts
        full_hosts = hosts.read_text()
        user_info = tmp_path / "user-info.json"
        user_info.write_text(json.dumps(GOOD))

        # the internet goes away: the link, and every cloud name
        hosts.write_text("127.0.0.1\tlocalhost\n")
        sh("ip", "link", "set", "bwan0", "down")
        cfg = base_config(tmp_path, sim, guid_salt=SALT, user_info=str(user_info))
        ctrl = Ctrl(write_config(tmp_path, cfg), cfg["log"])
        started = time.monotonic()
        ctrl.start(wait=False)
        try:
            ctrl.wait_ready(timeout=10)
            ready_s = time.monotonic() - started
            # the local API answers at once, from local state
            t0 = time.monotonic()
            info = plugin_info()
            assert info["status"] == 0 and info["guid"] == GUID, info
            assert "devInfo" not in info  # not logged in yet
            api_s = time.monotonic() - t0
            print(json.dumps({"ready_s": round(ready_s, 2), "plugin_info_s": round(api_s, 2)}))
            assert ready_s < 5 and api_s < 2, (ready_s, api_s)
            wait_for(lambda: "get ip by domain failed!" in ctrl.log(), 10,
                     lambda: "the failed look-up in the log:\n" + ctrl.log()[-3000:])
            time.sleep(2)
            assert ctrl.proc.poll() is None, ctrl.output()

            # the internet comes back
            hosts.write_text(full_hosts)
            sh("ip", "link", "set", "bwan0", "up")
            logins = sim.wait_requests("login", timeout=60)
            assert logins[0].json()["routeMac"] == hashlib.md5(ROUTE_MAC.encode()).hexdigest().upper()
            wait_for(lambda: "devInfo" in plugin_info(), 20,
                     lambda: "a session after the login; PlugInfo says %s" % plugin_info())

            # the relay: a command queued in the cloud is answered
            sid = sim.queue_command("/route/AccStatus", {"userId": USER})
            rsp = json.loads(sim.wait_command(sid, timeout=30)["response"])
            assert rsp["status"] != NOT_LOGGED_IN, rsp

            # the active report made while offline arrives, with the public address
            reports = wait_for(lambda: sim.collector(), 60,
                               lambda: "a report at the collector; acc-ctrl's log ends:\n"
                               + "\n".join(ctrl.log().splitlines()[-30:]))
            data = reports[0].json()["data"]
            assert data["type"] == 4 and data["guid"] == GUID, data
            wait_for(lambda: "public address info : %s." % ROUTER_IP in ctrl.log(), 60,
                     lambda: "the public address in the log")
            log = ctrl.log()
            assert "init post acc log data failed!" not in log
            assert ctrl.proc.poll() is None
        finally:
            assert ctrl.stop() == 0
