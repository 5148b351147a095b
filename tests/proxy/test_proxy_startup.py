"""Start-up of acc-proxy: command line, configuration file, sockets.

Runs inside the test sandbox (own network namespace, private /tmp and
/var/log), so the fixed paths and port 1080 are ours alone.
"""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

BIN = os.path.join(os.environ["ACC_BIN"], "proxy", "acc-proxy")
PORT = 1080
MANAGE_PATH = "/tmp/tavuro_proxy_fd"
IPSET_CLIENT_PATH = "/tmp/tavuro_proxy_ipset_fd"


def base_cfg(log):
    return {
        "log": log,
        "local-ip": "127.0.0.1",
        "local-port": PORT,
        "local-domain": "router.lan",
        "http-port": 8080,
        "https-port": 8443,
        "certificate-file": "/tmp/cert.pem",
        "private-key-file": "/tmp/key.pem",
    }


def err(func, msg):
    return r"\[ERROR\] \[line:\d+\] \[" + func + r"\] " + re.escape(msg) + r"\n"


PARSE_FAILED = err("main", "parse argv failed!")
LOG_FAILED = err("init_cfg_options", "get log configure failed!") + PARSE_FAILED
BASE_FAILED = err("init_cfg_options", "get base configure info failed!") + PARSE_FAILED


def without(key):
    def f(c):
        del c[key]
        return c
    return f


def with_(key, value):
    def f(c):
        c[key] = value
        return c
    return f


# (id, change to the good configuration, expected stdout, expected log line)
BAD_CONFIGS = [
    ("not-json", "{ this is not json", err("get_log_file", "config file is not exist!") + LOG_FAILED, None),
    ("no-log", without("log"), err("get_log_file", "log path config is not exist!") + LOG_FAILED, None),
    ("log-not-string", with_("log", 5), err("get_log_file", "log path config is not exist!") + LOG_FAILED, None),
    ("log-128", with_("log", "/tmp/" + "l" * 123), err("get_log_file", "the log file path is too lang!") + LOG_FAILED, None),
    ("script-128", with_("script-cfg", "/" + "s" * 127), err("get_log_file", "the log file path is too lang!") + LOG_FAILED, None),
    ("no-local-ip", without("local-ip"), BASE_FAILED, "local-ip config is not exist!"),
    ("bad-local-ip", with_("local-ip", "192.168.1.300"), BASE_FAILED, "local-ip is not a dotted IPv4 address"),
    ("no-local-port", without("local-port"), BASE_FAILED, "local-port config is not exist!"),
    ("port-as-text", with_("local-port", "1080"), BASE_FAILED, "local-port config is not exist!"),
    ("no-local-domain", without("local-domain"), BASE_FAILED, "local-domain path config is not exist!"),
    ("local-domain-128", with_("local-domain", "d" * 128), BASE_FAILED, "the local-domain is too long!"),
    ("no-http-port", without("http-port"), BASE_FAILED, "http-port config is not exist!"),
    ("no-https-port", without("https-port"), BASE_FAILED, "https-port config is not exist!"),
    ("no-cert", without("certificate-file"), BASE_FAILED, "certificate-file path config is not exist!"),
    ("cert-128", with_("certificate-file", "c" * 128), BASE_FAILED, "the certificate-file is too long!"),
    ("no-key", without("private-key-file"), BASE_FAILED, "private-key-file path config is not exist!"),
    ("key-128", with_("private-key-file", "k" * 128), BASE_FAILED, "the private-key-file is too long!"),
    ("read-size-small", with_("tcp-read-size", 1449), BASE_FAILED, "tcp-read-size must be an integer from 1450 to 1048576!"),
    ("read-size-large", with_("tcp-read-size", 1048577), BASE_FAILED, "tcp-read-size must be an integer from 1450 to 1048576!"),
    ("read-size-text", with_("tcp-read-size", "65536"), BASE_FAILED, "tcp-read-size must be an integer from 1450 to 1048576!"),
    ("handshake-0", with_("tcp-handshake-timeout", 0), BASE_FAILED, "tcp-handshake-timeout must be an integer from 1 to 300 seconds!"),
    ("handshake-301", with_("tcp-handshake-timeout", 301), BASE_FAILED, "tcp-handshake-timeout must be an integer from 1 to 300 seconds!"),
    ("handshake-text", with_("tcp-handshake-timeout", "5"), BASE_FAILED, "tcp-handshake-timeout must be an integer from 1 to 300 seconds!"),
    ("pipe-size-small", with_("tcp-pipe-size", 4095), BASE_FAILED, "tcp-pipe-size must be an integer from 4096 to 16777216!"),
    ("pipe-size-text", with_("tcp-pipe-size", "65536"), BASE_FAILED, "tcp-pipe-size must be an integer from 4096 to 16777216!"),
    ("half-close-0", with_("tcp-half-close-timeout", 0), BASE_FAILED, "tcp-half-close-timeout must be an integer from 1 to 86400 seconds!"),
    ("udp-flows-0", with_("udp-max-flows-per-device", 0), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
    ("udp-flows-text", with_("udp-max-flows-per-device", "512"), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
    ("udp-senders-1", with_("udp-max-senders-per-flow", 1), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
    ("udp-senders-65536", with_("udp-max-senders-per-flow", 65536), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
    ("udp-unanswered-0", with_("udp-unanswered-timeout", 0), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
    ("udp-unanswered-30", with_("udp-unanswered-timeout", 30), BASE_FAILED, "udp-max-flows-per-device must be from 1 to 65535, udp-max-senders-per-flow from 2 to 65535, udp-unanswered-timeout from 1 to 29 seconds!"),
]


def write_cfg(tmp_path, change=None):
    log = str(tmp_path / "proxy.log")
    path = tmp_path / "proxy.json"
    if isinstance(change, str):
        path.write_text(change)
    else:
        cfg = base_cfg(log)
        if change:
            cfg = change(cfg)
        path.write_text(json.dumps(cfg))
    return str(path), log


def run_to_exit(args):
    return subprocess.run([BIN] + args, capture_output=True, text=True, timeout=30)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


@pytest.mark.parametrize("name,change,stdout,logged", BAD_CONFIGS, ids=[c[0] for c in BAD_CONFIGS])
def test_bad_configuration(tmp_path, name, change, stdout, logged):
    cfg, log = write_cfg(tmp_path, change)
    p = run_to_exit(["--config", cfg])
    assert p.returncode == 1
    assert re.fullmatch(stdout, p.stdout), p.stdout
    if logged:
        assert logged in read(log)


@pytest.mark.parametrize("args,stdout", [
    ([], err("init_cfg_options", "the argument is error!") + PARSE_FAILED),
    (["--config"], err("init_cfg_options", "the argument is error!") + PARSE_FAILED),
    (["-c", "CFG"], err("init_cfg_options", "the argv[1] error! argv[1] = -c.") + PARSE_FAILED),
    (["--config", "/tmp/absent.json"],
     err("get_log_file", "config file is not exist!") + LOG_FAILED),
], ids=["none", "no-path", "short-option", "missing-file"])
def test_bad_command_line(tmp_path, args, stdout):
    cfg, _ = write_cfg(tmp_path)
    p = run_to_exit([cfg if a == "CFG" else a for a in args])
    assert p.returncode == 1
    assert re.fullmatch(stdout, p.stdout), p.stdout


def ss(*opts):
    return subprocess.run(["ss", "-H"] + list(opts), capture_output=True, text=True).stdout


def wait_for(cond, what, proc, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        assert proc.poll() is None, "acc-proxy ended: " + proc.stdout.read()
        time.sleep(0.02)
    pytest.fail("timed out waiting for " + what)


class Daemon:
    def __init__(self, args):
        self.proc = subprocess.Popen([BIN] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return out


@pytest.fixture
def daemons():
    started = []
    yield lambda args: started.append(Daemon(args)) or started[-1]
    for d in started:
        d.stop()


def listening(addr):
    tcp = ss("-ltn", "sport = :%d" % PORT)
    udp = ss("-lun", "sport = :%d" % PORT)
    unix = ss("-lx")
    return ("%s:%d" % (addr, PORT) in tcp and "0.0.0.0:%d" % PORT in udp
            and MANAGE_PATH in unix)


def unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def stale_file(path):
    unlink(path)
    with open(path, "w") as f:
        f.write("left by an earlier run")


def stale_socket(path):
    unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.close()  # the path stays behind


# (id, change, option, preparation, local address, log path or None for
# the configured one, expected log lines, whether the set-service client
# socket is bound)
GOOD = [
    ("plain", None, "--config", None, "127.0.0.1", None,
     ["cannot find script-cfg object!"], False),
    ("long-option", None, "--configuration", None, "127.0.0.1", None, [], False),
    ("stale-manage-file", None, "--config", lambda: stale_file(MANAGE_PATH), "127.0.0.1", None,
     [], False),
    ("stale-manage-socket", None, "--config", lambda: stale_socket(MANAGE_PATH), "127.0.0.1",
     None, [], False),
    ("empty-script", with_("script-cfg", ""), "--config", None, "127.0.0.1", None,
     ["no valid data is configured!"], False),
    ("script", with_("script-cfg", "/tmp/none.sh"), "--config", None, "127.0.0.1", None, [],
     False),
    # Bound although the address is not on any interface: IP_TRANSPARENT.
    ("foreign-local-ip", with_("local-ip", "192.0.2.1"), "--config", None, "192.0.2.1", None, [],
     False),
    ("ipset-service", with_("ipset-enable", 1), "--config", None, "127.0.0.1", None, [], True),
    ("ipset-zero", with_("ipset-enable", 0), "--config", None, "127.0.0.1", None, [], False),
    ("default-log", with_("log", ""), "--config", None, "127.0.0.1", "/var/log/rk-proxy.log", [],
     False),
]


@pytest.mark.parametrize("name,change,option,prepare,addr,log_path,log_lines,ipset_service",
                         GOOD, ids=[g[0] for g in GOOD])
def test_good_configuration(tmp_path, daemons, name, change, option, prepare, addr, log_path,
                            log_lines, ipset_service):
    cfg, log = write_cfg(tmp_path, change)
    log = log_path or log
    if prepare:
        prepare()
    d = daemons([option, cfg])
    wait_for(lambda: listening(addr), "the listeners", d.proc)
    lines = ["create route tcp proxy success!", "create route udp proxy success!",
             "create tcp proxy event handle success!", "create udp proxy event handle success!",
             "proxy client tcp request pthread ID", "proxy listen tcp connect event pthread ID",
             "proxy client tcp response pthread ID", "proxy client udp request pthread ID",
             "nofile limit"] + log_lines
    wait_for(lambda: all(l in read(log) for l in lines),
             "log lines %s" % [l for l in lines if l not in read(log)], d.proc)

    assert d.proc.poll() is None
    # The TCP listener is on local-ip only; the UDP socket on every address.
    assert "0.0.0.0:%d" % PORT not in ss("-ltn")
    assert (IPSET_CLIENT_PATH in ss("-lx")) == ipset_service
    assert d.stop() == ""


def test_tcp_port_taken(tmp_path):
    cfg, log = write_cfg(tmp_path)
    busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    busy.bind(("127.0.0.1", PORT))
    busy.listen(1)
    try:
        p = run_to_exit(["--config", cfg])
    finally:
        busy.close()
    assert p.returncode == 1
    assert re.fullmatch(
        err("create_tcp_proxy_event_handle", "create route tcp proxy socket handle failed!")
        + err("main", "socket handle init failed!"), p.stdout), p.stdout
    assert "Address already in use." in read(log)
