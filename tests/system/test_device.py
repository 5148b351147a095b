"""Device detection end to end: capture files written here run through
acc-ctrl's capture, the device record file, the ARP listing with real
neighbours, the device, plug-in and maintenance routes, and a live
capture of a real DHCP client.

Topology (every namespace name carries the test's process id):

    sandbox namespace                       devpeer-PID
    lan0 192.168.77.1/24  <--- veth --->    p0 192.168.77.2/24 (PS prefix MAC)
    lan1 (capture only)   <--- veth --->    p1 (udhcpc sends its Discover)
"""

import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "ctrl"))
from ctrlsim import (Ctrl, CloudSim, api, base_config, write_config)  # noqa: E402
from cloudsim import make_package, make_signing_key  # noqa: E402

GOOD = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": 10001, "spId": "sp1"}
NS = "devpeer-%d" % os.getpid()
FP_KEY = "testkey123"
PS_MAC = "FC:0F:E6:00:00:01"      # PlayStation prefix; a PS5 by its DHCP Request
PC_MAC = "02:00:00:00:00:11"      # Windows by its DHCP Discover
PHONE_MAC = "02:00:00:00:00:12"   # Android by its User-Agent
XBOX_MAC = "00:12:5A:00:00:13"    # Xbox prefix, plain TCP
ARP_ONLY_MAC = "00:12:5A:00:00:03"  # in the ARP table, never captured
ROUTER_MAC = "00:11:22:33:44:55"


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def wait_for(pred, timeout=30, what="condition"):
    """Long enough for a loaded 2-CPU machine; shows what it saw last."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        assert time.monotonic() < deadline, "timed out after %gs waiting for %s; last saw %r" % (
            timeout, what() if callable(what) else what, v)
        time.sleep(0.05)


# -- frames and capture files ----------------------------------------------

def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, proto, payload):
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0x4000, 64, proto, 0,
                      bytes(src), bytes(dst))
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + payload


def eth(dst, src, etype, payload):
    return mac_bytes(dst) + mac_bytes(src) + struct.pack("!H", etype) + payload


def udp(sp, dp, payload):
    return struct.pack("!HHHH", sp, dp, 8 + len(payload), 0) + payload


def tcp(sp, dp, flags, payload=b"", seq=1, ack=0):
    return struct.pack("!HHIIBBHHH", sp, dp, seq, ack, 0x50, flags, 65535, 0, 0) + payload


def dhcp(mac, options, op=1):
    body = bytearray(236)
    body[0], body[1], body[2] = op, 1, 6
    body[4:8] = b"\x39\x03\xf3\x26"
    body[28:34] = mac_bytes(mac)
    body += b"\x63\x82\x53\x63"
    for code, val in options:
        body += bytes([code, len(val)]) + val
    body += b"\xff"
    return bytes(body)


def dhcp_frame(mac, options):
    return eth("ff:ff:ff:ff:ff:ff", mac, 0x0800,
               ipv4([0, 0, 0, 0], [255] * 4, 17, udp(68, 67, dhcp(mac, options))))


def tcp_frame(smac, dmac, sip, dip, sp, dp, flags, payload=b""):
    return eth(dmac, smac, 0x0800, ipv4(sip, dip, 6, tcp(sp, dp, flags, payload)))


def write_pcap(path, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, fr in enumerate(frames):
            caplen, wirelen = len(fr), len(fr)
            f.write(struct.pack("<IIII", 1700000000, i * 1000, caplen, wirelen))
            f.write(fr)


def fixture_frames():
    ps_ip, pc_ip, srv = [192, 168, 77, 2], [192, 168, 77, 20], [203, 0, 113, 7]
    phone_ip = [192, 168, 77, 21]
    ua = ("Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0 Mobile Safari/537.36")
    get = ("GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n" % ua).encode()
    SYN, ACK, PSH = 0x02, 0x10, 0x08
    ps_discover = dhcp_frame(PS_MAC, [(53, b"\x01"), (50, bytes(ps_ip)), (61, b"\x01" + mac_bytes(PS_MAC)),
                                      (60, b"PS4-ish"), (55, bytes([1, 3, 15, 6]))])
    ps_request = dhcp_frame(PS_MAC, [(53, b"\x03"), (50, bytes(ps_ip)), (54, bytes([192, 168, 77, 1])),
                                     (55, bytes([1, 3, 15, 6])), (61, b"\x01" + mac_bytes(PS_MAC)),
                                     (60, b"PS5")])
    pc_discover = dhcp_frame(PC_MAC, [(53, b"\x01"), (61, b"\x01" + mac_bytes(PC_MAC)), (12, b"DESKTOP-1"),
                                      (60, b"MSFT 5.0"),
                                      (55, bytes([1, 15, 3, 6, 44, 46, 47, 31, 33, 121, 249, 43]))])
    frames = [
        ps_discover, ps_request, pc_discover,
        tcp_frame(PHONE_MAC, ROUTER_MAC, phone_ip, srv, 40000, 80, SYN),
        tcp_frame(ROUTER_MAC, PHONE_MAC, srv, phone_ip, 80, 40000, SYN | ACK),
        tcp_frame(PHONE_MAC, ROUTER_MAC, phone_ip, srv, 40000, 80, ACK),
        tcp_frame(PHONE_MAC, ROUTER_MAC, phone_ip, srv, 40000, 80, PSH | ACK, get),
        tcp_frame(XBOX_MAC, ROUTER_MAC, [192, 168, 77, 22], srv, 3074, 3074, SYN),
        # the router's own traffic, ARP, and broken frames are not devices
        tcp_frame(ROUTER_MAC, PC_MAC, srv, pc_ip, 443, 50000, SYN),
        eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:99", 0x0806, bytes(28)),
        eth("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:98", 0x0800, bytes(10)),
        ps_request[:60],
        b"\x01\x02\x03",
    ]
    return frames


# -- namespaces --------------------------------------------------------------

@pytest.fixture
def lan():
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "p0", "netns", NS)
        sh("ip", "link", "add", "lan1", "type", "veth", "peer", "name", "p1", "netns", NS)
        sh("ip", "addr", "add", "192.168.77.1/24", "dev", "lan0")
        sh("ip", "link", "set", "lan0", "up")
        sh("ip", "link", "set", "lan1", "up")
        ns = ("ip", "netns", "exec", NS)
        sh(*ns, "ip", "link", "set", "p0", "address", PS_MAC.lower())
        sh(*ns, "ip", "addr", "add", "192.168.77.2/24", "dev", "p0")
        sh(*ns, "ip", "link", "set", "p0", "up")
        sh(*ns, "ip", "link", "set", "p1", "address", "02:00:00:00:00:51")
        sh(*ns, "ip", "link", "set", "p1", "up")
        sh(*ns, "ip", "link", "set", "lo", "up")
        yield ns
    finally:
        sh("ip", "link", "del", "lan0", check=False)
        sh("ip", "link", "del", "lan1", check=False)
        sh("ip", "netns", "del", NS, check=False)


def arp_has(ip):
    with open("/proc/net/arp") as f:
        return any(line.split()[0] == ip and int(line.split()[2], 16) & 2 for line in f.readlines()[1:])


@pytest.fixture
def sim(tmp_path):
    with CloudSim(tmp_path / "sim", config={"fp-key": FP_KEY}) as s:
        yield s


def start(tmp_path, sim, net_device, **overrides):
    cfg = base_config(tmp_path, sim, net_device=net_device, fingerprint_key=FP_KEY,
                      route_mac=ROUTER_MAC.lower(), **overrides)
    ctrl = Ctrl(write_config(tmp_path, cfg), cfg["log"]).start()
    return ctrl, cfg


def dev_file(cfg):
    try:
        with open(cfg["device-info"]) as f:
            text = f.read()
        return {d["devMac"]: (d["devType"], d["fromFlag"]) for d in json.loads(text)["devList"]}, text
    except (OSError, ValueError, KeyError):
        return {}, ""


def test_capture_file_to_record_file_and_device_routes(tmp_path, sim, lan, monkeypatch):
    # a real neighbour fills the ARP table; a static entry stands for a
    # device the capture never saw
    def poke():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"x", ("192.168.77.2", 9))
        return arp_has("192.168.77.2")
    wait_for(poke, what="ARP entry")
    sh("ip", "neigh", "replace", "192.168.77.3", "lladdr", ARP_ONLY_MAC.lower(), "dev", "lan0",
       "nud", "permanent")
    # a readable file named like the interface is read as a capture file
    monkeypatch.chdir(tmp_path)
    write_pcap(str(tmp_path / "lan0"), fixture_frames())
    ctrl, cfg = start(tmp_path, sim, "lan0")
    try:
        expect = {PS_MAC: (0x4, 0xA), PC_MAC: (0x1, 0x2), PHONE_MAC: (0x20, 0x10), XBOX_MAC: (0x8, 0x8)}
        devs = wait_for(lambda: dev_file(cfg)[0] if len(dev_file(cfg)[0]) >= 4 and all(
            dev_file(cfg)[0].get(m) == v for m, v in expect.items()) else None, what="record file")
        assert set(devs) == set(expect), devs
        text = dev_file(cfg)[1]
        assert text.startswith('{\n  "devList":[\n    {\n      "devMac":"00:12:5A:00:00:13"'), text

        assert api("/route/Login", GOOD)["status"] == 0

        rsp = api("/route/DevList", {"userId": 10001})
        assert rsp["status"] == 0
        listed = {d["devMac"]: d for d in rsp["devList"]}
        assert listed[PS_MAC] == {"devType": 8, "devName": "UNKNOWN", "devIpv4": "192.168.77.2",
                                  "devMac": PS_MAC}
        assert listed[ARP_ONLY_MAC]["devType"] == 3
        assert ARP_ONLY_MAC not in dev_file(cfg)[0]
        assert list(rsp)[:5] == ["status", "msg", "warnCode", "warnMsg", "ifVers"]
        assert api("/route/DevList", {"userId": 1})["devList"] is None
        assert api("/route/DevList", {"userId": 1})["status"] == 30
        assert api("/route/DevList", "not json")["status"] == 26

        # PlugInfo: a wrong user gets only the envelope, name and guid
        rsp = api("/route/PlugInfo", {"userId": 1})
        assert rsp["status"] == 0
        assert list(rsp) == ["status", "msg", "warnCode", "warnMsg", "ifVers", "route-name", "guid"]
        assert rsp["route-name"] == "model-x"
        since = sim.last_seq()
        rsp = api("/route/PlugInfo", {"userId": 10001})
        assert list(rsp)[5:] == ["route-name", "guid", "devInfo", "accInfo", "accRecord"]
        info = {d["mac"]: d for d in rsp["devInfo"]}
        assert info[PS_MAC] == {"type": 8, "ip": "192.168.77.2", "mac": PS_MAC}
        assert rsp["accInfo"] == {"accStatus": 0}
        queries = sim.wait_requests("fp-query", count=2, since=since)
        assert all(q.params["key"] == FP_KEY and q.method == "GET" for q in queries)
        ps_query = [q.json() for q in queries if q.json()["mac"] == PS_MAC][0]
        assert ps_query["local_device_name"] == "PlayStation 5"
        assert ps_query["dhcp_request_option60"] == "PS5"
        assert ps_query["dhcp_discover_options"] == "53,50,61,60,55,255"
        # unchanged evidence: the second overview asks nothing
        since = sim.last_seq()
        api("/route/PlugInfo", {"userId": 10001})
        time.sleep(0.2)
        assert sim.requests("fp-query", since=since) == []

        # SetDevice: code 5 is told to the service, then refused locally
        before = dev_file(cfg)[1]
        since = sim.last_seq()
        rsp = api("/route/SetDevice", {"userId": 10001, "setDevice": [{"devMac": PS_MAC.lower(), "devType": 5}]})
        assert rsp["status"] == 13
        mod = sim.wait_requests("fp-modify", since=since)[0].json()
        assert mod == {"mac": PS_MAC, "device_name": "Android"}
        # the second element lacks devType: the first applies in memory only
        rsp = api("/route/SetDevice", {"userId": 10001, "setDevice": [
            {"devMac": PC_MAC, "devType": 3}, {"devMac": PHONE_MAC}]})
        assert rsp["status"] == 27
        assert dev_file(cfg)[1] == before
        listed = {d["devMac"]: d for d in api("/route/DevList", {"userId": 10001})["devList"]}
        rsp = api("/route/SetDevice", {"userId": 10001, "setDevice": [{"devMac": PS_MAC, "devType": 1}]})
        assert rsp["status"] == 0
        devs = dev_file(cfg)[0]
        assert devs[PS_MAC] == (0x1, 1) and devs[PC_MAC] == (0x8, 1)
        assert api("/route/SetDevice", {"userId": 10001})["status"] == 27
        assert api("/route/SetDevice", {"userId": 2, "setDevice": []})["status"] == 30
        assert api("/route/SetDevice", method="GET")["status"] == 22
    finally:
        ctrl.stop()
    # the user's setting survives a restart and the same capture again
    ctrl, cfg = start(tmp_path, sim, "lan0")
    try:
        wait_for(lambda: "devList num: 4" in ctrl.log(), what="record loaded")
        time.sleep(0.3)
        assert dev_file(cfg)[0][PS_MAC] == (0x1, 1)
    finally:
        ctrl.stop()


def test_update_and_uninstall(tmp_path, sim, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_pcap(str(tmp_path / "cap.pcap"), [])
    marker = "/tmp/tavuro_uninstall_ran"
    with open("/tmp/tavuro_uninstall.sh", "w") as f:
        f.write("#!/bin/sh\necho \"$1\" > %s\n" % marker)
    priv, pub = make_signing_key(tmp_path)
    ctrl, cfg = start(tmp_path, sim, "cap.pcap", upgrade_key=pub)
    try:
        assert api("/route/Login", GOOD)["status"] == 0
        # no newer version: nothing starts
        rsp = api("/route/Update", {"userId": 10001, "update": 1})
        assert (rsp["status"], rsp["upState"]) == (0, 0)
        assert api("/route/Update", {"userId": 10001, "update": 2})["status"] == 27
        assert api("/route/Update", {"userId": 3, "update": 1})["status"] == 30
        assert api("/route/Uninstall", {"userId": 3})["status"] == 30
        assert api("/route/Uninstall", {"userId": 10001})["status"] == 0  # built in: kept
        time.sleep(0.3)
        assert not os.path.exists(marker)
    finally:
        ctrl.stop()

    # a newer version: the upgrade runs, reports 4 once, then 0
    pkg = make_package(tmp_path / "install.tar.gz")
    sim.set_package(file=str(pkg), version="9.0.0.0", signing_key=priv)
    ctrl, cfg = start(tmp_path, sim, "cap.pcap", upgrade_key=pub, built_in=False)
    try:
        assert api("/route/Login", GOOD)["status"] == 0
        assert api("/route/Update", {"userId": 10001, "update": 1})["upState"] in (1, 2, 4)
        states = []

        def done():
            s = api("/route/Update", {"userId": 10001, "update": 1})["upState"]
            states.append(s)
            return s == 4
        wait_for(done, timeout=30, what="upgrade installed")
        assert api("/route/Update", {"userId": 10001, "update": 1})["upState"] == 0
        assert 3 not in states
        assert api("/route/Uninstall", {"userId": 10001})["status"] == 0
        wait_for(lambda: os.path.exists(marker), what="uninstall script")
        with open(marker) as f:
            assert f.read().strip() == "remote"
    finally:
        ctrl.stop()
        for p in (marker, "/tmp/tavuro_uninstall.sh"):
            if os.path.exists(p):
                os.unlink(p)


def test_live_capture_of_a_real_dhcp_client(tmp_path, sim, lan, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ctrl, cfg = start(tmp_path, sim, "lan1")
    try:
        client = subprocess.Popen(["ip", "netns", "exec", NS, "udhcpc", "-i", "p1", "-V", "PS5", "-n", "-q",
                                   "-t", "3", "-T", "1", "-s", "/bin/true"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            devs = wait_for(lambda: dev_file(cfg)[0].get("02:00:00:00:00:51"), timeout=20,
                            what="live DHCP Discover")
        finally:
            client.kill()
            client.wait()
        assert devs == (0x4, 0x2)
        assert "get_type_by_dhcp: mac=02:00:00:00:00:51, dhcp_type=1" in ctrl.log()
    finally:
        ctrl.stop()


def test_stop_writes_a_change_not_yet_written(tmp_path, sim, lan, monkeypatch):
    # SIGUSR1 right after a detection: the record writer's delay has not
    # run out, the stop writes the change
    monkeypatch.chdir(tmp_path)
    ctrl, cfg = start(tmp_path, sim, "lan1")
    stopped = False
    try:
        client = subprocess.Popen(["ip", "netns", "exec", NS, "udhcpc", "-i", "p1", "-V", "PS5", "-n", "-q",
                                   "-t", "3", "-T", "1", "-s", "/bin/true"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: "get_type_by_dhcp: mac=02:00:00:00:00:51" in ctrl.log(), timeout=20,
                     what="live DHCP Discover")
        finally:
            client.kill()
            client.wait()
        ctrl.stop()
        stopped = True
        assert dev_file(cfg)[0].get("02:00:00:00:00:51") == (0x4, 0x2)
    finally:
        if not stopped:
            ctrl.stop()
