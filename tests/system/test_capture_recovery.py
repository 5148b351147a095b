"""Device detection outlives its interface: a network restart deletes and
re-creates the LAN bridge under a running acc-ctrl, and a device that
appears afterwards is still detected, without a restart.

Topology (the namespace name carries the test's process id):

    sandbox namespace                     capre-PID
    lanr (capture only)  <--- veth --->   pr (udhcpc sends its Discover)
"""

import json
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import Ctrl, CloudSim, base_config, sh, wait_for, write_config  # noqa: E402

NS = "capre-%d" % os.getpid()
IFACE = "lanr"
FIRST_MAC = "02:00:00:00:00:61"
SECOND_MAC = "02:00:00:00:00:62"


def make_link(peer_mac):
    sh("ip", "link", "add", IFACE, "type", "veth", "peer", "name", "pr", "netns", NS)
    sh("ip", "link", "set", IFACE, "up")
    ns = ("ip", "netns", "exec", NS)
    sh(*ns, "ip", "link", "set", "pr", "address", peer_mac.lower())
    sh(*ns, "ip", "link", "set", "pr", "up")


@pytest.fixture
def peer():
    sh("ip", "netns", "add", NS)
    # an address besides loopback that stays while the LAN link comes and
    # goes: the simulator's listeners resolve with AI_ADDRCONFIG
    sh("ip", "link", "add", "keep0", "type", "veth", "peer", "name", "keep1", "netns", NS)
    sh("ip", "addr", "add", "10.255.0.1/32", "dev", "keep0")
    sh("ip", "link", "set", "keep0", "up")
    try:
        yield
    finally:
        sh("ip", "link", "del", IFACE, check=False)
        sh("ip", "link", "del", "keep0", check=False)
        sh("ip", "netns", "del", NS, check=False)


def devices(cfg):
    try:
        with open(cfg["device-info"]) as f:
            return {d["devMac"]: d["devType"] for d in json.load(f)["devList"]}
    except (OSError, ValueError, KeyError):
        return {}


def discover_until_seen(cfg, mac):
    """Runs a DHCP client in the peer until acc-ctrl records its MAC."""
    client = subprocess.Popen(["ip", "netns", "exec", NS, "udhcpc", "-i", "pr", "-V", "PS5", "-n",
                               "-q", "-t", "20", "-T", "1", "-s", "/bin/true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: mac in devices(cfg), 30,
                 lambda: "%s in the device file; it holds %s" % (mac, devices(cfg)))
    finally:
        client.kill()
        client.wait()


def test_capture_reopens_a_recreated_interface(tmp_path, peer):
    make_link(FIRST_MAC)
    with CloudSim(tmp_path / "sim") as sim:
        cfg = base_config(tmp_path, sim, net_device=IFACE)
        ctrl = Ctrl(write_config(tmp_path, cfg), cfg["log"]).start()
        try:
            discover_until_seen(cfg, FIRST_MAC)

            # the network restart: the interface goes, then comes back
            sh("ip", "link", "del", IFACE)
            wait_for(lambda: "Error while reading pcap file" in ctrl.log(), 20,
                     lambda: "the capture's loss in the log:\n" + ctrl.log()[-2000:])
            time.sleep(1)  # a reopen attempt or two while it is missing
            make_link(SECOND_MAC)
            wait_for(lambda: "capture on %s is back after" % IFACE in ctrl.log(), 30,
                     lambda: "the capture's recovery in the log:\n" + ctrl.log()[-2000:])

            discover_until_seen(cfg, SECOND_MAC)
            assert ctrl.proc.poll() is None
            log = ctrl.log()
            # one line for the loss and one for the recovery
            assert log.count("Error while reading pcap file") == 1, log
            assert log.count("capture on %s is back after" % IFACE) == 1, log
        finally:
            assert ctrl.stop() == 0
