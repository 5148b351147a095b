"""The management channel against a running acc-proxy.

A test client binds its own Unix datagram socket, as acc-ctrl does, sends
one message per datagram to /tmp/tavuro_proxy_fd and reads the replies.
A message that must get no reply is followed by a marker request whose
reply is unmistakable (the acceleration configuration dump): the proxy
handles datagrams in order, so the datagrams that arrive before the
marker's reply are exactly the replies to the message, without sleeping.
"""
import json
import os
import socket
import subprocess
import time

import pytest

PROXY_PATH = "/tmp/tavuro_proxy_fd"
LOG_PATH = "/var/log/acc-manage-test.log"
MARKER = b'{"Cmd":3,"Subcmd":1}'
MARKER_REPLY = b"[acc cfg] ucFlowRule : ["

SETS = {
    "ipWNetT": "wt", "ipGNetT": "gt", "ipBNetT": "bt",
    "ipWNetU": "wu", "ipGNetU": "gu", "ipBNetU": "bu",
    "ipWNetP": "wp", "ipGNetP": "gp", "ipBNetP": "bp",
}


def wait_for(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.01)
    return False


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    cfg_dir = tmp_path_factory.mktemp("cfg")
    cfg = cfg_dir / "proxy.json"
    cfg.write_text(json.dumps({
        "log": LOG_PATH,
        "local-ip": "127.0.0.1",
        "local-port": 17080,
        "local-domain": "router.local",
        "http-port": 17081,
        "https-port": 17082,
        "certificate-file": str(cfg_dir / "cert"),
        "private-key-file": str(cfg_dir / "key"),
    }))
    binary = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
    p = subprocess.Popen([binary, "--config", str(cfg)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: os.path.exists(PROXY_PATH) or p.poll() is not None)
        assert p.poll() is None, p.stdout.read().decode(errors="replace")
        yield p
    finally:
        p.kill()
        p.wait()


class Client:
    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(5.0)

    def close(self):
        self.sock.close()
        os.unlink(self.path)

    def send(self, data):
        if isinstance(data, (dict, list)):
            data = json.dumps(data, separators=(",", ":"))
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendto(data, PROXY_PATH)

    def recv(self):
        return self.sock.recv(65536)

    def ask(self, msg):
        self.send(msg)
        return self.recv()

    def replies_until_marker(self, msg):
        """Every datagram the proxy sends for msg."""
        self.send(msg)
        self.send(MARKER)
        out = []
        while True:
            d = self.recv()
            if d.startswith(MARKER_REPLY):
                return out
            out.append(d)


@pytest.fixture
def client(proxy):
    c = Client("/tmp/tavuro_ctrl_proxy_fd")
    yield c
    c.ask({"Cmd": 6, "Subcmd": 0})
    c.close()


def log_text():
    with open(LOG_PATH, errors="replace") as f:
        return f.read()


def silent(client, msg):
    """msg gets no reply at all."""
    assert client.replies_until_marker(msg) == []


@pytest.mark.parametrize("data", [b"{", b"\n", b"x\n", b"", b"{}\n\n"])
def test_short_datagrams_are_dropped_silently(client, data):
    silent(client, data)


@pytest.mark.parametrize("msg,reply", [
    ({"Cmd": 1, "Subcmd": 2}, b"0"),
    ({"Cmd": 1, "Subcmd": 1}, b"0"),
    ({"Cmd": 1, "Subcmd": 3}, b"1"),
    ({"Cmd": 3, "Subcmd": 9}, b"1"),
    ({"Cmd": 259, "Subcmd": 9}, b"1"),          # handled as 3
    ({"Cmd": 3, "Subcmd": 3}, b"0"),
    ({"Cmd": 5, "Subcmd": 3}, b"0"),
    ({"Cmd": 5, "Subcmd": 4}, b"1"),
    ({"Cmd": 5, "Subcmd": 2}, b"0"),            # no "domain": nothing to do
    ({"Cmd": 6, "Subcmd": 77}, b"0"),
    ({"Cmd": 1, "Subcmd": 0, "username": "u"}, b"1"),
    ({"Cmd": 3, "Subcmd": 2}, b"1"),            # no flowRule
    ({"Cmd": 3, "Subcmd": 2, "flowRule": "5"}, b"1"),
    ({"Cmd": 3, "Subcmd": 0, "dns-addr": 5, **SETS}, b"1"),
    ({"Cmd": 3, "Subcmd": 0, **{**SETS, "ipGNetU": "g" * 32}}, b"1"),
    ({"Cmd": 1, "Subcmd": 0, "username": "u", "password": "p", "proxy-server": "10.0.0.1",
      "proxy-tcp-port": 9999, "proxy-udp-port": 8001, "dev": "192.168.1.2"}, b"1"),
    ({"Cmd": 1, "Subcmd": 0, "username": "u", "password": "p", "proxy-server": "10.0.0.1",
      "proxy-tcp-port": 9999, "proxy-udp-port": 8001, "dev": ["192.168.1.2"]}, b"0"),
])
def test_status_replies(client, msg, reply):
    assert client.ask(msg) == reply
    # exactly one datagram
    silent(client, b"{")


@pytest.mark.parametrize("msg", [
    b'{"Subcmd":1}',
    b'{"Cmd":1}',
    b'{"Cmd":"1","Subcmd":2}',
    b'{"Cmd":1,"Subcmd":2.5}',
    b'{"Cmd":11,"Subcmd":0}',
    b'{"Cmd":255,"Subcmd":0}',
    b'{"Cmd":0,"Subcmd":0}',
    b'{"Cmd":2,"Subcmd":0}',
    b'{"Cmd":8,"Subcmd":0}',
    b'{"Cmd":10,"Subcmd":0}',
    b'{"Cmd":4,"Subcmd":9}',
    b'{"Cmd":4,"Subcmd":0}',   # empty two-tuple table
    b'{"Cmd":4,"Subcmd":1}',
    b'{"Cmd":4,"Subcmd":2}',
    b'{"Cmd":4,"Subcmd":3}',
    b'{"Cmd":4,"Subcmd":4}',
    b'{"Cmd":3,"Subcmd":5}',   # both port lists empty
    b'{"Cmd":7,"Subcmd":0,"loglevel":5}',
    b'{"Cmd":1,"Subcmd":2',
    b'{"Cmd":1,"Subcmd":2}{"Cmd":1,"Subcmd":2}',
    b'{"Cmd":1,"Subcmd":2}\x00garbage',
    b'[1,2,3]',
    b'\xff\xfe\xfd',
])
def test_messages_without_reply(client, msg):
    silent(client, msg)


def test_malformed_json_is_logged(client):
    silent(client, b'{"Cmd":1,')
    assert wait_for(lambda: "parse json failed!" in log_text())


def test_cmd_above_ten_is_logged(client):
    silent(client, b'{"Cmd":42,"Subcmd":0}')
    assert wait_for(lambda: "manage control flag is error!" in log_text())


def pad_to(size, newline=False):
    head = b'{"Cmd":1,"Subcmd":2,"pad":"'
    tail = b'"}' + (b"\n" if newline else b"")
    return head + b"x" * (size - len(head) - len(tail)) + tail


def test_size_limit(client):
    assert len(pad_to(10239)) == 10239
    assert client.ask(pad_to(10239)) == b"0"
    # a trailing newline is removed, but the datagram already filled the
    # buffer; refused with "1" and its size in the log
    for size, newline in ((10240, True), (10240, False), (20000, False)):
        assert client.replies_until_marker(pad_to(size, newline)) == [b"1"]
    assert wait_for(lambda: log_text().count(
        "this manage data too long! size : 10240 bytes, limit : 10239 bytes.") == 2)
    assert "this manage data too long! size : 20000 bytes, limit : 10239 bytes." in log_text()


def domain_dump(client):
    return client.replies_until_marker({"Cmd": 5, "Subcmd": 1})


def test_domain_configuration_and_dump(client):
    assert client.ask({"Cmd": 5, "Subcmd": 0,
                       "black": ["1:2:b.example:1:2:[3000,0,3001]", "1:1:w.example:0:0:[]"],
                       "white": ["3:3:w.example:1:1:[9]", "bad", "4:4:never.example:0:0:[]"],
                       "grey": ["5:5:" + "d" * 128 + ":0:0:[]"]}) == b"0"
    assert client.ask({"Cmd": 5, "Subcmd": 0, "grey": ["7:7:a.example:0:1:[]"]}) == b"0"
    client.send({"Cmd": 5, "Subcmd": 1})
    got = [client.recv() for _ in range(4)]
    assert got == [
        b"domain : [a.example], ucListType : [grey], ucIsPollute : [0], ucProto : [1], "
        b"ports num : [0], port : [].\n",
        b"domain : [b.example], ucListType : [black], ucIsPollute : [1], ucProto : [2], "
        b"ports num : [2], port : [3000,3001].\n",
        b"domain : [w.example], ucListType : [black], ucIsPollute : [0], ucProto : [0], "
        b"ports num : [0], port : [].\n",
        b"0",
    ]
    # delete one; unknown names are ignored
    assert client.ask({"Cmd": 5, "Subcmd": 2, "domain": ["b.example", "zz.example"]}) == b"0"
    assert [d[:20] for d in domain_dump(client)] == [
        b"domain : [a.example]", b"domain : [w.example]", b"0"]
    assert client.ask({"Cmd": 5, "Subcmd": 3}) == b"0"
    assert domain_dump(client) == [b"0"]


def test_acc_configuration_dump(client):
    assert client.ask({"Cmd": 3, "Subcmd": 2, "flowRule": 261}) == b"0"
    assert client.ask({"Cmd": 3, "Subcmd": 0, "dns-addr": "10.9.8.7", "dns-port": 5312,
                       **SETS}) == b"0"
    assert client.ask({"Cmd": 3, "Subcmd": 1}) == (
        b"[acc cfg] ucFlowRule : [5], dns server : [10.9.8.7], dns port : [5312].\n"
        b"[tcp table] ucIpWNetT : [wt], ucIpGNetT : [gt], ucIpBNetT : [bt].\n"
        b"[udp table] ucIpWNetU : [wu], ucIpGNetU : [gu], ucIpBNetU : [bu].\n"
        b"[net port]  ucIpWNetP : [wp], ucIpGNetP : [gp], ucIpBNetP : [bp].\n")
    # a failed configuration leaves the stored one unchanged
    assert client.ask({"Cmd": 3, "Subcmd": 0, "dns-addr": "1.1.1.1", "ipWNetT": "x"}) == b"1"
    assert client.ask({"Cmd": 3, "Subcmd": 1}).startswith(
        b"[acc cfg] ucFlowRule : [5], dns server : [10.9.8.7]")
    assert client.ask({"Cmd": 6, "Subcmd": 0}) == b"0"
    assert client.ask({"Cmd": 3, "Subcmd": 1}).startswith(
        b"[acc cfg] ucFlowRule : [0], dns server : [0.0.0.0], dns port : [0].\n"
        b"[tcp table] ucIpWNetT : [], ")


def test_port_lists_and_dump(client):
    assert client.ask({"Cmd": 3, "Subcmd": 4,
                       "udp-ports": ["53", "1000-1003", "1002", "80-80", 7, "9" * 32, "abc"]
                       }) == b"0"
    assert client.replies_until_marker({"Cmd": 3, "Subcmd": 5}) == [
        b"[acc cfg] udp ports white list -> size : [6], ports list : [1:2097152, 31:3840]\n"]
    assert client.ask({"Cmd": 3, "Subcmd": 4, "tcp-ports": ["0", "443"]}) == b"0"
    assert client.replies_until_marker({"Cmd": 3, "Subcmd": 5}) == [
        b"[acc cfg] udp ports white list -> size : [6], ports list : [1:2097152, 31:3840]\n",
        b"[acc cfg] tcp ports white list -> size : [2], ports list : [0:1, 13:134217728]\n"]
    # a long list is cut after 1000 characters and still closed
    assert client.ask({"Cmd": 3, "Subcmd": 4, "tcp-ports": ["1-65535"]}) == b"0"
    got = client.replies_until_marker({"Cmd": 3, "Subcmd": 5})
    assert len(got) == 2
    assert got[1].startswith(b"[acc cfg] tcp ports white list -> size : [65537], ports list : [0:")
    assert got[1].endswith(b"]\n") and 1000 < len(got[1]) < 1100
    assert wait_for(lambda: "tcp ports information too long!" in log_text())
    assert client.ask({"Cmd": 3, "Subcmd": 3}) == b"0"
    assert client.replies_until_marker({"Cmd": 3, "Subcmd": 5}) == []


def test_replies_go_to_each_sender(proxy, client):
    other = Client("/tmp/manage-test-other")
    try:
        other.send({"Cmd": 3, "Subcmd": 9})
        client.send({"Cmd": 1, "Subcmd": 2})
        assert other.recv() == b"1"
        assert client.recv() == b"0"
    finally:
        other.close()


def test_log_level_message(client):
    silent(client, {"Cmd": 7, "Subcmd": 3, "loglevel": 4})
    assert wait_for(lambda: "set log level : 4." in log_text())
    silent(client, {"Cmd": 7, "Subcmd": 0, "loglevel": 5})


def test_clear_all_with_a_session(client):
    assert client.ask({"Cmd": 1, "Subcmd": 0, "username": "u", "password": "p",
                       "proxy-server": "10.0.0.1", "proxy-tcp-port": 9999,
                       "proxy-udp-port": 8001, "dev": ["192.168.1.2", "192.168.1.3"]}) == b"0"
    assert client.ask({"Cmd": 5, "Subcmd": 0, "white": ["1:1:w.example:0:0:[]"]}) == b"0"
    assert client.ask({"Cmd": 259 + 3, "Subcmd": 0}) == b"0"   # 262 is 6
    assert domain_dump(client) == [b"0"]
