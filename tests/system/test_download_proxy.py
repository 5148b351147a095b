"""The download proxy of acc-proxy, end to end.

    cli (device)                    router (sandbox root: acc-proxy,   srv (accelerating server)
    10.77.0.2  vc1 <-------> vc0    10.77.0.1 = local-ip, dnsmasq on   nginx on 10.78.0.2:8080
                                    127.0.0.1:53)  vs0 <-------> vs1   logs the Host it receives

acc-proxy is configured over the management channel as acc-ctrl would:
credentials with the device, the acceleration configuration, flow rule
5, and a domain message with a white rule for dl.example and the "cdn"
list (ports 80 and 443 of dl.example served by acc.example:8080). The
device's DNS query for dl.example reaches the proxy through TPROXY (as
the client script installs it); its answer (10.79.0.5, from dnsmasq)
makes the proxy register the CDN entries and insert the DNAT rules into
the nat chain VEZERIZEV, which the test creates and hooks as the
installation does. The device then downloads from 10.79.0.5, a host that
does not exist: only the proxy can serve it.
"""
import contextlib
import ctypes
import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

PID = os.getpid()
CLI, SRV = f"dlp-cli-{PID}", f"dlp-srv-{PID}"
LOCAL_IP, DEV_IP, SRV_IP, DL_IP = "10.77.0.1", "10.77.0.2", "10.78.0.2", "10.79.0.5"
LOCAL_PORT, HTTP_PORT, HTTPS_PORT, ACC_PORT = 17080, 17081, 17082, 8080
PROXY_PATH = "/tmp/tavuro_proxy_fd"
CTRL_PATH = "/tmp/tavuro_ctrl_proxy_fd"
LOG = "/var/log/acc-download-proxy-test.log"
PASSPHRASE = "sys-test-pass-16"
BIG = 48 << 20  # far above every socket buffer on the way
SETS = {
    "ipWNetT": "wt", "ipGNetT": "gt", "ipBNetT": "bt",
    "ipWNetU": "wu", "ipGNetU": "gu", "ipBNetU": "bu",
    "ipWNetP": "wp", "ipGNetP": "gp", "ipBNetP": "bp",
}
CDN = ["1:1:dl.example:80:acc.example:%d" % ACC_PORT,
       "1:1:dl.example:443:acc.example:%d" % ACC_PORT]


def sh(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def wait_for(pred, what, timeout=30.0):
    """Long enough for a loaded 2-CPU machine; shows what it saw last."""
    deadline = time.monotonic() + timeout
    v = None
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return
        time.sleep(0.02)
    raise AssertionError("timed out after %gs waiting for %s; last saw %r"
                         % (timeout, what() if callable(what) else what, v))


def log_text():
    with open(LOG, errors="replace") as f:
        return f.read()


def in_cli(*cmd, **kw):
    return sh("ip", "netns", "exec", CLI, *cmd, **kw)


_libc = ctypes.CDLL(None, use_errno=True)


def cli_socket(kind=socket.SOCK_STREAM):
    """A socket of the device's namespace (made on a thread that enters it)."""
    out = {}

    def make():
        fd = os.open(f"/run/netns/{CLI}", os.O_RDONLY)
        try:
            if _libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                out["err"] = ctypes.get_errno()
                return
            out["sock"] = socket.socket(socket.AF_INET, kind)
        finally:
            os.close(fd)

    t = threading.Thread(target=make)
    t.start()
    t.join()
    assert "sock" in out, out
    return out["sock"]


class Manage:
    def __init__(self):
        if os.path.exists(CTRL_PATH):
            os.unlink(CTRL_PATH)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(CTRL_PATH)
        self.sock.settimeout(10.0)

    def ask(self, msg):
        self.sock.sendto(json.dumps(msg, separators=(",", ":")).encode(), PROXY_PATH)
        return self.sock.recv(65536)

    def send(self, msg):
        self.sock.sendto(json.dumps(msg, separators=(",", ":")).encode(), PROXY_PATH)

    def close(self):
        self.sock.close()
        os.unlink(CTRL_PATH)


def make_certs(d, tool):
    """A test CA, a certificate for dl.example signed by it, and the
    encrypted files made with acc-certpack and a passphrase file."""
    def ossl(*a):
        sh("openssl", *a, cwd=d)
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-days", "2", "-subj", "/CN=Test CA", "-keyout", "ca.key", "-out", "ca.pem")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=dl.example", "-keyout", "leaf.key", "-out", "leaf.csr")
    (d / "ext").write_text("subjectAltName=DNS:dl.example\n")
    ossl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "leaf.pem")
    (d / "pass").write_text(PASSPHRASE + "\n")
    sh(tool, "-p", str(d / "pass"), str(d / "leaf.pem"), str(d / "leaf.key"),
       str(d / "cert.enc"), str(d / "key.enc"))


def setup_network():
    sh("sysctl", "-qw", "net.ipv4.ip_forward=1")
    for ns, a, b, here, there, cidr in ((CLI, "vc0", "vc1", LOCAL_IP, DEV_IP, 24),
                                        (SRV, "vs0", "vs1", "10.78.0.1", SRV_IP, 24)):
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
        sh("ip", "link", "set", b, "netns", ns)
        sh("ip", "addr", "add", f"{here}/{cidr}", "dev", a)
        sh("ip", "link", "set", a, "up")
        sh("ip", "netns", "exec", ns, "ip", "addr", "add", f"{there}/{cidr}", "dev", b)
        sh("ip", "netns", "exec", ns, "ip", "link", "set", b, "up")
        sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        sh("ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", here)
    # The installation's part: the CDN chain hooked into PREROUTING, and
    # the device's DNS queries to the proxy by TPROXY.
    sh("iptables", "-t", "nat", "-N", "VEZERIZEV")
    sh("iptables", "-t", "nat", "-A", "PREROUTING", "-j", "VEZERIZEV")
    sh("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "vc0", "-p", "udp", "--dport", "53",
       "-j", "TPROXY", "--on-ip", LOCAL_IP, "--on-port", str(LOCAL_PORT),
       "--tproxy-mark", "0x1/0x1")
    sh("ip", "rule", "add", "fwmark", "0x1/0x1", "lookup", "100")
    sh("ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100")
    for name in SETS.values():
        kind = "hash:net,port" if name.endswith("p") else "hash:net"
        sh("ipset", "create", name, kind)


def start_nginx(d, big):
    www = d / "www"
    www.mkdir()
    (www / "small").write_text("small file\n")
    with open(www / "big", "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(big >> 20):
            f.write(bytes([i]) + block[1:])
    conf = d / "nginx.conf"
    conf.write_text(f"""
user root;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
    log_format host '$http_host $request_uri';
    access_log {d}/access.log host;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    keepalive_requests 100;
    server {{
        listen {SRV_IP}:{ACC_PORT};
        root {www};
        # uploads land in www/up/ as they arrived
        location /up/ {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
""")
    p = subprocess.Popen(["ip", "netns", "exec", SRV, "nginx", "-e", str(d / "nginx-error.log"),
                          "-c", str(conf), "-g", "daemon off;"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: sh("ip", "netns", "exec", SRV, "ss", "-Htln",
                        f"sport = :{ACC_PORT}").stdout.strip() or p.poll() is not None, "nginx")
    assert p.poll() is None, (d / "nginx-error.log").read_text()
    return p


def access_log(d):
    p = d / "access.log"
    return p.read_text().splitlines() if p.exists() else []


def start_proxy(d, extra=None):
    """acc-proxy with the test's configuration (plus extra keys),
    configured over the management channel; returns (process, Manage)
    once its download proxies listen."""
    binary = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
    cfg = d / "proxy.json"
    cfg.write_text(json.dumps({
        "log": LOG, "local-ip": LOCAL_IP, "local-port": LOCAL_PORT,
        "local-domain": "router.lan", "http-port": HTTP_PORT, "https-port": HTTPS_PORT,
        "certificate-file": str(d / "cert.enc"), "private-key-file": str(d / "key.enc"),
        "cert-passphrase": PASSPHRASE, **(extra or {}),
    }))
    if os.path.exists(PROXY_PATH):
        os.unlink(PROXY_PATH)  # left by an earlier instance
    proxy = subprocess.Popen([binary, "--config", str(cfg)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wait_for(lambda: os.path.exists(PROXY_PATH) or proxy.poll() is not None, "acc-proxy")
    assert proxy.poll() is None, proxy.stdout.read().decode(errors="replace")
    m = Manage()
    m.send({"Cmd": 7, "Subcmd": 0, "loglevel": 4})  # debug lines; no reply
    assert m.ask({"Cmd": 1, "Subcmd": 0, "username": "u", "password": "p",
                  "proxy-server": "10.78.0.1", "proxy-tcp-port": 9999,
                  "proxy-udp-port": 8001, "dev": [DEV_IP]}) == b"0"
    assert m.ask({"Cmd": 3, "Subcmd": 2, "flowRule": 5}) == b"0"
    assert m.ask({"Cmd": 3, "Subcmd": 0, **SETS}) == b"0"
    assert m.ask({"Cmd": 5, "Subcmd": 0, "white": ["1:1:dl.example:0:0:[]"],
                  "cdn": CDN}) == b"0"
    wait_for(lambda: listening(HTTP_PORT) and listening(HTTPS_PORT), "download proxies")
    return proxy, m


def stop_proxy(proxy, m):
    m.close()
    proxy.terminate()
    try:
        proxy.wait(10)
    except subprocess.TimeoutExpired:
        proxy.kill()
        proxy.wait()


@contextlib.contextmanager
def download_env(d, big=BIG):
    """The whole topology with a configured acc-proxy whose download
    proxies run; yields {"dir", "manage", "proxy"} (restart_proxy
    replaces the last two). Used by the benchmark too."""
    tool = os.path.join(os.environ["ACC_BIN"], "tools", "acc-certpack")
    procs = []
    env = {"dir": d}
    hosts = d / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n{SRV_IP} acc.example\n")
    sh("mount", "--bind", str(hosts), "/etc/hosts")
    try:
        make_certs(d, tool)
        setup_network()
        procs.append(start_nginx(d, big))
        procs.append(subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "-C", "/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
             f"--pid-file={d}/dnsmasq.pid", f"--address=/dl.example/{DL_IP}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        env["proxy"], env["manage"] = start_proxy(d)
        try:
            yield env
        finally:
            stop_proxy(env["proxy"], env["manage"])
    finally:
        # SIGTERM: nginx's master then stops its worker (a killed master
        # leaves the worker running)
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sh("umount", "/etc/hosts", check=False)
        for ns in (CLI, SRV):
            left = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in left:
                sh("kill", "-9", pid, check=False)
            sh("ip", "netns", "del", ns, check=False)


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    with download_env(tmp_path_factory.mktemp("dlp")) as e:
        yield e


def listening(port):
    out = sh("ss", "-Htln", f"sport = :{port}").stdout
    return f"{LOCAL_IP}:{port}" in out


def resolve_in_cli():
    """The device asks the router for dl.example (an A query)."""
    q = (b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
         b"\x02dl\x07example\x00\x00\x01\x00\x01")
    s = cli_socket(socket.SOCK_DGRAM)
    s.settimeout(5.0)
    try:
        s.sendto(q, (LOCAL_IP, 53))
        answer, peer = s.recvfrom(4096)
    finally:
        s.close()
    assert peer == (LOCAL_IP, 53)
    assert socket.inet_aton(DL_IP) in answer


def register_cdn():
    """The device's DNS query; waits for the DNAT rules it causes."""
    sh("iptables", "-t", "nat", "-F", "VEZERIZEV")  # an earlier instance's
    resolve_in_cli()
    rules = lambda: sh("iptables", "-t", "nat", "-S", "VEZERIZEV").stdout
    wait_for(lambda: f"--to-destination {LOCAL_IP}:{HTTPS_PORT}" in rules()
             and f"--to-destination {LOCAL_IP}:{HTTP_PORT}" in rules(), "the CDN DNAT rules")


@pytest.fixture(scope="module")
def cdn(env):
    register_cdn()
    return env


def curl(*args, check=True):
    return in_cli("curl", "-sS", "--max-time", "30", *args, check=check)


@pytest.mark.parametrize("value", ["short", "seventeen-chars!!", "tab\there-16chars"])
def test_bad_cert_passphrase_stops_the_start(tmp_path, value):
    cfg = tmp_path / "proxy.json"
    log = tmp_path / "proxy.log"
    cfg.write_text(json.dumps({
        "log": str(log), "local-ip": "127.0.0.1", "local-port": LOCAL_PORT,
        "local-domain": "router.lan", "http-port": HTTP_PORT, "https-port": HTTPS_PORT,
        "certificate-file": "/nonexistent/c", "private-key-file": "/nonexistent/k",
        "cert-passphrase": value,
    }))
    binary = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
    r = subprocess.run([binary, "--config", str(cfg)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert "cert-passphrase must be 16 printable ASCII characters!" in log.read_text()
    assert "get base configure info failed!" in r.stdout


@pytest.mark.parametrize("extra,message", [
    ({"download-idle-timeout": 0}, "download-idle-timeout must be an integer from 1 to 86400!"),
    ({"download-idle-timeout": "60"}, "download-idle-timeout must be an integer from 1 to 86400!"),
    ({"download-max-connections": 65536},
     "download-max-connections must be an integer from 1 to 65535!"),
])
def test_bad_download_limits_stop_the_start(tmp_path, extra, message):
    cfg = tmp_path / "proxy.json"
    log = tmp_path / "proxy.log"
    cfg.write_text(json.dumps({
        "log": str(log), "local-ip": "127.0.0.1", "local-port": LOCAL_PORT,
        "local-domain": "router.lan", "http-port": HTTP_PORT, "https-port": HTTPS_PORT,
        "certificate-file": "/nonexistent/c", "private-key-file": "/nonexistent/k", **extra,
    }))
    binary = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
    r = subprocess.run([binary, "--config", str(cfg)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert message in log.read_text()
    assert "get base configure info failed!" in r.stdout


def test_http_requests_reach_the_server_with_the_accelerate_domain(cdn):
    d = cdn["dir"]
    before = len(access_log(d))
    # Two requests on one connection (the second reuses it).
    r = curl("--resolve", f"dl.example:80:{DL_IP}", "-w", "%{num_connects}\\n",
             "http://dl.example/small", "-o", "/dev/null", "http://dl.example/small?2",
             "-o", "/dev/null")
    assert r.stdout.split() == ["1", "0"]
    wait_for(lambda: len(access_log(d)) >= before + 2, "nginx log")
    assert access_log(d)[before:] == ["acc.example /small", "acc.example /small?2"]


def test_https_is_terminated_with_the_encrypted_certificate(cdn):
    d = cdn["dir"]
    before = len(access_log(d))
    r = curl("--cacert", str(d / "ca.pem"), "--resolve", f"dl.example:443:{DL_IP}",
             "https://dl.example/small")
    assert r.stdout == "small file\n"
    wait_for(lambda: len(access_log(d)) > before, "nginx log")
    assert access_log(d)[before:] == ["acc.example /small"]
    # A client that does not trust the test CA refuses the proxy.
    bad = curl("--resolve", f"dl.example:443:{DL_IP}", "https://dl.example/small", check=False)
    assert bad.returncode != 0


def server_recv_queue():
    """Bytes unread by the proxy on its connections to the server."""
    total = 0
    for line in sh("ss", "-Htn", "state", "established").stdout.splitlines():
        f = line.split()
        if len(f) >= 4 and f[3] == f"{SRV_IP}:{ACC_PORT}":
            total += int(f[0])
    return total


def paused(mark):
    """The proxy's last word is the high mark and the server's bytes wait
    unread, not drained between two looks (how many depends on the
    kernel's buffers)."""
    marks = re.findall(r"(more than the high|falls below the low) watermark", log_text()[mark:])
    if not marks or not marks[-1].startswith("more"):
        return False
    first = server_recv_queue()
    if first == 0:
        return False
    time.sleep(0.1)
    return server_recv_queue() >= first


def test_slow_reader_pauses_the_server_side(cdn):
    d = cdn["dir"]
    want = hashlib.sha256((d / "www" / "big").read_bytes()).hexdigest()
    mark = len(log_text())
    s = cli_socket()
    s.settimeout(20.0)
    try:
        s.connect((DL_IP, 80))
        s.sendall(b"GET /big HTTP/1.1\r\nHost: dl.example\r\nConnection: close\r\n\r\n")
        # Paused: the proxy's last word is the high mark, and the server's
        # bytes pile up unread in the proxy's socket to the server.
        wait_for(lambda: paused(mark), "the proxy to stop reading the server", timeout=30.0)
        data = bytearray()
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200")
    assert len(body) == BIG and hashlib.sha256(body).hexdigest() == want
    assert "[http] output buffer length falls below the low watermark" in log_text()[mark:]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_large_download_arrives_byte_exact(cdn, scheme):
    """The response direction's fast paths (splice for HTTP, large reads
    under TLS) deliver every byte in order."""
    d = cdn["dir"]
    want = hashlib.sha256((d / "www" / "big").read_bytes()).hexdigest()
    out = d / f"got-{scheme}"
    port = 443 if scheme == "https" else 80
    curl("--cacert", str(d / "ca.pem"), "--resolve", f"dl.example:{port}:{DL_IP}",
         "-o", str(out), f"{scheme}://dl.example/big")
    try:
        assert out.stat().st_size == BIG
        assert hashlib.sha256(out.read_bytes()).hexdigest() == want
    finally:
        out.unlink()


def test_second_cdn_start_leaves_the_running_proxies(cdn):
    m = cdn["manage"]
    mark = len(log_text())
    assert m.ask({"Cmd": 5, "Subcmd": 0, "cdn": CDN}) == b"0"
    wait_for(lambda: log_text()[mark:].count("[http] Couldn't open listener.") == 2,
             "the second threads to end")
    wait_for(lambda: "[https] https proxy thread exit" in log_text()[mark:], "https exit")
    assert "[http] http proxy thread exit" in log_text()[mark:]
    r = curl("--resolve", f"dl.example:80:{DL_IP}", "http://dl.example/small")
    assert r.stdout == "small file\n"
    r = curl("--cacert", str(cdn["dir"] / "ca.pem"), "--resolve", f"dl.example:443:{DL_IP}",
             "https://dl.example/small")
    assert r.stdout == "small file\n"


def cli_connect(port=80):
    s = cli_socket()
    s.settimeout(10.0)
    s.connect((DL_IP, port))
    return s


def read_until_closed(s, timeout=15.0):
    """Everything until the proxy closes (a reset counts as closed)."""
    s.settimeout(timeout)
    data = bytearray()
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError(f"still open after {timeout}s; got {bytes(data)[:200]!r}")
    finally:
        s.close()
    return bytes(data)


def small_download():
    r = curl("--resolve", f"dl.example:80:{DL_IP}", "http://dl.example/small")
    assert r.stdout == "small file\n"


def test_lowercase_host_reaches_the_accelerate_domain(cdn):
    """The attack: a header name in lower case used to pass unchanged, so
    the request reached the server under a host of the device's choice."""
    d = cdn["dir"]
    before = len(access_log(d))
    s = cli_connect()
    s.sendall(b"GET /small HTTP/1.1\r\nhost: wrong.example\r\nConnection: close\r\n\r\n")
    reply = read_until_closed(s)
    assert reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"small file\n"), reply
    small_download()
    wait_for(lambda: len(access_log(d)) >= before + 2, "nginx log")
    assert access_log(d)[before:] == ["acc.example /small"] * 2


def test_host_in_the_request_line_and_in_uploads_passes_unchanged(cdn):
    """The attack: "Host:" in a request line or an upload body used to be
    rewritten, which cut the request line and changed the body's length
    (the server answered 400 and lost the upload)."""
    d = cdn["dir"]
    before = len(access_log(d))
    body = b"Host: dl.example\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n" + os.urandom(3000)
    parts = [b"Host: dl.example\r\n", b"\r\nHost:", os.urandom(500)]
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in parts) + b"0\r\n\r\n"
    s = cli_connect()
    s.sendall(b"PUT /up/plain HTTP/1.1\r\nHost: dl.example\r\nContent-Length: %d\r\n\r\n"
              % len(body) + body
              + b"PUT /up/chunked HTTP/1.1\r\nHost: dl.example\r\n"
              b"Transfer-Encoding: chunked\r\n\r\n" + chunked
              + b"GET /small?Host:dl.example HTTP/1.1\r\nHost: dl.example\r\n"
              b"Connection: close\r\n\r\n")
    reply = read_until_closed(s)
    assert len(re.findall(rb"HTTP/1\.1 20[14] ", reply)) == 2, reply[:600]
    assert reply.endswith(b"small file\n"), reply[-300:]
    assert (d / "www" / "up" / "plain").read_bytes() == body
    assert (d / "www" / "up" / "chunked").read_bytes() == b"".join(parts)
    wait_for(lambda: len(access_log(d)) >= before + 3, "nginx log")
    assert access_log(d)[before:] == ["acc.example /up/plain", "acc.example /up/chunked",
                                      "acc.example /small?Host:dl.example"]


BAD_REQUEST = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
NOT_IMPLEMENTED = (b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n"
                   b"Connection: close\r\n\r\n")


@pytest.mark.parametrize("req,reply", [
    (b"GET /small HTTP/1.1\r\nHost: dl.example\r\nhost: wrong.example\r\n\r\n", BAD_REQUEST),
    (b"GET /small HTTP/1.1\r\nX-A: 1\r\nHost: dl.example\r\n wrong.example\r\n\r\n", BAD_REQUEST),
    (b"PUT /up/x HTTP/1.1\r\nHost: dl.example\r\nContent-Length: 5\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /small HTTP/1.1\r\n\r\n", BAD_REQUEST),
    (b"GET /small HTTP/1.1\r\nAccept: */*\r\n\r\n", BAD_REQUEST),
    (b"CONNECT dl.example:443 HTTP/1.1\r\nHost: dl.example:443\r\n\r\n", NOT_IMPLEMENTED),
], ids=["two-hosts", "folded-host", "length-and-chunked", "no-host", "connect"])
def test_request_that_cannot_be_framed_closes_its_connection(cdn, req, reply):
    """Answered as a server would and closed at once (long before the
    idle time-out), nothing of it at the server."""
    d = cdn["dir"]
    mark = len(log_text())
    before = len(access_log(d))
    s = cli_connect()
    s.sendall(req)
    assert read_until_closed(s) == reply
    wait_for(lambda: f"[http] bad request from {DEV_IP}:" in log_text()[mark:], "the log line")
    small_download()
    wait_for(lambda: len(access_log(d)) > before, "nginx log")
    assert access_log(d)[before:] == ["acc.example /small"]


def open_fds(proc):
    return len(os.listdir(f"/proc/{proc.pid}/fd"))


@pytest.fixture
def short_limits(cdn):
    """acc-proxy restarted with a 5 s idle time-out and 4 connections
    per port; the usual instance again afterwards."""
    def restart(extra):
        stop_proxy(cdn["proxy"], cdn["manage"])
        cdn["proxy"], cdn["manage"] = start_proxy(cdn["dir"], extra)
        register_cdn()
    restart({"download-idle-timeout": 5, "download-max-connections": 4})
    yield cdn
    restart({})


def test_idle_connections_close_and_the_cap_holds(short_limits):
    """The attack: connections that send nothing used to stay for ever;
    now at most the cap stay, and only for the idle time-out."""
    proxy = short_limits["proxy"]
    base = open_fds(proxy)
    mark = len(log_text())
    held = [cli_connect() for _ in range(4)]
    wait_for(lambda: log_text()[mark:].count("[http] connect success") == 4, "4 connections")
    extra = cli_connect()
    assert read_until_closed(extra, 3.0) == b""  # past the cap: closed at once
    wait_for(lambda: "[http] 4 download connections open, the most allowed: refused"
             in log_text()[mark:], "the refusal's log line")
    during = open_fds(proxy)
    # The HTTPS port counts apart and still serves.
    r = curl("--cacert", str(short_limits["dir"] / "ca.pem"), "--resolve",
             f"dl.example:443:{DL_IP}", "https://dl.example/small")
    assert r.stdout == "small file\n"
    t0 = time.monotonic()
    for s in held:
        assert read_until_closed(s) == b""
    waited = time.monotonic() - t0
    assert "idle for 5 s, closed" in log_text()[mark:]
    wait_for(lambda: open_fds(proxy) <= base, f"descriptors back to {base}")
    print(f"acc-proxy descriptors: {base} before, {during} with the cap full, "
          f"{open_fds(proxy)} after; idle ones closed {waited:.1f}s after the cap test")
    small_download()


def test_clear_all_stops_both_loops(cdn):
    m = cdn["manage"]
    mark = len(log_text())
    assert m.ask({"Cmd": 6, "Subcmd": 0}) == b"0"
    wait_for(lambda: not listening(HTTP_PORT) and not listening(HTTPS_PORT), "ports closed")
    text = log_text()[mark:]
    assert "[http] http proxy thread exit" in text and "[https] https proxy thread exit" in text
    assert cdn["proxy"].poll() is None
