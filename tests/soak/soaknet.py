"""The whole system in network namespaces, for the fault and soak tests.

    ns lan            sandbox netns (router)          ns mid            ns inet
    192.168.78.20 -- 192.168.78.1                    bridge (or vde     10.78.0.2 node simulator
     (the device)    acc-ctrl, acc-proxy,            hub + wirefilter   198.51.100.7 game (white set)
                     acc-ipsetd, cloud simulator     for delay), nft    203.0.113.8 direct
                     10.78.0.1 ---------------------- loss ------------ 10.78.0.53 upstream DNS

acc-ctrl is driven through its local API (/route/Login, /route/AccCtrl)
against the cloud and node simulators, acc-proxy runs the real client
script, so the device's traffic takes the road it takes on a router.
Sockets of the device are made in its namespace from this process.
"""

import contextlib
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
ACC_BIN = os.environ.get("ACC_BIN", "build")
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
sys.path.insert(0, os.path.join(SRC, "tests", "ctrl"))

from ctrlsim import CloudSim, Ctrl, api, base_config, write_config  # noqa: E402,F401
from nodesim import NodeSim, dns_query  # noqa: E402,F401
from test_datapath import cpu_seconds, netns, proxy_fds  # noqa: E402,F401

PID = os.getpid()
LAN_NS = "sk_lan_%d" % PID
MID_NS = "sk_mid_%d" % PID
INET_NS = "sk_inet_%d" % PID
DEV = "192.168.78.20"
GW = "192.168.78.1"
WAN = "10.78.0.1"
NODE = "10.78.0.2"
GAME = "198.51.100.7"
DIRECT = "203.0.113.8"
DNS = "10.78.0.53"
INET_ADDRS = [NODE, GAME, DIRECT, DNS]
PROXY_PORT = 17600
USER_ID = 10001
LOGIN = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": USER_ID, "spId": "sp1"}
DO_ACC = {"ctrlType": 1, "gameId": 7001, "gameType": 1, "gameArea": 3, "serverid": 4,
          "devType": 1, "devIpv4": DEV, "devMac": "AA:BB:CC:DD:EE:01", "gameName": "sim game"}
SET_KEYS = ("ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU", "ipBNetU",
            "ipWNetP", "ipGNetP", "ipBNetP")
SET_NAMES = {k: "sk_" + k.lower() for k in SET_KEYS}
GAME_DOMAIN = "game.tavuro.example"
ACC_SUCCESS, ACC_LINK_FAILED = 8, 6
IPSET_FD = "/tmp/tavuro_ipset_fd"
PROXY_FD = "/tmp/tavuro_proxy_fd"


def run(*cmd, check=True):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), p.stdout))
    return p


def wait_for(pred, timeout=10.0, step=0.05, what="condition"):
    """`what` may be a callable, so the message shows what was seen last."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(step)


def sock_in(ns, kind):
    with netns(ns):
        return socket.socket(socket.AF_INET, kind)


def tcp_dev(dst, timeout=5.0):
    s = sock_in(LAN_NS, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(dst)
    except BaseException:
        s.close()
        raise
    return s


def udp_dev(timeout=2.0):
    s = sock_in(LAN_NS, socket.SOCK_DGRAM)
    s.bind((DEV, 0))
    s.settimeout(timeout)
    return s


def echo_once(dst, data=b"ping", timeout=5.0):
    """One TCP connection of the device: data out, the same back."""
    with contextlib.closing(tcp_dev(dst, timeout)) as s:
        s.sendall(data)
        got = b""
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got == data


def echo_ok(dst):
    """echo_once for readiness waits: a refused or reset try is a 'not yet'
    (over a lossy link the first flows may meet a node not yet reached)."""
    try:
        return echo_once(dst)
    except OSError:
        return False


def bulk(dst, nbytes, timeout=30.0):
    """Downloads nbytes from the bulk port; returns the count received."""
    with contextlib.closing(tcp_dev((dst, 7010), timeout)) as s:
        s.sendall(struct.pack("!Q", nbytes))
        got = 0
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                return got
            got += len(chunk)


def udp_works(dst, timeout=1.0, tries=3):
    """A UDP flow works when one of a few probes on it comes back (one
    lost datagram is not a broken flow)."""
    with contextlib.closing(udp_dev(timeout)) as u:
        for _ in range(tries):
            try:
                u.sendto(b"probe", dst)
                if u.recvfrom(4096)[0] == b"probe":
                    return True
            except OSError:
                pass
        return False


def fds(pid):
    return proxy_fds(pid)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_fds(pid, polls=10, timeout=40):
    seen = []

    def settled():
        seen.append(fds(pid))
        return len(seen) >= polls and len(set(seen[-polls:])) == 1
    wait_for(settled, timeout, step=0.1, what=lambda: "a steady descriptor count: %s" % seen[-10:])
    return seen[-1]


def tcp_states():
    """(state, local, peer) of every TCP socket of the router."""
    out = run("ss", "-tanH").stdout
    rows = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 5:
            rows.append((parts[0], parts[3], parts[4]))
    return rows


def redirection_missing():
    """What of the client script's redirection of the device is not in
    place yet (empty when all of it is): both hooks, both device rules,
    the policy rule and its route (the script's last step)."""
    nat = run("iptables", "-t", "nat", "-S").stdout
    mangle = run("iptables", "-t", "mangle", "-S").stdout

    def device_rule(listing, chain, proto, target):
        # By address and MAC: acc-ctrl hands the device's MAC on.
        mac = ("--mac-source " + DO_ACC["devMac"]).upper()
        return any(line.startswith("-A %s -s %s/32 " % (chain, DEV)) and "-p " + proto in line
                   and mac in line.upper() and "-j " + target in line
                   for line in listing.splitlines())

    want = {
        "nat hook": "-A PREROUTING -j TAVURO_ACC_TCP" in nat,
        "nat device rule": device_rule(nat, "TAVURO_ACC_TCP", "tcp", "REDIRECT"),
        "mangle hook": "-A PREROUTING -j TAVURO_ACC_UDP" in mangle,
        "mangle device rule": device_rule(mangle, "TAVURO_ACC_UDP", "udp", "TPROXY"),
        "policy rule": "lookup 231" in run("ip", "rule", "show").stdout,
        "policy route": "local default" in run("ip", "route", "show", "table", "231",
                                               check=False).stdout,
    }
    return [k for k, ok in want.items() if not ok]


def ipset_members(name):
    p = run("ipset", "list", name, check=False)
    if p.returncode != 0:
        return None
    out = p.stdout.split("Members:\n", 1)
    return sorted(x for x in out[1].splitlines() if x) if len(out) == 2 else []


class Daemon:
    """A program of the system with its output file."""

    def __init__(self, argv, out_path, limit_nofile=None):
        self.out_path = out_path
        if limit_nofile:
            argv = ["prlimit", "--nofile=%d" % limit_nofile, "--"] + argv
        self.out = open(out_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")


class Lab:
    """The topology with every program; start() ends in ACC_SUCCESS unless
    accelerate=False. delay: "MS+JITTER" for wirefilter on the WAN link."""

    def __init__(self, work, *, ipsetd=False, delay=None, proxy_nofile=None,
                 node_keys=None):
        self.work = work
        self.ipsetd_on = ipsetd
        self.delay = delay
        self.proxy_nofile = proxy_nofile
        self.node_keys = node_keys or {}
        self.cleanups = []
        self.sim = self.node = self.peers = self.proxy = self.ctrl = self.ipsetd = None

    # -- topology ---------------------------------------------------------

    def _topology(self):
        for ns in (LAN_NS, MID_NS, INET_NS):
            run("ip", "netns", "add", ns)
            self.cleanups.append(lambda ns=ns: run("ip", "netns", "del", ns, check=False))
        run("ip", "link", "add", "sklan0", "type", "veth", "peer", "name", "eth0",
            "netns", LAN_NS)
        self.cleanups.append(lambda: run("ip", "link", "del", "sklan0", check=False))
        run("ip", "link", "add", "skwan0", "type", "veth", "peer", "name", "a0", "netns", MID_NS)
        self.cleanups.append(lambda: run("ip", "link", "del", "skwan0", check=False))
        run("ip", "-n", MID_NS, "link", "add", "b0", "type", "veth", "peer", "name", "eth0",
            "netns", INET_NS)
        run("ip", "addr", "add", GW + "/24", "dev", "sklan0")
        run("ip", "addr", "add", WAN + "/24", "dev", "skwan0")
        for dev in ("sklan0", "skwan0"):
            run("ip", "link", "set", dev, "up")
        # The device has the MAC the application names: the client script
        # takes the device's traffic by address and MAC.
        run("ip", "-n", LAN_NS, "link", "set", "eth0", "address", DO_ACC["devMac"].lower())
        run("ip", "-n", LAN_NS, "addr", "add", DEV + "/24", "dev", "eth0")
        for a in INET_ADDRS:
            run("ip", "-n", INET_NS, "addr", "add", a + ("/24" if a.startswith("10.") else "/32"),
                "dev", "eth0")
        for ns, gw in ((LAN_NS, GW), (INET_NS, WAN)):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "route", "add", "default", "via", gw)
        run("ip", "route", "add", "default", "via", NODE)
        m = lambda *a: run("ip", "-n", MID_NS, *a)  # noqa: E731
        m("link", "set", "lo", "up")
        m("link", "set", "a0", "up")
        m("link", "set", "b0", "up")
        if self.delay:
            # a0 - brA - tapA = vde hub = wirefilter = tapB - brB - b0
            for br, port, tap in (("brA", "a0", "tapA"), ("brB", "b0", "tapB")):
                m("tuntap", "add", tap, "mode", "tap")
                m("link", "add", br, "type", "bridge")
                m("link", "set", port, "master", br)
                m("link", "set", tap, "master", br)
                m("link", "set", tap, "up")
                m("link", "set", br, "up")
            vde = os.path.join(str(self.work), "vde")
            log = open(os.path.join(str(self.work), "vde.log"), "ab")
            subprocess.run(["ip", "netns", "exec", MID_NS, "vde_switch", "--daemon", "--hub",
                            "--tap", "tapA", "--sock", vde,
                            "--pidfile", os.path.join(str(self.work), "vde.pid")],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
            wf_pid = os.path.join(str(self.work), "wf.pid")
            subprocess.run(["ip", "netns", "exec", MID_NS, "setsid", "-f", "sh", "-c",
                            "echo $$ > %s; sleep infinity | exec wirefilter -v %s:tap://tapB -d %s"
                            % (wf_pid, vde, self.delay)],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
            log.close()
            self.cleanups.append(lambda: self._kill_pidfile(wf_pid, group=True))
            self.cleanups.append(lambda: self._kill_pidfile(os.path.join(str(self.work),
                                                                         "vde.pid")))
        else:
            m("link", "add", "br0", "type", "bridge")
            m("link", "set", "a0", "master", "br0")
            m("link", "set", "b0", "master", "br0")
            m("link", "set", "br0", "up")
        # the hosts on the WAN link know each other's hardware addresses
        mac = lambda ns, dev: json.loads(run(  # noqa: E731
            "ip", *(["-n", ns] if ns else []), "-j", "link", "show", dev).stdout)[0]["address"]
        wan_mac, inet_mac = mac(None, "skwan0"), mac(INET_NS, "eth0")
        for a in INET_ADDRS:
            run("ip", "neigh", "replace", a, "lladdr", inet_mac, "dev", "skwan0", "nud", "permanent")
        run("ip", "-n", INET_NS, "neigh", "replace", WAN, "lladdr", wan_mac, "dev", "eth0",
            "nud", "permanent")
        for k in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                  "net.ipv4.conf.default.rp_filter=0"):
            run("sysctl", "-qw", k)
        for d in ("sklan0", "skwan0"):
            run("sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % d)

    @staticmethod
    def _kill_pidfile(path, group=False):
        try:
            with open(path) as f:
                pid = int(f.read().split()[0])
            if group:
                os.killpg(pid, signal.SIGTERM)
            else:
                os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass

    def set_loss(self, percent):
        """Drops percent of the frames crossing the WAN link, each way
        (once per crossing: only frames coming in from the two ends)."""
        run("nft", "delete", "table", "bridge", "skloss", check=False)
        if percent:
            rule = ("table bridge skloss {\n chain c {\n  type filter hook forward priority 0\n"
                    "  iifname { \"a0\", \"b0\" } numgen random mod 100 < %d drop\n }\n}\n" % percent)
            subprocess.run(["ip", "netns", "exec", MID_NS, "nft", "-f", "-"], input=rule,
                           text=True, check=True)

    # -- programs ---------------------------------------------------------

    def start_peers(self):
        self.peers = Daemon(["ip", "netns", "exec", INET_NS, sys.executable,
                             os.path.join(SRC, "tests", "soak", "peers.py"),
                             ",".join([GAME, DIRECT]), DNS],
                            os.path.join(str(self.work), "peers.out"))
        wait_for(lambda: "ready" in self.peers.output() or not self.peers.alive(), 30,
                 what="the internet peers")
        assert self.peers.alive(), self.peers.output()

    def start_node(self):
        self.node = NodeSim(self.work / "node", addr=NODE, netns=INET_NS,
                            **self.node_keys).start()
        return self.node

    def start_ipsetd(self):
        cfg = self.work / "ipsetd.json"
        cfg.write_text(json.dumps({"log": str(self.work / "ipsetd.log"), "local-ip": GW}))
        if os.path.exists(IPSET_FD):
            os.unlink(IPSET_FD)
        self.ipsetd = Daemon([os.path.join(ACC_BIN, "ipsetd", "acc-ipsetd"), "--config",
                              str(cfg)], str(self.work / "ipsetd.out"))
        wait_for(lambda: os.path.exists(IPSET_FD), 30, what="acc-ipsetd's socket")

    def start_proxy(self):
        cfg = self.work / "proxy.json"
        cfg.write_text(json.dumps({
            "log": str(self.work / "proxy.log"),
            "script-cfg": os.path.join(SRC, "scripts", "client-script.sh"),
            "local-ip": GW, "local-port": PROXY_PORT, "local-domain": "router.lan",
            "http-port": 17681, "https-port": 17682,
            "certificate-file": str(self.work / "c"), "private-key-file": str(self.work / "k"),
            "ipset-enable": 1 if self.ipsetd_on else 0}))
        if os.path.exists(PROXY_FD):
            os.unlink(PROXY_FD)
        self.proxy = Daemon([os.path.join(ACC_BIN, "proxy", "acc-proxy"), "--config", str(cfg)],
                            str(self.work / "proxy.out"), limit_nofile=self.proxy_nofile)
        wait_for(lambda: os.path.exists(PROXY_FD) or not self.proxy.alive(), 30,
                 what="acc-proxy's socket")
        assert self.proxy.alive(), self.proxy.output()

    def start_sim(self):
        self.sim = CloudSim(self.work / "sim", config={"node-ip": NODE}).start()

    def start_ctrl(self):
        # Captured flows idle for 30 s instead of 5 min: acc-ctrl's flow
        # table then reaches its steady size within the soak's warm-up,
        # and its memory trend shows a leak rather than the table filling.
        cfg = base_config(self.work, self.sim, ipset_enable=1 if self.ipsetd_on else 0,
                          routeList=SET_NAMES, net_device="sklan0", capture_flow_idle=30)
        cfg["user-info"] = str(self.work / "user-info.json")
        self.ctrl = Ctrl(write_config(self.work, cfg), cfg["log"]).start()
        rsp = api("/route/Login", LOGIN)
        assert rsp["status"] == 0, rsp

    def start(self, accelerate=True):
        try:
            self._topology()
            self.start_peers()
            self.start_node()
            if self.ipsetd_on:
                self.start_ipsetd()
            self.start_sim()
            self.start_proxy()
            self.start_ctrl()
            if accelerate:
                self.accelerate()
        except BaseException:
            self.close()
            raise
        return self

    def accelerate(self):
        rsp = api("/route/AccCtrl", {"userId": USER_ID, "doAcc": DO_ACC})
        assert rsp["status"] == 0, rsp
        self.wait_state(ACC_SUCCESS, 60)
        # The state turns to success before acc-proxy has its session and
        # runs the client script, and the script makes its chains before
        # it hooks them: until the last step the device's traffic goes
        # around the proxy (DNS answers unchecked, game flows direct).
        wait_for(lambda: not redirection_missing(), 40, step=0.1,
                 what=lambda: "the client script's redirection, missing: %s" %
                 redirection_missing())
        wait_for(lambda: echo_ok((GAME, 7000)), 40, step=0.2, what="a first game flow")

    def state(self):
        rsp = api("/route/AccStatus", {"userId": USER_ID})
        return rsp["accInfo"][0]["accStatus"] if rsp.get("accInfo") else 0

    def wait_state(self, want, timeout):
        seen = []

        def reached():
            seen.append(self.state())
            return seen[-1] == want
        wait_for(reached, timeout, step=0.2,
                 what=lambda: "state %d (saw %s); acc-ctrl's log ends:\n%s"
                 % (want, seen[-8:], "\n".join(self.ctrl_log().splitlines()[-40:])))

    def daemons(self):
        """name -> pid of every running daemon of the system."""
        out = {}
        for name, d in (("acc-ctrl", self.ctrl), ("acc-proxy", self.proxy),
                        ("acc-ipsetd", self.ipsetd)):
            if d is not None and d.proc is not None and d.proc.poll() is None:
                out[name] = d.proc.pid
        return out

    def proxy_log(self):
        with open(str(self.work / "proxy.log"), "rb") as f:
            return f.read().decode(errors="replace")

    def ctrl_log(self):
        return self.ctrl.log()

    def close(self):
        problems = []
        for name, d in (("acc-ctrl", self.ctrl), ("acc-proxy", self.proxy),
                        ("acc-ipsetd", self.ipsetd), ("peers", self.peers)):
            if d is None:
                continue
            try:
                if name == "acc-ctrl":
                    d.stop()
                else:
                    if d.proc.poll() is not None and name != "peers":
                        problems.append("%s exited %s" % (name, d.proc.returncode))
                    d.stop()
                    if "Sanitizer" in d.output() or "runtime error" in d.output():
                        problems.append("%s: %s" % (name, d.output()[-3000:]))
            except (OSError, AssertionError) as e:
                problems.append("%s: %s" % (name, e))
        for s in (self.node, self.sim):
            if s is not None:
                try:
                    s.stop()
                except Exception as e:  # noqa: BLE001 - reported below
                    problems.append(str(e))
        run("ipset", "destroy", check=False)
        for c in reversed(self.cleanups):
            c()
        self.cleanups = []
        assert not problems, problems
