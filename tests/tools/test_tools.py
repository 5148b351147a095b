"""System tests of acc-logsend and acc-ftpput.

Runs inside the test sandbox (own network namespace, tmpfs /tmp, root):
the daemons' fixed socket paths and port 21 on 127.0.0.1 are free to bind.

    acc-logsend --unix dgram--> /tmp/tavuro_proxy_fd  (bound by the test)
    acc-logsend --udp--------> 127.0.0.1:<ephemeral>  (bound by the test)
    acc-ftpput-test --ftp----> 127.0.0.1:21  vsftpd, or a scripted server
"""

import os
import pwd
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest

BIN = os.environ["ACC_BIN"]
LOGSEND = os.path.join(BIN, "tools", "acc-logsend")
FTPPUT = os.path.join(BIN, "tests", "tools", "acc-ftpput-test")
# The account acc-ftpput-test is built with (tests/tools/CMakeLists.txt).
FTP_USER = "anonymous"
FTP_PASSWORD = "Pw-never-printed-7Q"

DAEMON_PATH = "/tmp/tavuro_proxy_fd"
LOG_FD_PATH = "/tmp/tavuro_log_fd"


def run(args, stdin=None):
    return subprocess.run(args, input=stdin, capture_output=True, timeout=30)


def wait_for(cond, what, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def write_file(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return str(p)


# ---------------------------------------------------------------- logsend


@pytest.fixture
def daemon_sock():
    if os.path.exists(DAEMON_PATH):
        os.unlink(DAEMON_PATH)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(DAEMON_PATH)
    s.settimeout(5)
    yield s
    s.close()
    os.unlink(DAEMON_PATH)
    if os.path.exists(LOG_FD_PATH):
        os.unlink(LOG_FD_PATH)


@pytest.fixture
def udp_sock():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    yield s
    s.close()


def assert_nothing_received(sock):
    sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        sock.recvfrom(4096)


LOGLEVEL = b'{"Cmd":7,"Subcmd":0,"loglevel":4}'


@pytest.mark.parametrize(
    "payload_args, expected",
    [
        (["-v", LOGLEVEL.decode()], LOGLEVEL),
        (["-f", ("file", LOGLEVEL + b"\n")], LOGLEVEL),
        (["-f", ("file", b"abc")], b"ab"),
        (["-f", ("file", b"x" * 1500)], b"x" * 1022),
        (["-f", ("file", b"first\n"), "-v", "second"], b"second"),
        (["-v", "first", "-f", ("file", b"second\n")], b"second"),
    ],
    ids=["value", "file-newline", "file-no-newline", "file-cut", "v-after-f", "f-after-v"],
)
def test_logsend_unix_delivers_payload_from_log_fd(daemon_sock, tmp_path, payload_args, expected):
    args = []
    for a in payload_args:
        args.append(write_file(tmp_path, a[0], a[1]) if isinstance(a, tuple) else a)
    r = run([LOGSEND, "-u", DAEMON_PATH] + args)
    assert r.returncode == 0, r.stdout
    data, sender = daemon_sock.recvfrom(4096)
    assert data == expected
    assert sender == LOG_FD_PATH
    assert r.stdout == b""
    # Left in place for the next run, which removes it before binding.
    assert os.path.exists(LOG_FD_PATH)
    r = run([LOGSEND, "-u", DAEMON_PATH, "-v", "again"])
    assert daemon_sock.recvfrom(4096) == (b"again", LOG_FD_PATH)


def test_logsend_file_of_one_newline_sends_empty_datagram(daemon_sock, tmp_path):
    r = run([LOGSEND, "-u", DAEMON_PATH, "-f", write_file(tmp_path, "nl", b"\n")])
    assert r.returncode == 0
    assert daemon_sock.recvfrom(4096) == (b"", LOG_FD_PATH)
    assert re.search(rb"^\[line:\d+\] \[main\] send udp data failed! fd : \d+, errno", r.stdout, re.M)


def test_logsend_unix_send_to_missing_socket(tmp_path):
    r = run([LOGSEND, "-u", "/tmp/nobody_here", "-v", "x"])
    assert r.returncode == 0
    assert b"send udp data failed!" in r.stdout


def test_logsend_udp_delivers_and_prints_destination(udp_sock):
    port = udp_sock.getsockname()[1]
    r = run([LOGSEND, "-i", "127.0.0.1", "-p", str(port), "-v", '{"report":1}'])
    assert r.returncode == 0
    assert r.stdout == b"destination address : 127.0.0.1:%d.\n" % port
    assert udp_sock.recvfrom(4096)[0] == b'{"report":1}'


@pytest.fixture
def hosts_file(tmp_path):
    hosts = write_file(tmp_path, "hosts", b"127.0.0.1 collector.test\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    yield
    subprocess.run(["umount", "/etc/hosts"], check=True)


def test_logsend_udp_domain_and_address(udp_sock, hosts_file):
    port = str(udp_sock.getsockname()[1])
    # The name resolves through the test's hosts file.
    r = run([LOGSEND, "-d", "collector.test", "-p", port, "-v", "by-name"])
    assert r.returncode == 0, r.stdout
    assert udp_sock.recvfrom(4096)[0] == b"by-name"

    # With -i the name is never looked up, even when it cannot resolve.
    r = run([LOGSEND, "-d", "no-such-host.invalid", "-i", "127.0.0.1", "-p", port, "-v", "by-ip"])
    assert r.returncode == 0
    assert b"get ip failed" not in r.stdout
    assert udp_sock.recvfrom(4096)[0] == b"by-ip"

    r = run([LOGSEND, "-d", "no-such-host.invalid", "-p", port, "-v", "lost"])
    assert r.returncode == 0
    assert re.search(
        rb"^\[ERROR\] \[line:\d+\] \[get_ip_by_domain\] get ip failed by no-such-host.invalid! errno : ", r.stdout, re.M
    )
    assert re.search(rb"^\[line:\d+\] \[main\] get ipv4 address by domain failed!$", r.stdout, re.M)
    assert_nothing_received(udp_sock)


LONG_VALUE = "a" * 1024


@pytest.mark.parametrize(
    "args, status, messages",
    [
        (["-i", "127.0.0.1", "-v", "x"], 0, ["need udp destination port!"]),
        (["-i", "127.0.0.1", "-p", "0", "-v", "x"], 0, ["need udp destination port!"]),
        (["-i", "127.0.0.1", "-p", "nine", "-v", "x"], 0, ["udp port error!", "need udp destination port!"]),
        (["-p", "PORT", "-v", "x"], 0, ["need ipv4 address or domain!"]),
        (["-i", "127.0.0.1", "-p", "PORT"], 0, ["need value!"]),
        (["-i", "127.0.0.1", "-p", "PORT", "-v", LONG_VALUE], 0, ["value's length error!", "need value!"]),
        (["-i", "127.0.0.1", "-p", "PORT", "-f", "/tmp/" + "f" * 124], 0, ["value's length error!", "need value!"]),
        (["-i", "1" * 32, "-p", "PORT", "-v", "x"], 0, ["ipv4 address' length error!", "need ipv4 address or domain!"]),
        (["-d", "d" * 128, "-p", "PORT", "-v", "x"], 0, ["domain's length error!", "need ipv4 address or domain!"]),
        (["-i", "127.0.0.1", "-p", "PORT", "-f", ("empty", b"")], 0, ["need value!"]),
        # A path that does not fit a socket address is refused, not cut;
        # without -u the run falls back to UDP mode.
        (["-u", "/tmp/" + "u" * 110, "-v", "x"], 0, ["unix domain's length error!", "need ipv4 address or domain!"]),
        (["-u", DAEMON_PATH], 0, ["need value!"]),
        (["-i", "300.1.2.3", "-p", "PORT", "-v", "x"], 0, ["ipv4 address error! address : 300.1.2.3."]),
    ],
    ids=[
        "no-port", "port-zero", "port-not-number", "no-address", "no-value", "value-1024", "file-path-128",
        "ipv4-32", "domain-128", "empty-file", "unix-path-too-long", "unix-no-value", "ipv4-not-address",
    ],
)
def test_logsend_refusals(udp_sock, tmp_path, args, status, messages):
    port = str(udp_sock.getsockname()[1])
    argv = [LOGSEND]
    for a in args:
        if isinstance(a, tuple):
            a = write_file(tmp_path, a[0], a[1])
        argv.append(port if a == "PORT" else a)
    r = run(argv)
    assert r.returncode == status
    lines = r.stdout.decode().splitlines()
    assert len(lines) == len(messages), r.stdout
    for line, msg in zip(lines, messages):
        assert re.fullmatch(r"\[line:\d+\] \[main\] " + re.escape(msg), line)
    assert_nothing_received(udp_sock)


def test_logsend_unreadable_file_exits_1(udp_sock):
    port = str(udp_sock.getsockname()[1])
    r = run([LOGSEND, "-i", "127.0.0.1", "-p", port, "-f", "/tmp/missing.json", "-v", "later"])
    assert r.returncode == 1
    lines = r.stdout.decode().splitlines()
    assert re.fullmatch(
        r"\[ERROR\] \[line:\d+\] \[read_file_info\] fopen /tmp/missing.json failed! errno : 2, msg : .+\.", lines[0]
    )
    assert re.fullmatch(
        r"\[ERROR\] \[line:\d+\] \[main\] read post log from file failed! file path : /tmp/missing.json\.", lines[1]
    )
    assert len(lines) == 2
    assert_nothing_received(udp_sock)


# ---------------------------------------------------------------- ftpput


def listening_on(port):
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[1].endswith(want) and fields[3] == "0A":
                return True
    return False


VSFTPD_CONF = """\
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
anonymous_enable=YES
no_anon_password=NO
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
anon_root={root}
ftp_username=ftp
secure_chroot_dir={empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
connect_from_port_20=NO
pasv_enable=YES
xferlog_enable=YES
vsftpd_log_file={log}
syslog_enable=NO
"""


@pytest.fixture
def vsftpd():
    base = tempfile.mkdtemp(dir="/tmp")
    os.chmod(base, 0o755)
    root = os.path.join(base, "root")
    up = os.path.join(root, "up")
    empty = os.path.join(base, "empty")
    for d in (root, up, empty):
        os.mkdir(d, 0o755)
    ftp = pwd.getpwnam("ftp")
    os.chown(up, ftp.pw_uid, ftp.pw_gid)
    conf = os.path.join(base, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF.format(root=root, empty=empty, log=os.path.join(base, "vsftpd.log")))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: proc.poll() is not None or listening_on(21), "vsftpd to listen")
        assert proc.poll() is None, proc.stdout.read()
        yield up
    finally:
        # Let the session processes end first so that none is orphaned.
        children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)
        wait_for(lambda: not os.path.exists(children) or open(children).read().strip() == "", "sessions to end")
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(base)


def test_ftpput_uploads_file_and_stdin_to_vsftpd(vsftpd, tmp_path):
    # Every byte value and CR LF pairs: a text-mode transfer would alter them.
    data = bytes(range(256)) * 700 + b"\r\nend\r\n"
    local = write_file(tmp_path, "report.bin", data)
    r = run([FTPPUT, "up/report.bin", local])
    assert r.returncode == 0, r.stdout
    with open(os.path.join(vsftpd, "report.bin"), "rb") as f:
        assert f.read() == data
    assert FTP_PASSWORD.encode() not in r.stdout

    piped = b"from standard input\n" * 5000
    r = run([FTPPUT, "up/piped.txt", "-"], stdin=piped)
    assert r.returncode == 0, r.stdout
    with open(os.path.join(vsftpd, "piped.txt"), "rb") as f:
        assert f.read() == piped

    # The server refuses a name outside the writable directory.
    r = run([FTPPUT, "nowhere/x.bin", local])
    assert r.returncode != 0
    assert re.match(rb"unexpected server response to STOR: 553 ", r.stdout)


class ScriptedFtp:
    """One FTP session on 127.0.0.1:21 with replies chosen by the test.

    `replies` maps a command verb (or "GREETING", or "DONE" for the reply
    after the data connection closed) to the bytes sent; None hangs up.
    With reset_data the data connection is reset as soon as it is accepted.
    """

    DEFAULTS = {
        "GREETING": b"220 scripted\r\n",
        "USER": b"331 Password required.\r\n",
        "PASS": b"230 Logged in.\r\n",
        "TYPE": b"200 Binary.\r\n",
        "ALLO": b"202 No storage allocation necessary.\r\n",
        "STOR": b"150 Ok to send data.\r\n",
        "DONE": b"226 Transfer complete.\r\n",
        "QUIT": b"221 Goodbye.\r\n",
    }

    def __init__(self, replies, data_port=0, reset_data=False):
        self.reset_data = reset_data
        self.replies = dict(self.DEFAULTS, **replies)
        self.commands = []
        self.stored = None
        self.ctrl = socket.socket()
        self.ctrl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ctrl.bind(("127.0.0.1", 21))
        self.ctrl.listen(1)
        self.data = socket.socket()
        self.data.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.data.bind(("127.0.0.1", data_port))
        self.data.listen(1)
        self.ctrl.settimeout(10)
        self.data.settimeout(10)
        self.error = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _reply(self, conn, key):
        text = self.replies.get(key)
        if text is None:
            return False
        conn.sendall(text)
        return True

    def _serve(self):
        try:
            conn, _ = self.ctrl.accept()
            with conn:
                self._session(conn, conn.makefile("rb"))
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client hung up; the test judges what it did before
        except Exception as e:  # reported by close()
            self.error = e

    def _session(self, conn, rd):
        if not self._reply(conn, "GREETING"):
            return
        while True:
            line = rd.readline()
            if not line:
                return
            cmd = line.rstrip(b"\r\n").decode()
            self.commands.append(cmd)
            verb = cmd.split(" ")[0].upper()
            if verb == "PASV" and "PASV" not in self.replies:
                p = self.data.getsockname()[1]
                conn.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (p >> 8, p & 255))
                continue
            if not self._reply(conn, verb if verb in self.replies else "TYPE"):
                return
            if verb == "STOR" and self.replies["STOR"].startswith(b"1"):
                dconn, _ = self.data.accept()
                if self.reset_data:
                    dconn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    dconn.close()
                    return
                with dconn:
                    chunks = []
                    while True:
                        b = dconn.recv(65536)
                        if not b:
                            break
                        chunks.append(b)
                self.stored = b"".join(chunks)
                if not self._reply(conn, "DONE"):
                    return
            if verb == "QUIT":
                return

    def verbs(self):
        return [c.split(" ")[0] for c in self.commands]

    def close(self):
        self.thread.join(15)
        self.ctrl.close()
        self.data.close()
        assert not self.thread.is_alive()


FTP_CASES = [
    # id, replies, data port, expected status, expected stdout (regex), expected verbs
    ("plain", {}, 0, 0, b"", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR", "QUIT"]),
    ("user-230-no-pass", {"USER": b"230 Already in.\r\n"}, 0, 0, b"", ["USER", "TYPE", "PASV", "ALLO", "STOR", "QUIT"]),
    (
        "multi-line-greeting",
        {"GREETING": b"220-Welcome\r\n220-still welcome\r\n220 ready\r\n"},
        0, 0, b"", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR", "QUIT"],
    ),
    (
        "multi-line-user-reply",
        {"USER": b"331-Hello\r\n please continue\r\n331 Send password.\r\n"},
        0, 0, b"", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR", "QUIT"],
    ),
    # The reply names an address we must not connect to; the data
    # connection still goes to the control connection's peer.
    (
        "pasv-5001-other-address",
        {"PASV": b"227 Entering Passive Mode (10,0,0,5,19,137)\r\n"},
        5001, 0, b"", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR", "QUIT"],
    ),
    ("quit-hangup-still-ok", {"QUIT": None}, 0, 0, b"", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR", "QUIT"]),
    ("greeting-421", {"GREETING": b"421 Too busy.\r\n"}, 0, 1, rb"unexpected server response: 421 Too busy\.\n", []),
    ("user-530", {"USER": b"530 No.\r\n"}, 0, 1, rb"unexpected server response to USER: 530 No\.\n", ["USER"]),
    (
        "pass-530",
        {"PASS": b"530 Login incorrect.\r\n"},
        0, 1, rb"unexpected server response to PASS: 530 Login incorrect\.\n", ["USER", "PASS"],
    ),
    (
        "pasv-one-number",
        {"PASV": b"227 Entering Passive Mode (5001)\r\n"},
        0, 1, rb"unexpected server response to PASV: 227 Entering Passive Mode \(5001\)\n",
        ["USER", "PASS", "TYPE", "PASV"],
    ),
    (
        "pasv-refused",
        {"PASV": b"502 Not here.\r\n"},
        0, 1, rb"unexpected server response to PASV: 502 Not here\.\n", ["USER", "PASS", "TYPE", "PASV"],
    ),
    (
        "allo-500",
        {"ALLO": b"500 What?\r\n"},
        0, 1, rb"unexpected server response to ALLO: 500 What\?\n", ["USER", "PASS", "TYPE", "PASV", "ALLO"],
    ),
    (
        "stor-553",
        {"STOR": b"553 Could not create file.\r\n"},
        0, 1, rb"unexpected server response to STOR: 553 Could not create file\.\n",
        ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR"],
    ),
    # Printed up to the first character outside 0x20-0x7E.
    (
        "stor-553-control-char",
        {"STOR": b"553 bad\x07name\r\n"},
        0, 1, rb"unexpected server response to STOR: 553 bad\n", ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR"],
    ),
    (
        "close-451",
        {"DONE": b"451 Local error.\r\n"},
        0, 1, rb"unexpected server response to close: 451 Local error\.\n",
        ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR"],
    ),
    ("hangup-after-user", {"USER": None}, 0, 1, rb"fgets\n", ["USER"]),
]


@pytest.mark.parametrize("replies, data_port, status, out, verbs", [c[1:] for c in FTP_CASES], ids=[c[0] for c in FTP_CASES])
def test_ftpput_reply_paths(tmp_path, replies, data_port, status, out, verbs):
    data = b"payload \x00\xff\r\n" * 300
    local = write_file(tmp_path, "up.bin", data)
    srv = ScriptedFtp(replies, data_port)
    r = run([FTPPUT, "remote.bin", local])
    srv.close()
    assert srv.error is None
    assert r.returncode == status, r.stdout
    assert re.fullmatch(out, r.stdout), r.stdout
    assert FTP_PASSWORD.encode() not in r.stdout
    assert srv.verbs() == verbs
    if "USER" in verbs:
        assert srv.commands[0] == "USER " + FTP_USER
    if "PASS" in verbs:
        assert srv.commands[verbs.index("PASS")] == "PASS " + FTP_PASSWORD
    if "ALLO" in verbs:
        assert srv.commands[verbs.index("ALLO")] == "ALLO %d" % len(data)
    if "STOR" in verbs:
        assert srv.commands[verbs.index("STOR")] == "STOR remote.bin"
    if status == 0:
        assert srv.stored == data


def test_ftpput_stdin_sends_no_allo():
    srv = ScriptedFtp({})
    r = run([FTPPUT, "piped.txt", "-"], stdin=b"line one\nline two\n")
    srv.close()
    assert r.returncode == 0, r.stdout
    assert srv.verbs() == ["USER", "PASS", "TYPE", "PASV", "STOR", "QUIT"]
    assert srv.stored == b"line one\nline two\n"


def test_ftpput_transfer_errors_end_without_quit(tmp_path):
    # A directory opens but cannot be read.
    srv = ScriptedFtp({})
    r = run([FTPPUT, "remote.bin", str(tmp_path)])
    srv.close()
    assert r.returncode == 1
    assert r.stdout == b"Error: read error: Is a directory\n"
    assert srv.verbs() == ["USER", "PASS", "TYPE", "PASV", "ALLO", "STOR"]

    # More than the socket buffers hold, so the reset is seen while sending.
    big = write_file(tmp_path, "big.bin", os.urandom(1 << 20) * 24)
    srv = ScriptedFtp({}, reset_data=True)
    r = run([FTPPUT, "remote.bin", big])
    srv.close()
    assert r.returncode == 1
    assert re.fullmatch(rb"Error: write error: .+\n", r.stdout), r.stdout
    assert "QUIT" not in srv.verbs()


@pytest.mark.parametrize(
    "args, out",
    [
        ([], b""),
        (["only-one"], b""),
        (["a", "b", "c"], b""),
        (["remote", "/tmp/no/such/file"], b"can't open '/tmp/no/such/file'\n"),
        (["r" * 256, "-"], None),
        (["remote\r\nDELE x", "-"], None),
    ],
    ids=["no-args", "one-arg", "three-args", "missing-local", "remote-too-long", "remote-line-break"],
)
def test_ftpput_bad_arguments_fail_before_connecting(args, out):
    # No server listens: any attempt to connect would print a failure.
    r = run([FTPPUT] + args, stdin=b"")
    assert r.returncode == 1
    if out is not None:
        assert r.stdout == out
    assert b"cannot connect" not in r.stdout


def test_ftpput_no_server():
    r = run([FTPPUT, "remote", "-"], stdin=b"x")
    assert r.returncode == 1
    assert re.match(rb"cannot connect to remote host 127\.0\.0\.1 \(127\.0\.0\.1:21\)", r.stdout)
