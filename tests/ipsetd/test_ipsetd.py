"""acc-ipsetd through its socket: start-up, sender check, replies, bad input."""

import json
import os
import socket
import struct
import subprocess
import time

import pytest

BIN = os.path.join(os.environ.get("ACC_BIN", "build"), "ipsetd", "acc-ipsetd")
SVC = "/tmp/tavuro_ipset_fd"
CTRL = "/tmp/tavuro_ctrl_ipset_fd"
PROXY = "/tmp/tavuro_proxy_ipset_fd"
LOGFD = "/tmp/tavuro_log_fd"

CREATE, DESTROY, FLUSH, LIST, ADD, DELETE, TEST = 2, 3, 4, 7, 9, 10, 11
TCP, UDP = 6, 17


def req(name, cmd, typ=1, cidr=32, proto=TCP, port=0, ip="0.0.0.0"):
    """A 43-byte request; name is text (NUL-padded) or raw bytes of 32."""
    raw = name if isinstance(name, bytes) else name.encode()
    return struct.pack("!32sBBBBBH4s", raw, cmd, 2, typ, cidr, proto, port,
                       socket.inet_aton(ip))


def code4(n):
    return struct.pack("=I", n)


def wait_for(pred, timeout=10.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.005)
    raise AssertionError("timed out waiting for " + what)


def bound(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(path):
        os.unlink(path)
    s.bind(path)
    s.settimeout(5)
    return s


class Daemon:
    def __init__(self, tmp_path):
        self.log = tmp_path / "ipsetd.log"
        cfg = tmp_path / "ipsetd.json"
        cfg.write_text(json.dumps({"log": str(self.log), "local-ip": "192.168.8.1"}))
        if os.path.exists(SVC):
            os.unlink(SVC)
        self.proc = subprocess.Popen([BIN, "--config", str(cfg)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(SVC) or self.proc.poll() is not None, what="socket")
        assert self.proc.poll() is None, self.proc.stdout.read()
        self.ctrl = bound(CTRL)
        self.proxy = bound(PROXY)
        self.logsock = bound(LOGFD)

    def ask(self, data, sock=None):
        sock = sock or self.proxy
        sock.sendto(data, SVC)
        return sock.recv(1 << 20)

    def no_reply(self, data, sock=None):
        """True when data gets no answer: datagrams are handled in arrival
        order, so once a later probe is answered, an answer to data would
        have arrived already."""
        sock = sock or self.proxy
        sock.sendto(data, SVC)
        if self.ask(req("no-such-probe", TEST)) != b"\x0c":
            return False
        if sock is self.proxy:
            return True
        sock.setblocking(False)
        try:
            sock.recv(1 << 20)
            return False
        except BlockingIOError:
            return True
        finally:
            sock.settimeout(5)

    def log_has(self, text):
        wait_for(lambda: self.log.exists() and text in self.log.read_text(errors="replace"),
                 what=repr(text))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        for s in (self.ctrl, self.proxy, self.logsock):
            s.close()
        for p in (SVC, CTRL, PROXY, LOGFD):
            if os.path.exists(p):
                os.unlink(p)


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path)
    yield d
    alive = d.proc.poll() is None
    d.close()
    assert alive, "daemon died"


@pytest.mark.parametrize("args,cfg,lines", [
    ([], None, ["the argument is error!", "parse argv failed!"]),
    (["--config"], None, ["the argument is error!", "parse argv failed!"]),
    (["-c", "x"], None, ["the argv[1] error! argv[1] = -c.", "parse argv failed!"]),
    (["--config", "/nonexistent.json"], None,
     ["config file is not exist!", "get base configure info failed!", "parse argv failed!"]),
    (["--config", "CFG"], "{not json", ["get base configure info failed!"]),
    (["--config", "CFG"], {"local-ip": "1.1.1.1"},
     ["log config is not exist!", "get base configure info failed!"]),
    (["--config", "CFG"], {"log": "/tmp/" + "x" * 123, "local-ip": "1.1.1.1"},
     ["the log file path is too long! len : 128.", "get base configure info failed!"]),
    (["--config", "CFG"], {"log": ""},
     ["local-ip config is not exist!", "get base configure info failed!"]),
])
def test_startup_failures(tmp_path, args, cfg, lines):
    path = tmp_path / "c.json"
    if cfg is not None:
        path.write_text(cfg if isinstance(cfg, str) else json.dumps(cfg))
    argv = [str(path) if a == "CFG" else a for a in args]
    r = subprocess.run([BIN] + argv, capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    for text in lines:
        assert any(line.startswith("[ERROR] [line:") and line.endswith("] " + text)
                   for line in out), (text, out)


def test_socket_in_use_fails_startup(tmp_path):
    os.mkdir(SVC)
    try:
        cfg = tmp_path / "c.json"
        cfg.write_text(json.dumps({"log": str(tmp_path / "l.log"), "local-ip": "1.1.1.1"}))
        r = subprocess.run([BIN, "--config", str(cfg)], capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == 1
        assert "] ipset init network options failed!" in r.stdout
        assert "bind unix domain socket failed" in (tmp_path / "l.log").read_text()
    finally:
        os.rmdir(SVC)


def test_replies_and_log_lines(daemon):
    daemon.log_has("local-ip      = [192.168.8.1].")
    assert daemon.ask(req("ucIpWNetT", CREATE), daemon.ctrl) == code4(0)
    assert daemon.ask(req("ucIpWNetP", CREATE, typ=2)) == code4(0)
    assert daemon.ask(req("ucIpWNetT", CREATE)) == code4(7)
    assert daemon.ask(req("", CREATE)) == code4(1)
    assert daemon.ask(req("ucIpWNetT", ADD, cidr=8, ip="10.0.0.0"), daemon.ctrl) == code4(0)
    assert daemon.ask(req("ucIpWNetT", ADD, cidr=8, ip="10.0.0.0")) == code4(0)
    assert daemon.ask(req("ucIpWNetT", ADD, cidr=16, ip="10.1.0.0")) == code4(0)
    assert daemon.ask(req("ucIpWNetP", ADD, typ=2, proto=UDP, port=3074, ip="1.2.3.4")) == code4(0)
    assert daemon.ask(req("ucIpWNetT", TEST, ip="10.2.3.4")) == b"\x00"
    assert daemon.ask(req("ucIpWNetT", TEST, ip="10.2.3.4", proto=UDP)) == b"\x0e"
    assert daemon.ask(req("ucIpWNetP", TEST, typ=2, proto=UDP, port=3074, ip="1.2.3.4"),
                      daemon.ctrl) == b"\x00"
    assert daemon.ask(req("ucIpWNetP", TEST, typ=2, proto=UDP, port=80, ip="1.2.3.4")) == b"\x0e"
    assert daemon.ask(req("missing", TEST, ip="10.2.3.4")) == b"\x0c"
    assert daemon.ask(req("missing", ADD, ip="10.2.3.4")) == code4(12)
    daemon.log_has("set :missing not exist")

    text = daemon.ask(req("ucIpWNetT", LIST))
    assert not text.endswith(b"\x00")
    assert text.startswith(b'{ "sets_num": 1, "ip_sets": 2, "sets": [ { "sets_name": "ucIpWNetT"')
    listing = json.loads(text)
    assert listing["sets"][0]["set_entrys"] == 2
    assert sorted(listing["sets"][0]["entry"]) == ["10.0.0.0/8", "10.1.0.0/16"]
    assert daemon.ask(req("missing", LIST)) == code4(12)

    assert daemon.ask(req("third", CREATE)) == code4(0)
    listing = json.loads(daemon.ask(req("", LIST)))
    assert (listing["sets_num"], listing["ip_sets"]) == (3, 3)
    assert [s["sets_name"] for s in listing["sets"]] == ["ucIpWNetT", "ucIpWNetP", "third"]
    assert listing["sets"][1]["entry"] == ["1.2.3.4,3074"]

    assert daemon.ask(req("third", DESTROY)) == code4(0)
    assert daemon.ask(req("third", DESTROY)) == code4(12)
    assert daemon.ask(req("", DESTROY)) == code4(0)
    assert json.loads(daemon.ask(req("", LIST))) == {"sets_num": 0, "ip_sets": 0, "sets": []}
    assert daemon.ask(req("ucIpWNetT", TEST, ip="10.2.3.4")) == b"\x0c"


def test_flush_and_delete_get_no_reply(daemon):
    assert daemon.ask(req("s", CREATE)) == code4(0)
    assert daemon.ask(req("s", ADD, ip="1.1.1.1")) == code4(0)
    daemon.logsock.sendto(b'{"loglevel": 4}', SVC)
    daemon.log_has("set log level : 4.")
    assert daemon.no_reply(req("s", FLUSH))
    daemon.log_has("flush set, name: " + "s".ljust(18))
    assert daemon.no_reply(req("s", DELETE, ip="1.1.1.1"))
    # Neither is served: the element stays.
    assert daemon.ask(req("s", TEST, ip="1.1.1.1")) == b"\x00"
    daemon.log_has("test element in set, name: %-18s type: %u proto: %-2u cidr: %-2u "
                   "port: %-5u ipv4_addr: %-15s" % ("s", 1, 6, 32, 0, "1.1.1.1"))


def test_unlisted_senders_are_dropped(daemon, tmp_path):
    other = bound(str(tmp_path / "other.sock"))
    unbound = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    abstract = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    abstract.bind("\0" + PROXY)
    try:
        for s in (other, unbound, abstract):
            s.sendto(req("x", CREATE), SVC)
        # Handled in order: once a later request is answered, the dropped
        # ones are done too.
        assert daemon.ask(req("x", TEST)) == b"\x0c"
        for s in (other, unbound, abstract):
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(64)
        daemon.log_has("PATH ERR.")
        assert daemon.log.read_text().count("PATH ERR.") == 3
    finally:
        for s in (other, unbound, abstract):
            s.close()


@pytest.mark.parametrize("data,reply,entries", [
    (b"", None, None),
    (b"x" * 10, None, None),                                     # command byte reads 0
    (b"s".ljust(32, b"\0") + bytes([CREATE]), code4(1), None),   # type reads 0
    (req("long", CREATE) + b"\xff" * 2000, code4(0), None),      # extra bytes ignored
    (req(b"n" * 32, CREATE), code4(1), None),                    # name without a NUL
    (req(b"n" * 32, TEST), b"\x0c", None),
    (req(b"n" * 32, DESTROY), code4(12), None),
    (req(b"n" * 32, LIST), code4(12), None),
    (req(b"base" + b"\xff" * 28, ADD, ip="1.1.1.1"), code4(12), None),
    (req("base\0junk", TEST, ip="9.9.9.9"), b"\x00", None),      # bytes after the NUL
    (req("base\0junk", ADD, ip="1.1.1.1"), code4(0), ["1.1.1.1", "9.9.9.9"]),
    (req("t3", CREATE, typ=3), code4(1), None),
    (req("t0", CREATE, typ=0), code4(1), None),
    (req("base", 0), None, None),
    (req("base", 5), None, None),
    (req("base", 255), None, None),
    (req("base", ADD, cidr=200, ip="7.7.7.7"), code4(0), ["7.7.7.7", "9.9.9.9"]),
    (req("base", TEST, cidr=33, ip="9.9.9.9"), b"\x00", None),  # above 32 acts as 32
    (req("base", ADD, cidr=0, ip="8.8.8.8"), code4(0), None),    # inserts nothing
    (req("base", TEST, cidr=0, ip="9.9.9.9"), b"\x0e", None),
    (b"\xff" * 43, None, None),
    (b"\0" * 1024, None, None),
    # Tests back to back: one answer byte each; anything else is its
    # first record alone.
    (req("base", TEST, ip="9.9.9.9") + req("base", TEST, ip="1.1.1.1")
     + req("missing", TEST), b"\x00\x0e\x0c", None),
    (req("base", TEST, ip="1.1.1.1") * 23, b"\x0e" * 23, None),
    (req("base", TEST, ip="9.9.9.9") * 24, b"\x00", None),      # cut to 1024 bytes
    (req("base", TEST, ip="9.9.9.9") + req("base", ADD, ip="1.1.1.1"), b"\x00", None),
    (req("base", TEST, ip="9.9.9.9") + req("base", TEST)[:-1], b"\x00", None),
    (req("base", ADD, ip="1.1.1.1") + req("base", TEST), code4(0), ["1.1.1.1", "9.9.9.9"]),
])
def test_malformed_requests(daemon, data, reply, entries):
    assert daemon.ask(req("base", CREATE)) == code4(0)
    assert daemon.ask(req("base", ADD, ip="9.9.9.9")) == code4(0)
    if reply is None:
        assert daemon.no_reply(data)
    else:
        assert daemon.ask(data) == reply
    # Still serving, and the set holds what it should.
    assert daemon.ask(req("base", TEST, ip="9.9.9.9")) == b"\x00"
    listing = json.loads(daemon.ask(req("base", LIST)))
    assert sorted(listing["sets"][0]["entry"]) == (entries or ["9.9.9.9"])


@pytest.mark.parametrize("text,line", [
    (b"not json", "parse json failed!"),
    (b"", "parse json failed!"),
    (b'{"level": 4}', "loglevel config is not exist!"),
    (b"[4]", "loglevel config is not exist!"),
    (b'{"loglevel": 6}', "the log level argument is err!"),
    (b'{"loglevel": -1}', "the log level argument is err!"),
    (b'{"loglevel": 5}', "set log level : 5."),
    (b"{" * 1500, "parse json failed!"),
])
def test_log_level_messages(daemon, text, line):
    assert daemon.no_reply(text, daemon.logsock)
    daemon.log_has(line)


def test_debug_lines_appear_only_after_level_change(daemon):
    assert daemon.ask(req("quiet", CREATE)) == code4(0)
    assert "create set, name: quiet" not in daemon.log.read_text()
    daemon.logsock.sendto(b'{"loglevel": 4}', SVC)
    daemon.log_has("set log level : 4.")
    assert daemon.ask(req("loud", CREATE)) == code4(0)
    daemon.log_has("create set, name: %-18s type: 1" % "loud")


def test_full_set_and_oversized_listing(daemon):
    assert daemon.ask(req("big", CREATE)) == code4(0)
    window, total = 8, 65536  # replies beyond the peer queue would be dropped
    sock = daemon.proxy
    for base in range(0, total, window):
        for i in range(base, base + window):
            sock.sendto(req("big", ADD, ip=socket.inet_ntoa(struct.pack("!I", 0x0A000000 + i))),
                        SVC)
        for _ in range(window):
            assert sock.recv(16) == code4(0)
    assert daemon.ask(req("big", ADD, ip="11.0.0.1")) == code4(9)
    assert daemon.ask(req("big", TEST, ip="11.0.0.1")) == b"\x0e"
    assert daemon.ask(req("big", TEST, ip="10.0.255.255")) == b"\x00"
    # One datagram cannot carry this listing: the send fails and is logged.
    assert daemon.no_reply(req("big", LIST))
    daemon.log_has("[ipset_data_send] send the type info msg error")
    assert daemon.ask(req("small", CREATE)) == code4(0)
    assert json.loads(daemon.ask(req("small", LIST)))["sets_num"] == 1
