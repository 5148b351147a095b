"""Test helper around acc-cloud-sim, the simulated cloud.

Typical use in a pytest system test (run inside tests/sandbox.sh):

    from cloudsim import CloudSim

    def test_login(tmp_path):
        with CloudSim(tmp_path) as sim:
            sim.script("login", {"warnCode": 1001, "warnMsg": "bad password"})
            ... start acc-ctrl with "ca-file": sim.ca_file ...
            req = sim.wait_requests("login")[0]
            assert req.json()["tgId"] == 860769138

CloudSim creates a test CA and a server certificate for the simulator's
host names (openssl CLI), names the hosts in a private /etc/hosts (a bind
mount, allowed only inside the sandbox), starts the simulator and waits
until its control listener answers. Endpoint names, reply entries and the
record format are described in sim/README.md.
"""

import base64
import json
import os
import socket
import subprocess
import tarfile
import io
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field

DEFAULT_HOSTS = {
    "api": "api.cloud.tavuro.example",
    "web": "web.cloud.tavuro.example",
    "pkg": "pkg.cloud.tavuro.example",
    "fp": "fp.cloud.tavuro.example",
    "log": "log.cloud.tavuro.example",
}

DEFAULT_PORTS = {"api": 9004, "web": 443, "fp": 6080, "log": 9240}
DEFAULT_CONTROL_PORT = 9180


def sim_binary():
    """Path of the built simulator (ACC_BIN is the build directory)."""
    return os.path.join(os.environ.get("ACC_BIN", "build"), "sim", "acc-cloud-sim")


def _run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, **kw)


def make_ca(workdir, names, ips=("127.0.0.1",)):
    """Create a CA and a server certificate valid for names and ips.

    Returns (ca_file, cert_file, key_file). EC P-256 keys keep it fast.
    """
    workdir = os.fspath(workdir)
    os.makedirs(workdir, exist_ok=True)
    ca_key = os.path.join(workdir, "ca.key")
    ca_file = os.path.join(workdir, "ca.pem")
    key_file = os.path.join(workdir, "server.key")
    csr = os.path.join(workdir, "server.csr")
    cert_file = os.path.join(workdir, "server.pem")
    ext = os.path.join(workdir, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _run(["openssl", "req", "-x509", "-nodes", *ec, "-keyout", ca_key,
          "-out", ca_file, "-days", "30", "-subj", "/CN=tavuro test CA",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["openssl", "req", "-new", "-nodes", *ec, "-keyout", key_file,
          "-out", csr, "-subj", "/CN=" + names[0]])
    alt = ",".join(["DNS:" + n for n in names] + ["IP:" + i for i in ips])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + alt + "\n")
    _run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_file, "-CAkey", ca_key,
          "-CAcreateserial", "-out", cert_file, "-days", "30", "-extfile", ext])
    return ca_file, cert_file, key_file


def make_signing_key(workdir, name="upgrade"):
    """Create an Ed25519 key pair; returns (private_pem, public_pem)."""
    workdir = os.fspath(workdir)
    priv = os.path.join(workdir, name + ".key")
    pub = os.path.join(workdir, name + ".pub")
    _run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", priv])
    _run(["openssl", "pkey", "-in", priv, "-pubout", "-out", pub])
    return priv, pub


def make_package(path, files=None):
    """Write a tar.gz package. files maps archive names to bytes or str.

    The default holds tavuro/install.sh, which writes "upgrade $1" to
    /tmp/tavuro_install_ran so a test can see that it was run.
    """
    if files is None:
        files = {"tavuro/install.sh":
                 "#!/bin/sh\necho \"upgrade $1\" > /tmp/tavuro_install_ran\n"}
    path = os.fspath(path)
    with tarfile.open(path, "w:gz") as tar:
        for name, data in files.items():
            if isinstance(data, str):
                data = data.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))
    return path


_hosts_mounted = []


def write_hosts(mapping, workdir):
    """Name hosts in a private /etc/hosts: mapping is name -> address.

    Bind-mounts a file over /etc/hosts, so it is refused outside the
    sandbox's private mount namespace. Returns the file written.
    """
    if os.environ.get("ACC_IN_SANDBOX") != "1":
        raise RuntimeError("write_hosts needs tests/sandbox.sh (private mounts)")
    path = os.path.join(os.fspath(workdir), "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n")
        for name, addr in mapping.items():
            f.write("%s\t%s\n" % (addr, name))
    _run(["mount", "--bind", path, "/etc/hosts"])
    _hosts_mounted.append(path)
    return path


def restore_hosts():
    """Undo the last write_hosts."""
    if _hosts_mounted:
        _hosts_mounted.pop()
        subprocess.run(["umount", "/etc/hosts"], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@dataclass
class Request:
    """One recorded request (HTTP or collector datagram)."""
    seq: int
    endpoint: str
    service: str
    peer: str
    host: str
    method: str
    uri: str
    path: str
    query: str
    headers: list = field(default_factory=list)
    body: bytes = b""
    time_ms: int = 0

    @classmethod
    def from_record(cls, r):
        return cls(seq=r["seq"], endpoint=r["endpoint"], service=r["service"],
                   peer=r["peer"], host=r["host"], method=r["method"],
                   uri=r["uri"], path=r["path"], query=r["query"],
                   headers=[tuple(h) for h in r["headers"]],
                   body=base64.b64decode(r["body_b64"]), time_ms=r["time_ms"])

    def json(self):
        return json.loads(self.body)

    def header(self, name, default=None):
        """First header of that name, compared without letter case."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    @property
    def params(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))


class SimError(RuntimeError):
    pass


class CloudSim:
    """A running acc-cloud-sim with its certificates and host names.

    workdir:       directory for certificates, config, hosts file and log
    listen_addr:   address of the service listeners
    host_addr:     address written for the host names in /etc/hosts
                   (default: listen_addr, or 127.0.0.1 for 0.0.0.0)
    hosts:         role -> host name overrides (keys of DEFAULT_HOSTS)
    ports:         service -> port overrides (keys of DEFAULT_PORTS)
    control_addr, control_port: where the test reaches the control listener
    netns:         run the simulator with "ip netns exec NETNS"
    hosts_file:    False leaves /etc/hosts alone
    config:        extra configuration keys (sim/README.md)
    """

    def __init__(self, workdir, *, listen_addr="127.0.0.1", host_addr=None,
                 hosts=None, ports=None, control_addr="127.0.0.1",
                 control_port=DEFAULT_CONTROL_PORT, netns=None, hosts_file=True,
                 config=None):
        self.workdir = os.fspath(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.listen_addr = listen_addr
        self.host_addr = host_addr or ("127.0.0.1" if listen_addr == "0.0.0.0" else listen_addr)
        self.hosts = dict(DEFAULT_HOSTS, **(hosts or {}))
        self.ports = dict(DEFAULT_PORTS, **(ports or {}))
        self.control_addr = control_addr
        self.control_port = control_port
        self.netns = netns
        self.hosts_file = hosts_file
        self.extra_config = dict(config or {})
        self.proc = None
        self.log_path = os.path.join(self.workdir, "cloud-sim.log")
        self._log = None
        self._hosts_written = False
        self.ca_file = self.cert_file = self.key_file = None

    # -- life cycle -------------------------------------------------------

    def start(self, timeout=10):
        names = list(dict.fromkeys(self.hosts.values()))
        ips = list(dict.fromkeys(["127.0.0.1", self.host_addr]))
        self.ca_file, self.cert_file, self.key_file = make_ca(
            os.path.join(self.workdir, "pki"), names, ips)
        cfg = {
            "listen-addr": self.listen_addr,
            "api-port": self.ports["api"], "web-port": self.ports["web"],
            "fp-port": self.ports["fp"], "log-port": self.ports["log"],
            "control-addr": self.control_addr, "control-port": self.control_port,
            "cert-file": self.cert_file, "key-file": self.key_file,
            "api-host": self.hosts["api"], "web-host": self.hosts["web"],
            "pkg-host": self.hosts["pkg"], "fp-host": self.hosts["fp"],
            "log-host": self.hosts["log"],
        }
        cfg.update(self.extra_config)
        cfg_path = os.path.join(self.workdir, "cloud-sim.json")
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=1)
        if self.hosts_file:
            write_hosts({n: self.host_addr for n in names}, self.workdir)
            self._hosts_written = True
        cmd = [sim_binary(), "--config", cfg_path]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise SimError("acc-cloud-sim exited %d: %s" % (self.proc.returncode, self.log_text()))
            try:
                self.health = self._call("GET", "/_sim/health", timeout=1)
                break
            except (OSError, SimError):
                if time.monotonic() > deadline:
                    raise SimError("acc-cloud-sim not ready: " + self.log_text())
                time.sleep(0.02)
        self.ports = {k: v for k, v in self.health["ports"].items() if k != "control"}
        return self

    def stop(self):
        """Stop the simulator; returns its exit status (None if not started).

        0 is a clean stop on SIGTERM; anything else means it crashed or a
        sanitizer reported a fault (see log_text()).
        """
        rc = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            rc = self.proc.returncode
            self.proc = None
        if self._log:
            self._log.close()
            self._log = None
        if self._hosts_written:
            restore_hosts()
            self._hosts_written = False
        return rc

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, exc_type, exc, tb):
        rc = self.stop()
        if exc_type is None and rc not in (None, 0):
            raise SimError("acc-cloud-sim exited %d: %s" % (rc, self.log_text()[-4000:]))

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    # -- URLs for clients of the simulated services -----------------------

    def url(self, role, path):
        """URL of a path on a role's host ("api", "web", "pkg", "fp")."""
        service = {"pkg": "web"}.get(role, role)
        scheme = "http" if role == "fp" else "https"
        port = self.ports[service]
        default = 80 if scheme == "http" else 443
        host = self.hosts[role] + ("" if port == default else ":%d" % port)
        return "%s://%s%s" % (scheme, host, path)

    # -- control calls ----------------------------------------------------

    def _call(self, method, path, body=None, timeout=5):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(
            "http://%s:%d%s" % (self.control_addr, self.control_port, path),
            data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as rsp:
                return json.loads(rsp.read())
        except urllib.error.HTTPError as e:
            raise SimError("%s %s: %d %s" % (method, path, e.code, e.read().decode(errors="replace")))

    def reset(self):
        """Back to the start state: defaults, queues, records, commands."""
        self._call("POST", "/_sim/reset", {})

    def script(self, endpoint, *replies):
        """Queue reply entries for endpoint, used one per request in order."""
        self._call("POST", "/_sim/script", {"endpoint": endpoint, "replies": list(replies)})

    def set_default(self, endpoint, reply):
        """Reply used when the queue is empty; None restores the built-in."""
        self._call("POST", "/_sim/script", {"endpoint": endpoint, "default": reply})

    def requests(self, endpoint=None, since=0):
        q = {}
        if endpoint:
            q["endpoint"] = endpoint
        if since:
            q["since"] = str(since)
        path = "/_sim/requests" + ("?" + urllib.parse.urlencode(q) if q else "")
        return [Request.from_record(r) for r in self._call("GET", path)["requests"]]

    def wait_requests(self, endpoint=None, count=1, timeout=30, since=0):
        """Poll until at least count requests for endpoint were recorded."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests(endpoint, since)
            if len(got) >= count:
                return got
            if time.monotonic() > deadline:
                seen = [r.endpoint for r in self.requests(since=since)][-10:]
                raise SimError("waited %gs for %d %s request(s), got %d; the last requests: %s"
                               % (timeout, count, endpoint or "any", len(got), seen))
            time.sleep(0.02)

    def last_seq(self):
        """Sequence number of the newest record (0 when none)."""
        got = self.requests()
        return got[-1].seq if got else 0

    def collector(self, since=0):
        """Datagrams received by the log collector."""
        return self.requests("collector", since)

    def queue_command(self, command, param=None, userid=None, sessionid=None, param_raw=False):
        """Queue a remote-control command; returns its session id."""
        body = {"command": command, "param": {} if param is None else param,
                "param_raw": param_raw}
        if userid is not None:
            body["userid"] = userid
        if sessionid is not None:
            body["sessionid"] = sessionid
        return self._call("POST", "/_sim/commands", body)["sessionid"]

    def commands(self):
        return self._call("GET", "/_sim/commands")["commands"]

    def wait_command(self, sessionid, state="answered", timeout=30):
        """Poll until the command reaches state; returns its record."""
        deadline = time.monotonic() + timeout
        while True:
            for c in self.commands():
                if c["sessionid"] == sessionid and c["state"] == state:
                    return c
            if time.monotonic() > deadline:
                raise SimError("command %s never became %s in %gs; commands: %s"
                               % (sessionid, state, timeout, self.commands()))
            time.sleep(0.02)

    def set_package(self, file=None, version=None, signing_key=None, signature=None,
                    signature_key=None, extra=None):
        """Serve a package and version information; None keeps a setting."""
        body = {}
        for k, v in (("file", file), ("version", version), ("signing_key", signing_key),
                     ("signature", signature), ("signature_key", signature_key),
                     ("extra", extra)):
            if v is not None:
                body[k] = os.fspath(v) if k in ("file", "signing_key") else v
        self._call("POST", "/_sim/package", body)

    def bind(self, userid, guid):
        """Set the guid the cloud holds as bound to userid ("" unbinds)."""
        self._call("POST", "/_sim/bindings", {"userid": userid, "guid": guid})

    def bindings(self):
        return self._call("GET", "/_sim/bindings")["bindings"]

    def set_fingerprint(self, mac, device_name):
        self._call("POST", "/_sim/fingerprints", {"mac": mac, "device_name": device_name})

    def fingerprints(self):
        return self._call("GET", "/_sim/fingerprints")["fingerprints"]

    def send_udp(self, data, timeout=1.0):
        """Send one datagram to the collector; returns the answer or None."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)
            s.sendto(data, (self.host_addr, self.ports["log"]))
            try:
                return s.recvfrom(65536)[0]
            except socket.timeout:
                return None
