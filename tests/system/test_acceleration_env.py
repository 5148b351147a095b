"""Shared set-up of the acceleration system tests (no tests of its own):
the simulated cloud and node, acc-ctrl logged in, optionally acc-proxy
or a recording stand-in on the management socket, and the local API
calls that drive one acceleration."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

SRC = os.environ.get("ACC_SRC", ".")
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
sys.path.insert(0, os.path.join(SRC, "tests", "ctrl"))

from ctrlsim import CloudSim, Ctrl, api, base_config, write_config  # noqa: E402,F401
from nodesim import NodeSim  # noqa: E402,F401

ACC_BIN = os.environ.get("ACC_BIN", "build")
PROXY = os.path.join(ACC_BIN, "proxy", "acc-proxy")
USER_ID = 10001
LOGIN = {"userName": "simuser", "password": "5f4dcc3b5aa765d6", "userId": USER_ID, "spId": "sp1"}
DO_ACC = {"ctrlType": 1, "gameId": 7001, "gameType": 1, "gameArea": 3, "serverid": 4,
          "devType": 1, "devIpv4": "192.168.50.20", "devMac": "AA:BB:CC:DD:EE:01",
          "gameName": "sim game"}
PROXY_FD = "/tmp/tavuro_proxy_fd"
SET_KEYS = ("ipWNetT", "ipGNetT", "ipBNetT", "ipWNetU", "ipGNetU", "ipBNetU",
            "ipWNetP", "ipGNetP", "ipBNetP")
SET_NAMES = {k: "acc_" + k.lower() for k in SET_KEYS}


# Deadlines of the callers are at least this long: they must hold on a
# loaded 2-CPU machine, and a poll that succeeds returns at once.
MIN_WAIT_S = 20


def wait_for(pred, timeout, what, step=0.05):
    """what: a text, or a callable giving one (shown when it gives up)."""
    timeout = max(timeout, MIN_WAIT_S)
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        assert time.monotonic() < deadline, "timed out after %gs waiting for %s; last saw %r" % (
            timeout, what() if callable(what) else what, v)
        time.sleep(step)


def start_ctrl(tmp_path, sim, **overrides):
    cfg = base_config(tmp_path, sim, ipset_enable=0, routeList=SET_NAMES, **overrides)
    if os.path.exists(cfg["user-info"]):
        os.unlink(cfg["user-info"])
    return Ctrl(write_config(tmp_path, cfg), cfg["log"]).start()


def login():
    rsp = api("/route/Login", LOGIN)
    assert rsp["status"] == 0, rsp
    return rsp


def acc_ctrl(ctrl_type=1, **changes):
    do_acc = dict(DO_ACC, ctrlType=ctrl_type, **changes)
    return api("/route/AccCtrl", {"userId": USER_ID, "doAcc": do_acc})


def acc_status():
    return api("/route/AccStatus", {"userId": USER_ID})


def acc_state(rsp):
    return rsp["accInfo"][0]["accStatus"] if rsp.get("accInfo") else 0


def wait_state(want, timeout=40, leave=(1, 3)):
    """Polls AccStatus while the state is one of leave; returns the first
    reply in another state, which must be want."""
    deadline = time.monotonic() + timeout
    while True:
        rsp = acc_status()
        st = acc_state(rsp)
        if st not in leave:
            assert st == want, rsp
            return rsp
        assert time.monotonic() < deadline, "state stayed %d: %s" % (st, rsp)
        time.sleep(0.1)


def ipset_members(name):
    p = subprocess.run(["ipset", "list", name], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        return None
    out = p.stdout.split("Members:\n", 1)
    return sorted(line for line in out[1].splitlines() if line) if len(out) == 2 else []


class ManagePeer:
    """Stands in for acc-proxy on its management socket: records every
    message and answers each with the status "0"."""

    def __init__(self):
        if os.path.exists(PROXY_FD):
            os.unlink(PROXY_FD)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(PROXY_FD)
        self.sock.settimeout(0.05)
        self.messages = []
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.messages.append(json.loads(data))
            if addr:
                self.sock.sendto(b"0", addr)

    def taken(self):
        """The messages since the last call."""
        with self.lock:
            out, self.messages = self.messages, []
        return out

    def kinds(self):
        """(Cmd, Subcmd) of every message so far."""
        with self.lock:
            return [(m["Cmd"], m["Subcmd"]) for m in self.messages]

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class Proxy:
    """A running acc-proxy with a client script that does nothing."""

    def __init__(self, tmp_path):
        script = tmp_path / "client.sh"
        script.write_text("#!/bin/sh\nexit 0\n")
        cfg = {"log": str(tmp_path / "proxy.log"), "local-ip": "127.0.0.1", "local-port": 1080,
               "local-domain": "router.lan", "http-port": 8080, "https-port": 8443,
               "certificate-file": str(tmp_path / "cert.pem"),
               "private-key-file": str(tmp_path / "key.pem"),
               "script-cfg": str(script), "ipset-enable": 0}
        path = tmp_path / "proxy.json"
        path.write_text(json.dumps(cfg))
        self.out = open(str(tmp_path / "proxy.out"), "wb")
        self.proc = subprocess.Popen([PROXY, "--config", str(path)], stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.client_path = "/tmp/acc_test_manage_client"
        if os.path.exists(self.client_path):
            os.unlink(self.client_path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.client_path)
        wait_for(lambda: os.path.exists(PROXY_FD), 10, "acc-proxy's management socket")

    def query(self, msg, timeout=1.0):
        """Sends one management message; returns every datagram answered
        within the time-out, as text."""
        self.sock.sendto(json.dumps(msg).encode(), PROXY_FD)
        out = []
        self.sock.settimeout(timeout)
        while True:
            try:
                out.append(self.sock.recv(65536).decode())
            except socket.timeout:
                return out
            self.sock.settimeout(0.3)

    def close(self):
        self.sock.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
