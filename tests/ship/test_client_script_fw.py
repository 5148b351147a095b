"""Both client scripts against the real firewall, in namespaces.

    netns dev-<pid>                        the test's namespace (router)
    veth d0 192.168.1.20/24  <------->  veth r0 192.168.1.1/24
            192.168.1.30/24 (not accelerated)
    default via 192.168.1.1                 listeners of a stand-in proxy:
                                            TCP/UDP 0.0.0.0:1080, TCP 8443,
                                            IP_TRANSPARENT

Each variant runs through client-script-nft.sh, which picks the firewall
from ACC_FIREWALL. Runs inside tests/sandbox.sh (root, own network).
"""
import os
import select
import shutil
import socket
import struct
import subprocess
import time

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SRC, "scripts", "client-script-nft.sh")
DEV_NS = "dev-%d" % os.getpid()
PORT = 1080
ONLINE = ["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=%d" % PORT,
          "dev1=192.168.1.20&dev2=0.0.0.0"]
OFFLINE = ["client-offline"] + ONLINE[1:]

IP_TRANSPARENT = 19
IP_RECVORIGDSTADDR = 20
SO_ORIGINAL_DST = 80


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True)


def run_script(fw, *args, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k != "ACC_FIREWALL"}
    if fw:
        env["ACC_FIREWALL"] = fw
    env.update(env_extra or {})
    return subprocess.run(["sh", SCRIPT, *args], env=env, capture_output=True, text=True)


def snapshot():
    """Everything either script may touch. iptables here is the nftables
    back end, so the nftables ruleset holds both; the empty built-in chains
    it keeps once a table was used, and rule handles, are not state."""
    import json
    items = []
    for item in json.loads(sh("nft -j list ruleset").stdout)["nftables"]:
        kind, body = next(iter(item.items()))
        if kind in ("table", "chain", "rule"):
            items.append((kind, {k: v for k, v in body.items() if k != "handle"}))
    with_rules = {(b["family"], b["table"], b["chain"]) for k, b in items if k == "rule"}

    def state(kind, b):
        return kind != "chain" or "hook" not in b or \
            (b["family"], b["table"], b["name"]) in with_rules

    tables = {(b["family"], b["table"]) for k, b in items if k != "table" and state(k, b)}
    out = [kind + " " + json.dumps(b, sort_keys=True) for kind, b in items
           if state(kind, b) and (kind != "table" or b["name"] == "tavuro_acc"
                                  or (b["family"], b["name"]) in tables)]
    return "\n".join(out + [sh("ip -4 rule show").stdout, sh("ip -4 route show table all").stdout])


@pytest.fixture(scope="module", autouse=True)
def topology():
    sh("ip netns add %s" % DEV_NS)
    sh("ip link add r0 type veth peer name d0 netns %s" % DEV_NS)
    sh("ip addr add 192.168.1.1/24 dev r0 && ip link set r0 up")
    n = "ip netns exec %s " % DEV_NS
    sh(n + "ip addr add 192.168.1.20/24 dev d0")
    sh(n + "ip addr add 192.168.1.30/24 dev d0")
    sh(n + "ip link set d0 up && " + n + "ip link set lo up")
    sh(n + "ip route add default via 192.168.1.1")
    # the device's packets come in on r0 with foreign destinations
    sh("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.r0.rp_filter=0")
    yield
    sh("ip netns del %s" % DEV_NS, check=False)


@pytest.fixture(params=["iptables", "nft"])
def fw(request):
    """One firewall variant, started and fully removed around the test."""
    pristine = snapshot()
    r = run_script(request.param, "firewall-start")
    assert r.returncode == 0, r.stderr
    yield request.param
    run_script(request.param, "firewall-stop")
    assert snapshot() == pristine


def listeners():
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
    tcp.bind(("0.0.0.0", PORT))
    tcp.listen(8)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
    udp.setsockopt(socket.SOL_IP, IP_RECVORIGDSTADDR, 1)
    udp.bind(("0.0.0.0", PORT))
    return tcp, udp


def from_device(src, proto, dst, port, payload=b"ping"):
    """Sends from the device namespace; returns at once (background)."""
    code = (
        "import socket,sys\n"
        "t=socket.SOCK_STREAM if %r=='tcp' else socket.SOCK_DGRAM\n"
        "s=socket.socket(socket.AF_INET,t); s.settimeout(3); s.bind((%r,0))\n"
        "try:\n"
        "    s.connect((%r,%d)); s.send(%r)\n"
        "    if t==socket.SOCK_STREAM: s.recv(16)\n"
        "except OSError: pass\n" % (proto, src, dst, port, payload))
    return subprocess.Popen(["ip", "netns", "exec", DEV_NS, "python3", "-c", code])


def accept_orig_dst(tcp, timeout):
    r, _, _ = select.select([tcp], [], [], timeout)
    if not r:
        return None
    c, _ = tcp.accept()
    with c:
        raw = c.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
        port, addr = struct.unpack_from("!2xH4s", raw)
        data = c.recv(16)
        c.send(b"ok")
        return socket.inet_ntoa(addr), port, data


def recv_orig_dst(udp, timeout):
    r, _, _ = select.select([udp], [], [], timeout)
    if not r:
        return None
    data, anc, _, src = udp.recvmsg(64, socket.CMSG_SPACE(16))
    for level, typ, raw in anc:
        if level == socket.SOL_IP and typ == IP_RECVORIGDSTADDR:
            port, addr = struct.unpack_from("!2xH4s", raw)
            return socket.inet_ntoa(addr), port, data, src[0]
    return None


def test_online_twice_is_online_once_and_offline_restores(fw):
    base = snapshot()
    assert run_script(fw, *ONLINE).returncode == 0
    once = snapshot()
    assert once != base
    assert "fwmark 0x10000/0x10000 lookup 231" in once
    assert run_script(fw, *ONLINE).returncode == 0
    assert snapshot() == once
    assert run_script(fw, *OFFLINE).returncode == 0
    assert snapshot() == base
    # a second offline is harmless
    assert run_script(fw, *OFFLINE).returncode == 0
    assert snapshot() == base


def test_device_traffic_reaches_the_listeners(fw):
    tcp, udp = listeners()
    with tcp, udp:
        assert run_script(fw, *ONLINE).returncode == 0
        p = from_device("192.168.1.20", "tcp", "203.0.113.5", 80)
        got = accept_orig_dst(tcp, 5)
        p.wait()
        assert got == ("203.0.113.5", 80, b"ping")

        p = from_device("192.168.1.20", "udp", "203.0.113.7", 27015, b"game")
        got = recv_orig_dst(udp, 5)
        p.wait()
        assert got == ("203.0.113.7", 27015, b"game", "192.168.1.20")

        # a device that is not accelerated passes by the proxy
        p = from_device("192.168.1.30", "tcp", "203.0.113.5", 80)
        p2 = from_device("192.168.1.30", "udp", "203.0.113.7", 27015)
        assert accept_orig_dst(tcp, 1) is None
        assert recv_orig_dst(udp, 0.5) is None
        p.wait(), p2.wait()

        # the node itself is never redirected
        p = from_device("192.168.1.20", "udp", "10.0.0.1", 27015)
        assert recv_orig_dst(udp, 1) is None
        p.wait()

        assert run_script(fw, *OFFLINE).returncode == 0
        p = from_device("192.168.1.20", "udp", "203.0.113.7", 27015)
        assert recv_orig_dst(udp, 1) is None
        p.wait()


def device_mac():
    import json
    return json.loads(sh("ip -n %s -j link show d0" % DEV_NS).stdout)[0]["address"]


@pytest.mark.parametrize("which", ["device", "other"])
def test_mac_argument_takes_only_the_device(fw, which):
    """With the device's MAC the device's traffic is redirected; a host
    with the device's address but another MAC (as a forger is) is not."""
    mac = device_mac().upper() if which == "device" else "02:00:5e:00:53:01"
    args = ONLINE + ["mac1=%s&mac2=" % mac]
    tcp, udp = listeners()
    with tcp, udp:
        r = run_script(fw, *args)
        assert r.returncode == 0, r.stderr
        p = from_device("192.168.1.20", "tcp", "203.0.113.5", 80)
        p2 = from_device("192.168.1.20", "udp", "203.0.113.7", 27015, b"game")
        if which == "device":
            assert accept_orig_dst(tcp, 5) == ("203.0.113.5", 80, b"ping")
            assert recv_orig_dst(udp, 5) == ("203.0.113.7", 27015, b"game", "192.168.1.20")
        else:
            assert accept_orig_dst(tcp, 1) is None
            assert recv_orig_dst(udp, 0.5) is None
        p.wait(), p2.wait()
        assert run_script(fw, *(OFFLINE + ["mac1=%s&mac2=" % mac])).returncode == 0


def insert_download_dnat(fw, dst, to_port):
    if fw == "iptables":
        cmd = ("iptables -w -t nat -I VEZERIZEV -s 192.168.1.20 -d %s -p tcp --dport 443 "
               "-j DNAT --to-destination 192.168.1.1:%d" % (dst, to_port))
    else:
        cmd = ("nft insert rule ip tavuro_acc VEZERIZEV ip saddr 192.168.1.20 ip daddr %s "
               "tcp dport 443 dnat to 192.168.1.1:%d" % (dst, to_port))
    sh(cmd)


def test_download_redirect_survives_online_and_goes_first(fw):
    """The proxy inserts its DNAT rules before the session goes online."""
    dl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    dl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    dl.bind(("192.168.1.1", 8443))
    dl.listen(4)
    tcp, udp = listeners()
    with dl, tcp, udp:
        insert_download_dnat(fw, "198.51.100.9", 8443)
        assert run_script(fw, *ONLINE).returncode == 0
        p = from_device("192.168.1.20", "tcp", "198.51.100.9", 443)
        r, _, _ = select.select([dl, tcp], [], [], 5)
        assert r == [dl]
        c, peer = dl.accept()
        c.close()
        p.wait()
        assert run_script(fw, *OFFLINE).returncode == 0
        # the session's download rules end with it
        listing = sh("iptables-save -t nat" if fw == "iptables"
                     else "nft list chain ip tavuro_acc VEZERIZEV").stdout
        assert "198.51.100.9" not in listing


@pytest.mark.parametrize("args,env", [
    (["client-online", "server=10.0.0.1;reboot", "gateway=192.168.1.1", "port=1080", "dev1=1.2.3.4&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.256", "port=1080", "dev1=1.2.3.4&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=0", "dev1=1.2.3.4&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=65536", "dev1=1.2.3.4&dev2="], {}),
    # too large for test(1): neither comparison holds
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=99999999999999999999", "dev1=1.2.3.4&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=1080", "dev1=1.2.3.4 accept&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=1080", "dev3=1.2.3.4"], {}),
    (["client-online", "10.0.0.1", "gateway=192.168.1.1", "port=1080", "dev1=1.2.3.4&dev2="], {}),
    (["client-online", "server=10.0.0.1", "gateway=192.168.1.1", "port=1080"], {}),
    (ONLINE + ["mac1=02:00:00:00:00:0g&mac2="], {}),
    (ONLINE + ["mac1=02:00:00:00:00:01;reboot&mac2="], {}),
    (ONLINE + ["mac3=02:00:00:00:00:01"], {}),
    (ONLINE + ["mac1=&mac2=", "extra"], {}),
    (["client-restart", "server=10.0.0.1", "gateway=192.168.1.1", "port=1080", "dev1=&dev2="], {}),
    (["firewall-start", "extra"], {}),
    (ONLINE, {"ACC_FWMARK": "0x1g"}),
    (OFFLINE, {"ACC_ROUTE_TABLE": "main"}),
])
@pytest.mark.parametrize("variant", ["iptables", "nft", "client-script.sh"])
def test_bad_arguments_change_nothing(variant, args, env):
    """Through client-script-nft.sh on either firewall, and client-script.sh
    called directly (as a "script-cfg" may name it)."""
    before = snapshot()
    if variant == "client-script.sh":
        r = subprocess.run(["sh", os.path.join(SRC, "scripts", variant), *args],
                           env=dict(os.environ, **env), capture_output=True, text=True)
    else:
        r = run_script(variant, *args, env_extra=env)
    assert r.returncode == 2, r.stderr
    assert "usage:" in r.stderr
    assert snapshot() == before


@pytest.mark.parametrize("name", ["client-script.sh", "client-script-nft.sh"])
def test_script_without_its_argument_checks_refuses_to_run(tmp_path, name):
    """A copy that lost client-script-args.sh must not steer anything."""
    shutil.copy(os.path.join(SRC, "scripts", name), tmp_path)
    before = snapshot()
    env = dict(os.environ, ACC_FIREWALL="iptables")
    r = subprocess.run(["sh", str(tmp_path / name), *ONLINE], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 2
    assert "cannot read %s/client-script-args.sh" % tmp_path in r.stderr
    assert snapshot() == before


@pytest.mark.parametrize("setup,env,expect_nft", [
    ("", {}, False),                                    # iptables present: its script
    ("", {"IPTABLES": "/nonexistent/iptables"}, True),  # no iptables: nftables
    ("nft add table inet fw4", {}, True),               # fw4 in use
    ("nft add table inet fw4", {"ACC_FIREWALL": "iptables"}, False),
])
def test_firewall_is_chosen_automatically(setup, env, expect_nft):
    if setup:
        sh(setup)
    try:
        env = dict(env)
        fw = env.pop("ACC_FIREWALL", None)
        r = run_script(fw, *ONLINE, env_extra=env)
        assert r.returncode == 0, r.stderr
        has_nft = sh("nft list table ip tavuro_acc", check=False).returncode == 0
        has_ipt = "TAVURO_ACC_TCP" in sh("iptables-save -t nat").stdout
        assert (has_nft, has_ipt) == (expect_nft, not expect_nft)
    finally:
        run_script(fw, "firewall-stop", env_extra=env)
        if setup:
            sh("nft delete table inet fw4")
