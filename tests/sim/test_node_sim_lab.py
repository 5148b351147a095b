"""scripts/lab.sh end to end. Three runs side by side (acc-ctrl with the
kernel's sets, acc-ctrl with acc-ipsetd, and the direct management mode)
each bring up their namespaces; the acc-ctrl runs log in, start the game's
acceleration over the local API, pass through the states to success on
the faster node, steer the device's game TCP and UDP through acc-proxy
and the node, and stop with everything cleared. Every run, and a run
ended by Ctrl-C, leaves no process behind."""

import os
import re
import signal
import subprocess
import time

SRC = os.environ.get("ACC_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.abspath(os.environ.get("ACC_BIN", "build"))
LAB = os.path.join(SRC, "scripts", "lab.sh")
ENV = dict(os.environ, LAB_BUILD=BIN)


def start_lab(*flags, out=subprocess.PIPE):
    # own session: every process of the run carries its id
    return subprocess.Popen(["bash", LAB, *flags], env=ENV, stdout=out,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def session_members(sid):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if int(fields[3]) == sid:  # field 6 of stat: the session id
            left.append(cmd)
    return left


def states(lines):
    return [int(m.group(1)) for ln in lines for m in [re.match(r"\s+AccStatus\s+(\d+) ", ln)] if m]


def line(lines, prefix):
    found = [ln for ln in lines if ln.startswith(prefix)]
    assert found, "no line starting with %r" % prefix
    return found[0]


def check_traffic(out, lines):
    """The data path, the same in every mode."""
    assert "node saw CONNECT 203.0.113.7:7" in line(lines, "TCP echo accelerated"), out
    # the polluted name went to the node's DNS and its address into the white set
    assert "play.game.example -> play.game.example CNAME edge.game.example" in out, out
    assert re.search(r"set lab_wnet_t: 203\.0\.113\.7\b", out), out
    assert re.search(r"set lab_gnet_t: 203\.0\.113\.8\b", out), out
    udp = line(lines, "UDP echo accelerated")
    assert "lost 0 of 200" in udp and "password_ok=True" in udp, out
    assert any(ln.strip().startswith("tcp req") and "203.0.113.7:7" in ln for ln in lines), out


def check_ctrl(out, lines, sets_line):
    assert "status 0, loginState 2" in line(lines, "POST /route/Login"), out
    assert line(lines, "POST /route/AccCtrl  start").endswith("status 0"), out
    seen = states(lines)
    start = seen[:seen.index(8) + 1]
    assert start[0] in (1, 3) and set(start) <= {1, 3, 8}, out
    assert line(lines, "cloud exchanges").split(None, 2)[2] == \
        "nodelist accelerate bwglist-ip bwglist-domain bwglist-port", out
    # node B answers 40 ms late: node A (101) wins the echo test
    assert "best node 101 " in line(lines, "speed test") and "runner-up 102" in out, out
    assert "198.18.1.1: user simacc accepted, 198.18.1.2: unused" in out, out
    assert "accStatus 8, game 7001" in line(lines, "POST /route/AccInfo"), out
    assert "dns server : [198.18.1.1], dns port : [5312]" in line(lines, "proxy configured"), out
    check_traffic(out, lines)
    stop = lines.index(line(lines, "POST /route/AccCtrl  stop"))
    assert lines[stop].endswith("status 0"), out
    after = states(lines[stop:])
    assert after[-1] == 0 and set(after) <= {8, 9, 0} and "accInfo []" in out, out
    assert "master link closed" in line(lines, "cleanup") and "chains removed" in out, out
    assert sets_line in out, out
    tail = lines[stop:]
    assert [ln.split(None, 2)[-1] for ln in tail if ln.startswith("  tcp req") or
            ln.startswith("  udp ")] == ["(empty)"] * 3, out
    assert line(lines, "log collector").endswith("reports: success, stop"), out


def check_manage(out, lines):
    assert "session up" in out and "session cleared" in out, out
    check_traffic(out, lines)


MODES = [
    ((), lambda out, lines: check_ctrl(out, lines, "sets destroyed: 0 of 9 left")),
    (("--ipsetd",), lambda out, lines: check_ctrl(out, lines, "acc-ipsetd holds 0 sets")),
    (("--manage",), check_manage),
]


def no_members_left(sid, timeout=5):
    """Waits for the run's processes to be gone; returns those still there."""
    deadline = time.monotonic() + timeout
    while session_members(sid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return session_members(sid)


def test_labs_side_by_side():
    runs = [(start_lab(*flags), check) for flags, check in MODES]
    ids = set()
    for p, check in runs:
        out, _ = p.communicate(timeout=240)
        assert p.returncode == 0, out
        lines = out.splitlines()
        ids.add(lines[0].split()[2])
        check(out, lines)
        assert no_members_left(p.pid) == []
    assert len(ids) == len(MODES)  # namespace names carry each run's process id


def test_ctrl_c_cleans_up(tmp_path):
    log = tmp_path / "lab.out"
    with open(log, "w") as f:
        p = start_lab("--keep", out=f)
    try:
        deadline = time.monotonic() + 180
        while "Ctrl-C ends it" not in log.read_text():
            assert p.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        assert len(session_members(p.pid)) > 3  # the daemons are up
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(30) == 130, log.read_text()
        assert no_members_left(p.pid) == []
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
