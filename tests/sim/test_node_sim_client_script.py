"""scripts/client-script.sh in a real namespace pair: the rules it adds,
idempotence, exact removal, refusal of bad arguments, and that a listed
device's TCP and UDP really arrive at the proxy port (original
destination intact) while other devices and the node are left alone.

Topology (the sandbox's namespace is the router):

    [dev ns] 192.168.77.20, .21 --veth-- 192.168.77.1 [router]
                                         203.0.113.0/24 unreachable
"""

import os
import socket
import struct
import subprocess
import textwrap

import pytest

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SRC, "scripts", "client-script.sh")
NODE = "203.0.113.9"
GW = "192.168.77.1"
DEV = "192.168.77.20"
OTHER = "192.168.77.21"
PORT = 1080
NS = "csdev%d" % os.getpid()

SO_ORIGINAL_DST = 80
IP_TRANSPARENT = 19
IP_RECVORIGDSTADDR = 20


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def script(event, server=NODE, gateway=GW, port=PORT, devs="dev1=%s&dev2=0.0.0.0" % DEV):
    return subprocess.run(["sh", SCRIPT, event, "server=" + server, "gateway=" + gateway,
                           "port=%s" % port, devs], capture_output=True, text=True)


def state():
    """Firewall, policy rules and the route table, without counters."""
    fw = sh("iptables-save").stdout
    lines = [ln for ln in fw.splitlines() if not ln.startswith("#")]
    lines = [ln.split(" [")[0] if ln.startswith(":") else ln for ln in lines]
    return ("\n".join(lines), sh("ip", "rule", "show").stdout,
            sh("ip", "route", "show", "table", "231", check=False).stdout)


@pytest.fixture(scope="module")
def netns():
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "link", "add", "csr0", "type", "veth", "peer", "name", "csd0")
        sh("ip", "link", "set", "csd0", "netns", NS)
        sh("ip", "addr", "add", GW + "/24", "dev", "csr0")
        sh("ip", "link", "set", "csr0", "up")
        sh("ip", "route", "add", "unreachable", "203.0.113.0/24")
        for cmd in (["ip", "addr", "add", DEV + "/24", "dev", "csd0"],
                    ["ip", "addr", "add", OTHER + "/24", "dev", "csd0"],
                    ["ip", "link", "set", "csd0", "up"], ["ip", "link", "set", "lo", "up"],
                    ["ip", "route", "add", "default", "via", GW]):
            sh("ip", "netns", "exec", NS, *cmd)
        yield NS
    finally:
        script("client-offline")
        sh("ip", "link", "del", "csr0", check=False)
        sh("ip", "route", "del", "unreachable", "203.0.113.0/24", check=False)
        sh("ip", "netns", "del", NS, check=False)


def in_dev(code, timeout=10):
    """Runs Python code in the device namespace; returns its stdout."""
    p = subprocess.run(["ip", "netns", "exec", NS, "/usr/bin/python3", "-c", textwrap.dedent(code)],
                       capture_output=True, text=True, timeout=timeout)
    return p.stdout.strip()


def tcp_from(src, dst, port):
    return in_dev("""
        import socket
        s = socket.socket(); s.settimeout(3); s.bind(("%s", 0))
        try:
            s.connect(("%s", %d)); s.sendall(b"hi"); print("connected", s.recv(16).decode())
        except OSError as e:
            print("failed", e.errno)
    """ % (src, dst, port))


def udp_from(src, dst, port):
    in_dev("""
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("%s", 0))
        s.sendto(b"game", ("%s", %d))
    """ % (src, dst, port))


def test_rules_added_idempotent_and_removed(netns):
    before = state()
    assert script("client-online").returncode == 0
    fw, rules, table = state()
    for rule in ["-A PREROUTING -j VEZERIZEV",
                 "-A PREROUTING -j TAVURO_ACC_TCP",
                 "-A TAVURO_ACC_TCP -d %s/32 -j RETURN" % NODE,
                 "-A TAVURO_ACC_TCP -m addrtype --dst-type LOCAL -j RETURN",
                 "-A TAVURO_ACC_TCP -s %s/32 -p tcp -j REDIRECT --to-ports %d" % (DEV, PORT),
                 "-A PREROUTING -j TAVURO_ACC_UDP",
                 "-A TAVURO_ACC_UDP -d %s/32 -j RETURN" % NODE]:
        assert rule in fw.splitlines(), rule
    assert "-s %s/32 -p udp -j TPROXY --on-port %d" % (DEV, PORT) in fw
    assert "0.0.0.0/32" not in fw  # the empty slot is no device
    # the download chain comes before the redirection
    pre = [ln for ln in fw.splitlines() if ln.startswith("-A PREROUTING") and "nat" not in ln]
    assert pre.index("-A PREROUTING -j VEZERIZEV") < pre.index("-A PREROUTING -j TAVURO_ACC_TCP")
    assert "fwmark 0x10000/0x10000 lookup 231" in rules
    assert "local default dev lo" in table

    assert script("client-online").returncode == 0
    assert state() == (fw, rules, table)

    sh("iptables", "-t", "nat", "-A", "VEZERIZEV", "-s", DEV, "-d", "198.51.100.5", "-p", "tcp",
       "-j", "DNAT", "--to-destination", GW + ":8080")
    assert script("client-offline").returncode == 0
    fw2, rules2, table2 = state()
    assert "TAVURO" not in fw2 and "DNAT" not in fw2
    assert ":VEZERIZEV" in fw2  # the chain itself stays for the next session
    assert (rules2, table2) == before[1:]
    assert script("client-offline").returncode == 0  # twice is harmless


def test_second_device_and_changed_list_replace_rules(netns):
    assert script("client-online").returncode == 0
    assert script("client-online", devs="dev1=%s&dev2=%s" % (OTHER, DEV)).returncode == 0
    fw = state()[0]
    redirects = [ln for ln in fw.splitlines() if "REDIRECT" in ln]
    assert redirects == ["-A TAVURO_ACC_TCP -s %s/32 -p tcp -j REDIRECT --to-ports %d" % (d, PORT)
                         for d in (OTHER, DEV)]
    assert script("client-offline").returncode == 0


@pytest.mark.parametrize("args", [
    dict(server="1.2.3.4;touch /tmp/pwned"),
    dict(server="1.2.3"),
    dict(gateway="$(touch /tmp/pwned)"),
    dict(port="80 -j ACCEPT"),
    dict(port="0"),
    dict(port="70000"),
    dict(devs="dev1=1.2.3.4`touch /tmp/pwned`&dev2=0.0.0.0"),
    dict(devs="dev1=256.1.1.1&dev2=0.0.0.0"),
    dict(devs="dev3=1.2.3.4"),
])
def test_bad_arguments_change_nothing(netns, args):
    before = state()
    p = script("client-online", **args)
    assert p.returncode == 2 and "usage" in p.stderr
    assert state() == before
    assert not os.path.exists("/tmp/pwned")


def test_unknown_event_refused(netns):
    p = subprocess.run(["sh", SCRIPT, "client-sideways", "server=" + NODE, "gateway=" + GW,
                        "port=1080", "dev1=%s&dev2=0.0.0.0" % DEV], capture_output=True, text=True)
    assert p.returncode == 2


def test_listed_device_traffic_reaches_proxy_port(netns):
    """TCP arrives redirected with its original destination; UDP arrives
    transparently with its original destination; the other device and the
    node are not steered (their packets meet the unreachable route)."""
    tl = socket.socket()
    tl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tl.bind((GW, PORT))
    tl.listen(8)
    ul = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ul.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
    ul.setsockopt(socket.SOL_IP, IP_RECVORIGDSTADDR, 1)
    ul.bind(("0.0.0.0", PORT))
    ul.settimeout(5)
    assert script("client-online").returncode == 0
    try:
        import threading

        def serve():
            c, _ = tl.accept()
            with c:
                dst = c.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
                port, ip = struct.unpack("!2xH4s8x", dst)
                c.recv(16)
                c.sendall(("%s:%d" % (socket.inet_ntoa(ip), port)).encode())
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        assert tcp_from(DEV, "203.0.113.7", 80) == "connected 203.0.113.7:80"
        t.join(5)
        assert tcp_from(OTHER, "203.0.113.7", 80).startswith("failed")
        assert tcp_from(DEV, NODE, 9999).startswith("failed")

        udp_from(DEV, "203.0.113.7", 27015)
        data, anc, _, src = ul.recvmsg(2048, 64)
        assert data == b"game" and src[0] == DEV
        orig = [d for lvl, typ, d in anc if lvl == socket.SOL_IP and typ == IP_RECVORIGDSTADDR][0]
        assert orig[2:8] == struct.pack("!H", 27015) + socket.inet_aton("203.0.113.7")
        udp_from(OTHER, "203.0.113.7", 27015)
        udp_from(DEV, NODE, 8001)
        ul.settimeout(0.5)
        with pytest.raises(socket.timeout):
            ul.recvmsg(2048, 64)
    finally:
        assert script("client-offline").returncode == 0
        tl.close()
        ul.close()
    # after offline the device's TCP is no longer redirected
    assert tcp_from(DEV, "203.0.113.7", 80).startswith("failed")
