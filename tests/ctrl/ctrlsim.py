"""Helpers of the acc-ctrl system tests: its configuration, the running
daemon and calls to its local API."""

import contextlib
import http.client
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("ACC_SRC", "."), "tests", "system"))
from cloudsim import CloudSim  # noqa: E402,F401

ACC_BIN = os.environ.get("ACC_BIN", "build")
CTRL = os.path.join(ACC_BIN, "ctrl", "acc-ctrl")
UPGRADE_DRIVER = os.path.join(ACC_BIN, "tests", "ctrl", "ctrl_upgrade_driver")
HTTPD_PORT = 8090
ROUTE_MAC = "00:11:22:33:44:55"
# what base_config names as "user-info", and the simulator's good account
USER_INFO = "/tmp/ctrl-user-info.json"
GOOD = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": 10001, "spId": "sp1"}


def base_config(tmp_path, sim, **overrides):
    cfg = {
        "version": "1.0.0.1", "built-in": True, "log": str(tmp_path / "ctrl.log"),
        "route-mac": ROUTE_MAC, "httpd-port": HTTPD_PORT, "httpd-svr": "127.0.0.1",
        "net-device": "lo", "user-info": "/tmp/ctrl-user-info.json",
        "device-info": str(tmp_path / "dev.json"), "game-info": str(tmp_path / "game.json"),
        "upgrade-shell": "/tmp/upgrade.sh", "ipset-enable": 1,
        "product-vendor": "vendor", "product-model": "model-x", "product-version": "fw-1",
        "log-host": "127.0.0.1",  # start-up needs a collector that resolves
        "routeList": {k: k.lower() for k in ("ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU",
                                             "ipGNetU", "ipBNetU", "ipWNetP", "ipGNetP",
                                             "ipBNetP")},
    }
    if sim is not None:
        cfg.update({"cloud-api-host": sim.hosts["api"], "cloud-web-host": sim.hosts["web"],
                    "package-host": sim.hosts["pkg"], "ca-file": sim.ca_file,
                    "log-host": sim.hosts["log"]})
    for k, v in overrides.items():
        k = k.replace("_", "-")
        if v is None:
            cfg.pop(k, None)
        else:
            cfg[k] = v
    return cfg


def write_config(tmp_path, cfg, name="ctrl.json"):
    path = tmp_path / name
    path.write_text(json.dumps(cfg))
    return str(path)


def request(method, path, body=None, timeout=10, port=HTTPD_PORT, headers=None, source=None):
    """One HTTP request, from the address source if given; returns
    (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        data = body if isinstance(body, (bytes, type(None))) else (
            body.encode() if isinstance(body, str) else json.dumps(body).encode())
        sent = {"Content-Type": "application/json"} if data is not None else {}
        sent.update(headers or {})
        conn.request(method, path, body=data, headers=sent)
        rsp = conn.getresponse()
        return rsp.status, {k.lower(): v for k, v in rsp.getheaders()}, rsp.read()
    finally:
        conn.close()


def api(path, body=None, method="POST", **kw):
    """A route call answered with the JSON envelope; returns the object."""
    status, headers, data = request(method, path, body, **kw)
    assert status == 200, (status, data)
    assert headers["content-type"] == "application/json; charset=UTF-8"
    return json.loads(data)


class Ctrl:
    """A running acc-ctrl; stop() ends it with SIGUSR1."""

    def __init__(self, cfg_path, log_path):
        self.cfg_path = cfg_path
        self.log_path = log_path
        self.out_path = cfg_path + ".out"
        self.proc = None

    def start(self, wait=True, timeout=20):
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([CTRL, "--config", self.cfg_path],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=20):
        """The API answers; the automatic login may still be running."""
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, "acc-ctrl exited %s: %s" % (
                self.proc.returncode, self.output())
            try:
                status, _, _ = request("OPTIONS", "/route/Login", timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            assert time.monotonic() < deadline, "acc-ctrl not ready"
            time.sleep(0.02)

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        rc = self.proc.returncode
        self.proc = None
        self.out.close()
        out = self.output()
        assert "Sanitizer" not in out and "runtime error" not in out, out
        return rc

    def output(self):
        try:
            with open(self.out_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


@contextlib.contextmanager
def ctrl_starter(sim, tmp_path, clean_stop=False, **defaults):
    """Yields start(wait=True, **overrides), which starts an acc-ctrl on a
    fresh cloud and no saved login; every one started is stopped after,
    and with clean_stop each must have exited 0."""
    sim.reset()
    if os.path.exists(USER_INFO):
        os.unlink(USER_INFO)
    started = []

    def start(wait=True, **overrides):
        cfg = base_config(tmp_path, sim, **dict(defaults, **overrides))
        c = Ctrl(write_config(tmp_path, cfg, "ctrl%d.json" % len(started)), cfg["log"])
        started.append(c)
        return c.start(wait=wait)

    try:
        yield start
    finally:
        for c in started:
            running = c.proc is not None
            rc = c.stop()
            assert not clean_stop or not running or rc == 0, (rc, c.log()[-3000:])


def run_ctrl(args, timeout=10):
    """acc-ctrl expected to stop by itself; returns (status, stdout)."""
    p = subprocess.run([CTRL] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def wait_for(pred, timeout, what, step=0.1):
    """Polls pred until it returns a true value; what() names what was
    awaited when the deadline passes."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        assert time.monotonic() < deadline, "timed out waiting for %s" % what()
        time.sleep(step)
