"""acc-cloud-sim over real sockets: default replies over verified TLS,
scripted replies, byte-exact request records, the collector, remote
commands, bindings, packages and fingerprints."""

import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "system"))
from cloudsim import CloudSim, SimError, make_package, make_signing_key, sim_binary  # noqa: E402


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    with CloudSim(tmp_path_factory.mktemp("cloudsim")) as s:
        yield s


@pytest.fixture(autouse=True)
def fresh(request):
    if "sim" in request.fixturenames:
        request.getfixturevalue("sim").reset()


def call(sim, role, method, path, body=None, headers=None, timeout=10):
    """One request to a simulated service; returns (status, headers, body)."""
    service = {"pkg": "web"}.get(role, role)
    host, port = sim.hosts[role], sim.ports[service]
    if role == "fp":
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
    else:
        ctx = ssl.create_default_context(cafile=sim.ca_file)
        conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=timeout)
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":"))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        rsp = conn.getresponse()
        return rsp.status, dict(rsp.getheaders()), rsp.read()
    finally:
        conn.close()


def wait_for(cond, timeout=10):
    deadline = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < deadline, "condition not met in %gs" % timeout
        time.sleep(0.02)


def post_json(sim, path, body, role="api"):
    status, _, data = call(sim, role, "POST", path, body, {"Content-Type": "application/json"})
    assert status == 200
    return json.loads(data)


# -- default replies over verified TLS ---------------------------------------

DEFAULTS = [
    ("api", "POST", "/v2/core/login", {"userName": "u", "password": "p", "spId": "1"},
     {"warnCode": 0, "warnMsg": "", "dbLoginID": "simuser", "dbVerifyCode": "5F4DCC3B5AA765D6",
      "tip": "welcome", "userId": 10001, "userareaid": 1}),
    ("api", "POST", "/v2/core/bindrouterbyuserid", {"userid": 1, "mac": "m", "mode1": "x", "guid": "G"},
     {"warnCode": 0, "warnMsg": ""}),
    ("api", "POST", "/v2/core/userrouterrelation", {"userid": 77},
     {"warnCode": 0, "warnMsg": "", "guid": ""}),
    ("api", "POST", "/v2/core/nodelist", {"gameId": 1, "gameArea": 2, "serverid": 3},
     {"warnCode": 0, "warnMsg": "", "nodelist": [
         {"fnodecata": 101, "fLineCata": 1, "speedip": "127.0.0.1", "speed": 20},
         {"fnodecata": 102, "fLineCata": 2, "speedip": "127.0.0.1", "speed": 30}]}),
    ("api", "POST", "/v2/core/accelerate", {"acct": "a", "nodeid_1": 102},
     {"warnCode": 0, "warnMsg": "", "ip": "127.0.0.1", "userName": "simacc",
      "vpnPassword": "simvpnpass", "serverCode": "102-sim"}),
    ("api", "POST", "/v2/core/accelerate", {"acct": "a"},
     {"warnCode": 0, "warnMsg": "", "ip": "127.0.0.1", "userName": "simacc",
      "vpnPassword": "simvpnpass", "serverCode": "101-sim"}),
    ("api", "POST", "/v2/core/bwglist", {"gameid": 1, "gamearea": 2, "serverid": 3, "itype": 0},
     {"warnCode": 0, "warnMsg": "", "blacklist": [], "greylist": [],
      "whitelist": ["3325256704/24:sim:0:[]"]}),
    ("api", "POST", "/v2/core/bwglist", {"gameid": 1, "gamearea": 2, "serverid": 3, "itype": 1},
     {"warnCode": 0, "warnMsg": "", "blacklist": [], "greylist": [],
      "whitelist": ["1:1:game.tavuro.example:0:0:[]"], "cdnlist": [], "cn2list": []}),
    ("api", "POST", "/v2/core/bwglist", {"gameid": 1, "gamearea": 2, "serverid": 3, "itype": 2},
     {"warnCode": 0, "warnMsg": "", "whitelist": ["27015:0"]}),
    ("api", "POST", "/v2/core/bwglist", {"itype": 9}, {"warnCode": 1, "warnMsg": "bad itype"}),
    ("api", "POST", "/v2/core/routerrequest", {"userid": 1, "guid": "G"},
     {"warnCode": 1, "warnMsg": "no command"}),
    ("api", "POST", "/v2/core/login", "not json", {"warnCode": 1, "warnMsg": "body is not JSON"}),
    ("web", "GET", "/index.php/Info/getClientIp", None, {"id": 1, "ip": "127.0.0.1"}),
    ("web", "POST", "/index.php/vendor/get-info", {"alias": "a", "model": "m", "version": "v"},
     {"id": 1, "info": {"url": "https://pkg.cloud.tavuro.example/routeplugin/version.json"}}),
    ("pkg", "GET", "/routeplugin/version.json", None, {"version": "1.0.0.0"}),
    ("fp", "GET", "/api/fingerprint/query?key=0123456789", {"mac": "AA:BB:CC:DD:EE:FF"},
     {"mac": "AA:BB:CC:DD:EE:FF", "device_name": "Other"}),
    ("fp", "GET", "/api/fingerprint/query?key=0123456789",
     {"mac": "AA:BB:CC:DD:EE:01", "local_device_name": "Xbox"},
     {"mac": "AA:BB:CC:DD:EE:01", "device_name": "Xbox"}),
    ("fp", "POST", "/api/fingerprint/modify?key=0123456789", {"mac": "AA", "device_name": "iOS"},
     {"code": 0, "msg": "ok"}),
]


@pytest.mark.parametrize("role,method,path,body,expected", DEFAULTS,
                         ids=["%s %s %s" % (d[0], d[2], json.dumps(d[3])[:40]) for d in DEFAULTS])
def test_default_reply(sim, role, method, path, body, expected):
    status, headers, data = call(sim, role, method, path, body,
                                 {"Content-Type": "application/json"} if body is not None else {})
    assert status == 200
    assert headers["Content-Type"] == "application/json"
    assert json.loads(data) == expected
    # Replies are compact JSON, as the cloud sends them.
    assert data == json.dumps(expected, separators=(",", ":")).encode()


@pytest.mark.parametrize("role,path,status", [
    ("api", "/v2/core/nosuch", 404),
    ("web", "/routeplugin/install.tar.gz", 404),  # no package configured
])
def test_unknown_path_and_missing_package(sim, role, path, status):
    got, _, _ = call(sim, role, "GET", path)
    assert got == status


def test_tls_is_verified_against_the_test_ca(sim, tmp_path):
    # Without the test CA the handshake must fail; with a name the
    # certificate does not cover it must fail too.
    plain = ssl.create_default_context()
    with pytest.raises(ssl.SSLCertVerificationError):
        with socket.create_connection((sim.hosts["api"], sim.ports["api"]), 5) as raw:
            plain.wrap_socket(raw, server_hostname=sim.hosts["api"])
    ctx = ssl.create_default_context(cafile=sim.ca_file)
    with pytest.raises(ssl.SSLCertVerificationError):
        with socket.create_connection(("127.0.0.1", sim.ports["api"]), 5) as raw:
            ctx.wrap_socket(raw, server_hostname="other.example")
    for role in ("api", "web", "pkg"):
        out = subprocess.run(["curl", "-sS", "--cacert", sim.ca_file, "-o", "/dev/null",
                              "-w", "%{http_code}", sim.url(role, "/x")],
                             capture_output=True, text=True, timeout=10)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "404"


# -- scripting ---------------------------------------------------------------

SCRIPTED = [
    # entry, expected status, expected body bytes (None: check json), expected json
    ({"status": 503}, 503, None,
     {"warnCode": 0, "warnMsg": "", "whitelist": ["27015:0"]}),
    ({"body": "<html>oops"}, 200, b"<html>oops", None),
    ({"body_b64": base64.b64encode(b"\x00\xff{").decode()}, 200, b"\x00\xff{", None),
    ({"json": {"warnCode": 0}}, 200, b'{"warnCode":0}', None),
    ({"json": None}, 200, b"null", None),
    ({"warnCode": 7, "warnMsg": "quota"}, 200, None,
     {"warnCode": 7, "warnMsg": "quota", "whitelist": ["27015:0"]}),
    ({"merge": {"whitelist": ["80:1", "0:2"], "warnMsg": None}}, 200, None,
     {"warnCode": 0, "whitelist": ["80:1", "0:2"]}),
]


@pytest.mark.parametrize("entry,status,raw,expected", SCRIPTED,
                         ids=[json.dumps(s[0])[:40] for s in SCRIPTED])
def test_scripted_reply(sim, entry, status, raw, expected):
    sim.script("bwglist-port", entry)
    got, _, data = call(sim, "api", "POST", "/v2/core/bwglist", {"itype": 2})
    assert got == status
    if raw is not None:
        assert data == raw
    else:
        assert json.loads(data) == expected
    # The entry was used once: the next request gets the built-in reply.
    assert post_json(sim, "/v2/core/bwglist", {"itype": 2})["whitelist"] == ["27015:0"]


def test_queue_order_default_and_headers(sim, tmp_path):
    raw = tmp_path / "reply.bin"
    raw.write_bytes(b"from file")
    sim.script("nodelist", {"warnCode": 1}, {"file": str(raw), "content_type": "text/plain",
                                             "headers": {"X-Sim": "yes"}})
    sim.set_default("nodelist", {"merge": {"nodelist": []}})
    assert post_json(sim, "/v2/core/nodelist", {})["warnCode"] == 1
    status, headers, data = call(sim, "api", "POST", "/v2/core/nodelist", {})
    assert (status, data, headers["Content-Type"], headers["X-Sim"]) == (200, b"from file", "text/plain", "yes")
    for _ in range(2):
        assert post_json(sim, "/v2/core/nodelist", {})["nodelist"] == []
    sim.set_default("nodelist", None)
    assert len(post_json(sim, "/v2/core/nodelist", {})["nodelist"]) == 2


def test_delay_and_close(sim):
    sim.script("login", {"delay_ms": 300})
    start = time.monotonic()
    assert post_json(sim, "/v2/core/login", {})["warnCode"] == 0
    assert time.monotonic() - start >= 0.3
    # The request is recorded on arrival, before the delay.
    sim.script("login", {"delay_ms": 1000})
    with pytest.raises(socket.timeout):
        call(sim, "api", "POST", "/v2/core/login", {"n": 1}, timeout=0.3)
    late = sim.wait_requests("login", count=2)[1]
    assert late.json() == {"n": 1}
    # Its reply still goes out after the client left, without harm.
    wait_for(lambda: "#%d login -> 200" % late.seq in sim.log_text())
    for delay in (0, 200):
        sim.script("getClientIp", {"close": True, "delay_ms": delay})
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            call(sim, "web", "GET", "/index.php/Info/getClientIp")
    # The simulator survives clients that leave while a reply is pending.
    status, _, _ = call(sim, "web", "GET", "/index.php/Info/getClientIp")
    assert status == 200


def test_scripted_failure_has_no_side_effect(sim):
    sim.script("bindrouterbyuserid", {"warnCode": 5}, {"close": True})
    assert post_json(sim, "/v2/core/bindrouterbyuserid", {"userid": 3, "guid": "X"})["warnCode"] == 5
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
        call(sim, "api", "POST", "/v2/core/bindrouterbyuserid", {"userid": 3, "guid": "X"})
    assert sim.bindings() == {}
    assert post_json(sim, "/v2/core/bindrouterbyuserid", {"userid": 3, "guid": "X"})["warnCode"] == 0
    assert post_json(sim, "/v2/core/userrouterrelation", {"userid": 3})["guid"] == "X"
    sim.bind(3, "")
    assert post_json(sim, "/v2/core/userrouterrelation", {"userid": 3})["guid"] == ""


@pytest.mark.parametrize("body,error", [
    ({"endpoint": "nosuch", "replies": [{}]}, "unknown endpoint"),
    ({"endpoint": "login", "replies": [{"colour": 1}]}, "unknown reply key colour"),
    ({"endpoint": "login", "replies": [{"status": 42}]}, "status must be"),
    ({"endpoint": "login", "replies": [{"body_b64": "***"}]}, "not base64"),
    ({"endpoint": "login", "replies": {}}, "must be an array"),
    ({"endpoint": "login", "default": {"delay_ms": -1}}, "delay_ms"),
])
def test_bad_script_is_refused_whole(sim, body, error):
    with pytest.raises(SimError, match=error):
        sim._call("POST", "/_sim/script", body)
    assert post_json(sim, "/v2/core/login", {})["warnCode"] == 0


# -- request records ---------------------------------------------------------

def raw_https(sim, request_bytes):
    ctx = ssl.create_default_context(cafile=sim.ca_file)
    with socket.create_connection((sim.hosts["api"], sim.ports["api"]), 5) as raw:
        with ctx.wrap_socket(raw, server_hostname=sim.hosts["api"]) as s:
            s.sendall(request_bytes)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data, s.getsockname()


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_request_recorded_byte_exact(sim, framing):
    body = b'{"userName":"\xc3\xa9","x":"\x00\xff"}'
    head = (b"POST /v2/core/login?app_type=2&v=a%20b HTTP/1.1\r\n"
            b"Host: api.cloud.tavuro.example:9004\r\n"
            b"content-TYPE: application/json; charset=UTF-8\r\n"
            b"X-Twice: 1\r\nX-Twice: 2\r\n")
    if framing == "length":
        req = head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    else:
        req = (head + b"Transfer-Encoding: chunked\r\n\r\n"
               + b"5\r\n" + body[:5] + b"\r\n%x\r\n" % (len(body) - 5) + body[5:] + b"\r\n0\r\n\r\n")
    reply, local = raw_https(sim, req)
    assert reply.startswith(b"HTTP/1.1 200")
    rec = sim.wait_requests("login")[0]
    assert rec.body == body
    assert (rec.method, rec.uri, rec.path, rec.query) == (
        "POST", "/v2/core/login?app_type=2&v=a%20b", "/v2/core/login", "app_type=2&v=a%20b")
    assert rec.params == {"app_type": "2", "v": "a b"}
    assert rec.host == "api.cloud.tavuro.example:9004"
    assert rec.headers[:4] == [("Host", "api.cloud.tavuro.example:9004"),
                               ("content-TYPE", "application/json; charset=UTF-8"),
                               ("X-Twice", "1"), ("X-Twice", "2")]
    assert rec.peer == "%s:%d" % local
    assert (rec.service, rec.endpoint) == ("api", "login")


def test_records_filter_and_since(sim):
    post_json(sim, "/v2/core/login", {"n": 1})
    post_json(sim, "/v2/core/nodelist", {"n": 2})
    post_json(sim, "/v2/core/login", {"n": 3})
    assert [r.json()["n"] for r in sim.requests("login")] == [1, 3]
    first = sim.requests()[0].seq
    assert [r.json()["n"] for r in sim.requests(since=first)] == [2, 3]
    sim.reset()
    assert sim.requests() == []


# -- log collector -----------------------------------------------------------

def test_collector(sim):
    report = b'{"id":1003,"user":"u","mac":"m","data":{"type":4}}\x00\xfe'
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        s.bind(("127.0.0.1", 0))
        s.sendto(report, (sim.hosts["log"], sim.ports["log"]))
        with pytest.raises(socket.timeout):
            s.recvfrom(100)  # no answer by default
        sim.script("collector", {"body": "ack"})
        s.sendto(b"second", (sim.hosts["log"], sim.ports["log"]))
        s.settimeout(5)
        assert s.recvfrom(100)[0] == b"ack"
        got = sim.collector()
        assert [r.body for r in got] == [report, b"second"]
        assert got[0].peer == "127.0.0.1:%d" % s.getsockname()[1]
        assert (got[0].service, got[0].method, got[0].endpoint) == ("log", "UDP", "collector")


# -- remote control ----------------------------------------------------------

def test_remote_command_round_trip(sim):
    sid = sim.queue_command("/route/AccStatus", {"userId": 10001, "x": {"y": [1]}})
    status, _, data = call(sim, "api", "POST", "/v2/core/routerrequest", {"userid": 10001, "guid": "G"})
    # The cloud's wire form: the object inside quotes, inner quotes bare.
    assert data == (b'{"warnCode":0,"sessionid":"%s","userid":10001,"command":"/route/AccStatus",'
                    b'"param":"{"userId":10001,"x":{"y":[1]}}"}' % sid.encode())
    fixed = data.replace(b'"{', b"{").replace(b'}"', b"}")
    assert json.loads(fixed)["param"] == {"userId": 10001, "x": {"y": [1]}}
    assert sim.commands()[0]["state"] == "delivered"
    # Handed out once only.
    assert post_json(sim, "/v2/core/routerrequest", {"userid": 10001})["warnCode"] == 1
    rsp = post_json(sim, "/v2/core/routerresponse",
                    {"userid": 10001, "sessionid": sid, "response": '{"status":0}'})
    assert rsp == {"warnCode": 0, "warnMsg": ""}
    assert sim.wait_command(sid)["response"] == '{"status":0}'
    assert post_json(sim, "/v2/core/routerresponse",
                     {"userid": 1, "sessionid": "nosuch", "response": "x"})["warnCode"] == 1


def test_remote_command_options(sim):
    # A login sets the default user of later commands.
    sim.script("login", {"merge": {"userId": 4242}})
    post_json(sim, "/v2/core/login", {})
    sim.queue_command("/route/A", [1, 2], param_raw=True)
    sim.queue_command("/route/B", {}, userid=5, sessionid="mine")
    with pytest.raises(SimError, match="in use"):
        sim.queue_command("/route/C", {}, sessionid="mine")
    a = json.loads(call(sim, "api", "POST", "/v2/core/routerrequest", {})[2])
    assert (a["userid"], a["command"], a["param"]) == (4242, "/route/A", [1, 2])
    b = call(sim, "api", "POST", "/v2/core/routerrequest", {})[2]
    assert b == b'{"warnCode":0,"sessionid":"mine","userid":5,"command":"/route/B","param":"{}"}'


# -- package and version information ------------------------------------------

def test_package_and_signature(sim, tmp_path):
    pkg = make_package(tmp_path / "install.tar.gz")
    priv, pub = make_signing_key(tmp_path)
    sim.set_package(file=pkg, version="1.2.3.4", signing_key=priv, extra={"size": os.path.getsize(pkg)})
    status, headers, data = call(sim, "pkg", "GET", "/routeplugin/install.tar.gz")
    assert (status, headers["Content-Type"]) == (200, "application/gzip")
    assert data == open(pkg, "rb").read()
    info = json.loads(call(sim, "pkg", "GET", "/routeplugin/version.json")[2])
    assert (info["version"], info["size"]) == ("1.2.3.4", len(data))
    sig = tmp_path / "sig"
    sig.write_bytes(base64.b64decode(info["signature"]))
    ok = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                         "-in", pkg, "-sigfile", str(sig)], capture_output=True)
    assert ok.returncode == 0, ok.stderr
    # A tampered package no longer matches the published signature.
    tampered = tmp_path / "t.tar.gz"
    tampered.write_bytes(data + b"x")
    bad = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                          "-in", str(tampered), "-sigfile", str(sig)], capture_output=True)
    assert bad.returncode != 0
    sim.set_package(signature="AAAA", signature_key="pkgsig")
    info = json.loads(call(sim, "pkg", "GET", "/routeplugin/version.json")[2])
    assert info == {"version": "1.2.3.4", "pkgsig": "AAAA", "size": len(data)}


def test_fingerprint_store(sim):
    call(sim, "fp", "POST", "/api/fingerprint/modify?key=k", {"mac": "AA:00", "device_name": "PlayStation 5"})
    sim.set_fingerprint("BB:00", "Windows")
    for mac, name in (("AA:00", "PlayStation 5"), ("BB:00", "Windows")):
        got = json.loads(call(sim, "fp", "GET", "/api/fingerprint/query?key=k",
                              {"mac": mac, "local_device_name": "Android"})[2])
        assert got["device_name"] == name
    status, _, _ = call(sim, "fp", "GET", "/api/fingerprint/query?key=k", "nope")
    assert status == 400


# -- separately configured instances -----------------------------------------

def test_fp_key_ports_and_public_ip(tmp_path):
    cfg = {"fp-key": "0123456789", "public-ip": "203.0.113.9"}
    ports = {"api": 0, "web": 0, "fp": 0, "log": 0}
    with CloudSim(tmp_path, ports=ports, control_port=9181, hosts_file=False, config=cfg) as s:
        s.hosts = {k: "127.0.0.1" for k in s.hosts}
        assert all(p > 0 for p in s.ports.values())
        for query, status in (("?key=0123456789", 200), ("?key=wrong", 403), ("", 403)):
            got, _, _ = call(s, "fp", "GET", "/api/fingerprint/query" + query, {"mac": "AA"})
            assert got == status, query
        ctx = ssl.create_default_context(cafile=s.ca_file)
        conn = http.client.HTTPSConnection("127.0.0.1", s.ports["web"], context=ctx, timeout=5)
        conn.request("GET", "/index.php/Info/getClientIp")
        assert json.loads(conn.getresponse().read()) == {"id": 1, "ip": "203.0.113.9"}
        conn.close()


@pytest.mark.parametrize("args,message", [
    ([], "cert-file and key-file are required"),
    (["--cert-file", "c", "--key-file", "k", "--api-port", "70000"], "bad value for api-port: 70000"),
    (["--cert-file", "c", "--key-file", "k", "--colour", "red"], "unknown option --colour"),
    (["--cert-file", "c", "--key-file"], "--key-file needs a value"),
    (["--cert-file", "/nonexistent", "--key-file", "/nonexistent"], "cannot load certificate"),
    (["--config", "/nonexistent"], "cannot read config /nonexistent"),
])
def test_bad_command_line(args, message):
    out = subprocess.run([sim_binary(), *args], capture_output=True, text=True, timeout=10)
    assert out.returncode == 1
    assert out.stdout.startswith("[ERROR] [line:")
    assert message in out.stdout


@pytest.mark.parametrize("content,message", [
    ('{"api-port": "9004"}', "api-port must be an integer"),
    ('{"listen-addr": 5}', "listen-addr must be a string"),
    ('{"colour": "red"}', "unknown config key colour"),
    ('[1]', "is not a JSON object"),
    ('{"listen-addr": ', "cannot read config"),
])
def test_bad_config_file(tmp_path, content, message):
    path = tmp_path / "sim.json"
    path.write_text(content)
    out = subprocess.run([sim_binary(), "--config", str(path)], capture_output=True, text=True, timeout=10)
    assert out.returncode == 1
    assert message in out.stdout
