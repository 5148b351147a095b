"""Test helper around acc-node-sim, the simulated acceleration node.

Typical use in a pytest system test (run inside tests/sandbox.sh):

    from nodesim import NodeSim, socks_connect

    def test_forward(tmp_path):
        with NodeSim(tmp_path, addr="127.0.0.1", password="4242") as node:
            s = socks_connect(node.addr, node.tcp_port, "simacc", "4242",
                              ("127.0.0.1", 7000))
            rec = node.wait_records("connect")[0]
            assert rec["dst"] == "127.0.0.1:7000"

Keys, replies, the zone format and the record format are described in
sim/README.md ("Node simulator").
"""

import json
import os
import signal
import socket
import struct
import subprocess
import time

DEFAULT_USER = "simacc"
DEFAULT_PASSWORD = "simvpnpass"
DEFAULT_PORTS = {"tcp": 9999, "udp": 8001, "echo": 8000, "dns": 5312}
MASTER_DST = ("0.0.0.0", 5555)


def sim_binary():
    """Path of the built simulator (ACC_BIN is the build directory)."""
    return os.path.join(os.environ.get("ACC_BIN", "build"), "sim", "acc-node-sim")


class NodeSimError(RuntimeError):
    pass


def password_number(text):
    """The relay's password number: leading decimal digits, cut to 32 bits."""
    digits = ""
    for c in text.lstrip(" \t\n"):
        if not c.isdigit():
            break
        digits += c
    return int(digits) & 0xFFFFFFFF if digits else 0


def udp_header(password, ip, port):
    """The 14-byte forward header for a datagram to ip:port."""
    n = password_number(password) if isinstance(password, str) else password
    return struct.pack("<II", n, n) + socket.inet_aton(ip) + struct.pack("!H", port)


def recv_exact(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise NodeSimError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def socks_handshake(sock, user, password, dst, redial=False, timeout=5.0):
    """Runs the three exchanges on a connected socket; returns the replies.

    Raises NodeSimError when a reply is not the expected 2 bytes.
    """
    sock.sendall(b"\x05\x01\x02")
    rep = recv_exact(sock, 2, timeout)
    if rep != b"\x05\x02":
        raise NodeSimError("method reply %s" % rep.hex())
    u, p = user.encode(), password.encode()
    msg = bytes([1, len(u)]) + u + bytes([len(p)]) + p
    if redial:
        msg += b"\x04\x06"
    sock.sendall(msg)
    rep = recv_exact(sock, 2, timeout)
    if rep != b"\x05\x00":
        raise NodeSimError("auth reply %s" % rep.hex())
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(dst[0]) + struct.pack("!H", dst[1]))
    rep = recv_exact(sock, 2, timeout)
    if rep != b"\x05\x00":
        raise NodeSimError("connect reply %s" % rep.hex())


def socks_connect(addr, port, user, password, dst, redial=False, timeout=5.0):
    """Connects to the node and completes the handshake for dst (ip, port)."""
    sock = socket.create_connection((addr, port), timeout=timeout)
    try:
        socks_handshake(sock, user, password, dst, redial, timeout)
    except BaseException:
        sock.close()
        raise
    sock.settimeout(timeout)
    return sock


def master_link(addr, port=9999, user=DEFAULT_USER, password=DEFAULT_PASSWORD,
                redial=False, timeout=5.0):
    """Opens a master link (CONNECT to 0.0.0.0:5555)."""
    return socks_connect(addr, port, user, password, MASTER_DST, redial, timeout)


def dns_query(name, qtype=1, qid=0x1234):
    """A minimal DNS query message (RD set, one question, class IN)."""
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        if label:
            q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack("!HH", qtype, 1)


def _read_name(msg, off):
    labels, jumped, end = [], False, off
    for _ in range(128):
        n = msg[off]
        if n == 0:
            off += 1
            break
        if n & 0xC0 == 0xC0:
            ptr = ((n & 0x3F) << 8) | msg[off + 1]
            if not jumped:
                end = off + 2
            jumped, off = True, ptr
            continue
        labels.append(msg[off + 1:off + 1 + n].decode())
        off += 1 + n
    return ".".join(labels), (end if jumped else off)


def parse_dns_answer(msg):
    """Returns (id, rcode, question name, [(owner, type, value, ttl)])."""
    qid, flags, qd, an, _, _ = struct.unpack("!HHHHHH", msg[:12])
    off, qname = 12, ""
    for _ in range(qd):
        qname, off = _read_name(msg, off)
        off += 4
    answers = []
    for _ in range(an):
        owner, off = _read_name(msg, off)
        rtype, _, ttl, rdlen = struct.unpack("!HHIH", msg[off:off + 10])
        off += 10
        rdata = msg[off:off + rdlen]
        if rtype == 1:
            value = socket.inet_ntoa(rdata)
        elif rtype == 28:
            value = socket.inet_ntop(socket.AF_INET6, rdata)
        elif rtype == 5:
            value, _ = _read_name(msg, off)
        else:
            value = rdata.hex()
        answers.append((owner, rtype, value, ttl))
        off += rdlen
    return qid, flags & 0xF, qname, answers


def zone_text(zone):
    """Zone file text from {name: [(type, value[, ttl]), ...]}."""
    lines = []
    for name, recs in zone.items():
        for rec in recs:
            lines.append(" ".join([name] + [str(x) for x in rec]))
    return "\n".join(lines) + "\n"


class NodeSim:
    """One acc-node-sim process on one address.

    keys are configuration keys with "_" for "-" (method_reply="05ff",
    delay_ms=50, silent=True, ...). The process reads a JSON file in
    workdir, so set() can change keys at run time with SIGHUP.
    """

    def __init__(self, workdir, addr="127.0.0.1", *, user=DEFAULT_USER,
                 password=DEFAULT_PASSWORD, zone=None, netns=None, name=None, **keys):
        self.workdir = os.fspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        tag = name or addr.replace(".", "_")
        self.addr = addr
        self.user = user
        self.password = password
        self.netns = netns
        self.config_file = os.path.join(self.workdir, "node_%s.json" % tag)
        self.record_file = os.path.join(self.workdir, "node_%s.jsonl" % tag)
        self.zone_file = os.path.join(self.workdir, "node_%s.zone" % tag)
        self.log_file = os.path.join(self.workdir, "node_%s.log" % tag)
        self.keys = {"addr": addr, "user": user, "password": password,
                     "record-file": self.record_file, "zone-file": self.zone_file}
        self.keys.update({k.replace("_", "-"): v for k, v in keys.items()})
        self.ports = {}
        self.proc = None
        with open(self.zone_file, "w") as f:
            f.write(zone_text(zone or {}))

    # Ports as bound (from the "ready" record).
    @property
    def tcp_port(self):
        return self.ports.get("tcp", DEFAULT_PORTS["tcp"])

    @property
    def udp_port(self):
        return self.ports.get("udp", DEFAULT_PORTS["udp"])

    @property
    def echo_port(self):
        return self.ports.get("echo", DEFAULT_PORTS["echo"])

    @property
    def dns_port(self):
        return self.ports.get("dns", DEFAULT_PORTS["dns"])

    def _write_config(self):
        tmp = self.config_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.keys, f)
        os.replace(tmp, self.config_file)

    def start(self, timeout=10):
        self._write_config()
        open(self.record_file, "w").close()
        cmd = [sim_binary(), "--config", self.config_file]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        self._log = open(self.log_file, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            ready = self.wait_records("ready", timeout=timeout)[0]
        except NodeSimError:
            self.stop()
            raise NodeSimError("acc-node-sim did not start: %s" % self.log_text())
        self.ports = ready["ports"]
        return self

    def stop(self):
        """Ends the simulator; raises when it had not ended cleanly (a
        crash, or a sanitizer report at exit)."""
        if self.proc is None:
            return
        hung = False
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                hung = True
                self.proc.kill()
                self.proc.wait()
        rc = self.proc.returncode
        self.proc = None
        self._log.close()
        if hung or rc != 0:
            raise NodeSimError("acc-node-sim ended with status %s%s: %s" % (
                rc, " after SIGTERM was ignored" if hung else "", self.log_text()[-2000:]))

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.stop()

    def log_text(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def records(self, event=None):
        """Every record so far (optionally of one event), oldest first."""
        out = []
        try:
            with open(self.record_file) as f:
                for line in f:
                    if not line.endswith("\n"):
                        break  # a line still being written
                    r = json.loads(line)
                    if event is None or r.get("event") == event:
                        out.append(r)
        except FileNotFoundError:
            pass
        return out

    def mark(self):
        """Number of records so far; pass as since= to see only newer ones."""
        return len(self.records())

    def wait_records(self, event=None, count=1, timeout=20, since=0, pred=None):
        """Polls until count matching records exist after the first since."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records()[since:]
            recs = [r for r in recs if (event is None or r.get("event") == event)
                    and (pred is None or pred(r))]
            if len(recs) >= count:
                return recs
            if self.proc is not None and self.proc.poll() is not None:
                raise NodeSimError("acc-node-sim exited: %s" % self.log_text())
            if time.monotonic() > deadline:
                raise NodeSimError("timed out after %gs waiting for %d %s records, have %d; "
                                   "the last records: %s" % (timeout, count, event, len(recs),
                                                             self.records()[since:][-5:]))
            time.sleep(0.02)

    def set(self, **keys):
        """Changes keys at run time (SIGHUP); returns when applied."""
        self.keys.update({k.replace("_", "-"): v for k, v in keys.items()})
        self._reload()

    def write_zone(self, zone):
        """Replaces the zone ({name: [(type, value[, ttl])]}, or zone file
        text) and reloads."""
        with open(self.zone_file + ".tmp", "w") as f:
            f.write(zone if isinstance(zone, str) else zone_text(zone))
        os.replace(self.zone_file + ".tmp", self.zone_file)
        self._reload()

    def _reload(self):
        self._write_config()
        since = self.mark()
        self.proc.send_signal(signal.SIGHUP)
        rec = self.wait_records(since=since, pred=lambda r: r["event"] in ("reload", "reload-failed"))[0]
        if rec["event"] == "reload-failed":
            raise NodeSimError("reload refused: %s" % rec["error"])

    def socks(self, dst, **kw):
        """socks_connect to this node with its credentials."""
        return socks_connect(self.addr, self.tcp_port, self.user, self.password, dst, **kw)

    def master(self, **kw):
        return master_link(self.addr, self.tcp_port, self.user, self.password, **kw)
